/*
 * Runs the recursive miner over a transaction record and returns what its pools hold. Each driver
 * builds a miner from K, L and G, then sets its utility threshold and deadline. Mining then runs
 * on the calling thread. A timeout ends mining without an error, so the result is whatever the
 * pools held when time ran out. The relaxed driver also merges the miner's second pool into the
 * first.
 */
#include "mining/drivers.h"

#include "core/deadline.h"
#include "mining/ig_ranking.h"
#include "mining/recursive_miner.h"

namespace tanvor {

namespace {

// Runs the recursive miner; running out of time is not an error: the pools
// keep what was saved.
void mine_until_deadline(THUIsl& miner, const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                         std::int32_t n_cls, double timeout_s) {
    // The starting threshold is read from the record for the miner's K, and it is set before
    // mine() so that pruning starts from it.
    miner.minutil = td.riu_thresh(miner.K);
    miner.timeout.deadline = deadline_after(timeout_s);
    try {
        // A MiningTimeout thrown from anywhere inside leaves heap and relaxed_heap as they stood
        // at that moment.
        miner.mine(td.transactions, td.item_twu, ytrain, n_cls, &td.item_col, &td.item_iu, &td.trans_utils);
    } catch (const MiningTimeout&) {
        // Out of time: the pools hold what was saved.
    }
}

}  // namespace

std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td,
                                                    const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                                                    std::int32_t K, std::int32_t L, double G, double timeout_s) {
    THUIsl miner(K, L, G);
    mine_until_deadline(miner, td, ytrain, n_cls, timeout_s);
    return miner.heap;
}

std::vector<PatternEntry> mine_patterns_generic_relaxed_cpp(const TransactionDataCpp& td,
                                                            const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                                                            std::int32_t K, std::int32_t L, double G,
                                                            const std::vector<std::int32_t>& relaxed_cols,
                                                            double timeout_s) {
    THUIsl miner(K, L, G);
    miner.relaxed_cols = relaxed_cols;
    mine_until_deadline(miner, td, ytrain, n_cls, timeout_s);
    // With no relaxed columns or no item-to-column map, relaxed_heap is not merged in, and heap is
    // returned in heap order.
    if (relaxed_cols.empty() || td.item_col.empty()) return miner.heap;
    // heap is moved into the merge, and both pools are ranked by IG descending and cut to at most
    // K entries.
    return merge_by_ig_descending(std::move(miner.heap), miner.relaxed_heap, K);
}

}  // namespace tanvor
