#include "fused_l1/l1_fixed_numeric.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bin_code.h"
#include "core/column_stage.h"
#include "core/deadline.h"
#include "core/discretisation.h"
#include "core/measures.h"
#include "core/parallel.h"
#include "fused_l1/l1_scoring.h"

namespace tanvor {

namespace {

TANVOR_DEFINE_CRITICAL(tanvor_fixed_l1_prep_error);

// Below these sizes a loop runs on the calling thread.
constexpr std::int64_t kParallelMinColumns = 2;
constexpr std::int64_t kParallelMinRows = 4097;

struct FixedNumColDesc {
    std::int32_t col = 0;
    std::int32_t nb = 0;  // edges - 1; 0 while unprepared
    bool is_int = false;  // binned on raw values
    bool valid = false;   // prepared, with at least one bin
    std::vector<double> edges;
    std::vector<double> weights;
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;  // 0.0 when not finite
    std::vector<double> bin_eu;
    std::vector<std::int32_t> bin_item;  // 0 = no item
    double orig_score = 0.0;
};

// The 0-based bin a value falls in within one column, -1 for none.
// Continuous values are scaled exactly as preparation and test coding scale
// them, so training and test rows of a column with a tiny range share bins.
inline std::int32_t value_code(const FixedNumColDesc& d, double x) {
    if (!std::isfinite(x) || d.nb == 0) return -1;
    const double s = d.is_int ? x : scaled_value(x, d.col_min, d.col_range);
    return clamped_edge_bin_code(d.edges.data(), d.edges.size(), d.nb, s);
}

// Per-thread counters of the row loop, merged in thread-number order.
struct ItemCounts {
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> class_counts;  // (id - 1) x classes + class
};

template <class T>
class FixedNumericFit {
  public:
    explicit FixedNumericFit(const L1FixedNumericInput<T>& input) : in_(input) {}

    L1FitResult run();

  private:
    double x(std::int64_t i, std::int64_t j) const { return static_cast<double>(in_.X.at(i, j)); }

    void prepare_column(std::int32_t j);
    void assemble();
    void count_items();
    void select_patterns();
    void build_matrix();

    const L1FixedNumericInput<T>& in_;
    std::int64_t n_ = 0;
    std::int32_t p_ = 0;
    Deadline deadline_;
    std::vector<std::string> names_;
    L1Labels labels_;
    std::vector<double> labels_d_;
    std::vector<FixedNumColDesc> descs_;
    std::vector<std::int32_t> active_;  // columns with at least one item, ascending
    std::int32_t n_items_ = 0;
    std::vector<std::int32_t> support_;
    std::vector<std::int32_t> item_class_counts_;
    L1FitResult result_;
};

template <class T>
void FixedNumericFit<T>::prepare_column(std::int32_t j) {
    check_timeout_deadline(deadline_, "fixed-B L1 column preparation");
    FixedNumColDesc& d = descs_[j];
    d.col = j;
    d.is_int = in_.is_int.set(j);

    std::vector<double> column(static_cast<std::size_t>(n_));
    for (std::int64_t i = 0; i < n_; ++i) column[i] = x(i, j);
    const ColumnScale scale = finite_scale(column);
    // This fit's minimum search starts at the largest double and reads a
    // minimum still there as no finite value, so a column whose finite values
    // all equal the largest double stays unprepared (the other paths prepare
    // it).
    if (!scale.any_finite || scale.col_min == std::numeric_limits<double>::max()) return;
    // Integer columns are binned on raw values and keep the identity scaling.
    d.col_min = d.is_int ? 0.0 : scale.col_min;
    d.col_range = d.is_int ? 1.0 : scale.col_range;

    const std::vector<double> values = binning_values(column, d.is_int, scale, false);
    const std::int64_t n_unique = distinct_values_capped(values, distinct_count_cap(in_.B));
    if (n_unique < 1) return;

    QuantileBins bins = quantile_bins(values, n_unique, labels_.cls,
                                      static_cast<std::int32_t>(labels_.class_counts.size()), in_.B, labels_d_);
    if (in_.compute_original_scores) {
        std::vector<std::int32_t> masked(bins.codes.size());
        for (std::size_t i = 0; i < bins.codes.size(); ++i) masked[i] = std::isfinite(values[i]) ? bins.codes[i] : -1;
        d.orig_score = l1_ig_multicodes(masked, labels_);
    }
    d.nb = static_cast<std::int32_t>(bins.n_bins());
    d.edges = std::move(bins.edges);
    if (d.nb < 1) return;

    const std::size_t nb = static_cast<std::size_t>(d.nb);
    d.weights = std::move(bins.weights);
    d.corr = std::isfinite(bins.corr) ? bins.corr : 0.0;
    const double strength = std::fabs(d.corr);
    d.bin_eu.resize(nb);
    for (std::size_t b = 1; b <= nb; ++b)
        d.bin_eu[b - 1] = numeric_bin_utility(d.weights, static_cast<std::int64_t>(b), d.corr, strength);
    d.bin_item.assign(nb, 0);
    d.valid = true;
}

template <class T>
void FixedNumericFit<T>::assemble() {
    TransactionDataCpp& td = result_.td;
    const std::size_t ps = static_cast<std::size_t>(p_);
    td.n_rows = static_cast<std::int32_t>(n_);
    td.n_cols = p_;
    td.bkey_stride = std::max(kDefaultBinKeyStride, p_);
    td.is_cat_v.assign(ps, false);
    td.is_int_v.assign(ps, false);
    td.is_precoded_v.assign(ps, false);
    td.nb_col.assign(ps, 0);
    td.all_edges.assign(ps, {});
    td.bin_weights.assign(ps, {});
    td.col_corr.assign(ps, 0.0);
    td.col_min.assign(ps, 0.0);
    td.col_range.assign(ps, 1.0);
    td.cat_categories.assign(ps, {});

    // A NaN bin utility (edges overflowed by values near the double range)
    // forms no item and does not take part in the maximum.
    double max_eu = 0.0;
    for (const FixedNumColDesc& d : descs_)
        for (double u : d.bin_eu)
            if (u > max_eu) max_eu = u;

    for (std::int32_t j = 0; j < p_; ++j) {
        const std::size_t s = static_cast<std::size_t>(j);
        FixedNumColDesc& d = descs_[s];
        td.is_int_v[s] = d.is_int;
        td.nb_col[s] = d.nb;
        td.all_edges[s] = d.edges.empty() ? std::vector<double>{0.0, 1.0} : d.edges;
        td.bin_weights[s] = d.weights;
        td.col_corr[s] = d.corr;
        td.col_min[s] = d.col_min;
        td.col_range[s] = d.col_range;
        if (!d.valid || d.nb <= 0) continue;

        const std::string& name = names_[s];
        if (in_.compute_original_scores) {
            result_.original_feature_names.push_back(name);
            result_.original_feature_scores.push_back(d.orig_score);
        }
        check_bin_keys_fit(d.nb, j, td.bkey_stride, name);
        bool any = false;
        for (std::int32_t b = 1; b <= d.nb; ++b) {
            if (!(d.bin_eu[b - 1] > 0)) continue;
            const std::int32_t id = ++n_items_;
            const double lo = d.edges[b - 1] * d.col_range + d.col_min;
            const double hi = d.edges[b] * d.col_range + d.col_min;
            td.item_map[id] = bin_label(name, lo, hi);
            td.bn2id[bin_key(b, j, td.bkey_stride)] = id;
            d.bin_item[b - 1] = id;
            any = true;
        }
        if (any) active_.push_back(j);
    }

    const std::size_t n_items = static_cast<std::size_t>(n_items_);
    td.RIU.assign(n_items, 0.0);
    td.item_twu.assign(n_items, 0.0);
    td.item_iu.assign(n_items, 0.0);
    td.item_col.assign(n_items, 0);
    for (std::int32_t j : active_) {
        FixedNumColDesc& d = descs_[j];
        for (std::size_t b = 0; b < d.bin_eu.size(); ++b) {
            const std::int32_t id = d.bin_item[b];
            if (id == 0) continue;
            d.bin_eu[b] = max_eu > 0 ? d.bin_eu[b] / max_eu : 0.0;
            td.item_iu[id - 1] = d.bin_eu[b];
            td.item_col[id - 1] = j;
        }
    }
}

template <class T>
void FixedNumericFit<T>::count_items() {
    const std::size_t n_items = static_cast<std::size_t>(n_items_);
    const std::size_t k_cls = labels_.class_counts.size();  // classes present
    const bool parallel = n_ >= kParallelMinRows && !active_.empty();
    const std::size_t n_threads = parallel ? static_cast<std::size_t>(team_size()) : 1;
    std::vector<ItemCounts> counts(n_threads);
    for (ItemCounts& c : counts) {
        c.support.assign(n_items, 0);
        c.class_counts.assign(n_items * k_cls, 0);
    }
    std::vector<const FixedNumColDesc*> columns;
    columns.reserve(active_.size());
    for (std::int32_t j : active_) columns.push_back(&descs_[j]);

    parallel_for(n_, LoopOptions{parallel, Schedule::Static, 1}, [&](std::int64_t i) {
        ItemCounts& c = counts[parallel ? static_cast<std::size_t>(omp_get_thread_num()) : 0];
        const std::int32_t cls = labels_.cls[i];
        for (const FixedNumColDesc* d : columns) {
            const std::int32_t code = value_code(*d, x(i, d->col));
            if (code < 0) continue;
            const std::int32_t id = d->bin_item[code];
            if (id == 0) continue;
            const std::size_t t = static_cast<std::size_t>(id - 1);
            ++c.support[t];
            if (cls >= 0) ++c.class_counts[t * k_cls + static_cast<std::size_t>(cls)];
        }
    });

    TransactionDataCpp& td = result_.td;
    support_.assign(n_items, 0);
    item_class_counts_.assign(n_items * k_cls, 0);
    for (const ItemCounts& c : counts) {
        for (std::size_t t = 0; t < n_items; ++t) support_[t] += c.support[t];
        for (std::size_t k = 0; k < item_class_counts_.size(); ++k) item_class_counts_[k] += c.class_counts[k];
    }
    td.RIU = item_utility_sums(td.item_iu, support_);
    td.item_twu = td.RIU;
}

template <class T>
void FixedNumericFit<T>::select_patterns() {
    const std::vector<double>& riu = result_.td.RIU;
    const std::size_t k_cls = labels_.class_counts.size();
    const std::int32_t n32 = static_cast<std::int32_t>(n_);
    // Items arrive in non-increasing utility, so a full heap is never
    // replaced; an item below the initial threshold is never considered even
    // when stronger items fail the gain gate.
    double threshold = l1_initial_threshold(riu, in_.K);
    std::vector<PatternEntry> heap;
    heap.reserve(std::min(static_cast<std::size_t>(in_.K), riu.size()) + 1);
    std::vector<std::int32_t> scratch(k_cls);
    for (std::int32_t t : riu_descending_order(riu)) {
        const std::size_t s = static_cast<std::size_t>(t);
        const double u = riu[s];
        if (!(u > 0) || threshold > u || support_[s] == 0) continue;
        const double ig =
            l1_ig_scratch(labels_.class_counts, item_class_counts_.data() + s * k_cls, support_[s], n32, scratch);
        if (ig > in_.G) l1_save(heap, threshold, in_.K, t + 1, u, ig);
    }
    result_.patterns = std::move(heap);
    sort_utility_descending(result_.patterns);
}

template <class T>
void FixedNumericFit<T>::build_matrix() {
    std::vector<std::int32_t> rank(static_cast<std::size_t>(n_items_), -1);
    // The kept items' supports are exactly the matrix's entry count.
    std::size_t entries = 0;
    for (std::size_t k = 0; k < result_.patterns.size(); ++k) {
        const std::size_t t = static_cast<std::size_t>(result_.patterns[k].items[0] - 1);
        rank[t] = static_cast<std::int32_t>(k);
        entries += static_cast<std::size_t>(support_[t]);
    }
    if (entries == 0) return;
    result_.coo_rows.reserve(entries);
    result_.coo_cols.reserve(entries);
    // Only columns holding a kept item can add entries; skipping the others
    // leaves the row-major order unchanged.
    std::vector<std::int32_t> kept_cols;
    for (std::int32_t j : active_)
        for (std::int32_t id : descs_[j].bin_item)
            if (id > 0 && rank[id - 1] >= 0) {
                kept_cols.push_back(j);
                break;
            }
    for (std::int64_t i = 0; i < n_; ++i)
        for (std::int32_t j : kept_cols) {
            const FixedNumColDesc& d = descs_[j];
            const std::int32_t code = value_code(d, x(i, j));
            if (code < 0) continue;
            const std::int32_t id = d.bin_item[code];
            if (id == 0) continue;
            const std::int32_t r = rank[id - 1];
            if (r < 0) continue;
            result_.coo_rows.push_back(static_cast<std::int32_t>(i));
            result_.coo_cols.push_back(r);
        }
}

template <class T>
L1FitResult FixedNumericFit<T>::run() {
    n_ = in_.X.rows;
    p_ = static_cast<std::int32_t>(in_.X.cols);
    deadline_ = deadline_after(in_.timeout_s);
    check_fixed_bin_count(in_.B);
    names_ = item_column_names(in_.col_names, p_, NameRule::FillEmpty);
    labels_ = make_l1_labels(in_.y, n_);
    labels_d_.assign(labels_.raw.begin(), labels_.raw.end());

    descs_.assign(static_cast<std::size_t>(p_), FixedNumColDesc{});
    parallel_for<tanvor_fixed_l1_prep_error>(p_, LoopOptions{p_ >= kParallelMinColumns, Schedule::Dynamic, 1},
                                             [&](std::int64_t j) { prepare_column(static_cast<std::int32_t>(j)); });
    assemble();
    count_items();
    select_patterns();
    build_matrix();
    return std::move(result_);
}

template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl(const L1FixedNumericInput<T>& input) {
    return FixedNumericFit<T>(input).run();
}

}  // namespace

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FixedNumericInput<double>& input) {
    return prepare_and_mine_l1_fixed_numeric_cpp_impl(input);
}

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FixedNumericInput<float>& input) {
    return prepare_and_mine_l1_fixed_numeric_cpp_impl(input);
}

}  // namespace tanvor
