/*
 * Fits single-item patterns on numeric columns with a fixed bin count B. Each column is first
 * prepared in parallel into a FixedNumColDesc holding its scaling, edges and per-bin utilities.
 * The descriptors are then copied into the result's TransactionDataCpp, and every bin with
 * positive utility becomes an item numbered from 1. One parallel scan of the rows fills per-thread
 * support, utility and class counters, which are merged and passed to select_l1_patterns to keep
 * the top K. A final serial scan writes the kept items' rows as a row-major COO whose columns are
 * positions in the kept pattern list.
 */
#include "fused_l1/l1_fixed.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/bin_code.h"
#include "core/discretisation.h"
#include "core/measures.h"
#include "core/parallel.h"
#include "fused_l1/l1_column_rules.h"
#include "fused_l1/l1_scoring.h"

namespace tanvor {

// The tag that the parallel column-preparation loop below is instantiated with.
TANVOR_DEFINE_CRITICAL(tanvor_fixed_l1_prep_error);

namespace {

// One numeric column's binning and scoring. valid is set only at the very end of
// prepare_fixed_column, so a column returned early (no finite value, no distinct value, or no bin)
// stays invalid and yields no item.
struct FixedNumColDesc {
    std::int32_t col = 0;
    std::int32_t nb = 0;
    bool is_int = false;
    bool valid = false;
    std::vector<double> edges;
    std::vector<double> weights;
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;
    // Per 0-based bin: its weight times |corr|, later divided by the largest such value over all
    // columns.
    std::vector<double> bin_eu;
    // Item id of each 0-based bin, 0 for a bin with no item; filled by the caller, not by
    // prepare_fixed_column.
    std::vector<std::int32_t> bin_item;
    double orig_score = 0.0;
};

// Reads column j twice: first for its finite range, then into values that are scaled (raw for
// integer columns, NaN for non-finite), which kbins_cpp turns into codes and edges. Each bin's
// weight is its upper edge over the largest edge, so edges 0, 0.5, 1 give weights 0.5 and 1.
template <class T>
FixedNumColDesc prepare_fixed_column(const L1FitInput<T>& in, const L1Labels& labels,
                                     const std::vector<double>& labels_d, std::int32_t j) {
    const std::int64_t n = in.X.rows;
    FixedNumColDesc desc;
    desc.col = j;
    desc.is_int = in.is_int.set(j);
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(in.X.at(i, j));
        if (!std::isfinite(x)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (lo == std::numeric_limits<double>::max()) return desc;  // no finite value
    // Integer columns are binned on raw values and keep the identity scaling.
    desc.col_min = desc.is_int ? 0.0 : lo;
    // A constant column has lo == hi and keeps range 1, so scaling never divides by zero.
    desc.col_range = desc.is_int ? 1.0 : (lo < hi ? hi - lo : 1.0);

    std::vector<double> values(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(in.X.at(i, j));
        values[static_cast<std::size_t>(i)] = !std::isfinite(x) ? std::numeric_limits<double>::quiet_NaN()
                                              : desc.is_int      ? x
                                                                 : scaled_value(x, desc.col_min, desc.col_range);
    }
    // The distinct count, capped by a bound derived from B, is what choose_nb_cpp receives as the
    // column's number of distinct values.
    const std::int64_t distinct = distinct_finite_capped(values, distinct_count_cap(in.B));
    if (distinct < 1) return desc;
    const std::int32_t bins = choose_nb_cpp(values, labels.cls, static_cast<std::int32_t>(labels.class_counts.size()),
                                            in.B, static_cast<std::int32_t>(distinct));
    auto [codes, edges] = kbins_cpp(values, bins);
    if (in.compute_original_scores) {
        std::vector<std::int32_t> masked(codes.size());
        // Rows with a non-finite value are given code -1 for the original-feature score instead of
        // the code kbins_cpp assigned them.
        for (std::size_t i = 0; i < codes.size(); ++i) masked[i] = std::isfinite(values[i]) ? codes[i] : -1;
        desc.orig_score = l1_ig_multicodes(masked, labels);
    }
    desc.nb = static_cast<std::int32_t>(edges.size()) - 1;
    desc.edges = std::move(edges);
    if (desc.nb < 1) return desc;

    const double largest = *std::max_element(desc.edges.begin(), desc.edges.end());
    // A largest edge of zero or less uses divisor 1, which keeps the weights finite.
    const double d = largest > 0 ? largest : 1.0;
    desc.weights.resize(static_cast<std::size_t>(desc.nb));
    for (std::int32_t k = 0; k < desc.nb; ++k)
        desc.weights[static_cast<std::size_t>(k)] = desc.edges[static_cast<std::size_t>(k) + 1] / d;
    const std::vector<double> codes_d(codes.begin(), codes.end());
    const double r = pearson_cpp(codes_d, labels_d);
    // A non-finite correlation counts as 0, which makes every bin's utility 0 and leaves the
    // column with no item.
    desc.corr = std::isfinite(r) ? r : 0.0;
    desc.bin_eu.resize(static_cast<std::size_t>(desc.nb));
    for (std::int32_t b = 1; b <= desc.nb; ++b) {
        // With a negative correlation the weights are read in reverse, so low bins get high
        // weights: nb 2, weights 0.5 and 1, corr -0.4 give bin 1 utility 0.4 and bin 2 utility
        // 0.2.
        const std::int32_t w = desc.corr < 0 ? desc.nb - b : b - 1;
        desc.bin_eu[static_cast<std::size_t>(b - 1)] = desc.weights[static_cast<std::size_t>(w)] * std::fabs(desc.corr);
    }
    desc.bin_item.assign(static_cast<std::size_t>(desc.nb), 0);
    desc.valid = true;
    return desc;
}

// The row's 0-based bin in one prepared column, -1 when it has none.
template <class T>
std::int32_t fixed_row_code(const L1FitInput<T>& in, const FixedNumColDesc& desc, std::int64_t i) {
    const double x = static_cast<double>(in.X.at(i, desc.col));
    // A non-finite value, or a column with no bins, has no code.
    if (!std::isfinite(x) || desc.nb == 0) return -1;
    // Scaled by col_range itself, as test coding scales.
    const double s = desc.is_int ? x : scaled_value(x, desc.col_min, desc.col_range);
    return clamped_edge_bin_code(desc.edges.data(), desc.edges.size(), desc.nb, s);
}

template <class T>
std::int32_t fixed_row_item(const L1FitInput<T>& in, const FixedNumColDesc& desc, std::int64_t i) {
    const std::int32_t code = fixed_row_code(in, desc, i);
    // Code -1 maps to item 0, the same value a bin without an item holds.
    return code < 0 ? 0 : desc.bin_item[static_cast<std::size_t>(code)];
}

}  // namespace

// Every column is treated as numeric: is_cat is never read, and td marks no column categorical or
// pre-coded.
template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FitInput<T>& in) {
    const Deadline deadline = deadline_after(in.timeout_s);
    if (in.B < 2) throw std::invalid_argument("B must be >= 2 for fixed-B L1 hotpath");
    const std::int64_t n = in.X.rows;
    const std::int32_t n32 = static_cast<std::int32_t>(n);
    const std::int32_t p = static_cast<std::int32_t>(in.X.cols);
    const std::vector<std::string> names = l1_column_names(in.col_names, p);
    const L1Labels labels = make_l1_labels(in.y, n);
    const std::vector<double> labels_d(labels.raw.begin(), labels.raw.end());

    std::vector<FixedNumColDesc> descs(static_cast<std::size_t>(p));
    // Each iteration writes only its own descriptor slot and reads the shared input, labels and
    // deadline; the timeout is checked as each column starts.
    parallel_for<tanvor_fixed_l1_prep_error>(p, LoopOptions{p >= 2, Schedule::NonmonotonicDynamic, 1},
                                             [&](std::int64_t j) {
                                                 check_timeout_deadline(deadline, "fixed-B L1 column preparation");
                                                 descs[static_cast<std::size_t>(j)] = prepare_fixed_column(
                                                     in, labels, labels_d, static_cast<std::int32_t>(j));
                                             });

    L1FitResult result;
    TransactionDataCpp& td = result.td;
    const std::size_t ps = static_cast<std::size_t>(p);
    td.n_rows = n32;
    td.n_cols = p;
    td.bkey_stride = std::max(kDefaultBinKeyStride, p);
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

    // A NaN utility (edges of columns spanning about +-1e308) is no item and
    // does not take part in the maximum.
    double max_eu = 0.0;
    for (const FixedNumColDesc& d : descs)
        for (double u : d.bin_eu)
            if (u > max_eu) max_eu = u;
    std::vector<std::int32_t> active;
    std::int32_t n_items = 0;
    for (std::int32_t j = 0; j < p; ++j) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        const std::size_t s = static_cast<std::size_t>(j);
        td.is_int_v[s] = d.is_int;
        td.nb_col[s] = d.nb;
        // A column with no edges still records edges 0 and 1, so every column has an edge list.
        td.all_edges[s] = d.edges.empty() ? std::vector<double>{0.0, 1.0} : d.edges;
        td.bin_weights[s] = d.weights;
        td.col_corr[s] = d.corr;
        td.col_min[s] = d.col_min;
        td.col_range[s] = d.col_range;
        // Only columns with bins get an original score, so original_feature_names lists exactly
        // those columns, in column order.
        if (!d.valid || d.nb <= 0) continue;
        if (in.compute_original_scores) {
            result.original_feature_names.push_back(names[s]);
            result.original_feature_scores.push_back(d.orig_score);
        }
        check_bin_keys_fit(d.nb, j, td.bkey_stride, names[s]);
        bool any = false;
        for (std::int32_t b = 1; b <= d.nb; ++b) {
            // Zero and NaN utilities both fail this test and get no id; ids run from 1 in
            // column-then-bin order.
            if (!(d.bin_eu[static_cast<std::size_t>(b - 1)] > 0)) continue;
            const std::int32_t id = ++n_items;
            // Labels show the bin in the column's own units: col_min 10, range 5 and edges 0.2 to
            // 0.4 give 11 to 12. Integer columns have min 0 and range 1, so their labels use the
            // raw edges.
            const double lo = d.edges[static_cast<std::size_t>(b - 1)] * d.col_range + d.col_min;
            const double hi = d.edges[static_cast<std::size_t>(b)] * d.col_range + d.col_min;
            td.item_map[id] = bin_label(names[s], lo, hi);
            td.bn2id[bin_key(b, j, td.bkey_stride)] = id;
            d.bin_item[static_cast<std::size_t>(b - 1)] = id;
            any = true;
        }
        if (any) active.push_back(j);
    }

    const std::size_t items = static_cast<std::size_t>(n_items);
    td.RIU.assign(items, 0.0);
    td.item_iu.assign(items, 0.0);
    td.item_col.assign(items, 0);
    for (std::int32_t j : active) {
        FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
        for (std::size_t b = 0; b < d.bin_item.size(); ++b) {
            const std::int32_t id = d.bin_item[b];
            if (id == 0) continue;
            // max_eu is positive here because every item's utility is, so the largest item utility
            // becomes exactly 1.
            d.bin_eu[b] = max_eu > 0 ? d.bin_eu[b] / max_eu : 0.0;
            td.item_iu[static_cast<std::size_t>(id - 1)] = d.bin_eu[b];
            td.item_col[static_cast<std::size_t>(id - 1)] = j;
        }
    }

    // Per-thread counters, sized by the classes present and merged in
    // thread-number order so supports and counts do not depend on threads.
    const std::size_t k_cls = labels.class_counts.size();
    const std::size_t n_threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    std::vector<L1ItemCounts> per_thread(n_threads);
    for (L1ItemCounts& c : per_thread) {
        c.support.assign(items, 0);
        c.riu.assign(items, 0.0);
        c.class_counts.assign(items * k_cls, 0);
    }
    // Runs in parallel only with at least 4097 rows and some active column. A row adds, to each
    // active column's item, one support, its normalised utility and, when cls is not negative, one
    // class count.
    parallel_for(n, LoopOptions{n >= 4097 && !active.empty(), Schedule::Static, 1}, [&](std::int64_t i) {
        // Each thread writes only the counters at its own thread number, which stays below
        // omp_get_max_threads.
        L1ItemCounts& c = per_thread[static_cast<std::size_t>(omp_get_thread_num())];
        const std::int32_t cls = labels.cls[static_cast<std::size_t>(i)];
        for (std::int32_t j : active) {
            const FixedNumColDesc& d = descs[static_cast<std::size_t>(j)];
            const std::int32_t code = fixed_row_code(in, d, i);
            if (code < 0) continue;
            const std::int32_t id = d.bin_item[static_cast<std::size_t>(code)];
            if (id == 0) continue;
            const std::size_t t = static_cast<std::size_t>(id - 1);
            ++c.support[t];
            c.riu[t] += d.bin_eu[static_cast<std::size_t>(code)];
            if (cls >= 0) ++c.class_counts[t * k_cls + static_cast<std::size_t>(cls)];
        }
    });
    L1ItemCounts merged = std::move(per_thread[0]);
    for (std::size_t t = 1; t < n_threads; ++t) {
        const L1ItemCounts& c = per_thread[t];
        for (std::size_t k = 0; k < items; ++k) {
            merged.support[k] += c.support[k];
            merged.riu[k] += c.riu[k];
        }
        for (std::size_t k = 0; k < merged.class_counts.size(); ++k) merged.class_counts[k] += c.class_counts[k];
    }
    per_thread.clear();
    td.RIU = merged.riu;
    // Each item's transaction-weighted utility is set equal to its summed row utility.
    td.item_twu = td.RIU;

    result.patterns = select_l1_patterns(merged, labels.class_counts, n32, in.K, in.G);

    // Row-major COO; its exact size is the kept items' supports.
    std::vector<std::int32_t> rank(items, -1);
    std::size_t entries = 0;
    for (std::size_t k = 0; k < result.patterns.size(); ++k) {
        const std::size_t t = static_cast<std::size_t>(result.patterns[k].items[0] - 1);
        rank[t] = static_cast<std::int32_t>(k);
        // This sum is exact, because the writing scan codes rows with the same fixed_row_code and
        // visits each active column once per row.
        entries += static_cast<std::size_t>(merged.support[t]);
    }
    result.coo_rows.reserve(entries);
    result.coo_cols.reserve(entries);
    // Serial, with rows ascending and columns in active order, so coo_rows never decreases: the
    // row-major layout fused_coo_to_csr detects with is_sorted.
    if (entries > 0)
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int32_t j : active) {
                const std::int32_t id = fixed_row_item(in, descs[static_cast<std::size_t>(j)], i);
                if (id == 0 || rank[static_cast<std::size_t>(id - 1)] < 0) continue;
                result.coo_rows.push_back(static_cast<std::int32_t>(i));
                result.coo_cols.push_back(rank[static_cast<std::size_t>(id - 1)]);
            }
    return result;
}

template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<double>(const L1FitInput<double>&);
template L1FitResult prepare_and_mine_l1_fixed_numeric_cpp<float>(const L1FitInput<float>&);

}  // namespace tanvor
