// The four operations of an augmented pair, by code: 0 product, 1 absolute
// difference, 2 sum, 3 signed difference of the left value a and the right
// value b. Scoring and the transform compute them by the same rule, so a
// scored candidate and its materialised feature agree on every row.
#pragma once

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

// The value of operation op (0..3) for finite a and b, when it is available:
// an overflowing product or sum, or a difference that is not finite, is
// unavailable for its operation alone.
inline bool pair_op_value(int op, double a, double b, double& v) {
    switch (op) {
        case 0:
            v = a * b;
            break;
        case 1:
            v = std::abs(a - b);
            break;
        case 2:
            v = a + b;
            break;
        default:
            v = a - b;
            break;
    }
    return std::isfinite(v);
}

}  // namespace tanvor
