#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/bin_code.h"
#include "core/column_coder.h"
#include "core/column_rules.h"
#include "core/item_catalogue.h"
#include "core/measures.h"
#include "core/memory_guard.h"
#include "core/parallel.h"
#include "core/prepare_columns.h"
#include "core/size_arithmetic.h"
#include "core/team.h"
#include "core/thread_slots.h"
#include "core/timeout.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

namespace {

// What a numeric, pre-coded or adaptive column's own work yields, computed
// on any thread before the columns are recorded in column order. A numeric
// column's edges and weights are reserved before the loop.
struct ColumnWork {
    ColumnScale scale;  // numeric columns
    std::vector<double> edges;
    std::vector<double> weights;
    std::int64_t n_bins = 0;
    // The room the record's copy of the edges has: one per quantile position,
    // or two for a column without two distinct values.
    std::size_t edge_room = 0;
    double corr = 0.0;
    bool codes_stored = false;
    double original_score = 0.0;
};

// One thread's room for the column work, reserved on the calling thread: the
// values of a tile's columns with their finite ranges, a numeric column's
// bins (a pre-coded or adaptive column's correlation input goes in
// quantile.values), row codes and the room of a gain over codes.
struct ColumnRoom {
    ColumnTile tile;
    QuantileRoom quantile;
    std::vector<std::int32_t> row_codes;
    CodeGainRoom gain;
    bool may_grow() const { return quantile.may_grow(); }
};

// The labels of numeric, pre-coded and adaptive bins are stored at their
// exact length, the size memory_usage_bytes reports for them.
std::string exact_length(const std::string& label) { return label; }

// Column-by-column state of one preparation.
template <class T>
class L1ColumnPreparer {
  public:
    L1ColumnPreparer(const L1FitInput<T>& input, L1Prepared& out)
        : in_(input), out_(out), catalogue_(out.td, input.X.rows, input.X.cols) {}

    void run(const std::vector<std::int32_t>* adaptive_idx, const std::vector<ColAdaptResult>* adaptive_cols);

  private:
    // The steps of run, in order.
    void set_up();
    void decide_kinds(const std::vector<std::int32_t>* adaptive_idx, const std::vector<ColAdaptResult>* adaptive_cols);
    void start_record();
    void prepare_staged_columns();
    void record_columns();
    void finish();

    const ColAdaptResult& adaptive_of(std::int32_t j) const {
        return (*adaptive_cols_)[static_cast<std::size_t>(adaptive_of_[static_cast<std::size_t>(j)])];
    }

    // The work of a tile's columns in the given room, watching the team's
    // deadline when one is given; each column that needs more room than a
    // worker was given is handed back to `returns`.
    void tile_work(const ColumnRun& tile, ColumnRoom& room, Team* watch, WorkerReturns& returns);
    // The work of staged column k, whose values and scaling are given.
    bool staged_work(std::int64_t k, const std::vector<double>& column, const ColumnScale& scale, ColumnRoom& room);
    void reserve_room(ColumnRoom& room, std::int64_t width) const;
    bool numeric_work(std::int32_t j, const std::vector<double>& column, const ColumnScale& scale, ColumnRoom& room,
                      std::uint8_t* codes, ColumnWork& work) const;
    bool precoded_work(const std::vector<double>& column, ColumnRoom& room, std::uint8_t* codes,
                       ColumnWork& work) const;
    bool adaptive_work(const std::vector<double>& column, const std::vector<double>& e, ColumnRoom& room,
                       std::uint8_t* codes, ColumnWork& work) const;
    bool code_gain(ColumnRoom& room, ColumnWork& work) const;
    // Stores the codes of a column of nb bins in one byte per row, when nb
    // fits; code_of(i) is row i's bin, or -1 for none.
    template <class CodeOf>
    void store_codes(std::int64_t nb, CodeOf code_of, std::uint8_t* codes, ColumnWork& work) const;
    void numeric_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset);
    void precoded_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset);
    void adaptive_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset);
    void code_indexed_column(std::int32_t j, std::int32_t nb, double r, const std::vector<double>* adaptive_edges,
                             ColumnWork& work, std::int64_t code_offset);
    void categorical_column(std::int32_t j);

    // Keeps the descriptor of a column with at least one item, with its coder:
    // the record's, or raw values against adaptive_edges when given.
    void keep(L1ColDesc&& desc, std::int64_t code_offset, const std::vector<double>* adaptive_edges = nullptr,
              std::vector<std::int32_t> cached_codes = {});
    void score(const std::string& name, double value);

    const L1FitInput<T>& in_;
    L1Prepared& out_;
    ItemCatalogue catalogue_;
    std::int64_t n_ = 0;
    std::int32_t p_ = 0;
    std::vector<std::string> names_;
    std::vector<double> labels_d_;
    PearsonSide label_side_;
    std::optional<QuantileLabels> quantile_labels_;  // automatic bin counts
    bool cache_cat_codes_ = false;
    std::vector<bool> is_cat_;
    std::vector<bool> is_int_;
    std::vector<bool> is_pre_;
    std::vector<std::int32_t> adaptive_of_;  // per column, its adaptive result or -1
    const std::vector<ColAdaptResult>* adaptive_cols_ = nullptr;
    // The numeric, pre-coded and adaptive columns, ascending, and their work.
    std::vector<std::int32_t> staged_;
    std::vector<ColumnWork> work_;
    std::vector<std::pair<std::string, double>> dummy_scores_;
};

template <class T>
void L1ColumnPreparer<T>::keep(L1ColDesc&& desc, std::int64_t code_offset, const std::vector<double>* adaptive_edges,
                               std::vector<std::int32_t> cached_codes) {
    if (std::none_of(desc.bin_item.begin(), desc.bin_item.end(), [](std::int32_t id) { return id > 0; })) return;
    desc.coder = adaptive_edges != nullptr ? raw_edge_coder(*adaptive_edges)
                                           : record_column_coder(out_.td, static_cast<std::size_t>(desc.col));
    desc.coder.cached_codes = std::move(cached_codes);
    out_.descs.push_back(std::move(desc));
    out_.desc_code_offset.push_back(code_offset);
}

template <class T>
void L1ColumnPreparer<T>::score(const std::string& name, double value) {
    if (!in_.compute_original_scores) return;
    out_.original_feature_names.push_back(name);
    out_.original_feature_scores.push_back(value);
}

// Bin counts above this are chosen by sorting a copy of a column, which the
// room of a worker does not hold: such columns are left to the calling thread.
constexpr std::int32_t kTeamBinCount = 100;

// Room for any staged column of this call whose bins stay within the
// reserved bin count and whose gain over codes fits the code room.
template <class T>
void L1ColumnPreparer<T>::reserve_room(ColumnRoom& room, std::int64_t width) const {
    const std::size_t n = static_cast<std::size_t>(n_);
    const std::size_t k_cls = out_.labels.class_counts.size();
    room.tile.reserve(width, n_);
    room.row_codes.reserve(n);
    const std::int32_t B = in_.B <= kTeamBinCount ? in_.B : 2;
    room.quantile.reserve(n, B, k_cls, quantile_labels_ ? &*quantile_labels_ : nullptr);
    if (!in_.compute_original_scores) return;
    // The codes of a gain number at most a numeric column's bins or an
    // adaptive column's, unless the table would outgrow a few per row.
    std::size_t codes = most_quantile_edges(B) - 1;
    if (adaptive_cols_ != nullptr)
        for (const ColAdaptResult& c : *adaptive_cols_) codes = std::max(codes, c.edges.size());
    if (codes * k_cls <= std::max<std::size_t>(std::size_t{1} << 16, 4 * n)) room.gain.reserve(codes, k_cls);
}

template <class T>
bool L1ColumnPreparer<T>::code_gain(ColumnRoom& room, ColumnWork& work) const {
    return l1_ig_multicodes(room.row_codes, out_.labels, room.gain, room.may_grow(), work.original_score);
}

// The expensive part of a numeric column: its bins and its codes (stored
// when they fit a byte). Reads only the input and the labels, so it runs on
// any thread.
template <class T>
bool L1ColumnPreparer<T>::numeric_work(std::int32_t j, const std::vector<double>& column, const ColumnScale& scale,
                                       ColumnRoom& room, std::uint8_t* codes, ColumnWork& work) const {
    const bool grow = room.may_grow();
    if (in_.B > kTeamBinCount && !grow) return false;
    const bool is_int = out_.td.is_int_v[j];
    const std::size_t n = static_cast<std::size_t>(n_);
    work.scale = scale;
    if (!fit_reserved(room.quantile.values, n, grow)) return false;
    std::vector<double>& values = room.quantile.values;
    for (std::size_t i = 0; i < n; ++i) values[i] = binning_value(column[i], is_int, work.scale, false);
    const std::size_t k_cls = out_.labels.class_counts.size();
    const std::int64_t n_unique = distinct_values_capped(values, distinct_count_cap(in_.B));
    if (!quantile_bins(room.quantile, n_unique, out_.labels.cls, static_cast<std::int32_t>(k_cls), in_.B, labels_d_,
                       label_side_, work.corr))
        return false;
    work.edge_room = n_unique <= 1 ? 2 : static_cast<std::size_t>(room.quantile.coding.chosen_nb) + 1;
    const std::vector<std::int32_t>& bin_codes = room.quantile.coding.codes;
    if (in_.compute_original_scores) {
        if (!fit_reserved(room.row_codes, n, grow)) return false;
        for (std::size_t i = 0; i < n; ++i) room.row_codes[i] = std::isfinite(values[i]) ? bin_codes[i] : -1;
        if (!code_gain(room, work)) return false;
    }
    const std::vector<double>& edges = room.quantile.coding.edges;
    const std::vector<double>& weights = room.quantile.weights;
    if (!fit_reserved(work.edges, edges.size(), grow) || !fit_reserved(work.weights, weights.size(), grow))
        return false;
    std::copy(edges.begin(), edges.end(), work.edges.begin());
    std::copy(weights.begin(), weights.end(), work.weights.begin());
    work.n_bins = room.quantile.n_bins();
    // A row with a finite value has the bin of its code; the scan gives the
    // others none.
    store_codes(work.n_bins, [&](std::int64_t i) { return std::isfinite(column[i]) ? bin_codes[i] : -1; }, codes, work);
    return true;
}

template <class T>
template <class CodeOf>
void L1ColumnPreparer<T>::store_codes(std::int64_t nb, CodeOf code_of, std::uint8_t* codes, ColumnWork& work) const {
    work.codes_stored = false;
    if (nb < 1 || nb >= kNoStoredCode) return;
    work.codes_stored = true;
    for (std::int64_t i = 0; i < n_; ++i) {
        const std::int32_t code = code_of(i);
        codes[i] = code < 0 ? kNoStoredCode : static_cast<std::uint8_t>(code);
    }
}

// A pre-coded column's bin count, correlation, codes and score.
template <class T>
bool L1ColumnPreparer<T>::precoded_work(const std::vector<double>& column, ColumnRoom& room, std::uint8_t* codes,
                                        ColumnWork& work) const {
    const bool grow = room.may_grow();
    PrecodedBins bins;
    if (!precoded_bins(column, labels_d_, room.quantile.values, grow, bins)) return false;
    work.codes_stored = false;
    work.n_bins = bins.n_bins;
    work.corr = bins.corr;
    // Too many bins for a bin key: the column is refused in column order,
    // before anything is sized by its bins.
    if (bins.n_bins > std::numeric_limits<std::int32_t>::max()) return true;
    const std::int32_t nb = static_cast<std::int32_t>(bins.n_bins);
    const ColumnCoder coder = precoded_coder(nb);
    auto code_of = [&](std::int64_t i) { return coder.code(column[i]); };
    if (in_.compute_original_scores) {
        if (!fit_reserved(room.row_codes, static_cast<std::size_t>(n_), grow)) return false;
        for (std::int64_t i = 0; i < n_; ++i) room.row_codes[i] = code_of(i);
        if (!code_gain(room, work)) return false;
    }
    store_codes(nb, code_of, codes, work);
    return true;
}

// An adaptive column's codes against its raw edges, their correlation and
// score.
template <class T>
bool L1ColumnPreparer<T>::adaptive_work(const std::vector<double>& column, const std::vector<double>& e,
                                        ColumnRoom& room, std::uint8_t* codes, ColumnWork& work) const {
    const bool grow = room.may_grow();
    const std::int64_t nb = static_cast<std::int64_t>(e.size()) - 1;
    work.codes_stored = false;
    work.n_bins = nb;
    if (nb < 1) return true;
    const std::size_t n = static_cast<std::size_t>(n_);
    if (!fit_reserved(room.row_codes, n, grow) || !fit_reserved(room.quantile.values, n, grow)) return false;
    std::vector<std::int32_t>& row_codes = room.row_codes;
    std::vector<double>& corr_input = room.quantile.values;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = column[i];
        const std::int32_t code =
            std::isfinite(v) ? clamped_edge_bin_code(e.data(), e.size(), static_cast<std::int32_t>(nb), v) : -1;
        row_codes[i] = code;
        corr_input[i] = code >= 0 ? static_cast<double>(code) : 0.0;
    }
    work.corr = pearson_cpp(corr_input, labels_d_);
    if (in_.compute_original_scores && !code_gain(room, work)) return false;
    store_codes(nb, [&](std::int64_t i) { return row_codes[i]; }, codes, work);
    return true;
}

template <class T>
bool L1ColumnPreparer<T>::staged_work(std::int64_t k, const std::vector<double>& column, const ColumnScale& scale,
                                      ColumnRoom& room) {
    const std::int32_t j = staged_[k];
    std::uint8_t* codes = out_.stored_codes.data() + k * n_;
    if (adaptive_of_[static_cast<std::size_t>(j)] >= 0)
        return adaptive_work(column, adaptive_of(j).edges, room, codes, work_[k]);
    if (is_pre_[static_cast<std::size_t>(j)]) return precoded_work(column, room, codes, work_[k]);
    return numeric_work(j, column, scale, room, codes, work_[k]);
}

template <class T>
void L1ColumnPreparer<T>::tile_work(const ColumnRun& tile, ColumnRoom& room, Team* watch, WorkerReturns& returns) {
    if (!room.tile.read(in_.X, staged_[tile.first], tile.width, room.may_grow())) {
        for (std::int64_t k = tile.first; k < tile.first + tile.width; ++k) returns.hand_back(k);
        return;
    }
    for (std::int64_t c = 0; c < tile.width; ++c) {
        // Read once per column, so a deadline that passes here is seen within
        // a column's time; the first worker to see it stops the others.
        if (watch != nullptr && watch->deadline_passed_now()) return;
        if (!staged_work(tile.first + c, room.tile.column(c), room.tile.scale(c), room))
            returns.hand_back(tile.first + c);
    }
}

template <class T>
void L1ColumnPreparer<T>::numeric_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset) {
    TransactionDataCpp& td = out_.td;
    const bool is_int = td.is_int_v[j];
    const double col_min = work.scale.col_min;
    const double col_range = work.scale.col_range;
    td.col_min[j] = col_min;
    td.col_range[j] = col_range;
    std::vector<double>& edges = work.edges;
    const double r = work.corr;
    const std::int32_t nb = static_cast<std::int32_t>(work.n_bins);
    const std::string& name = names_[j];
    check_bin_keys_fit(nb, j, td.bkey_stride, name);
    if (in_.compute_original_scores) score(name, work.original_score);

    L1ColDesc desc;
    desc.col = j;
    desc.nb = nb;
    // Labels show a bin's bounds in the column's own units.
    desc.bin_item = catalogue_.add_numeric_items(j, work.weights, r, std::fabs(r), [&](std::int64_t b) {
        double blo = edges[b - 1];
        double bhi = edges[b];
        if (!is_int) {
            blo = blo * col_range + col_min;
            bhi = bhi * col_range + col_min;
        }
        return exact_length(bin_label(name, blo, bhi));
    });
    std::vector<double> record_edges;
    record_edges.reserve(work.edge_room);
    record_edges.assign(edges.begin(), edges.end());
    catalogue_.add_column(nb, std::move(record_edges), std::vector<double>(work.weights), r);
    keep(std::move(desc), work.codes_stored ? code_offset : -1);
}

// Pre-coded and adaptive columns are both recorded as bins 0..nb of equal
// weight, labelled by their code range.
template <class T>
void L1ColumnPreparer<T>::code_indexed_column(std::int32_t j, std::int32_t nb, double r,
                                              const std::vector<double>* adaptive_edges, ColumnWork& work,
                                              std::int64_t code_offset) {
    std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / static_cast<double>(std::max(1, nb)));
    L1ColDesc desc;
    desc.col = j;
    desc.nb = nb;
    desc.bin_item = catalogue_.add_numeric_items(j, weights, r, std::fabs(r), [&](std::int64_t b) {
        return exact_length(bin_label(names_[j], static_cast<double>(b - 1), static_cast<double>(b)));
    });
    catalogue_.add_column(nb, identity_edges(nb), std::move(weights), r);
    keep(std::move(desc), work.codes_stored ? code_offset : -1, adaptive_edges);
}

template <class T>
void L1ColumnPreparer<T>::precoded_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset) {
    check_bin_keys_fit(work.n_bins, j, out_.td.bkey_stride, names_[j]);
    const std::int32_t nb = static_cast<std::int32_t>(work.n_bins);
    if (in_.compute_original_scores) score(names_[j], work.original_score);
    code_indexed_column(j, nb, work.corr, nullptr, work, code_offset);
}

template <class T>
void L1ColumnPreparer<T>::adaptive_column(std::int32_t j, ColumnWork& work, std::int64_t code_offset) {
    const std::int32_t nb = static_cast<std::int32_t>(work.n_bins);
    if (nb < 1) {
        catalogue_.add_column(0, {0.0}, {}, 0.0);
        return;
    }
    check_bin_keys_fit(nb, j, out_.td.bkey_stride, names_[j]);
    if (in_.compute_original_scores) score(names_[j], work.original_score);
    code_indexed_column(j, nb, work.corr, &adaptive_of(j).edges, work, code_offset);
}

template <class T>
void L1ColumnPreparer<T>::categorical_column(std::int32_t j) {
    const std::size_t sj = static_cast<std::size_t>(j);
    const bool has_values = !in_.cat_raw_strs.empty() && !in_.cat_raw_strs[sj].empty();
    const bool has_flags = !in_.cat_raw_valid.empty() && !in_.cat_raw_valid[sj].empty();
    const bool readable = has_values && has_flags;
    const std::string& name = names_[sj];
    auto present = [&](std::int64_t i) { return readable && in_.cat_raw_valid[sj][i]; };

    CategoricalCodes coded =
        categorical_codes(input_column(in_.cat_raw_strs, sj), input_column(in_.cat_raw_valid, sj), out_.labels.raw);
    std::vector<std::string>& categories = coded.categories;
    const std::vector<std::int32_t>& codes = coded.codes;
    const std::int32_t n_cat = static_cast<std::int32_t>(categories.size());
    check_bin_keys_fit(n_cat, j, out_.td.bkey_stride, name);

    L1ColDesc desc;
    desc.col = j;
    desc.nb = n_cat;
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
        if (u > 0) desc.bin_item[c] = catalogue_.add_item(j, c, u, name + "=" + category);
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
    catalogue_.add_column(n_cat, {0.0, 1.0}, {1.0}, 0.0);
    keep(std::move(desc), -1, nullptr, cache_cat_codes_ ? std::move(coded.codes) : std::vector<std::int32_t>{});
}

// The deadline, the first guard request, the category cache, labels and
// names.
template <class T>
void L1ColumnPreparer<T>::set_up() {
    n_ = in_.X.rows;
    p_ = static_cast<std::int32_t>(in_.X.cols);
    out_.deadline = deadline_after(in_.timeout_s);
    ensure_l1_setup_fits(n_, p_);
    check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 setup");

    std::int64_t n_cat = 0;
    for (std::int32_t j = 0; j < p_; ++j)
        if (in_.is_cat.set(j)) ++n_cat;
    cache_cat_codes_ = n_cat > 0 && native_request_fits(saturating_mul_size_t(4 * static_cast<std::uint64_t>(n_),
                                                                              static_cast<std::uint64_t>(n_cat)),
                                                        0.5);

    out_.labels = make_l1_labels(in_.y, n_);
    labels_d_.assign(out_.labels.raw.begin(), out_.labels.raw.end());
    label_side_ = pearson_side(labels_d_, labels_d_.size());
    if (in_.B == -1) quantile_labels_.emplace(out_.labels.cls, static_cast<std::size_t>(n_));
    names_ = item_column_names(in_.col_names, p_, NameRule::FillEmpty);
}

// A pre-coded column is neither categorical nor integer, and an adaptive one
// is recorded as pre-coded (a later entry naming the same column wins).
template <class T>
void L1ColumnPreparer<T>::decide_kinds(const std::vector<std::int32_t>* adaptive_idx,
                                       const std::vector<ColAdaptResult>* adaptive_cols) {
    const std::size_t ps = static_cast<std::size_t>(p_);
    is_cat_.assign(ps, false);
    is_int_.assign(ps, false);
    is_pre_.assign(ps, false);
    adaptive_of_.assign(ps, -1);
    for (std::int32_t j = 0; j < p_; ++j) {
        const std::size_t s = static_cast<std::size_t>(j);
        is_pre_[s] = s < in_.is_precoded.size() && in_.is_precoded[s];
        is_cat_[s] = !is_pre_[s] && in_.is_cat.set(j);
        is_int_[s] = !is_pre_[s] && in_.is_int.set(j);
    }
    if (adaptive_idx != nullptr && adaptive_cols != nullptr) {
        adaptive_cols_ = adaptive_cols;
        for (std::size_t k = 0; k < adaptive_idx->size(); ++k) {
            const std::int32_t c = (*adaptive_idx)[k];
            if (c < 0 || c >= p_) continue;
            adaptive_of_[c] = static_cast<std::int32_t>(k);
            is_pre_[c] = true;
            is_cat_[c] = false;
            is_int_[c] = false;
        }
    }
}

template <class T>
void L1ColumnPreparer<T>::start_record() {
    TransactionDataCpp& td = out_.td;
    const std::size_t ps = static_cast<std::size_t>(p_);
    td.is_cat_v = is_cat_;
    td.is_int_v = is_int_;
    td.is_precoded_v = is_pre_;
    catalogue_.reserve_columns();
    out_.descs.reserve(ps);
    out_.desc_code_offset.reserve(ps);
    if (in_.compute_original_scores) {
        out_.original_feature_names.reserve(ps);
        out_.original_feature_scores.reserve(ps);
    }
}

// The numeric, pre-coded and adaptive columns' own work, on all threads; the
// record, the ids and the labels are then assembled in column order.
template <class T>
void L1ColumnPreparer<T>::prepare_staged_columns() {
    for (std::int32_t j = 0; j < p_; ++j)
        if (!is_cat_[static_cast<std::size_t>(j)]) staged_.push_back(j);
    const auto m = static_cast<std::int64_t>(staged_.size());
    work_.resize(static_cast<std::size_t>(m));
    if (m == 0) return;
    check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 column preparation");
    const std::uint64_t n_u = static_cast<std::uint64_t>(n_);
    const std::int32_t n32 = static_cast<std::int32_t>(n_);
    ensure_native_memory_available(
        saturating_mul_size_t(n_u, static_cast<std::uint64_t>(m)),
        "prepare_and_mine_l1 numeric codes(n=" + std::to_string(n32) + ", columns=" + std::to_string(m) + ")",
        kMemoryGuardFraction);
    out_.stored_codes.resize(static_cast<std::size_t>(n_u * static_cast<std::uint64_t>(m)));
    Team team(m >= 2, out_.deadline);
    // Every buffer a worker fills is reserved here; a column that needs more,
    // and the timeout, are left to this thread.
    for (std::int64_t k = 0; k < m; ++k) {
        const std::size_t j = static_cast<std::size_t>(staged_[k]);
        if (!team.parallel() || adaptive_of_[j] >= 0 || is_pre_[j] || in_.B > kTeamBinCount) continue;
        work_[k].edges.reserve(most_quantile_edges(in_.B));
        work_[k].weights.reserve(most_quantile_edges(in_.B) - 1);
    }
    // Each thread gets a tile while the columns last.
    const std::int64_t widest = column_tile_width(n_, m, team.pieces(m));
    const std::vector<ColumnRun> tiles = neighbour_runs(staged_, widest);
    const auto n_tiles = static_cast<std::int64_t>(tiles.size());
    ThreadSlots<ColumnRoom> rooms(team, n_tiles);
    for (ColumnRoom& room : rooms)
        if (team.parallel())
            reserve_room(room, widest);
        else
            room.quantile.quantile.labels = quantile_labels_ ? &*quantile_labels_ : nullptr;
    WorkerReturns returns(m);
    team.run(n_tiles, Schedule::Dynamic, 1,
             [&](std::int64_t t) { tile_work(tiles[static_cast<std::size_t>(t)], rooms.local(), &team, returns); });
    if (team.timed_out()) check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 column preparation");
    ColumnRoom& own = rooms[0];
    own.quantile.quantile.may_grow = true;
    own.quantile.quantile.labels = quantile_labels_ ? &*quantile_labels_ : nullptr;
    // A handed-back column is read again alone.
    returns.for_each_handed_back([&](std::int64_t k) { tile_work({k, 1}, own, nullptr, returns); });
}

template <class T>
void L1ColumnPreparer<T>::record_columns() {
    std::int64_t next_staged = 0;
    for (std::int32_t j = 0; j < p_; ++j) {
        if (j % 256 == 0) check_timeout_deadline(out_.deadline, "prepare_and_mine_l1 column preparation");
        const std::size_t s = static_cast<std::size_t>(j);
        if (is_cat_[s]) {
            categorical_column(j);
            continue;
        }
        const std::int64_t k = next_staged++;
        if (adaptive_of_[s] >= 0)
            adaptive_column(j, work_[k], k * n_);
        else if (is_pre_[s])
            precoded_column(j, work_[k], k * n_);
        else
            numeric_column(j, work_[k], k * n_);
    }
}

// The dummies' scores after every column's, and one global maximum over
// every column and kind for the utilities, without rounding.
template <class T>
void L1ColumnPreparer<T>::finish() {
    for (auto& [name, value] : dummy_scores_) {
        out_.original_feature_names.push_back(std::move(name));
        out_.original_feature_scores.push_back(value);
    }
    catalogue_.normalise_utilities(UtilityRounding::Exact);
    out_.n_items = catalogue_.n_items();
    TransactionDataCpp& td = out_.td;
    td.RIU.assign(static_cast<std::size_t>(out_.n_items), 0.0);
    td.item_twu.assign(static_cast<std::size_t>(out_.n_items), 0.0);
}

template <class T>
void L1ColumnPreparer<T>::run(const std::vector<std::int32_t>* adaptive_idx,
                              const std::vector<ColAdaptResult>* adaptive_cols) {
    set_up();
    decide_kinds(adaptive_idx, adaptive_cols);
    start_record();
    prepare_staged_columns();
    record_columns();
    finish();
}

}  // namespace

void ensure_l1_setup_fits(std::int64_t n, std::int32_t p) {
    const std::uint64_t n_u = static_cast<std::uint64_t>(n);
    const std::uint64_t p_u = static_cast<std::uint64_t>(p);
    ensure_native_memory_available(
        saturating_add_size_t(16 * n_u, saturating_mul_size_t(8 * n_u, p_u)),
        "prepare_and_mine_l1_cpp(n=" + std::to_string(static_cast<std::int32_t>(n)) + ", p=" + std::to_string(p) + ")",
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
