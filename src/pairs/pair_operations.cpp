/*
 * Maps an operation code to its result texts through one static table whose extra last entry, the
 * unknown one, takes every code of kPairOpCount or above.
 */
#include "pairs/pair_operations.h"

#include <cstdint>

namespace tanvor {

const PairOpText& pair_op_text(std::uint8_t op) {
    static const PairOpText table[kPairOpCount + 1] = {
        {"augmented_pair_prod__", "product", "", " * ", ""},
        {"augmented_pair_absdiff__", "absolute_difference", "abs(", " - ", ")"},
        {"augmented_pair_sum__", "sum", "", " + ", ""},
        {"augmented_pair_diff__", "signed_difference", "", " - ", ""},
        {"augmented_pair_unknown__", "unknown", "", " ? ", ""},
    };
    return table[op < kPairOpCount ? op : kPairOpCount];
}

}  // namespace tanvor
