#include "mining/thuisl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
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

void release_elements(UL& ul) { std::vector<El>().swap(ul.els); }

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
    joined.resize(n);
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
void add_runs_of_row(const ProjectedRow& row, const std::vector<std::int32_t>& rank, std::int32_t row_class,
                     std::size_t n_classes, std::size_t max_items, RunTables& runs, std::vector<double>& row_u,
                     std::vector<double>& joined) {
    row_u.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) row_u[i] = row[i].second;
    std::size_t last = 0;  // the stretch starting at p ends at position last
    for (std::size_t p = 0; p + 1 < row.size(); ++p) {
        if (last < p) last = p;
        while (last + 1 < row.size() && rank[row[last + 1].first] == rank[row[last].first] + 1) ++last;
        if (last == p) continue;
        const std::int32_t s = rank[row[p].first];
        const std::size_t n = std::min(last - p + 1, max_items);
        for_each_joined_prefix(row_u.data() + p, n, joined, [&](std::size_t k, double v) {
            LeafInfo& leaf = runs[rank[row[p + k].first]][s];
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

}  // namespace

void THUIsl::tick() {
    if (timeout.tick()) throw std::runtime_error("mining_timeout");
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
    return ig_against_all(child_counts_.data(), static_cast<std::int64_t>(ul.tids.size()), class_totals_, n_labels_,
                          h_all_, rest_counts_.data());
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
    for (UL& ul : uls) {
        ul.seal();
        ul.ig = gain_against_all_rows(ul);
        release_elements(ul);
    }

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
    std::vector<double> row_u;
    std::vector<double> joined;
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
        double ru = 0.0;
        for (std::size_t i = row.size(); i-- > 0;) {
            uls[rank[row[i].first]].add(static_cast<std::int32_t>(t), row[i].second, ru);
            if (eucs_on) add_pair_twu(row, i, rank, row_tu);
            ru += row[i].second;
        }
        if (L != 1) add_runs_of_row(row, rank, row_class_[t], class_totals_.size(), run_items, runs, row_u, joined);
    }
    exact_sums_ = L == -1 && exact_sums.exact();
}

void THUIsl::add_pair_twu(const ProjectedRow& row, std::size_t i, const std::vector<std::int32_t>& rank,
                          double row_tu) {
    const std::int32_t item_i = row[i].first;
    const std::int32_t rank_i = rank[item_i];
    for (std::size_t k = i + 1; k < row.size(); ++k) {
        const std::int32_t item_k = row[k].first;
        if (item_i == item_k || same_feature(item_i, item_k)) continue;
        const std::int32_t rank_k = rank[item_k];
        if (rank_i < 0 || rank_k < 0 || rank_i == rank_k) continue;
        eucs[eucs_cell(rank_i, rank_k, n_cand)] += row_tu;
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

// Walks py's rows and finds each in px through px's index; px's unmatched rows
// then lower the bound in px's order, as the merge does. A row repeated in py
// (an item listed twice in a transaction) pairs differently in the merge, so
// the walk gives up (returns false) and the merge decides.
bool THUIsl::join_by_lookup(const UL* parent, const UL& px, const UL& py, bool la_prune, bool& abandoned) {
    const RowIndex* px_index = find_index(&px);
    const RowIndex* parent_index = parent != nullptr ? find_index(parent) : nullptr;
    if (px_index == nullptr || (parent != nullptr && parent_index == nullptr)) return false;
    std::vector<JoinMatch>& matches = join_scratch_;
    std::vector<std::size_t>& matched_x = matched_scratch_;
    matches.clear();
    matched_x.clear();
    const std::int32_t* xpos = px_index->pos.data();
    const std::int32_t* ppos = parent_index != nullptr ? parent_index->pos.data() : nullptr;
    std::int32_t previous = -1;
    for (std::size_t l = 0; l < py.tids.size(); ++l) {
        const std::int32_t t = py.tids[l];
        if (t <= previous) return false;
        previous = t;
        const std::int32_t k = xpos[t];
        if (k < 0) continue;
        matched_x.push_back(static_cast<std::size_t>(k));
        if (ppos == nullptr) {
            matches.push_back(JoinMatch{static_cast<std::size_t>(k), l, 0});
        } else if (ppos[t] >= 0) {
            matches.push_back(JoinMatch{static_cast<std::size_t>(k), l, static_cast<std::size_t>(ppos[t])});
        }
    }
    abandoned = false;
    if (la_prune) {
        double h = px.sum_iu + px.sum_ru;
        const double h_magnitude = magnitude(px);
        std::size_t next = 0;
        for (std::size_t k = 0; k < px.tids.size(); ++k) {
            if (next < matched_x.size() && matched_x[next] == k) {
                ++next;
                continue;
            }
            h = h - (px.iu[k] + px.ru[k]);
            if (slack_.falls_short(minutil, h, h_magnitude)) {
                abandoned = true;
                break;
            }
        }
    }
    return true;
}

bool THUIsl::join_by_merge(const UL* parent, const UL& px, const UL& py, bool la_prune) {
    std::vector<JoinMatch>& matches = join_scratch_;
    matches.clear();
    double h = px.sum_iu + px.sum_ru;
    const double h_magnitude = magnitude(px);
    const std::size_t nx = px.tids.size();
    const std::size_t ny = py.tids.size();
    const std::size_t np = parent != nullptr ? parent->tids.size() : 0;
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
                if (p < np && parent->tids[p] == tx) matches.push_back(JoinMatch{k, l, p});
            } else {
                matches.push_back(JoinMatch{k, l, 0});
            }
            ++k;
            ++l;
        }
    }
    if (la_prune) {
        for (; k < nx; ++k) {
            h = h - (px.iu[k] + px.ru[k]);
            if (slack_.falls_short(minutil, h, h_magnitude)) return false;
        }
    }
    return true;
}

UL THUIsl::child_ul(const UL* parent, const UL& px, const UL& py, bool la_prune) {
    UL out(py.item);
    if (px.tids.empty() || py.tids.empty()) return out;
    bool abandoned = false;
    if (!join_by_lookup(parent, px, py, la_prune, abandoned)) abandoned = !join_by_merge(parent, px, py, la_prune);
    const std::vector<JoinMatch>& matches = join_scratch_;
    if (abandoned || matches.empty()) return out;
    const std::size_t n = matches.size();
    std::vector<std::int32_t> tids(n);
    std::vector<double> iu(n);
    std::vector<double> ru(n);
    for (std::size_t r = 0; r < n; ++r) {
        const JoinMatch& mt = matches[r];
        tids[r] = px.tids[mt.x];
        // The parent's utility at the row is counted in both lists.
        iu[r] = parent != nullptr ? (px.iu[mt.x] + py.iu[mt.y]) - parent->iu[mt.parent] : px.iu[mt.x] + py.iu[mt.y];
        ru[r] = py.ru[mt.y];
    }
    out.seal_from_arrays(std::move(tids), std::move(iu), std::move(ru));
    return out;
}

void THUIsl::explore(std::vector<std::int32_t> prefix, const std::vector<const UL*>& uls,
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

        std::vector<UL> kept;
        std::unordered_set<std::uint64_t> covers;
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
            UL child = child_ul(parent, x, y, ordinary);
            if (child.tids.empty()) continue;
            if (parent != nullptr) {
                child.compute_ig(parent, labels, n_cls);
            } else {
                child.ig = gain_against_all_rows(child);
            }
            if (G >= child.ig) continue;
            // Siblings with equal covers: the lowest partner rank stays.
            const std::uint64_t h = cover_hash(child.tids);
            if (covers.count(h) != 0) {
                const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const UL& other) {
                    return other.tids.size() == child.tids.size() && other.tids == child.tids;
                });
                if (duplicate) continue;
            }
            covers.insert(h);
            release_elements(child);
            kept.push_back(std::move(child));
        }
        if (kept.empty()) {
            unindex_rows(static_cast<std::size_t>(depth));
            continue;
        }
        std::vector<const UL*> next;
        next.reserve(kept.size());
        for (const UL& c : kept) next.push_back(&c);
        std::vector<std::int32_t> next_prefix = prefix;
        next_prefix.push_back(x.item);
        explore(std::move(next_prefix), next, labels, n_cls, depth + 1, &x);
        unindex_rows(static_cast<std::size_t>(depth));
    }
}

}  // namespace tanvor
