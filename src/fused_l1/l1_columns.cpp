#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/bin_code.h"
#include "core/column_stage.h"
#include "core/discretisation.h"
#include "core/measures.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/size_arithmetic.h"
#include "fused_l1/column_loop_memory.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

namespace {

// What a numeric, pre-coded or adaptive column's own work yields, computed
// on any thread before the columns are recorded in column order.
struct ColumnWork {
    ColumnScale scale;        // numeric columns
    QuantileBins bins;        // numeric columns, without codes once they are stored
    std::int64_t n_bins = 0;  // pre-coded and adaptive columns
    double corr = 0.0;        // pre-coded and adaptive columns
    bool codes_stored = false;
    double original_score = 0.0;
};

// Column-by-column state of one preparation.
template <class T>
class L1ColumnPreparer {
  public:
    L1ColumnPreparer(const L1FitInput<T>& input, L1Prepared& out) : in_(input), out_(out) {}

    void run(const std::vector<std::int32_t>* adaptive_idx, const std::vector<ColAdaptResult>* adaptive_cols);

  private:
    double x(std::int64_t i, std::int32_t j) const { return static_cast<double>(in_.X.at(i, j)); }

    void numeric_work(std::int32_t j, std::vector<double>& column, std::uint8_t* codes, ColumnWork& work) const;
    void precoded_work(std::int32_t j, std::vector<double>& column, std::uint8_t* codes, ColumnWork& work) const;
    void adaptive_work(std::int32_t j, const std::vector<double>& e, std::vector<double>& column, std::uint8_t* codes,
                       ColumnWork& work) const;
    // Stores the codes of a column of nb bins in one byte per row, when nb
    // fits; code_of(i) is row i's bin, or -1 for none.
    template <class CodeOf>
    void store_codes(std::int64_t nb, CodeOf code_of, std::uint8_t* codes, ColumnWork& work) const;
    void numeric_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset);
    void precoded_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset);
    void adaptive_column(std::int32_t j, const ColAdaptResult& adaptive, ColumnWork& work, std::int64_t code_offset);
    void code_indexed_column(std::int32_t j, std::int32_t nb, double r, L1ColDesc&& desc, ColumnWork& work,
                             std::int64_t code_offset);
    void categorical_column(std::int32_t j);

    void append_column(std::int32_t nb, std::vector<double> edges, std::vector<double> weights, double corr);
    // Items of a numeric, pre-coded or adaptive column: the weights reversed
    // for a negative correlation, so the low bins carry the association.
    void numeric_items(L1ColDesc& desc, const std::vector<double>& weights, double r,
                       const std::vector<std::string>& bin_labels);
    void add_item(L1ColDesc& desc, std::int32_t bin, double u, std::string label);
    void keep(L1ColDesc&& desc, std::int64_t code_offset = -1);
    void score(const std::string& name, double value);

    const L1FitInput<T>& in_;
    L1Prepared& out_;
    std::int64_t n_ = 0;
    std::int32_t p_ = 0;
    std::vector<std::string> names_;
    std::vector<double> labels_d_;
    bool cache_cat_codes_ = false;
    double umax_ = 0.0;
    std::vector<std::pair<std::string, double>> dummy_scores_;
};

template <class T>
void L1ColumnPreparer<T>::append_column(std::int32_t nb, std::vector<double> edges, std::vector<double> weights,
                                        double corr) {
    TransactionDataCpp& td = out_.td;
    td.nb_col.push_back(nb);
    td.all_edges.push_back(std::move(edges));
    td.bin_weights.push_back(std::move(weights));
    td.col_corr.push_back(corr);
}

template <class T>
void L1ColumnPreparer<T>::add_item(L1ColDesc& desc, std::int32_t bin, double u, std::string label) {
    TransactionDataCpp& td = out_.td;
    const std::int32_t id = ++out_.n_items;
    const std::int32_t key = bin_key(bin + 1, desc.col, td.bkey_stride);
    td.item_map[id] = std::move(label);
    td.bn2id[key] = id;
    td.item_col.push_back(desc.col);
    desc.bin_eu[bin] = u;
    desc.bin_item[bin] = id;
    umax_ = std::max(umax_, u);
}

template <class T>
void L1ColumnPreparer<T>::numeric_items(L1ColDesc& desc, const std::vector<double>& weights, double r,
                                        const std::vector<std::string>& bin_labels) {
    const std::int32_t nb = desc.nb;
    desc.bin_eu.assign(static_cast<std::size_t>(nb), 0.0);
    desc.bin_item.assign(static_cast<std::size_t>(nb), 0);
    const double strength = std::fabs(r);
    for (std::int32_t b = 1; b <= nb; ++b) {
        const double u = numeric_bin_utility(weights, b, r, strength);
        if (u > 0) add_item(desc, b - 1, u, bin_labels[b - 1]);
    }
}

template <class T>
void L1ColumnPreparer<T>::keep(L1ColDesc&& desc, std::int64_t code_offset) {
    for (std::int32_t id : desc.bin_item)
        if (id > 0) {
            out_.descs.push_back(std::move(desc));
            out_.desc_code_offset.push_back(code_offset);
            return;
        }
}

template <class T>
void L1ColumnPreparer<T>::score(const std::string& name, double value) {
    if (!in_.compute_original_scores) return;
    out_.original_feature_names.push_back(name);
    out_.original_feature_scores.push_back(value);
}

// The expensive part of a numeric column: its bins and its codes (stored
// when they fit a byte). Reads only the input and the labels, so it runs on
// any thread.
template <class T>
void L1ColumnPreparer<T>::numeric_work(std::int32_t j, std::vector<double>& column, std::uint8_t* codes,
                                       ColumnWork& work) const {
    const bool is_int = out_.td.is_int_v[j];
    for (std::int64_t i = 0; i < n_; ++i) column[i] = x(i, j);
    work.scale = finite_scale(column);
    const std::vector<double> values = binning_values(column, is_int, work.scale, false);
    const std::size_t k_cls = out_.labels.class_counts.size();
    work.bins = quantile_bins(values, distinct_values_capped(values, distinct_count_cap(in_.B)), out_.labels.cls,
                              static_cast<std::int32_t>(k_cls), in_.B, labels_d_);
    const std::vector<std::int32_t>& bin_codes = work.bins.codes;
    if (in_.compute_original_scores) {
        std::vector<std::int32_t> scored(bin_codes.size());
        for (std::size_t i = 0; i < bin_codes.size(); ++i) scored[i] = std::isfinite(values[i]) ? bin_codes[i] : -1;
        work.original_score = l1_ig_multicodes(scored, out_.labels);
    }
    // A row with a finite value has the bin of its code; the scan gives the
    // others none.
    store_codes(
        work.bins.n_bins(), [&](std::int64_t i) { return std::isfinite(column[i]) ? bin_codes[i] : -1; }, codes, work);
    // The int32 codes are not read again (a column too wide to store is coded
    // from X by the scan), so they go now instead of living through the scan.
    work.bins.codes = {};
}

template <class T>
template <class CodeOf>
void L1ColumnPreparer<T>::store_codes(std::int64_t nb, CodeOf code_of, std::uint8_t* codes, ColumnWork& work) const {
    if (nb < 1 || nb >= kNoStoredCode) return;
    work.codes_stored = true;
    for (std::int64_t i = 0; i < n_; ++i) {
        const std::int32_t code = code_of(i);
        codes[i] = code < 0 ? kNoStoredCode : static_cast<std::uint8_t>(code);
    }
}

// A pre-coded column's bin count, correlation, codes and score.
template <class T>
void L1ColumnPreparer<T>::precoded_work(std::int32_t j, std::vector<double>& column, std::uint8_t* codes,
                                        ColumnWork& work) const {
    for (std::int64_t i = 0; i < n_; ++i) column[i] = x(i, j);
    const PrecodedBins bins = precoded_bins(column, labels_d_);
    work.n_bins = bins.n_bins;
    work.corr = bins.corr;
    // Too many bins for a bin key: the column is refused in column order,
    // before anything is sized by its bins.
    if (bins.n_bins > std::numeric_limits<std::int32_t>::max()) return;
    const std::int32_t nb = static_cast<std::int32_t>(bins.n_bins);
    auto code_of = [&](std::int64_t i) {
        const double v = column[i];
        return std::isfinite(v) ? precoded_bin_code(v, nb) : -1;
    };
    if (in_.compute_original_scores) {
        std::vector<std::int32_t> row_codes(static_cast<std::size_t>(n_));
        for (std::int64_t i = 0; i < n_; ++i) row_codes[i] = code_of(i);
        work.original_score = l1_ig_multicodes(row_codes, out_.labels);
    }
    store_codes(nb, code_of, codes, work);
}

// An adaptive column's codes against its raw edges, their correlation and
// score.
template <class T>
void L1ColumnPreparer<T>::adaptive_work(std::int32_t j, const std::vector<double>& e, std::vector<double>& column,
                                        std::uint8_t* codes, ColumnWork& work) const {
    const std::int64_t nb = static_cast<std::int64_t>(e.size()) - 1;
    work.n_bins = nb;
    if (nb < 1) return;
    for (std::int64_t i = 0; i < n_; ++i) column[i] = x(i, j);
    std::vector<std::int32_t> row_codes(static_cast<std::size_t>(n_));
    edge_bin_codes(e.data(), e.size(), column.data(), column.size(), row_codes.data());
    std::vector<double> corr_input(static_cast<std::size_t>(n_));
    const std::int32_t nb32 = static_cast<std::int32_t>(nb);
    for (std::int64_t i = 0; i < n_; ++i) {
        const std::int32_t code = std::isfinite(column[i]) ? clamp_bin_code(row_codes[i], nb32) : -1;
        row_codes[i] = code;
        corr_input[i] = code >= 0 ? static_cast<double>(code) : 0.0;
    }
    work.corr = pearson_cpp(corr_input, labels_d_);
    if (in_.compute_original_scores) work.original_score = l1_ig_multicodes(row_codes, out_.labels);
    store_codes(nb, [&](std::int64_t i) { return row_codes[i]; }, codes, work);
}

template <class T>
void L1ColumnPreparer<T>::numeric_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset) {
    TransactionDataCpp& td = out_.td;
    const bool is_int = td.is_int_v[j];
    const double col_min = work.scale.col_min;
    const double col_range = work.scale.col_range;
    td.col_min[j] = col_min;
    td.col_range[j] = col_range;
    std::vector<double>& edges = work.bins.edges;
    std::vector<double>& weights = work.bins.weights;
    const double r = work.bins.corr;
    const std::int32_t nb = static_cast<std::int32_t>(work.bins.n_bins());
    check_bin_keys_fit(nb, j, td.bkey_stride, names_[j]);
    if (in_.compute_original_scores) score(names_[j], work.original_score);

    std::vector<std::string> bin_labels(static_cast<std::size_t>(nb));
    for (std::int32_t b = 1; b <= nb; ++b) {
        double blo = edges[b - 1];
        double bhi = edges[b];
        if (!is_int) {
            blo = blo * col_range + col_min;
            bhi = bhi * col_range + col_min;
        }
        bin_labels[b - 1] = bin_label(names_[j], blo, bhi);
    }

    L1ColDesc desc;
    desc.col = j;
    desc.nb = nb;
    desc.edges = edges;
    desc.col_min = col_min;
    desc.col_range = col_range;
    desc.is_int = is_int;
    numeric_items(desc, weights, r, bin_labels);
    append_column(nb, std::move(edges), std::move(weights), r);
    keep(std::move(desc), work.codes_stored ? code_offset : -1);
}

// Pre-coded and adaptive columns are both recorded as bins 0..nb of equal
// weight, labelled by their code range.
template <class T>
void L1ColumnPreparer<T>::code_indexed_column(std::int32_t j, std::int32_t nb, double r, L1ColDesc&& desc,
                                              ColumnWork& work, std::int64_t code_offset) {
    const std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / static_cast<double>(std::max(1, nb)));
    std::vector<std::string> bin_labels(static_cast<std::size_t>(nb));
    for (std::int32_t b = 1; b <= nb; ++b) bin_labels[b - 1] = bin_label(names_[j], b - 1, b);
    desc.col = j;
    desc.nb = nb;
    desc.edges = identity_edges(nb);
    numeric_items(desc, weights, r, bin_labels);
    append_column(nb, desc.edges, weights, r);
    keep(std::move(desc), work.codes_stored ? code_offset : -1);
}

template <class T>
void L1ColumnPreparer<T>::precoded_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset) {
    check_bin_keys_fit(work.n_bins, j, out_.td.bkey_stride, names_[j]);
    const std::int32_t nb = static_cast<std::int32_t>(work.n_bins);
    if (in_.compute_original_scores) score(names_[j], work.original_score);

    L1ColDesc desc;
    desc.is_precoded = true;
    code_indexed_column(j, nb, work.corr, std::move(desc), work, code_offset);
}

template <class T>
void L1ColumnPreparer<T>::adaptive_column(std::int32_t j, const ColAdaptResult& adaptive, ColumnWork& work,
                                          std::int64_t code_offset) {
    const std::int32_t nb = static_cast<std::int32_t>(work.n_bins);
    if (nb < 1) {
        append_column(0, {0.0}, {}, 0.0);
        return;
    }
    check_bin_keys_fit(nb, j, out_.td.bkey_stride, names_[j]);
    if (in_.compute_original_scores) score(names_[j], work.original_score);

    L1ColDesc desc;
    desc.is_adaptive = true;
    desc.raw_edges = adaptive.edges;
    code_indexed_column(j, nb, work.corr, std::move(desc), work, code_offset);
}

template <class T>
void L1ColumnPreparer<T>::categorical_column(std::int32_t j) {
    const std::size_t sj = static_cast<std::size_t>(j);
    const bool has_values = !in_.cat_raw_strs.empty() && !in_.cat_raw_strs[sj].empty();
    const bool has_flags = !in_.cat_raw_valid.empty() && !in_.cat_raw_valid[sj].empty();
    const bool readable = has_values && has_flags;
    const std::string& name = names_[sj];
    auto present = [&](std::int64_t i) { return readable && in_.cat_raw_valid[sj][i]; };

    static const std::vector<std::string> kNoStrings;
    static const std::vector<bool> kNoFlags;
    CategoricalCodes coded = categorical_codes(has_values ? in_.cat_raw_strs[sj] : kNoStrings,
                                               has_flags ? in_.cat_raw_valid[sj] : kNoFlags, out_.labels.raw);
    std::vector<std::string>& categories = coded.categories;
    const std::vector<std::int32_t>& codes = coded.codes;
    const std::int32_t n_cat = static_cast<std::int32_t>(categories.size());
    check_bin_keys_fit(n_cat, j, out_.td.bkey_stride, name);

    L1ColDesc desc;
    desc.col = j;
    desc.nb = n_cat;
    desc.is_cat = true;
    desc.bin_eu.assign(static_cast<std::size_t>(n_cat), 0.0);
    desc.bin_item.assign(static_cast<std::size_t>(n_cat), 0);
    std::vector<std::int32_t> indicator(static_cast<std::size_t>(n_));
    std::vector<std::uint8_t> indicator8;
    for (std::int32_t c = 0; c < n_cat; ++c) {
        for (std::int64_t i = 0; i < n_; ++i) indicator[i] = codes[i] == c ? 1 : 0;
        const std::string& category = categories[c];
        if (in_.compute_original_scores) {
            indicator8.assign(indicator.begin(), indicator.end());
            dummy_scores_.emplace_back(l1_dummy_name(name, category), l1_ig_binary_indicator(out_.labels, indicator8));
        }
        const double u =
            nmi_binary_cpp(indicator, out_.labels.cls, static_cast<std::int32_t>(out_.labels.class_counts.size())) *
            coded.factor(c);
        if (u > 0) add_item(desc, c, u, name + "=" + category);
    }
    if (in_.compute_original_scores && readable) {
        indicator8.assign(static_cast<std::size_t>(n_), 0);
        bool any_absent = false;
        for (std::int64_t i = 0; i < n_; ++i)
            if (!present(i)) {
                indicator8[i] = 1;
                any_absent = true;
            }
        if (any_absent)
            dummy_scores_.emplace_back(l1_dummy_name(name, "<NA>"), l1_ig_binary_indicator(out_.labels, indicator8));
    }

    out_.td.cat_categories[sj] = std::move(categories);
    append_column(n_cat, {0.0, 1.0}, {1.0}, 0.0);
    desc.cat_code = std::move(coded.index_of);
    if (cache_cat_codes_) desc.cached_codes = std::move(coded.codes);
    keep(std::move(desc));
}

template <class T>
void L1ColumnPreparer<T>::run(const std::vector<std::int32_t>* adaptive_idx,
                              const std::vector<ColAdaptResult>* adaptive_cols) {
    n_ = in_.X.rows;
    p_ = static_cast<std::int32_t>(in_.X.cols);
    const std::int32_t n32 = static_cast<std::int32_t>(n_);

    out_.deadline = deadline_after(in_.timeout_s);
    const std::uint64_t n_u = static_cast<std::uint64_t>(n_);
    ensure_l1_setup_fits(n_, p_);
    check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 setup");

    std::int64_t n_cat = 0;
    for (std::int32_t j = 0; j < p_; ++j)
        if (in_.is_cat.set(j)) ++n_cat;
    cache_cat_codes_ =
        n_cat > 0 && native_request_fits(saturating_mul_size_t(4 * n_u, static_cast<std::uint64_t>(n_cat)), 0.5);

    out_.labels = make_l1_labels(in_.y, n_);
    labels_d_.assign(out_.labels.raw.begin(), out_.labels.raw.end());
    names_ = item_column_names(in_.col_names, p_, NameRule::FillEmpty);

    const std::size_t ps = static_cast<std::size_t>(p_);
    std::vector<bool> is_cat(ps), is_int(ps), is_pre(ps);
    std::vector<std::int32_t> adaptive_of(ps, -1);
    for (std::int32_t j = 0; j < p_; ++j) {
        const std::size_t s = static_cast<std::size_t>(j);
        is_pre[s] = s < in_.is_precoded.size() && in_.is_precoded[s];
        is_cat[s] = !is_pre[s] && in_.is_cat.set(j);
        is_int[s] = !is_pre[s] && in_.is_int.set(j);
    }
    if (adaptive_idx != nullptr && adaptive_cols != nullptr) {
        for (std::size_t k = 0; k < adaptive_idx->size(); ++k) {
            const std::int32_t c = (*adaptive_idx)[k];
            if (c < 0 || c >= p_) continue;
            adaptive_of[c] = static_cast<std::int32_t>(k);
            is_pre[c] = true;
            is_cat[c] = false;
            is_int[c] = false;
        }
    }

    TransactionDataCpp& td = out_.td;
    td.n_rows = n32;
    td.n_cols = p_;
    td.bkey_stride = std::max(kDefaultBinKeyStride, p_);
    td.is_cat_v = is_cat;
    td.is_int_v = is_int;
    td.is_precoded_v = is_pre;
    td.col_min.assign(ps, 0.0);
    td.col_range.assign(ps, 1.0);
    td.cat_categories.assign(ps, {});
    td.nb_col.reserve(ps);
    td.all_edges.reserve(ps);
    td.bin_weights.reserve(ps);
    td.col_corr.reserve(ps);
    out_.descs.reserve(ps);
    out_.desc_code_offset.reserve(ps);
    if (in_.compute_original_scores) {
        out_.original_feature_names.reserve(ps);
        out_.original_feature_scores.reserve(ps);
    }

    // The numeric, pre-coded and adaptive columns' own work runs on all
    // threads first; the record, the ids and the labels are then assembled in
    // column order here.
    std::vector<std::int32_t> staged;
    for (std::int32_t j = 0; j < p_; ++j)
        if (!is_cat[static_cast<std::size_t>(j)]) staged.push_back(j);
    const auto m = static_cast<std::int64_t>(staged.size());
    std::vector<ColumnWork> work(static_cast<std::size_t>(m));
    if (m > 0) {
        check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 column preparation");
        ensure_native_memory_available(
            saturating_mul_size_t(n_u, static_cast<std::uint64_t>(m)),
            "prepare_and_mine_l1 numeric codes(n=" + std::to_string(n32) + ", columns=" + std::to_string(m) + ")",
            kMemoryGuardFraction);
        out_.stored_codes.resize(static_cast<std::size_t>(n_u * static_cast<std::uint64_t>(m)));
        const bool parallel = m >= 2;
        {
            ColumnLoopBuffers<double> columns(m, parallel, static_cast<std::size_t>(n_));
            // Read once per column, so a deadline that passes here is seen
            // within a column's time; the first worker to see it stops the
            // others.
            parallel_for(m, LoopOptions{parallel, Schedule::Dynamic, 1}, [&](std::int64_t k) {
                check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 column preparation");
                const std::int32_t j = staged[k];
                const std::int32_t a = adaptive_of[static_cast<std::size_t>(j)];
                std::uint8_t* codes = out_.stored_codes.data() + k * n_;
                if (a >= 0)
                    adaptive_work(j, (*adaptive_cols)[static_cast<std::size_t>(a)].edges, columns.of(k), codes,
                                  work[k]);
                else if (is_pre[static_cast<std::size_t>(j)])
                    precoded_work(j, columns.of(k), codes, work[k]);
                else
                    numeric_work(j, columns.of(k), codes, work[k]);
            });
        }
        // The workers' scratch is freed by now: its pages go back to the
        // system before the scan sizes its per-item tables.
        release_worker_heap();
    }

    std::int64_t next_staged = 0;
    for (std::int32_t j = 0; j < p_; ++j) {
        if (j % 256 == 0) check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 column preparation");
        const std::size_t s = static_cast<std::size_t>(j);
        if (is_cat[s]) {
            categorical_column(j);
            continue;
        }
        const std::int64_t k = next_staged++;
        if (adaptive_of[s] >= 0)
            adaptive_column(j, (*adaptive_cols)[static_cast<std::size_t>(adaptive_of[s])], work[k], k * n_);
        else if (is_pre[s])
            precoded_column(j, work[k], k * n_);
        else
            numeric_column(j, work[k], k * n_);
    }
    for (auto& [name, value] : dummy_scores_) {
        out_.original_feature_names.push_back(std::move(name));
        out_.original_feature_scores.push_back(value);
    }

    // One global maximum over every column and kind; no rounding.
    td.item_iu.assign(static_cast<std::size_t>(out_.n_items), 0.0);
    for (L1ColDesc& desc : out_.descs)
        for (std::size_t b = 0; b < desc.bin_eu.size(); ++b) {
            if (umax_ > 0) desc.bin_eu[b] /= umax_;
            if (desc.bin_item[b] > 0) td.item_iu[static_cast<std::size_t>(desc.bin_item[b] - 1)] = desc.bin_eu[b];
        }
    td.RIU.assign(static_cast<std::size_t>(out_.n_items), 0.0);
    td.item_twu.assign(static_cast<std::size_t>(out_.n_items), 0.0);
}

}  // namespace

void ensure_l1_setup_fits(std::int64_t n, std::int32_t p) {
    const std::uint64_t n_u = static_cast<std::uint64_t>(n);
    const std::uint64_t p_u = static_cast<std::uint64_t>(p);
    ensure_native_memory_available(saturating_add_size_t(16 * n_u, saturating_mul_size_t(8 * n_u, p_u)),
                                   "prepare_and_mine_l1_cpp(n=" + std::to_string(static_cast<std::int32_t>(n)) +
                                       ", p=" + std::to_string(p) + ")",
                                   kMemoryGuardFraction);
}

template <class T>
L1Prepared prepare_l1_columns(const L1FitInput<T>& input, const std::vector<std::int32_t>* adaptive_idx,
                              const std::vector<ColAdaptResult>* adaptive_cols) {
    L1Prepared prepared;
    L1ColumnPreparer<T>(input, prepared).run(adaptive_idx, adaptive_cols);
    return prepared;
}

template L1Prepared prepare_l1_columns<double>(const L1FitInput<double>&, const std::vector<std::int32_t>*,
                                               const std::vector<ColAdaptResult>*);
template L1Prepared prepare_l1_columns<float>(const L1FitInput<float>&, const std::vector<std::int32_t>*,
                                              const std::vector<ColAdaptResult>*);

}  // namespace tanvor
