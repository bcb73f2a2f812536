/*
 * Parameter checks that throw std::invalid_argument with the offending value in the message;
 * validate_two_item_params checks K with its own text and then reuses validate_n_cls.
 */
#include "binding/mining_params.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace {

// G with six decimals, independent of the process locale.
std::string fixed6(double value) {
    char buf[400];
    // Fixed notation with six decimals ignores the locale, so 0.5 gives "0.500000". 400 bytes hold
    // the widest finite double written this way.
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
    return std::string(buf, res.ptr);
}

}  // namespace

void validate_mining_params(std::int32_t K, std::int32_t L, double G) {
    if (K < 1) throw std::invalid_argument("K (topK) must be > 0, got " + std::to_string(K));
    if (!(L == -1 || L >= 1)) throw std::invalid_argument("L must be -1 or >= 1, got " + std::to_string(L));
    // NaN compares false here, so a NaN G is not refused.
    if (G < 0.0) throw std::invalid_argument("G must be >= 0, got " + fixed6(G));
}

void validate_n_cls(std::int32_t n_cls) {
    if (n_cls < 2) throw std::invalid_argument("n_cls must be >= 2, got " + std::to_string(n_cls));
}

void validate_two_item_params(std::int32_t K, std::int32_t n_cls) {
    if (K < 1) throw std::invalid_argument("K must be > 0, got " + std::to_string(K));
    validate_n_cls(n_cls);
}
