/*
 * Picks the miner for a maximum pattern length L and passes every other argument through
 * unchanged. Plain mining has fixed paths for L of 1, 2 and 3, and the recursive miner for
 * anything else. Relaxed mining has one dedicated path, for L = 2, and otherwise uses the
 * recursive miner with relaxed_cols set.
 */
#include "mining/dispatch.h"

#include "mining/drivers.h"
#include "mining/l1_miner.h"
#include "mining/l2_miner.h"
#include "mining/l2_relaxed.h"
#include "mining/l3_miner.h"

namespace tanvor {

std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                            double timeout_s) {
    // The fixed-length paths take no L, since the function called decides the length. Every other
    // value, zero and negatives included, goes to the recursive miner with L passed on.
    switch (L) {
        case 3:
            return mine_patterns_l3_cpp(td, ytrain, n_cls, K, G, timeout_s);
        case 2:
            return mine_patterns_l2_cpp(td, ytrain, n_cls, K, G, timeout_s);
        case 1:
            return mine_patterns_l1_cpp(td, ytrain, n_cls, K, G, timeout_s);
        default:
            return mine_patterns_generic_cpp(td, ytrain, n_cls, K, L, G, timeout_s);
    }
}

std::vector<PatternEntry> mine_patterns_relaxed_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                                                    std::int32_t K, std::int32_t L, double G,
                                                    const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
    // L of 1 and 3 have no relaxed path of their own here, so they reach the recursive relaxed
    // miner. relaxed_cols is forwarded even when empty.
    if (L == 2) return mine_patterns_l2_augmented_patterns_v2_cpp(td, ytrain, n_cls, K, G, relaxed_cols, timeout_s);
    return mine_patterns_generic_relaxed_cpp(td, ytrain, n_cls, K, L, G, relaxed_cols, timeout_s);
}

}  // namespace tanvor
