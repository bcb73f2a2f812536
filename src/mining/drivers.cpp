#include "mining/drivers.h"

#include <stdexcept>
#include <string>

#include "core/deadline.h"
#include "mining/thuisl.h"

namespace tanvor {

std::vector<PatternEntry> mine_patterns_generic_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                                    std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                                    double timeout_s) {
    THUIsl miner(K, L, G);
    miner.minutil = td.riu_thresh(K);
    miner.timeout.deadline = deadline_after(timeout_s);
    try {
        miner.mine(td.transactions, td.item_twu, ytrain, n_cls, &td.item_col, &td.item_iu, &td.trans_utils);
    } catch (const std::runtime_error& e) {
        // Running out of time is not an error: the caller gets what was saved.
        if (std::string(e.what()) != "mining_timeout") throw;
    }
    return miner.heap;
}

}  // namespace tanvor
