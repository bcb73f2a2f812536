// The EUCS pair table: one cell per unordered pair of candidates, summed during
// a miner's single scan, read before a join so that a pair whose cell is below
// the utility threshold costs nothing. Switched and limited from the
// environment, read anew at every mining call; malformed values never fail,
// they fall back to the default of their variable.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/environment.h"
#include "mining/candidates.h"

namespace tanvor {

constexpr std::int32_t kEucsMinItemsDefault = 32;
constexpr std::uint64_t kEucsMaxCellsDefault = 6000000;
constexpr double kEucsMaxDensityDefault = 0.2;
constexpr double kEucsMaxDensityDefaultL3 = 0.1;

// TANVOR_EUCS_ENABLE, or TANVOR_EUCS_ENABLED only when the first is unset.
bool eucs_switch_on();

// TANVOR_EUCS_MIN_ITEMS: a whole base-10 long in [0, 2^31), else 32.
std::int32_t eucs_min_items();
// TANVOR_EUCS_MAX_DENSITY: a whole decimal (strtod rules) that is not below 0
// (NaN counts), else default_density.
double eucs_max_density(double default_density);

struct EucsLimits {
    std::int32_t min_items = kEucsMinItemsDefault;
    std::uint64_t max_cells = kEucsMaxCellsDefault;
    double max_density = kEucsMaxDensityDefault;
};
EucsLimits read_eucs_limits(double default_density);

// m x (m - 1) / 2, as an unsigned 64-bit product halved.
inline std::uint64_t eucs_cell_count(std::int32_t m) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(m)) *
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(m - 1)) / 2;
}

// Cell of ranks {r, s} (r != s): the upper triangle without the diagonal,
// stored row by row.
inline std::int64_t eucs_cell(std::int32_t r, std::int32_t s, std::int32_t m) {
    const std::int64_t lo = r < s ? r : s;
    const std::int64_t hi = r < s ? s : r;
    return lo * m - lo * (lo + 1) / 2 + (hi - lo - 1);
}

// The density rule from its counts: candidate entries over the rows holding
// any, over m; 1.0 when no row holds a candidate.
inline double eucs_density_from_counts(std::uint64_t entries, std::uint64_t rows_holding, std::int32_t m) {
    if (rows_holding == 0) return 1.0;
    return (static_cast<double>(entries) / static_cast<double>(rows_holding)) / static_cast<double>(m);
}

// Mean number of candidate entries per transaction holding any, over m; 1.0
// when no transaction holds a candidate.
double eucs_candidate_density(const std::vector<std::vector<std::int32_t>>& transactions,
                              const std::vector<std::int32_t>& rank, std::int32_t m);

// How the density limit is compared. The two- and three-item paths refuse only
// when density > limit, so a NaN limit lets the table through; the recursive
// miner builds only when density <= limit, so a NaN limit refuses it.
enum class EucsDensityTest { NotAbove, AtMost };

// The build decision for m candidates: m >= 2, switch on, m > min items, cells
// within max cells, density within the limit. Reads nothing when m < 2 and no
// number when the switch is off; asks density() last, only when it decides.
bool eucs_should_build(std::int32_t m, double default_density, EucsDensityTest density_test,
                       const std::function<double()>& density);
// The same with the density counted from the transactions.
bool eucs_should_build(const std::vector<std::vector<std::int32_t>>& transactions,
                       const std::vector<std::int32_t>& rank, std::int32_t m, double default_density,
                       EucsDensityTest density_test);

// The pair rule's column test: two items of one known column never pair; an
// item without a known column (-1) pairs with anything.
inline bool columns_pair(std::int32_t col_a, std::int32_t col_b) { return col_a == -1 || col_a != col_b; }

// The pair rule of the two-item family and the three-item path, for one row in
// rank order: every pair of positions j < k whose items are distinct
// candidates of distinct known columns (an item without a known column, -1,
// pairs with anything) adds the row's total to its pair TWU cell and, when
// pair_util is given, u_j + u_k to its pair utility cell. Only pairs whose
// first position has a rank in [lo_begin, lo_end) are added: in a row sorted
// by rank that is the pair's lower rank, so threads owning disjoint rank
// ranges write disjoint cells, each in the order of the rows. rank_at(j) < 0
// marks a position that is no candidate; equal ranks are one item.
template <class Rank, class ColAt, class UtilAt>
void update_pair_cells(const Rank* ranks, ColAt col_at, UtilAt util_at, std::int32_t n, double total,
                       std::int32_t lo_begin, std::int32_t lo_end, std::int32_t m, double* pair_twu,
                       double* pair_util) {
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t rj = static_cast<std::int32_t>(ranks[j]);
        if (rj < 0 || rj < lo_begin) continue;
        // The row is in rank order: no later position starts a pair of the range.
        if (rj >= lo_end) break;
        const std::int32_t cj = col_at(j);
        // Read once: the stores below may alias the caller's utilities.
        const double uj = pair_util != nullptr ? util_at(j) : 0.0;
        // The cells of rj as the lower rank are consecutive from here.
        const std::int64_t first_above = eucs_cell(rj, rj + 1, m) - (rj + 1);
        for (std::int32_t k = j + 1; k < n; ++k) {
            const std::int32_t rk = static_cast<std::int32_t>(ranks[k]);
            if (rk < 0 || rk == rj) continue;
            if (!columns_pair(cj, col_at(k))) continue;
            const std::int64_t cell = rk > rj ? first_above + rk : eucs_cell(rj, rk, m);
            pair_twu[cell] += total;
            if (pair_util != nullptr) pair_util[cell] += uj + util_at(k);
        }
    }
}

// The utility half of update_pair_cells for rank-sorted rows of distinct
// items whose utilities are their items': every pair of a row adds the same
// u_a + u_b to its cell, so the cell holds that value added once per row
// holding the pair, which only the count decides (sum_of_repeated_additions). This counts,
// for the pairs whose first position is below `starts`, one per pair into
// its cell (a whole number in a double, as the cell will hold the sum).
// Without kCheckColumns the caller knows that no two items of the row share a
// known column.
template <bool kCheckColumns, class Rank, class Count>
void count_distinct_pairs(const Rank* ranks, std::int32_t starts, std::int32_t n, const std::int32_t* rank_col,
                          std::int32_t m, Count* __restrict pair_count) {
    for (std::int32_t j = 0; j < starts; ++j) {
        const std::int32_t rj = static_cast<std::int32_t>(ranks[j]);
        const std::int32_t cj = rank_col[rj];
        // The cells of rj as the lower rank, indexed by the higher rank.
        Count* __restrict cells = pair_count + (eucs_cell(rj, rj + 1, m) - (rj + 1));
        for (std::int32_t k = j + 1; k < n; ++k) {
            const std::int32_t rk = static_cast<std::int32_t>(ranks[k]);
            if (kCheckColumns && !columns_pair(cj, rank_col[rk])) continue;
            cells[rk] += 1;
        }
    }
}

// The value of `s = 0.0; for n times: s += c;` in rounding steps instead of n
// additions: while the sum stays in one binade every addition of c moves it
// by the same number of units in the last place, so a run of them is one
// product; only the additions that cross into the next binade (and one that
// settles the parity of a tie) are made one by one.
double sum_of_repeated_additions(double c, std::uint64_t n);

// The counted cells whose lower rank lies in [lo, hi) (count_distinct_pairs)
// turned into the utilities the row-by-row additions give:
// rank_util[a] + rank_util[b] added count times.
void pair_counts_to_utilities(const double* rank_util, std::int32_t lo, std::int32_t hi, std::int32_t m,
                              double* pair_cells);

// Two-item family: empties both tables, then, when the table is to be built
// (default density 0.2, measured by density()), zero-fills the utility table
// and, with `with_twu`, the TWU table to the cell count.
bool l2_configure_eucs(std::int32_t m, const std::function<double()>& density, bool with_twu,
                       std::vector<double>& pair_twu, std::vector<double>& pair_util);

}  // namespace tanvor
