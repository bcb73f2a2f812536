/*
 * Mines the best single-item patterns in one pass over the transactions. start_miner supplies the
 * candidate ranks, the starting threshold and the ticker. The scan counts each candidate's support
 * and its labelled rows per class. Each candidate is then scored from those counts alone and
 * offered to the top-K result through offer_pattern, together with thr.
 */
#include "mining/l1_miner.h"

#include "core/timeout.h"
#include "mining/candidates.h"
#include "mining/miner_common.h"

namespace tanvor {

std::vector<PatternEntry> mine_patterns_l1_cpp(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain,
                                               std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    MinerStart start = start_miner(td, K, timeout_s);
    TimeoutTicker& ticker = start.ticker;
    double thr = start.thr;
    const Candidates& cand = start.cand;
    const std::size_t m = cand.ids.size();
    std::vector<PatternEntry> result;
    if (m == 0) return result;

    const std::size_t n_items = td.item_twu.size();
    const LabelSummary labels = summarize_labels(ytrain, td.transactions.size(), n_cls);
    const std::size_t width = labels.width;
    std::vector<std::int64_t> support(m, 0);
    std::vector<std::int32_t> class_counts(m * width, 0);

    for (std::size_t t = 0; t < td.transactions.size(); ++t) {
        // The ticker is checked once per transaction; a timeout discards everything counted so far
        // and returns empty.
        if (ticker.tick()) return {};
        const std::vector<std::int32_t>& txn = td.transactions[t];
        if (is_empty_row_marker(txn)) continue;
        const std::int32_t cls = labels.row_class[t];
        for (std::int32_t id : txn) {
            // Item ids are 1-based. Ids outside 1..n_items are skipped, and so are items with a
            // negative rank, which are not candidates.
            if (id < 1 || static_cast<std::size_t>(id) > n_items) continue;
            const std::int32_t r = cand.rank[id];
            if (r < 0) continue;
            ++support[r];
            // Rows with a negative class add to support only, so a candidate's class counts can
            // sum to less than its support.
            if (cls >= 0) ++class_counts[static_cast<std::size_t>(r) * width + static_cast<std::size_t>(cls)];
        }
    }

    const std::int64_t n = labels.n;
    std::vector<std::int32_t> rest(width);
    result.reserve(heap_reserve(K, m));
    // Ranks are walked from last to first, so offers reach the result in descending rank.
    for (std::size_t r = m; r-- > 0;) {
        const std::int32_t item = cand.ids[r];
        const std::size_t idx = static_cast<std::size_t>(item) - 1;
        const double u = idx < td.RIU.size() ? td.RIU[idx] : 0.0;
        // An item is skipped when its RIU is below thr or is not positive; an id past the end of
        // RIU counts as 0 and is always skipped.
        if (thr > u || u <= 0.0) continue;
        const std::int64_t s = support[r];
        // A support of zero or equal to labels.n splits nothing, so no gain is computed. For
        // example, with n = 10, s = 10 is skipped.
        if (s == 0 || s == n) continue;
        const double ig =
            ig_against_all(class_counts.data() + r * width, s, labels.totals, n, labels.h_all, rest.data());
        // Written as !(ig > G) so that a NaN gain is rejected as well.
        if (!(ig > G)) continue;
        offer_pattern(result, thr, K, {item}, u, ig);
    }
    return result;
}

}  // namespace tanvor
