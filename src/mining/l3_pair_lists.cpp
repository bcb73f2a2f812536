#include "mining/l3_pair_lists.h"

#include "core/environment.h"
#include "core/team.h"
#include "mining/first_item_team.h"
#include "mining/ranked_rows.h"
#include "mining/utility_list.h"

namespace tanvor {

// The shared counts rule with the parent first; `rest` has room for the
// parent's classes.
double l3_ig_from_counts(const std::vector<std::int32_t>& parent_counts, std::int64_t n_parent,
                         const std::vector<std::int32_t>& child_counts, std::int64_t n_child, std::int32_t* rest) {
    return information_gain_from_child_parent_counts(child_counts, static_cast<std::int32_t>(n_child), parent_counts,
                                                     static_cast<std::int32_t>(n_parent), rest);
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Appends the rows of pair (A, B) to the list's row arrays and returns the
// pair with its sums; `counts` receives its labelled rows by class.
L3Pair join_pair_l3(const L3Context& ctx, const L3UL& A, const L3UL& B, std::int32_t rank_b,
                    const FirstItemRows* marked, PairListBuffer& list, std::vector<std::int32_t>& counts) {
    L3Pair p;
    p.item_b = B.item;
    p.rank_b = rank_b;
    const std::size_t start = list.tids.size();
    const std::int32_t* const tids_base = list.tids.data();
    const double* const iu_base = list.iu.data();
    p.tids = tids_base + start;
    p.iu = iu_base + start;
    if (A.tids.empty() || B.tids.empty()) return p;
    std::fill(counts.begin(), counts.end(), 0);
    // Sums kept in locals: through `p` they would go back to memory at every
    // row, since the pushes may alias them.
    double utility = 0.0;
    double max_after_total = 0.0;
    std::int32_t* class_counts = counts.data();
    auto take = [&](double ua, std::size_t y) {
        const double u = ua + B.iu[y];
        list.tids.push_back(B.tids[y]);
        list.iu.push_back(u);
        utility += u;
        max_after_total += B.max_after[y];
        const std::int32_t cls = B.row_class[y];
        if (cls >= 0) ++class_counts[cls];
    };
    // Per-item utilities: a's utility is the same in every row.
    for_each_joined_row(
        A.tids, B.tids, marked, ctx.per_item, A.iu.front(), [&](std::size_t x) { return A.iu[x]; }, take);
    p.rows = static_cast<std::int64_t>(list.tids.size() - start);
    if (list.tids.data() != tids_base || list.iu.data() != iu_base) {
        list.rebase();
        p.tids = list.tids.data() + start;
        p.iu = list.iu.data() + start;
    }
    p.utility = utility;
    p.max_after_total = max_after_total;
    return p;
}

}  // namespace

// The pairs (a, b) kept for first item a under theta, into s.list. A pair
// covering every row (NaN gain) stays: it cannot be offered but can still
// start or end a triplet.
PairListFacts build_pair_list_l3(const L3Context& ctx, std::int32_t a, double theta, L3PairScratch& s) {
    const L3UL& A = ctx.lists[a];
    PairListBuffer& list = s.list;
    list.clear();
    s.pair_hashes.clear();
    const FirstItemRows* marked = ctx.repeated_rows ? nullptr : &s.first_rows;
    if (marked != nullptr) s.first_rows.mark(A.tids);
    PairListFacts facts;
    for (std::int32_t b = a + 1; b < ctx.m; ++b) {
        const L3UL& B = ctx.lists[b];
        if (same_source_column(ctx.item_col, A.item, B.item)) continue;
        if (ctx.G >= B.ig) continue;
        const double cell = ctx.table() ? ctx.cell(a, b) : kInf;
        if (theta > cell) continue;
        L3Pair p = join_pair_l3(ctx, A, B, b, marked, list, s.counts);
        if (p.rows == 0) continue;
        auto drop = [&] {
            list.tids.resize(list.tids.size() - static_cast<std::size_t>(p.rows));
            list.iu.resize(list.iu.size() - static_cast<std::size_t>(p.rows));
        };
        p.ig = l3_ig_from_counts(ctx.totals, ctx.n, s.counts, p.rows, s.rest.data());
        if (ctx.G >= p.ig) {
            drop();
            continue;
        }
        const RowSpan rows = rows_of(p);
        CoverHash hash;
        for (std::size_t k = 0; k < rows.n; ++k) hash.add(rows[k]);
        std::size_t blocker = 0;
        const bool duplicate = cover_seen(hash.h, s.pair_hashes, [&](std::size_t j) {
            const L3Pair& kept = list.pairs[j];
            if (kept.rows != p.rows || !std::equal(rows.data, rows.data + rows.n, kept.tids)) return false;
            blocker = j;
            return true;
        });
        if (duplicate) {
            if (ctx.table())
                facts.least_blocking_cell = least(facts.least_blocking_cell, ctx.cell(a, list.pairs[blocker].rank_b));
            drop();
            continue;
        }
        s.pair_hashes.push_back(hash.h);
        list.pairs.push_back(p);
        facts.rows += p.rows;
        if (!(p.utility <= cell && p.utility + p.max_after_total <= cell))
            facts.least_unbounded_cell = least(facts.least_unbounded_cell, cell);
        facts.last_cell = cell;
    }
    if (marked != nullptr) s.first_rows.unmark(A.tids);
    facts.last_cell = least(kInf, facts.last_cell);
    return facts;
}

// Largest utility + max-after total over the kept pairs that can be offered,
// leaving out the last one, which no later pair extends. NaN values never win.
double triplet_bound(const PairListView& list, double G) {
    double bound = -kInf;
    if (list.size < 2) return bound;
    for (std::size_t j = 0; j + 1 < list.size; ++j) {
        const L3Pair& p = list.pairs[j];
        if (!(p.ig > G && p.utility > 0.0)) continue;
        const double v = p.utility + p.max_after_total;
        if (v > bound) bound = v;
    }
    return bound;
}

// The candidate lists in rank order from one scan of the transactions, with
// their gains against all rows; the scan also sums the EUCS table when it is
// sized. Returns false when the deadline passed.
bool scan_l3_lists(const TransactionDataCpp& td, const Candidates& cand, const LabelSummary& labels,
                   TimeoutTicker& ticker, std::vector<double>& pair_twu, std::vector<L3UL>& lists, bool& per_item) {
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    lists.resize(static_cast<std::size_t>(m));
    for (std::int32_t r = 0; r < m; ++r) {
        lists[r].item = cand.ids[r];
        lists[r].class_counts.assign(labels.width, 0);
    }

    Team team(rows_pay_for_team(static_cast<std::int64_t>(td.transactions.size())), ticker.deadline);
    RankedRows rows;
    if (!build_ranked_rows(td, cand, team, !pair_twu.empty(), ticker, rows)) return false;
    per_item = rows.per_item();
    // Sized here, on the calling thread, so the workers only fill.
    for (std::int32_t r = 0; r < m; ++r) {
        const std::size_t count = static_cast<std::size_t>(rows.count[r]);
        lists[r].tids.reserve(count);
        lists[r].iu.reserve(count);
        lists[r].max_after.reserve(count);
        lists[r].row_class.reserve(count);
    }
    const RangeWeights weights{1, pair_twu.empty() ? 0 : 1, 0};
    for_each_entry_by_rank_range(rows, rank_ranges_for(rows, team, weights), team, m, &pair_twu, nullptr,
                                 [&](std::int32_t r, std::int32_t t, double u, double acc, double mx) {
                                     L3UL& ul = lists[r];
                                     const std::int32_t cls = labels.row_class[t];
                                     ul.sum_iu += u;
                                     ul.sum_ru += acc;
                                     ul.tids.push_back(t);
                                     ul.iu.push_back(u);
                                     ul.max_after.push_back(mx);
                                     ul.row_class.push_back(cls);
                                     if (cls >= 0) ++ul.class_counts[cls];
                                     ul.row_partners += rows.length[t] - 1;
                                 });
    rows = RankedRows{};

    std::vector<std::int32_t> rest(labels.width);
    for (L3UL& ul : lists)
        ul.ig = l3_ig_from_counts(labels.totals, labels.n, ul.class_counts, static_cast<std::int64_t>(ul.tids.size()),
                                  rest.data());
    return true;
}

PairListCache::PairListCache(std::int32_t m)
    : on_(env_switch_on("TANVOR_L3_PAIR_CACHE_ENABLE")),
      // Compared as a signed count, so a budget of 2^63 or more (such as
      // "-1") admits nothing.
      budget_(static_cast<std::int64_t>(env_size("TANVOR_L3_PAIR_CACHE_MAX_TIDS", kL3PairCacheMaxTidsDefault))) {
    if (on_) {
        lists_.resize(static_cast<std::size_t>(m));
        cached_.assign(static_cast<std::size_t>(m), 0);
    }
}

}  // namespace tanvor
