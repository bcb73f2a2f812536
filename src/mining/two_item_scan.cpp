#include "mining/two_item_scan.h"

#include "core/team.h"
#include "mining/ranked_rows.h"

namespace tanvor {

namespace {

// With no utility below zero (and none NaN) a row's total is at least the
// utility of any pair in it, and so, summed in the same row order, every TWU
// cell is at least its utility cell: the TWU test never prunes a pair the
// utility test keeps, and the TWU table is not summed. Rows of per-item
// utilities without a repeated item take the lighter utility-only update.
bool twu_bounded_by_utility(const RankedRows& rows) {
    if (!rows.per_item() || rows.repeated) return false;
    for (const double u : rows.rank_util) {
        if (!(u >= 0.0)) return false;
    }
    return true;
}

}  // namespace

bool l2_scan_candidates(const TransactionDataCpp& td, const std::vector<std::int32_t>& ytrain, std::int32_t n_cls,
                        const Candidates& cand, bool threads, TimeoutTicker& ticker, L2Scan& scan) {
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    scan.m = m;
    static_cast<LabelSummary&>(scan) = summarize_labels(ytrain, td.transactions.size(), n_cls);

    const std::size_t width = scan.width;
    Team team(threads && rows_pay_for_team(static_cast<std::int64_t>(td.transactions.size())), ticker.deadline);
    RankedRows rows;
    // Row totals are always kept: whether the pair table is built is known
    // only once the stored rows give its density.
    if (!build_ranked_rows(td, cand, team, true, ticker, rows)) return false;
    scan.per_item_utilities = rows.per_item();
    scan.repeated_rows = rows.repeated;
    scan.eucs_on = l2_configure_eucs(
        m, [&] { return ranked_rows_density(rows, m); }, !twu_bounded_by_utility(rows), scan.pair_twu, scan.pair_util);

    // Sized here, on the calling thread, so the workers only fill.
    scan.lists.assign(static_cast<std::size_t>(m), L2UL{});
    for (std::int32_t r = 0; r < m; ++r) {
        L2UL& ul = scan.lists[r];
        ul.item = cand.ids[r];
        ul.item_util = rows.rank_util[r];
        ul.tids.reserve(static_cast<std::size_t>(rows.count[r]));
        if (!scan.per_item_utilities) ul.iu.reserve(static_cast<std::size_t>(rows.count[r]));
    }
    std::vector<std::int32_t> class_counts(static_cast<std::size_t>(m) * width, 0);
    // A utility table alone is counted apart by rows on a team, which no
    // rank range walks twice.
    const bool pairs_apart =
        scan.eucs_on && scan.pair_twu.empty() && count_pair_utilities_by_rows(rows, m, team, scan.pair_util);
    // As measured on the counted pair table: an entry costs about ten of a
    // pair's counts, and passing one on the way down a row's tail two.
    const RangeWeights weights{10, scan.eucs_on && !pairs_apart ? 1 : 0, 2};
    for_each_entry_by_rank_range(
        rows, rank_ranges_for(rows, team, weights), team, m, &scan.pair_twu, pairs_apart ? nullptr : &scan.pair_util,
        [&](std::int32_t r, std::int32_t t, double u, double ru, double) {
            L2UL& ul = scan.lists[r];
            ul.sum_iu += u;
            ul.sum_ru += ru;
            ul.tids.push_back(t);
            if (!scan.per_item_utilities) ul.iu.push_back(u);
            const std::int32_t cls = scan.row_class[t];
            if (cls >= 0) ++class_counts[static_cast<std::size_t>(r) * width + static_cast<std::size_t>(cls)];
        });
    rows = RankedRows{};

    std::vector<std::int32_t> rest(width);
    for (std::size_t r = 0; r < scan.lists.size(); ++r) {
        scan.lists[r].ig =
            ig_against_all(class_counts.data() + r * width, static_cast<std::int64_t>(scan.lists[r].tids.size()),
                           scan.totals, scan.n, scan.h_all, rest.data());
    }
    return true;
}

}  // namespace tanvor
