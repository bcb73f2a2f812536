// The four operations of an augmented pair, by code: 0 product, 1 absolute
// difference, 2 sum, 3 signed difference of the left value a and the right
// value b. Scoring and the transform compute them by the same rule, so a
// scored candidate and its materialised feature agree on every row.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace tanvor {

constexpr int kPairOpCount = 4;

// The texts of an operation in results: the name part of generated feature
// names, the operation's name and the formula around the two column names.
struct PairOpText {
    const char* name_part;
    const char* operation;
    const char* formula_open;
    const char* formula_between;
    const char* formula_close;
};

// Codes above 3 only reach the text table from records built outside the
// scoring engine; they read as "unknown".
const PairOpText& pair_op_text(std::uint8_t op);

// The operations that `need` asks for, for finite a and b, each with whether it is
// available: an overflowing product or sum, or a difference that is not
// finite, is unavailable for its operation alone. An operation not needed is
// unavailable.
struct PairOpValues {
    std::array<double, kPairOpCount> value{};
    std::array<bool, kPairOpCount> available{};
};

inline PairOpValues pair_op_values(double a, double b, const std::array<std::uint8_t, kPairOpCount>& need) {
    PairOpValues r;
    if (need[0]) {
        r.value[0] = a * b;
        r.available[0] = std::isfinite(r.value[0]);
    }
    const double d = a - b;
    if (std::isfinite(d)) {
        r.value[1] = std::abs(d);
        r.value[3] = d;
        r.available[1] = need[1] != 0;
        r.available[3] = need[3] != 0;
    }
    if (need[2]) {
        r.value[2] = a + b;
        r.available[2] = std::isfinite(r.value[2]);
    }
    return r;
}

}  // namespace tanvor
