#include "mining/ranked_rows.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/team.h"
#include "core/thread_slots.h"

namespace tanvor {

namespace {

constexpr std::size_t kRowChunk = 1024;

std::int64_t row_chunks(std::size_t n_rows) { return static_cast<std::int64_t>((n_rows + kRowChunk - 1) / kRowChunk); }

// What one thread of the projection reuses from row to row, sized on the
// calling thread before the loop.
struct ProjectionScratch {
    std::vector<std::uint64_t> bits;                          // one bit per rank
    std::vector<std::pair<std::int32_t, std::int32_t>> keys;  // (rank, stored position)
    std::vector<double> utils;                                // by stored position
    bool repeated = false;                                    // some row held an item twice
    bool column_twice = false;                                // some row held two items of one column
    std::vector<std::size_t> column_row;                      // by column: 1 + the last row holding it
    // By rank, when every thread can afford one array per rank: the entries
    // and the pairs they start, summed over the thread's rows.
    std::vector<std::int64_t> count;
    std::vector<std::int64_t> pairs;
};

// A row of per-item utilities without a repeated item, by a bitmap of its
// ranks: one pass sets the bits, one reads them back in order. Returns false,
// leaving the row as it was, when an item repeats.
template <class Rank>
bool sort_by_rank_bits(Rank* ranks, std::int32_t n, std::int32_t lo, std::int32_t hi, std::uint64_t* bits) {
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t r = ranks[j];
        std::uint64_t& word = bits[r >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (r & 63);
        if ((word & bit) != 0) {
            for (std::int32_t q = 0; q < j; ++q) bits[ranks[q] >> 6] = 0;
            return false;
        }
        word |= bit;
    }
    std::int32_t out = 0;
    for (std::int32_t w = lo >> 6; w <= (hi >> 6); ++w) {
        std::uint64_t word = bits[w];
        bits[w] = 0;
        while (word != 0) {
            ranks[out++] = static_cast<Rank>((w << 6) + __builtin_ctzll(word));
            word &= word - 1;
        }
    }
    return true;
}

// The general rank order: by rank, a repeated item by stored position, so
// the result is that of a stable sort.
template <class Rank>
void sort_by_rank_keys(Rank* ranks, double* utils, std::int32_t n, ProjectionScratch& s) {
    for (std::int32_t j = 0; j < n; ++j) {
        s.keys[j] = {ranks[j], j};
        if (utils != nullptr) s.utils[j] = utils[j];
    }
    std::sort(s.keys.begin(), s.keys.begin() + n);
    for (std::int32_t j = 0; j < n; ++j) {
        const auto& key = s.keys[j];
        ranks[j] = static_cast<Rank>(key.first);
        if (utils != nullptr) utils[j] = s.utils[key.second];
    }
}

// Row offsets and storage, and each rank's item utility and column.
void lay_out_rows(const TransactionDataCpp& td, const Candidates& cand, bool with_totals, RankedRows& out) {
    const std::vector<std::vector<std::int32_t>>& txns = td.transactions;
    const std::size_t n_rows = txns.size();
    const std::size_t m = cand.ids.size();
    out.start.resize(n_rows);
    out.length.assign(n_rows, 0);
    std::int64_t slots = 0;
    std::size_t longest = 0;
    for (std::size_t t = 0; t < n_rows; ++t) {
        out.start[t] = slots;
        slots += static_cast<std::int64_t>(txns[t].size());
        longest = std::max(longest, txns[t].size());
    }
    out.longest = longest;
    out.ranks16.clear();
    out.ranks32.clear();
    if (m <= 65536)
        out.ranks16.resize(static_cast<std::size_t>(slots));
    else
        out.ranks32.resize(static_cast<std::size_t>(slots));
    out.utils.clear();
    if (!td.trans_utils.empty()) out.utils.resize(static_cast<std::size_t>(slots));
    out.row_total.clear();
    if (with_totals) out.row_total.assign(n_rows, 0.0);
    out.rank_util.assign(m, 0.0);
    out.rank_col.assign(m, -1);
    for (std::size_t r = 0; r < m; ++r) {
        const std::int32_t id = cand.ids[r];
        if (static_cast<std::size_t>(id) <= td.item_iu.size()) out.rank_util[r] = td.item_iu[id - 1];
        if (!td.item_col.empty() && static_cast<std::size_t>(id) <= td.item_col.size())
            out.rank_col[r] = td.item_col[id - 1];
    }
}

// The candidates of row t, with their utilities, stored in its slots in rank
// order, and its length and total.
template <class Rank>
void project_row_slots(const TransactionDataCpp& td, const Candidates& cand, bool with_totals, std::size_t t,
                       Rank* store, ProjectionScratch& s, RankedRows& out) {
    const bool per_item = td.trans_utils.empty();
    const std::vector<std::int32_t>& txn = td.transactions[t];
    if (is_empty_row_marker(txn)) return;
    const std::vector<double>* row_utils = !per_item && t < td.trans_utils.size() ? &td.trans_utils[t] : nullptr;
    Rank* ranks = store + out.start[t];
    double* utils = per_item ? nullptr : out.utils.data() + out.start[t];
    std::int32_t n = 0;
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    for (std::size_t p = 0; p < txn.size(); ++p) {
        const std::int32_t id = txn[p];
        if (!is_candidate(cand.rank, id)) continue;
        const std::int32_t r = cand.rank[id];
        lo = n == 0 ? r : std::min(lo, r);
        hi = n == 0 ? r : std::max(hi, r);
        ranks[n] = static_cast<Rank>(r);
        if (utils != nullptr) {
            if (row_utils != nullptr && p < row_utils->size())
                utils[n] = (*row_utils)[p];
            else
                utils[n] = out.rank_util[r];
        }
        ++n;
    }
    if (n == 0) return;
    // The bitmap pays off while the words between the row's lowest and
    // highest rank are few against its length.
    const bool bitmap = per_item && (hi >> 6) - (lo >> 6) <= 2 * n + 8;
    if (n > 1 && !(bitmap && sort_by_rank_bits(ranks, n, lo, hi, s.bits.data()))) {
        sort_by_rank_keys(ranks, utils, n, s);
        for (std::int32_t j = 1; j < n && !s.repeated; ++j) s.repeated = ranks[j] == ranks[j - 1];
    }
    out.length[t] = n;
    if (!s.column_row.empty() && !s.column_twice) {
        for (std::int32_t j = 0; j < n; ++j) {
            const std::int32_t c = out.rank_col[ranks[j]];
            if (c < 0) continue;
            if (s.column_row[c] == t + 1) s.column_twice = true;
            s.column_row[c] = t + 1;
        }
    }
    if (!s.count.empty()) {
        const bool with_pairs = !s.pairs.empty();
        for (std::int32_t j = 0; j < n; ++j) {
            ++s.count[ranks[j]];
            if (with_pairs) s.pairs[ranks[j]] += n - 1 - j;
        }
    }
    if (with_totals) {
        double total = 0.0;
        for (std::int32_t j = 0; j < n; ++j) total += out.util(out.start[t] + j);
        out.row_total[t] = total;
    }
}

// Every row projected, by chunks of rows on `team`; with `counting` each
// thread that takes a chunk also counts its rows' entries by rank. Every row
// ticks the timeout form; returns false when a tick found the deadline passed.
bool project_rows(const TransactionDataCpp& td, const Candidates& cand, Team& team, bool with_totals, bool counting,
                  TimeoutTicker& ticker, RankedRows& out) {
    const std::size_t n_rows = td.transactions.size();
    const std::size_t m = cand.ids.size();
    const bool per_item = td.trans_utils.empty();
    // Rows are checked for two items of one column against a mark per
    // column; columns numbered far beyond the candidates are not checked
    // and count as shared.
    std::size_t n_columns = 0;
    for (const std::int32_t c : out.rank_col) n_columns = std::max(n_columns, static_cast<std::size_t>(c + 1));
    const bool columns_checked = n_columns <= 2 * m + 64;
    if (!columns_checked) n_columns = 0;
    const std::int64_t n_chunks = row_chunks(n_rows);
    ThreadSlots<ProjectionScratch> scratch(team, n_chunks);
    for (ProjectionScratch& s : scratch) {
        if (per_item) s.bits.assign(m / 64 + 1, 0);
        s.keys.resize(out.longest);
        if (!per_item) s.utils.resize(out.longest);
        if (n_columns > 0) s.column_row.assign(n_columns, 0);
        if (counting) s.count.assign(m, 0);
        if (counting && with_totals) s.pairs.assign(m, 0);
    }

    // The clock is read where a one-thread scan would read it: at every tick
    // whose count has its low 8 bits at 0.
    const std::uint32_t ticks0 = ticker.ticks;
    auto project = [&](auto* store) {
        team.run(n_chunks, Schedule::Dynamic, 1, [&](std::int64_t c) {
            if (team.timed_out()) return;
            ProjectionScratch& s = scratch.local();
            const std::size_t begin = static_cast<std::size_t>(c) * kRowChunk;
            const std::size_t end = std::min(n_rows, begin + kRowChunk);
            for (std::size_t t = begin; t < end; ++t) {
                if (((ticks0 + static_cast<std::uint32_t>(t) + 1u) & 0xFFu) == 0 && team.deadline_passed_now()) return;
                project_row_slots(td, cand, with_totals, t, store, s, out);
            }
        });
    };
    if (out.narrow())
        project(out.ranks16.data());
    else
        project(out.ranks32.data());
    if (team.timed_out()) return false;
    out.repeated = false;
    out.column_twice = !columns_checked;
    for (const ProjectionScratch& s : scratch) {
        out.repeated = out.repeated || s.repeated;
        out.column_twice = out.column_twice || s.column_twice;
    }
    if (counting) {
        out.count.assign(m, 0);
        out.pairs.assign(with_totals ? m : 0, 0);
        for (const ProjectionScratch& s : scratch) {
            for (std::size_t r = 0; r < m; ++r) out.count[r] += s.count[r];
            for (std::size_t r = 0; r < s.pairs.size(); ++r) out.pairs[r] += s.pairs[r];
        }
    }
    if (ticker.deadline.active) ticker.ticks = ticks0 + static_cast<std::uint32_t>(n_rows);
    return true;
}

// Entries per rank and, with row totals, the pairs they start, counted by
// rank range, one per thread of `team`, so that no thread needs a count array
// of every rank.
void count_by_rank(std::size_t m, const Team& team, bool with_totals, RankedRows& out) {
    const std::size_t n_rows = out.length.size();
    out.count.assign(m, 0);
    out.pairs.assign(with_totals ? m : 0, 0);
    const std::size_t parts = static_cast<std::size_t>(team.pieces(static_cast<std::int64_t>(m)));
    std::vector<std::int32_t> even(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k) even[k] = static_cast<std::int32_t>(m * k / parts);
    with_rank_store(out, [&](const auto* store) {
        team.run(static_cast<std::int64_t>(parts), Schedule::Static, 1, [&](std::int64_t k) {
            const std::int32_t lo = even[k];
            const std::int32_t hi = even[k + 1];
            for (std::size_t t = 0; t < n_rows; ++t) {
                const std::int32_t n = out.length[t];
                if (n == 0) continue;
                const auto* ranks = store + out.start[t];
                if (ranks[n - 1] < lo || ranks[0] >= hi) continue;
                std::int32_t p0 = 0;
                std::int32_t p1 = 0;
                range_positions(ranks, n, lo, hi, p0, p1);
                for (std::int32_t p = p0; p < p1; ++p) {
                    const std::size_t r = static_cast<std::size_t>(ranks[p]);
                    ++out.count[r];
                    if (with_totals) out.pairs[r] += n - 1 - p;
                }
            }
        });
    });
}

}  // namespace

bool build_ranked_rows(const TransactionDataCpp& td, const Candidates& cand, Team& team, bool with_totals,
                       TimeoutTicker& ticker, RankedRows& out, std::size_t thread_count_cells) {
    lay_out_rows(td, cand, with_totals, out);
    // As many count arrays as the projection has slots.
    const std::size_t arrays = static_cast<std::size_t>(team.pieces(row_chunks(td.transactions.size())));
    const bool counting = arrays * cand.ids.size() <= thread_count_cells;
    if (!project_rows(td, cand, team, with_totals, counting, ticker, out)) return false;
    if (!counting) count_by_rank(cand.ids.size(), team, with_totals, out);
    return true;
}

double ranked_rows_density(const RankedRows& rows, std::int32_t m) {
    std::uint64_t entries = 0;
    std::uint64_t holding = 0;
    for (const std::int32_t n : rows.length) {
        entries += static_cast<std::uint64_t>(n);
        holding += n > 0 ? 1 : 0;
    }
    return eucs_density_from_counts(entries, holding, m);
}

bool count_pair_utilities_by_rows(const RankedRows& rows, std::int32_t m, const Team& team,
                                  std::vector<double>& pair_util, std::size_t budget_cells) {
    const std::size_t cells = pair_util.size();
    const std::size_t n_rows = rows.length.size();
    const std::int64_t n_chunks = row_chunks(n_rows);
    // One table for each thread that takes a chunk of rows.
    const std::size_t threads = static_cast<std::size_t>(team.pieces(n_chunks));
    if (threads < 2 || cells == 0 || threads > budget_cells / cells) return false;
    // Whole numbers up to the rows, which an int32 row id bounds.
    ThreadSlots<std::vector<std::uint32_t>> counts(team, n_chunks);
    for (std::vector<std::uint32_t>& c : counts) c.assign(cells, 0);
    with_rank_store(rows, [&](const auto* store) {
        team.run(n_chunks, Schedule::Dynamic, 1, [&](std::int64_t c) {
            std::uint32_t* table = counts.local().data();
            const std::size_t end = std::min(n_rows, static_cast<std::size_t>(c + 1) * kRowChunk);
            for (std::size_t t = static_cast<std::size_t>(c) * kRowChunk; t < end; ++t) {
                const std::int32_t n = rows.length[t];
                if (n < 2) continue;
                const auto* ranks = store + rows.start[t];
                if (rows.column_twice)
                    count_distinct_pairs<true>(ranks, n, n, rows.rank_col.data(), m, table);
                else
                    count_distinct_pairs<false>(ranks, n, n, rows.rank_col.data(), m, table);
            }
        });
    });
    // By lower rank, whose cells are contiguous: the counts summed, then
    // turned into utilities.
    team.run(m, Schedule::Dynamic, 16, [&](std::int64_t a) {
        const std::int32_t lo = static_cast<std::int32_t>(a);
        if (lo + 1 >= m) return;
        const std::size_t first = static_cast<std::size_t>(eucs_cell(lo, lo + 1, m));
        const std::size_t last = first + static_cast<std::size_t>(m - lo - 1);
        for (std::size_t cell = first; cell < last; ++cell) {
            std::uint64_t total = 0;
            for (const std::vector<std::uint32_t>& c : counts) total += c[cell];
            pair_util[cell] = static_cast<double>(total);
        }
        pair_counts_to_utilities(rows.rank_util.data(), lo, lo + 1, m, pair_util.data());
    });
    return true;
}

std::vector<std::int32_t> balanced_rank_ranges(const RankedRows& rows, std::int32_t parts,
                                               const RangeWeights& weights) {
    const std::size_t m = rows.count.size();
    const bool with_pairs = weights.pair != 0 && rows.pairs.size() == m;
    // Prefix sums of the entries and of the pairs by rank.
    std::vector<std::int64_t> entries(m + 1, 0);
    std::vector<std::int64_t> pairs(m + 1, 0);
    for (std::size_t r = 0; r < m; ++r) {
        entries[r + 1] = entries[r] + rows.count[r];
        pairs[r + 1] = pairs[r] + (with_pairs ? rows.pairs[r] : 0);
    }
    auto cost = [&](std::size_t lo, std::size_t hi) {
        return weights.entry * (entries[hi] - entries[lo]) + weights.pair * (pairs[hi] - pairs[lo]) +
               weights.tail * (entries[m] - entries[hi]);
    };
    // Ranges grown from the lowest rank while their cost stays within
    // `limit` (each takes at least one rank): a range's cost grows with its
    // end and does not grow with a later start, so this needs the fewest
    // ranges of any cut under that limit.
    auto cut = [&](std::int64_t limit) {
        std::vector<std::int32_t> bounds{0};
        std::size_t lo = 0;
        while (lo < m) {
            std::size_t hi = lo + 1;
            while (hi < m && cost(lo, hi + 1) <= limit) ++hi;
            bounds.push_back(static_cast<std::int32_t>(hi));
            lo = hi;
        }
        return bounds;
    };
    const std::size_t most = static_cast<std::size_t>(std::max(parts, 1));
    std::int64_t low = 0;            // the smallest limit known to need more than `most` ranges, less one
    std::int64_t high = cost(0, m);  // one range: always within `most`
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (cut(mid).size() - 1 <= most)
            high = mid;
        else
            low = mid + 1;
    }
    return cut(high);
}

std::vector<std::int32_t> rank_ranges_for(const RankedRows& rows, const Team& team, const RangeWeights& weights) {
    const std::int32_t m = static_cast<std::int32_t>(rows.count.size());
    if (!team.parallel()) return {0, m};
    return balanced_rank_ranges(rows, static_cast<std::int32_t>(team.pieces(m)), weights);
}

}  // namespace tanvor
