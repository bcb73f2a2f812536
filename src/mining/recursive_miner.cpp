#include "mining/recursive_miner.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/topk_heap.h"
#include "mining/eucs.h"
#include "mining/miner_common.h"
#include "mining/utility_bound.h"

namespace tanvor {

namespace {

// The seeding offers form a min-heap of at most K values. A NaN offer is kept
// but ranks below every number, so it is the first to leave and never becomes
// the threshold.
bool seed_value_above(double a, double b) {
    if (std::isnan(b)) return !std::isnan(a);
    if (std::isnan(a)) return false;
    return a > b;
}

class SeedOffers {
  public:
    SeedOffers(double minutil, std::size_t capacity) : minutil_(minutil), capacity_(capacity) {}

    void offer(double x) {
        if (minutil_ > x) return;
        values_.push_back(x);
        std::push_heap(values_.begin(), values_.end(), seed_value_above);
        if (values_.size() > capacity_) {
            std::pop_heap(values_.begin(), values_.end(), seed_value_above);
            values_.pop_back();
        }
    }

    // The raised threshold: the K-th largest offer when K offers were kept and
    // it is above the current one.
    double threshold() const {
        if (values_.size() == capacity_ && values_.front() > minutil_) return values_.front();
        return minutil_;
    }

  private:
    double minutil_;
    std::size_t capacity_;
    std::vector<double> values_;
};

constexpr std::size_t kNoLookup = static_cast<std::size_t>(-1);

// v when keep is 1, +0.0 when it is 0, without a branch.
inline double value_or_zero(double v, std::uint64_t keep) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= ~keep + 1;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The rows of py that px has (xpos: px's position by row id, -1 for none)
// into matches, with their positions in px, py and the parent (ppos, by row
// id); returns their number, or kNoLookup when py repeats a row or a common
// row is missing from the parent. Every row of py is written and only a
// common one kept: on lists that share about half their rows a branch on the
// match would be mispredicted as often as not.
template <bool kParent, bool kCheckOrder, class Match>
std::size_t find_common_rows(const UL& py, const std::int32_t* xpos, const std::int32_t* ppos, Match* matches) {
    const std::int32_t* y_tids = py.tids.data();
    const std::size_t ny = py.tids.size();
    std::size_t n = 0;
    bool in_parent = true;
    std::int32_t previous = -1;
    for (std::size_t l = 0; l < ny; ++l) {
        const std::int32_t t = y_tids[l];
        if constexpr (kCheckOrder) {
            if (t <= previous) return kNoLookup;
            previous = t;
        }
        const std::int32_t k = xpos[t];
        const bool common = k >= 0;
        if constexpr (kParent) {
            const std::int32_t p = ppos[t];
            matches[n] = Match{static_cast<std::size_t>(k), l, static_cast<std::size_t>(p)};
            in_parent &= !common || p >= 0;
        } else {
            matches[n] = Match{static_cast<std::size_t>(k), l, 0};
        }
        n += common ? 1 : 0;
    }
    return in_parent ? n : kNoLookup;
}

// Where a join writes the rows it takes, and, when not null, four sets of
// class counts that its rows are counted into in turn (count [slot][set] at
// slot * 4 + set): increments of one counter in consecutive rows would each
// wait for the last one's store.
struct JoinedRows {
    std::int32_t* tids;
    double* iu;
    double* ru;
    std::int32_t* counts;
};

// Writes the joined rows of the common rows `matches` (positions in px, py
// and the parent) and returns the sums of their utilities and remaining
// utilities, taken front to back as UL::seal_from_arrays takes them. With
// counts, each row is counted in its class slot row_slot[row].
template <bool kParent, bool kCounts, class Match>
__attribute__((noinline)) std::pair<double, double> fill_joined_rows(const Match* matches, std::size_t n, const UL& px,
                                                                     const UL& py, const UL* parent,
                                                                     const std::int32_t* row_slot,
                                                                     const JoinedRows& out) {
    const std::int32_t* x_tids = px.tids.data();
    const double* x_iu = px.iu.data();
    const double* y_iu = py.iu.data();
    const double* y_ru = py.ru.data();
    const double* p_iu = kParent ? parent->iu.data() : nullptr;
    // The sums live in locals that no store through the output pointers can
    // alias, so that they stay in registers.
    double sum_iu = 0.0;
    double sum_ru = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        const Match& mt = matches[r];
        const std::int32_t t = x_tids[mt.x];
        // The parent's utility at the row is counted in both lists.
        double u = x_iu[mt.x] + y_iu[mt.y];
        if constexpr (kParent) u = u - p_iu[mt.parent];
        const double rest = y_ru[mt.y];
        out.tids[r] = t;
        out.iu[r] = u;
        out.ru[r] = rest;
        sum_iu += u;
        sum_ru += rest;
        if constexpr (kCounts) ++out.counts[(static_cast<std::size_t>(row_slot[t]) << 2) | (r & 3)];
    }
    return {sum_iu, sum_ru};
}

// The children kept for one extension, and the cover de-duplication among
// them: a child is dropped when a kept sibling has its rows. Rows are compared
// only when the FNV-1a cover hashes agree, and a cover is hashed only once a
// sibling with as many rows turns up, the only kind that can have the same
// rows: most children of a dense record would otherwise be hashed for nothing.
class KeptChildren {
  public:
    std::vector<UL> lists;

    bool has_cover_of(const UL& child) {
        pending_ = Cover{};
        for (std::size_t j = 0; j < lists.size(); ++j) {
            if (lists[j].tids.size() != child.tids.size()) continue;
            if (!pending_.hashed) pending_ = Cover{true, cover_hash(child.tids)};
            if (!covers_[j].hashed) covers_[j] = Cover{true, cover_hash(lists[j].tids)};
            if (covers_[j].hash == pending_.hash && lists[j].tids == child.tids) return true;
        }
        return false;
    }

    // Keeps the child last passed to has_cover_of.
    void keep(UL&& child) {
        lists.push_back(std::move(child));
        covers_.push_back(pending_);
    }

  private:
    struct Cover {
        bool hashed = false;
        std::uint64_t hash = 0;
    };
    std::vector<Cover> covers_;
    Cover pending_;
};

// What the utility + remaining-utility bound of a list is summed from.
double magnitude(const UL& ul) { return std::fabs(ul.sum_iu) + std::fabs(ul.sum_ru); }

// The search's join gives prefix + [x, y] the row utility
// (u(prefix + [x]) + u(prefix + [y])) - u(prefix), and a pair the sum of its two
// items'. For items 0..n-1 of a row in rank order, with u[i] the utility of item
// i, visit(k, v) receives v, the row utility of items 0..k as those joins
// compute it, for k = 1 .. n - 1 in turn. `joined` is scratch.
template <class Visit>
void for_each_joined_prefix(const double* u, std::size_t n, std::vector<double>& joined, Visit visit) {
    if (n < 2) return;
    // joined[y]: the row utility of items 0..k-1 and y, for y > k-1.
    if (joined.size() < n) joined.resize(n);
    for (std::size_t y = 1; y < n; ++y) joined[y] = u[0] + u[y];
    double parent = u[0];
    for (std::size_t k = 1; k < n; ++k) {
        const double v = joined[k];
        visit(k, v);
        for (std::size_t y = k + 1; y < n; ++y) joined[y] = (v + joined[y]) - parent;
        parent = v;
    }
}

// Every run of the row (two or more positions of consecutive ranks, at most
// max_items of them) gains the row's utility over the run, summed as the
// search's joins sum it, so that a threshold seeded by a run is, to the last
// bit, the utility the search finds for it; its support and its class too.
// The row is given as its ranks and utilities, in rank order.
void add_runs_of_row(const std::int32_t* ranks, const double* u, std::size_t n_row, std::int32_t row_class,
                     std::size_t n_classes, std::size_t max_items, RunTables& runs, std::vector<double>& joined) {
    std::size_t last = 0;  // the stretch starting at p ends at position last
    for (std::size_t p = 0; p + 1 < n_row; ++p) {
        if (last < p) last = p;
        while (last + 1 < n_row && ranks[last + 1] == ranks[last] + 1) ++last;
        if (last == p) continue;
        const std::int32_t s = ranks[p];
        const std::size_t n = std::min(last - p + 1, max_items);
        for_each_joined_prefix(u + p, n, joined, [&](std::size_t k, double v) {
            LeafInfo& leaf = runs[ranks[p + k]][s];
            leaf.utility += v;
            leaf.support += 1;
            if (row_class >= 0) {
                if (leaf.class_counts.empty()) leaf.class_counts.assign(n_classes, 0);
                leaf.class_counts[row_class] += 1;
            }
        });
    }
}

// Gain of the run (s..j) against its parent run (s..j-2), memoised: the first
// run of two against all labelled rows, of three against candidate s's rows.
class RunGains {
  public:
    RunGains(const RunTables& runs, const std::vector<UL>& uls, const std::vector<std::int32_t>& all_counts,
             std::int32_t n_labels, const std::vector<std::int32_t>& row_class, std::size_t n_classes)
        : runs_(runs), uls_(uls), all_counts_(all_counts), n_labels_(n_labels) {
        cand_counts_.assign(uls.size(), std::vector<std::int32_t>(n_classes, 0));
        for (std::size_t r = 0; r < uls.size(); ++r) {
            for (const std::int32_t tid : uls[r].tids) {
                const std::int32_t c = row_class[tid];
                if (c >= 0) ++cand_counts_[r][c];
            }
        }
    }

    double operator()(std::int32_t s, std::int32_t j) {
        const std::uint64_t key =
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s)) << 32) | static_cast<std::uint32_t>(j);
        const auto hit = memo_.find(key);
        if (hit != memo_.end()) return hit->second;
        double gain = 0.0;
        const auto child = runs_[j].find(s);
        if (child != runs_[j].end()) {
            const LeafInfo& c = child->second;
            if (j == s + 1) {
                gain = information_gain_from_child_parent_counts(c.class_counts, c.support, all_counts_, n_labels_);
            } else if (j == s + 2) {
                gain = information_gain_from_child_parent_counts(c.class_counts, c.support, cand_counts_[s],
                                                                 static_cast<std::int32_t>(uls_[s].tids.size()));
            } else {
                const auto parent = runs_[j - 2].find(s);
                if (parent != runs_[j - 2].end()) {
                    gain = information_gain_from_child_parent_counts(
                        c.class_counts, c.support, parent->second.class_counts, parent->second.support);
                }
            }
        }
        memo_.emplace(key, gain);
        return gain;
    }

  private:
    const RunTables& runs_;
    const std::vector<UL>& uls_;
    const std::vector<std::int32_t>& all_counts_;
    std::int32_t n_labels_;
    std::vector<std::vector<std::int32_t>> cand_counts_;
    std::unordered_map<std::uint64_t, double> memo_;
};

// With no length limit: a run of four or more with one, two or three inner
// candidates left out is an itemset of the row as well, whose utility is at
// least the run's less those of the candidates left out. offer(bound, summed)
// receives each such bound and the magnitudes it is summed from.
template <class Offer>
void offer_runs_with_gaps(const RunTables& runs, const std::vector<UL>& uls, double minutil, Offer offer) {
    const std::int32_t m = static_cast<std::int32_t>(uls.size());
    for (std::int32_t e = 0; e < m; ++e) {
        for (const auto& [s, leaf] : runs[e]) {
            const double u = leaf.utility;
            if (u < minutil || e - s + 1 < 4) continue;
            for (std::int32_t a = s + 1; a <= e - 2; ++a) {
                const double ua = u - uls[a].sum_iu;
                const double ma = std::fabs(u) + std::fabs(uls[a].sum_iu);
                offer(ua, ma);
                for (std::int32_t b = a + 1; b <= e - 2; ++b) {
                    const double uab = ua - uls[b].sum_iu;
                    const double mab = ma + std::fabs(uls[b].sum_iu);
                    offer(uab, mab);
                    for (std::int32_t c = b + 1; c <= e - 3; ++c)
                        offer(uab - uls[c].sum_iu, mab + std::fabs(uls[c].sum_iu));
                }
            }
        }
    }
}

// A candidate's rows as the scan finds them, in increasing row id.
struct CandidateRows {
    std::vector<std::int32_t> tids;
    std::vector<double> iu;
    std::vector<double> ru;
    double sum_iu = 0.0;
    double sum_ru = 0.0;

    void add(std::int32_t tid, double row_iu, double row_ru) {
        tids.push_back(tid);
        iu.push_back(row_iu);
        ru.push_back(row_ru);
        sum_iu += row_iu;
        sum_ru += row_ru;
    }

    void seal_into(UL& ul) { ul.seal_summed(std::move(tids), std::move(iu), std::move(ru), sum_iu, sum_ru); }
};

}  // namespace

void THUIsl::tick() {
    if (timeout.tick()) throw MiningTimeout();
}

bool THUIsl::is_relaxed(std::int32_t item) const {
    return item >= 0 && static_cast<std::size_t>(item) < relaxed_item_.size() && relaxed_item_[item] != 0;
}

bool THUIsl::same_feature(std::int32_t a, std::int32_t b) const {
    if (item_col == nullptr || a < 1 || b < 1) return false;
    const std::size_t n = item_col->size();
    if (static_cast<std::size_t>(a - 1) >= n || static_cast<std::size_t>(b - 1) >= n) return false;
    return (*item_col)[a - 1] == (*item_col)[b - 1];
}

bool THUIsl::candidate_conflicts_with_prefix(const std::vector<std::int32_t>& prefix, std::int32_t last,
                                             std::int32_t cand) const {
    if (same_feature(last, cand)) return true;
    for (const std::int32_t p : prefix)
        if (same_feature(p, cand)) return true;
    return false;
}

double THUIsl::gain_against_all_rows(const UL& ul) {
    if (ul.tids.empty() || n_labels_ == 0) return 0.0;
    std::fill(child_counts_.begin(), child_counts_.end(), 0);
    for (const std::int32_t tid : ul.tids) {
        const std::int32_t c = row_class_[tid];
        if (c >= 0) ++child_counts_[c];
    }
    return gain_against_all_rows_by_counts(ul.tids.size());
}

double THUIsl::gain_against_all_rows_by_counts(std::size_t n_rows) {
    if (n_rows == 0 || n_labels_ == 0) return 0.0;
    return ig_against_all(child_counts_.data(), static_cast<std::int64_t>(n_rows), class_totals_, n_labels_, h_all_,
                          rest_counts_.data());
}

void THUIsl::save(const std::vector<std::int32_t>& items, const UL& ul) {
    if (!items.empty() && is_relaxed(items[0])) {
        save_by_ig(items, ul);
        return;
    }
    topk_offer(heap, minutil, static_cast<std::size_t>(K), PatternEntry{ul.sum_iu, items, ul.ig}, pattern_utility_key);
}

void THUIsl::save_by_ig(const std::vector<std::int32_t>& items, const UL& ul) {
    topk_offer(relaxed_heap, ig_floor, static_cast<std::size_t>(K), PatternEntry{ul.sum_iu, items, ul.ig},
               pattern_ig_key);
}

void THUIsl::mine(const std::vector<std::vector<std::int32_t>>& transactions, const std::vector<double>& item_twu,
                  const std::vector<std::int32_t>& labels, std::int32_t n_cls,
                  const std::vector<std::int32_t>* item_col_in, const std::vector<double>* item_iu_in,
                  const std::vector<std::vector<double>>* trans_utils_in) {
    const std::size_t n_items = item_twu.size();
    item_col = item_col_in != nullptr && item_col_in->size() >= n_items ? item_col_in : nullptr;
    item_iu = item_iu_in != nullptr && item_iu_in->size() >= n_items ? item_iu_in : nullptr;
    trans_utils = trans_utils_in != nullptr && !trans_utils_in->empty() ? trans_utils_in : nullptr;
    heap.clear();
    relaxed_heap.clear();
    ig_floor = -std::numeric_limits<double>::infinity();
    timeout.ticks = 0;
    slack_ = RoundingSlack(transactions.size() + n_items + static_cast<std::size_t>(max_len()));

    relaxed_item_ =
        item_col != nullptr ? relaxed_item_flags(*item_col, relaxed_cols, item_col->size()) : std::vector<char>{};
    take_labels(labels, transactions.size(), n_cls);

    const Candidates cand = select_candidates(item_twu, minutil, [&](std::int32_t id) { return is_relaxed(id); });
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    heap.reserve(heap_reserve(K, static_cast<std::uint64_t>(m)));

    std::vector<UL> uls;
    uls.reserve(static_cast<std::size_t>(m));
    for (const std::int32_t id : cand.ids) uls.emplace_back(id);
    RunTables runs;
    if (L != 1 && m > 0) {
        runs.resize(static_cast<std::size_t>(m));
        for (auto& table : runs) table.max_load_factor(1.0f);
    }
    configure_eucs(transactions, cand, n_items);
    scan_rows(transactions, cand.rank, uls, runs);
    for (UL& ul : uls) ul.ig = gain_against_all_rows(ul);

    if (L != 1 && m >= 1) seed_threshold(cand, uls, runs, static_cast<std::int32_t>(labels.size()));

    std::vector<const UL*> roots;
    roots.reserve(uls.size());
    for (const UL& ul : uls) roots.push_back(&ul);
    explore({}, roots, row_class_, static_cast<std::int32_t>(class_totals_.size()), 0, nullptr);
}

void THUIsl::take_labels(const std::vector<std::int32_t>& labels, std::size_t n_rows, std::int32_t n_cls) {
    // Counts run over the dense classes of the labels in [0, n_cls); the
    // search counts its joins by row_class_ too.
    LabelSummary label_summary = summarize_labels(labels, n_rows, n_cls);
    row_class_ = std::move(label_summary.row_class);
    n_rows_ = n_rows;
    n_words_ = (n_rows + 63) / 64;
    row_index_.clear();
    class_totals_ = std::move(label_summary.totals);
    n_labels_ = label_summary.n;
    h_all_ = label_summary.h_all;
    child_counts_.assign(label_summary.width, 0);
    rest_counts_.assign(label_summary.width, 0);
}

void THUIsl::configure_eucs(const std::vector<std::vector<std::int32_t>>& transactions, const Candidates& cand,
                            std::size_t n_items) {
    const std::int32_t m = static_cast<std::int32_t>(cand.ids.size());
    eucs_on = false;
    n_cand = m;
    eucs_row.assign(n_items + 1, -1);
    eucs.clear();
    if (L != 1 && eucs_should_build(transactions, cand.rank, m, kEucsMaxDensityDefault, EucsDensityTest::AtMost)) {
        for (std::int32_t r = 0; r < m; ++r) eucs_row[cand.ids[r]] = r;
        eucs.assign(eucs_cell_count(m), 0.0);
        eucs_on = true;
    }
}

void THUIsl::scan_rows(const std::vector<std::vector<std::int32_t>>& transactions,
                       const std::vector<std::int32_t>& rank, std::vector<UL>& uls, RunTables& runs) {
    ProjectedRow row;
    // The row in rank order as ranks, utilities and columns; grown, never shrunk.
    std::vector<std::int32_t> row_ranks;
    std::vector<double> row_u;
    std::vector<std::int32_t> row_cols;
    std::vector<double> joined;
    // Each candidate's rows go straight into the arrays of its list, summed
    // in row order as UL::add would sum them.
    std::vector<CandidateRows> rows_of(uls.size());
    // Seeding offers every run when the length is unlimited, and no run
    // longer than the limit otherwise; such runs are never looked at.
    const std::size_t run_items =
        L == -1 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(max_len());
    ExactSumCheck exact_sums;  // asked only by seeding without a length limit
    for (std::size_t t = 0; t < transactions.size(); ++t) {
        tick();
        const std::vector<std::int32_t>& txn = transactions[t];
        if (is_empty_row_marker(txn)) continue;
        project_row(txn, t, rank, item_iu, trans_utils, row);
        if (row.empty()) continue;
        double row_tu = 0.0;
        for (const auto& entry : row) row_tu += entry.second;
        if (L == -1) {
            for (const auto& entry : row) exact_sums.add(entry.second);
        }
        rank_order(row, rank);
        const std::size_t n = row.size();
        if (row_ranks.size() < n) {
            row_ranks.resize(n);
            row_u.resize(n);
            row_cols.resize(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            row_ranks[i] = rank[row[i].first];
            row_u[i] = row[i].second;
        }
        double ru = 0.0;
        for (std::size_t i = n; i-- > 0;) {
            rows_of[row_ranks[i]].add(static_cast<std::int32_t>(t), row_u[i], ru);
            ru += row_u[i];
        }
        if (n < 2) continue;
        if (eucs_on) {
            if (item_col != nullptr) {
                for (std::size_t i = 0; i < n; ++i) row_cols[i] = (*item_col)[row[i].first - 1];
            }
            add_pair_twu(row_ranks.data(), item_col != nullptr ? row_cols.data() : nullptr, n, row_tu);
        }
        if (L != 1) {
            add_runs_of_row(row_ranks.data(), row_u.data(), n, row_class_[t], class_totals_.size(), run_items, runs,
                            joined);
        }
    }
    for (std::size_t r = 0; r < uls.size(); ++r) rows_of[r].seal_into(uls[r]);
    exact_sums_ = L == -1 && exact_sums.exact();
}

// In a row in rank order an item's entries are adjacent and a later entry
// has a higher rank unless it is the same item. The pairs of the row add the
// same TU, so the order in which they reach their cells does not matter.
void THUIsl::add_pair_twu(const std::int32_t* ranks, const std::int32_t* cols, std::size_t n, double row_tu) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t ri = ranks[i];
        // The cells with ri as the lower rank are consecutive from here.
        const std::int64_t first_above = eucs_cell(ri, ri + 1, n_cand) - (ri + 1);
        for (std::size_t k = i + 1; k < n; ++k) {
            const std::int32_t rk = ranks[k];
            if (rk == ri || (cols != nullptr && cols[k] == cols[i])) continue;
            eucs[first_above + rk] += row_tu;
        }
    }
}

void THUIsl::seed_threshold(const Candidates& cand, const std::vector<UL>& uls, const RunTables& runs,
                            std::int32_t n_labels) {
    const std::int32_t m = static_cast<std::int32_t>(uls.size());
    const std::int32_t len_cap = max_len();
    SeedOffers offers(minutil, static_cast<std::size_t>(K));
    RunGains run_gain(runs, uls, class_totals_, n_labels, row_class_, class_totals_.size());
    const auto run_admissible = [&](std::int32_t s, std::int32_t e) {
        if (e - s + 1 > len_cap) return false;
        for (std::int32_t a = s; a <= e; ++a)
            for (std::int32_t b = a + 1; b <= e; ++b)
                if (same_feature(cand.ids[a], cand.ids[b])) return false;
        if (is_relaxed(cand.ids[s])) return false;
        for (std::int32_t r = s; r <= e; ++r)
            if (!(uls[r].ig > G)) return false;
        for (std::int32_t j = s + 1; j <= e; ++j)
            if (!(run_gain(s, j) > G)) return false;
        return true;
    };

    for (std::int32_t e = 0; e < m; ++e) {
        for (const auto& [s, leaf] : runs[e]) {
            if (L == -1 || run_admissible(s, e)) offers.offer(leaf.utility);
        }
    }
    if (L == -1) {
        // Run and candidate utilities are the search's own sums; a bound from
        // a run with gaps is not, so it gives up the rounding of the sums it is
        // taken from, unless no sum of the call rounds.
        offer_runs_with_gaps(runs, uls, minutil, [&](double bound, double summed) {
            offers.offer(exact_sums_ ? bound : slack_.lowest(bound, summed));
        });
        for (const UL& ul : uls) offers.offer(ul.sum_iu);
    }
    minutil = offers.threshold();
}

void THUIsl::index_rows(std::size_t slot, const UL& ul) {
    if (row_index_.size() <= slot) row_index_.resize(slot + 1);
    RowIndex& index = row_index_[slot];
    if (index.pos.size() != n_rows_) index.pos.assign(n_rows_, -1);
    for (std::size_t k = ul.tids.size(); k-- > 0;) index.pos[ul.tids[k]] = static_cast<std::int32_t>(k);
    index.list = &ul;
}

void THUIsl::unindex_rows(std::size_t slot) {
    RowIndex& index = row_index_[slot];
    for (const std::int32_t t : index.list->tids) index.pos[t] = -1;
    index.list = nullptr;
}

const THUIsl::RowIndex* THUIsl::find_index(const UL* ul) const {
    for (const RowIndex& index : row_index_)
        if (index.list == ul) return &index;
    return nullptr;
}

void THUIsl::plan_bits_of_rows(ListBits& bits, const std::vector<const UL*>& uls) const {
    std::size_t n_wanted = 0;
    for (const UL* ul : uls) {
        const bool wanted = wants_bits(ul->tids.size());
        bits.first_word.push_back(wanted ? ListBits::kUnbuilt : ListBits::kNone);
        n_wanted += wanted ? 1 : 0;
    }
    // Room for all of them at once, so that building one moves none built.
    bits.words.reserve(n_wanted * n_words_);
}

void THUIsl::build_bits_of_rows(ListBits& bits, std::size_t list, const UL& ul) const {
    bits.first_word[list] = ListBits::kNone;
    for (std::size_t k = 1; k < ul.tids.size(); ++k) {
        if (ul.tids[k] <= ul.tids[k - 1]) return;
    }
    const std::size_t at = bits.words.size();
    bits.words.resize(at + n_words_, 0);
    std::uint64_t* words = bits.words.data() + at;
    // A word is filled in a register and stored once: or-ing each row into
    // memory would chain every row on the store before it.
    std::size_t w = 0;
    std::uint64_t word = 0;
    for (const std::int32_t t : ul.tids) {
        const std::size_t tw = static_cast<std::size_t>(t) >> 6;
        if (tw != w) {
            words[w] = word;
            word = 0;
            w = tw;
        }
        word |= std::uint64_t{1} << (static_cast<std::size_t>(t) & 63);
    }
    words[w] = word;
    bits.first_word[list] = at;
}

// A child that the lookup joined has exactly the rows common to px and py,
// all of them in the parent.
void THUIsl::add_bits_of_common_rows(ListBits& bits, const UL& child, const std::uint64_t* x_bits,
                                     const std::uint64_t* y_bits) const {
    bits.first_word.push_back(ListBits::kNone);
    if (!looked_up_ || x_bits == nullptr || y_bits == nullptr || !wants_bits(child.tids.size())) return;
    const std::size_t at = bits.words.size();
    bits.words.resize(at + n_words_);
    std::uint64_t* words = bits.words.data() + at;
    for (std::size_t w = 0; w < n_words_; ++w) words[w] = x_bits[w] & y_bits[w];
    bits.first_word.back() = at;
}

const std::uint64_t* THUIsl::bits_of(ListBits& bits, std::size_t list, const UL& ul) const {
    if (bits.first_word[list] == ListBits::kUnbuilt) build_bits_of_rows(bits, list, ul);
    const std::size_t at = bits.first_word[list];
    return at != ListBits::kNone ? bits.words.data() + at : nullptr;
}

// Walks py's rows and finds each in px through px's index; px's unmatched rows
// lower the bound in px's order, as the merge does, before the walk when both
// lists have bitmaps and after it otherwise. A row repeated in py (an item
// listed twice in a transaction) pairs differently in the merge, so the walk
// gives up (returns false) and the merge decides; so it does for a common row
// the parent lacks, which the merge would leave out (no list of a search level
// has a row outside its parent's).
bool THUIsl::join_by_lookup(const UL* parent, const UL& px, const UL& py, bool la_prune, const std::uint64_t* x_bits,
                            const std::uint64_t* y_bits, bool& abandoned) {
    const RowIndex* px_index = find_index(&px);
    const RowIndex* parent_index = parent != nullptr ? find_index(parent) : nullptr;
    if (px_index == nullptr || (parent != nullptr && parent_index == nullptr)) return false;
    const std::int32_t* xpos = px_index->pos.data();
    const bool by_bits = la_prune && x_bits != nullptr && y_bits != nullptr;
    abandoned = false;
    if (by_bits && abandons_by_bits(px, xpos, x_bits, y_bits)) {
        abandoned = true;
        return true;
    }
    if (join_scratch_.size() < py.tids.size()) join_scratch_.resize(py.tids.size());
    const std::int32_t* ppos = parent_index != nullptr ? parent_index->pos.data() : nullptr;
    const std::size_t n = common_rows_by_walk(py, xpos, ppos, y_bits != nullptr);
    if (n == kNoLookup) return false;
    const JoinMatch* matches = join_scratch_.data();
    n_matches_ = n;
    if (la_prune && !by_bits) {
        double h = px.sum_iu + px.sum_ru;
        const double h_magnitude = magnitude(px);
        const std::size_t nx = px.tids.size();
        // px's rows between two common ones are its unmatched rows, in order.
        std::size_t k = 0;
        for (std::size_t r = 0; r <= n; ++r) {
            const std::size_t common = r < n ? matches[r].x : nx;
            for (; k < common; ++k) {
                h = h - (px.iu[k] + px.ru[k]);
                if (slack_.falls_short(minutil, h, h_magnitude)) {
                    abandoned = true;
                    return true;
                }
            }
            k = common + 1;
        }
    }
    return true;
}

// The early abandon over px's rows that py lacks, in px's order (px repeats
// no row), before any row is matched, so that an abandoned join costs only
// these. Where px has many rows per bitmap word, the rows py lacks are taken
// word by word. Where it has fewer than 8, the loop over a word's rows would
// mispredict its exit at about every word, so px's rows are walked instead,
// each lowering the bound by its utilities or, when py has the row, by +0.0,
// which leaves the bound as it was: the test after such a row repeats the last
// one. Only the bound before px's first row that py lacks is never tested, so
// the walk is taken only when that bound does not fall short.
bool THUIsl::abandons_by_bits(const UL& px, const std::int32_t* xpos, const std::uint64_t* x_bits,
                              const std::uint64_t* y_bits) const {
    double h = px.sum_iu + px.sum_ru;
    const double h_magnitude = magnitude(px);
    if (px.tids.size() < 8 * n_words_ && !slack_.falls_short(minutil, h, h_magnitude)) {
        const std::size_t nx = px.tids.size();
        for (std::size_t k = 0; k < nx; ++k) {
            const auto t = static_cast<std::size_t>(px.tids[k]);
            const std::uint64_t lacking = ((y_bits[t >> 6] >> (t & 63)) & 1u) ^ 1u;
            h = h - value_or_zero(px.iu[k] + px.ru[k], lacking);
            if (slack_.falls_short(minutil, h, h_magnitude)) return true;
        }
        return false;
    }
    for (std::size_t w = 0; w < n_words_; ++w) {
        for (std::uint64_t lacking = x_bits[w] & ~y_bits[w]; lacking != 0; lacking &= lacking - 1) {
            const std::size_t t = (w << 6) + static_cast<std::size_t>(__builtin_ctzll(lacking));
            const auto k = static_cast<std::size_t>(xpos[t]);
            h = h - (px.iu[k] + px.ru[k]);
            if (slack_.falls_short(minutil, h, h_magnitude)) return true;
        }
    }
    return false;
}

std::size_t THUIsl::common_rows_by_walk(const UL& py, const std::int32_t* xpos, const std::int32_t* ppos,
                                        bool ordered) {
    const auto walk = [&](auto with_parent, auto check_order) {
        return find_common_rows<decltype(with_parent)::value, decltype(check_order)::value>(py, xpos, ppos,
                                                                                            join_scratch_.data());
    };
    using Yes = std::true_type;
    using No = std::false_type;
    if (ppos != nullptr) return ordered ? walk(Yes{}, No{}) : walk(Yes{}, Yes{});
    return ordered ? walk(No{}, No{}) : walk(No{}, Yes{});
}

bool THUIsl::join_by_merge(const UL* parent, const UL& px, const UL& py, bool la_prune) {
    double h = px.sum_iu + px.sum_ru;
    const double h_magnitude = magnitude(px);
    const std::size_t nx = px.tids.size();
    const std::size_t ny = py.tids.size();
    const std::size_t np = parent != nullptr ? parent->tids.size() : 0;
    if (join_scratch_.size() < std::min(nx, ny)) join_scratch_.resize(std::min(nx, ny));
    std::size_t n = 0;
    std::size_t k = 0;
    std::size_t l = 0;
    std::size_t p = 0;
    while (k < nx && l < ny) {
        const std::int32_t tx = px.tids[k];
        const std::int32_t ty = py.tids[l];
        if (tx < ty) {
            if (la_prune) {
                h = h - (px.iu[k] + px.ru[k]);
                if (slack_.falls_short(minutil, h, h_magnitude)) return false;
            }
            ++k;
        } else if (ty < tx) {
            ++l;
        } else {
            if (parent != nullptr) {
                while (p < np && parent->tids[p] < tx) ++p;
                if (p < np && parent->tids[p] == tx) join_scratch_[n++] = JoinMatch{k, l, p};
            } else {
                join_scratch_[n++] = JoinMatch{k, l, 0};
            }
            ++k;
            ++l;
        }
    }
    n_matches_ = n;
    if (la_prune) {
        for (; k < nx; ++k) {
            h = h - (px.iu[k] + px.ru[k]);
            if (slack_.falls_short(minutil, h, h_magnitude)) return false;
        }
    }
    return true;
}

UL THUIsl::child_ul(const UL* parent, const UL& px, const UL& py, bool la_prune) {
    return join(parent, px, py, la_prune, nullptr, nullptr, false);
}

UL THUIsl::join(const UL* parent, const UL& px, const UL& py, bool la_prune, const std::uint64_t* x_bits,
                const std::uint64_t* y_bits, bool count_classes) {
    UL out(py.item);
    if (px.tids.empty() || py.tids.empty()) return out;
    bool abandoned = false;
    looked_up_ = join_by_lookup(parent, px, py, la_prune, x_bits, y_bits, abandoned);
    if (!looked_up_) abandoned = !join_by_merge(parent, px, py, la_prune);
    if (abandoned || n_matches_ == 0) return out;
    const std::size_t n = n_matches_;
    std::vector<std::int32_t> tids(n);
    std::vector<double> iu(n);
    std::vector<double> ru(n);
    JoinedRows rows{tids.data(), iu.data(), ru.data(), nullptr};
    const std::size_t n_slots = count_classes ? child_counts_.size() + 1 : 0;
    if (count_classes) {
        count_scratch_.assign(4 * n_slots, 0);
        rows.counts = count_scratch_.data();
    }
    const JoinMatch* matches = join_scratch_.data();
    const std::int32_t* slots = row_slot_.data();
    std::pair<double, double> sums;
    if (parent != nullptr) {
        sums = count_classes ? fill_joined_rows<true, true>(matches, n, px, py, parent, slots, rows)
                             : fill_joined_rows<true, false>(matches, n, px, py, parent, slots, rows);
    } else {
        sums = count_classes ? fill_joined_rows<false, true>(matches, n, px, py, parent, slots, rows)
                             : fill_joined_rows<false, false>(matches, n, px, py, parent, slots, rows);
    }
    if (count_classes) {
        for (std::size_t c = 0; c + 1 < n_slots; ++c) {
            const std::int32_t* sets = count_scratch_.data() + 4 * c;
            child_counts_[c] = sets[0] + sets[1] + sets[2] + sets[3];
        }
    }
    out.seal_summed(std::move(tids), std::move(iu), std::move(ru), sums.first, sums.second);
    return out;
}

void THUIsl::explore(std::vector<std::int32_t> prefix, const std::vector<const UL*>& uls,
                     const std::vector<std::int32_t>& labels, std::int32_t n_cls, std::int32_t depth,
                     const UL* parent) {
    // Each row's class slot as UL::compute_ig counts the row against labels
    // and n_cls: its label when that is in [0, n_cls), else the spare slot
    // n_cls.
    const std::size_t width = n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0;
    row_slot_.assign(n_rows_, static_cast<std::int32_t>(width));
    for (std::size_t t = 0; t < n_rows_ && t < labels.size(); ++t) {
        if (labels[t] >= 0 && labels[t] < n_cls) row_slot_[t] = labels[t];
    }
    child_counts_.assign(width, 0);
    ListBits bits;
    plan_bits_of_rows(bits, uls);
    explore_node(std::move(prefix), uls, bits, labels, n_cls, depth, parent);
}

void THUIsl::explore_node(std::vector<std::int32_t> prefix, const std::vector<const UL*>& uls, ListBits& bits,
                          const std::vector<std::int32_t>& labels, std::int32_t n_cls, std::int32_t depth,
                          const UL* parent) {
    const std::size_t n = uls.size();
    std::vector<std::int32_t> items = prefix;
    items.push_back(0);
    for (std::size_t i = n; i-- > 0;) {
        tick();
        const UL& x = *uls[i];
        items.back() = x.item;
        const std::int32_t root = depth == 0 ? x.item : prefix[0];
        if (is_relaxed(root)) {
            if (x.sum_iu > 0) save(items, x);
        } else if (x.sum_iu > 0 && x.sum_iu >= minutil && x.ig > G) {
            save(items, x);
        }
    }

    if (depth + 1 >= max_len() || n < 2) return;

    const bool pr = !prefix.empty() && is_relaxed(prefix[0]);
    // Every child of this node is measured against the parent's rows, so
    // those are counted once, for the first child.
    std::vector<std::int32_t> parent_counts;
    bool parent_counted = false;
    const auto n_parent = static_cast<std::int32_t>(parent != nullptr ? parent->tids.size() : 0);
    for (std::size_t i = n - 1; i-- > 0;) {
        tick();
        const UL& x = *uls[i];
        const bool xr = depth == 0 && is_relaxed(x.item);
        // Each gate skips only when its comparison holds, so a NaN gain or sum
        // passes: NaN-gain nodes are still extended.
        if (xr) {
            if (x.sum_iu <= 0) continue;
        } else {
            if (G >= x.ig) continue;
            if (pr) {
                if (x.sum_iu <= 0) continue;
            } else if (x.sum_iu <= 0 || slack_.falls_short(minutil, x.sum_iu + x.sum_ru, magnitude(x))) {
                continue;
            }
        }
        const bool ordinary = !(xr || pr);
        index_rows(static_cast<std::size_t>(depth), x);
        // The bitmaps serve only the early abandon, which no join under a
        // relaxed root makes.
        const std::uint64_t* x_bits = ordinary ? bits_of(bits, i, x) : nullptr;

        KeptChildren kept;
        ListBits kept_bits;
        for (std::size_t j = i + 1; j < n; ++j) {
            tick();
            const UL& y = *uls[j];
            if (candidate_conflicts_with_prefix(prefix, x.item, y.item)) continue;
            if (G >= y.ig) continue;
            if (ordinary && L != 1 && eucs_on) {
                if (x.item < 1 || y.item < 1) continue;
                const auto xs = static_cast<std::size_t>(x.item);
                const auto ys = static_cast<std::size_t>(y.item);
                if (xs >= eucs_row.size() || ys >= eucs_row.size()) continue;
                const std::int32_t rx = eucs_row[xs];
                const std::int32_t ry = eucs_row[ys];
                if (rx < 0 || ry < 0 || rx == ry) continue;
                const std::int64_t cell = eucs_cell(rx, ry, n_cand);
                if (static_cast<std::uint64_t>(cell) >= eucs.size()) continue;
                const double pair_twu = eucs[cell];
                if (slack_.falls_short(minutil, pair_twu, pair_twu)) continue;
            }
            const std::uint64_t* y_bits = x_bits != nullptr ? bits_of(bits, j, y) : nullptr;
            UL child = join(parent, x, y, ordinary, x_bits, y_bits, true);
            if (child.tids.empty()) continue;
            // The gain from the class counts the join took: against all rows
            // at depth 0, else against the parent's rows as UL::compute_ig
            // measures it.
            if (parent == nullptr) {
                child.ig = gain_against_all_rows_by_counts(child.tids.size());
            } else {
                if (!parent_counted) {
                    parent_counts.assign(n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0, 0);
                    add_class_counts(parent->tids, labels, parent_counts);
                    parent_counted = true;
                }
                child.ig = information_gain_of_child(child_counts_, static_cast<std::int32_t>(child.tids.size()),
                                                     parent_counts, n_parent);
            }
            if (G >= child.ig) continue;
            // Siblings with equal covers: the lowest partner rank stays.
            if (kept.has_cover_of(child)) continue;
            add_bits_of_common_rows(kept_bits, child, x_bits, y_bits);
            kept.keep(std::move(child));
        }
        if (kept.lists.empty()) {
            unindex_rows(static_cast<std::size_t>(depth));
            continue;
        }
        std::vector<const UL*> next;
        next.reserve(kept.lists.size());
        for (const UL& c : kept.lists) next.push_back(&c);
        std::vector<std::int32_t> next_prefix = prefix;
        next_prefix.push_back(x.item);
        explore_node(std::move(next_prefix), next, kept_bits, labels, n_cls, depth + 1, &x);
        unindex_rows(static_cast<std::size_t>(depth));
    }
}

}  // namespace tanvor
