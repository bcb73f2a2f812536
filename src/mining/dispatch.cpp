#include "mining/dispatch.h"

#include <stdexcept>
#include <string>

#include "core/deadline.h"
#include "mining/drivers.h"
#include "mining/ig_ranking.h"
#include "mining/l1_miner.h"
#include "mining/l2_miner.h"
#include "mining/l2_relaxed.h"
#include "mining/l3_miner.h"
#include "mining/thuisl.h"

namespace tanvor {

std::vector<PatternEntry> mine_patterns_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                            std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                            double timeout_s) {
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
    if (L == 2) return mine_patterns_l2_augmented_patterns_v2_cpp(td, ytrain, n_cls, K, G, relaxed_cols, timeout_s);
    return mine_patterns_generic_relaxed_cpp(td, ytrain, n_cls, K, L, G, relaxed_cols, timeout_s);
}

std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(const TransactionDataCpp& td,
                                                            const std::vector<std::int32_t>& ytrain,
                                                            std::int32_t n_cls, std::int32_t K, std::int32_t L,
                                                            double G, const std::vector<std::int32_t>& relaxed_cols,
                                                            double timeout_s) {
    THUIsl miner(K, L, G);
    miner.minutil = td.riu_thresh(K);
    miner.timeout.deadline = deadline_after(timeout_s);
    miner.relaxed_cols = relaxed_cols;
    try {
        miner.mine(td.transactions, td.item_twu, ytrain, n_cls, &td.item_col, &td.item_iu, &td.trans_utils);
    } catch (const std::runtime_error& e) {
        // Out of time: merge what both pools hold.
        if (std::string(e.what()) != "mining_timeout") throw;
    }
    if (relaxed_cols.empty() || td.item_col.empty()) return miner.heap;
    return merge_by_ig_descending(std::move(miner.heap), miner.relaxed_heap, K);
}

}  // namespace tanvor
