/*
 * Prepares and runs adaptive binning of the numeric columns. stratified_adaptive_rows draws a
 * reproducible per-class sample of row indices, and elbow_labels renumbers the labels densely.
 * ensure_long_edges_fit caps how many columns build edges at once under the memory guard.
 * select_adaptive_bins_cpp checks that the code matrix fits and leaves the choice of bins to
 * choose_adaptive_columns. It then codes every numeric value into a row-major int32 matrix on a
 * team, with -1 where a value is not finite.
 */
#include "fused_l1/adaptive_bins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "core/bin_code.h"
#include "core/dense_classes.h"
#include "core/input_views.h"
#include "core/memory_guard.h"
#include "core/size_arithmetic.h"
#include "core/team.h"
#include "fused_l1/adaptive_choice.h"

namespace tanvor {

namespace {

// Uniform integer in [0, h], h >= 1, by masked rejection: each attempt takes
// one engine output and keeps its low bit_width(h) bits. The exact draw order
// is part of the sample's reproducibility, hence no standard distribution.
std::uint64_t bounded_draw(std::mt19937_64& engine, std::uint64_t h) {
    // width is the bit width of h. For example, h = 5 gives width 3 and mask 7, so draws of 6 or 7
    // are rejected and each attempt succeeds with probability 6/8.
    int width = 0;
    for (std::uint64_t v = h; v != 0; v >>= 1) ++width;
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1);
    const std::uint64_t range = h + 1;  // h < 2^64 - 1 here: h is a row count minus one
    for (;;) {
        const std::uint64_t u = engine() & mask;
        if (u < range) return u;
    }
}

// Forward Fisher-Yates over the whole list: position t swaps with t + r.
void shuffle_forward(std::vector<std::int32_t>& rows, std::mt19937_64& engine) {
    const std::size_t size = rows.size();
    if (size < 2) return;
    // Position t draws from [0, size-1-t], so it swaps only with itself or a later slot; size 4
    // makes draws bounded by 3, 2 and 1. A draw of 0 leaves the row in place but still consumes
    // engine output.
    for (std::size_t t = 0; t + 1 < size; ++t) {
        const std::uint64_t r = bounded_draw(engine, static_cast<std::uint64_t>(size - 1 - t));
        if (r != 0) std::swap(rows[t], rows[t + r]);
    }
}

// Takes ceil(size times f), at least one and at most the stratum size. For example, 7 rows at f =
// 0.3 take ceil(2.1) = 3, and 2 rows at 0.01 still take 1, so every non-empty stratum contributes
// a row.
std::uint64_t stratum_take(std::size_t size, double f) {
    std::uint64_t take = static_cast<std::uint64_t>(std::ceil(static_cast<double>(size) * f));
    if (take == 0) take = 1;
    return std::min<std::uint64_t>(take, size);
}

}  // namespace

std::vector<std::int32_t> stratified_adaptive_rows(const std::vector<std::int32_t>& labels, std::int64_t n_cls,
                                                   double fraction, std::uint64_t seed) {
    // A fraction that is not finite or not positive means the whole data, and one above 1 is
    // clamped to 1. Either way every row is returned in order.
    const double f = (std::isfinite(fraction) && fraction > 0.0) ? std::min(fraction, 1.0) : 1.0;
    const std::int64_t n = static_cast<std::int64_t>(labels.size());
    std::vector<std::int32_t> sample;
    if (n <= 0) return sample;
    if (f >= 1.0) {
        sample.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) sample[i] = static_cast<std::int32_t>(i);
        return sample;
    }
    // Only the strata that hold rows are built, so a huge class count costs
    // nothing; each keeps its index (the rest stratum S) for its seed.
    const std::uint64_t S = n_cls >= 2 ? static_cast<std::uint64_t>(n_cls) : 1;
    std::vector<std::pair<std::uint64_t, std::int32_t>> keyed(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t c = static_cast<std::uint32_t>(labels[i]);
        keyed[i] = {c < S ? c : S, static_cast<std::int32_t>(i)};
    }
    // Sorting the (stratum, row) pairs groups rows by stratum and orders each stratum by row
    // index, so for the same labels each shuffle starts from the same order.
    std::sort(keyed.begin(), keyed.end());
    sample.reserve(static_cast<std::size_t>(n));
    std::vector<std::int32_t> stratum;
    for (std::size_t lo = 0; lo < keyed.size();) {
        std::size_t hi = lo;
        stratum.clear();
        while (hi < keyed.size() && keyed[hi].first == keyed[lo].first) stratum.push_back(keyed[hi++].second);
        const std::uint64_t index = keyed[lo].first;
        // Each engine is seeded only from seed and the stratum's index, so a stratum's draw does
        // not depend on which other strata hold rows.
        std::mt19937_64 engine(seed + 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL);
        shuffle_forward(stratum, engine);
        const std::uint64_t take = stratum_take(stratum.size(), f);
        sample.insert(sample.end(), stratum.begin(), stratum.begin() + static_cast<std::ptrdiff_t>(take));
        lo = hi;
    }
    // The sample is returned in ascending row order, whatever order the strata were visited in.
    std::sort(sample.begin(), sample.end());
    return sample;
}

std::vector<std::int32_t> numeric_columns(std::int64_t p, const FlagView& is_cat) {
    std::vector<std::int32_t> numeric;
    for (std::int64_t j = 0; j < p; ++j)
        if (!is_cat.set(j)) numeric.push_back(static_cast<std::int32_t>(j));
    return numeric;
}

// Starts from one column per team thread and lowers the count while that many columns' edges, at 8
// bytes per edge, would not fit the guard fraction. The final count, even if it is 1, is passed to
// ensure_native_memory_available and then returned.
std::size_t ensure_long_edges_fit(std::int64_t largest_edge_count, std::size_t columns, const Team& team) {
    // Saturating products keep a huge edge count from wrapping into a small request.
    const std::uint64_t per_column = saturating_mul_size_t(8, static_cast<std::uint64_t>(largest_edge_count));
    auto at_once = static_cast<std::size_t>(team.pieces(static_cast<std::int64_t>(columns)));
    while (at_once > 1 && !native_request_fits(saturating_mul_size_t(per_column, at_once), kMemoryGuardFraction))
        --at_once;
    ensure_native_memory_available(saturating_mul_size_t(per_column, at_once),
                                   "adaptive bin edges(largest candidate=" + std::to_string(largest_edge_count - 1) +
                                       ", columns in flight=" + std::to_string(at_once) + ")",
                                   kMemoryGuardFraction);
    return at_once;
}

ElbowLabels elbow_labels(const std::vector<std::int32_t>& labels, std::int64_t n_cls) {
    ElbowLabels out;
    // A negative n_cls passes the labels through unchanged and clamps the class count into int32
    // range. Otherwise each label is mapped through DenseClasses, and n_cls becomes its class
    // count.
    if (n_cls < 0) {
        out.labels = labels;
        out.n_cls = static_cast<std::int32_t>(std::max<std::int64_t>(n_cls, std::numeric_limits<std::int32_t>::min()));
        return out;
    }
    const DenseClasses classes(labels.data(), labels.size(), n_cls);
    out.labels.resize(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) out.labels[i] = static_cast<std::int32_t>(classes(labels[i]));
    out.n_cls = static_cast<std::int32_t>(classes.n_classes());
    return out;
}

AdaptiveBinResult select_adaptive_bins_cpp(const RowMajorView<double>& X_num, const LabelView& y, std::int32_t n_cls,
                                           const FlagView& is_cat, const std::vector<std::int32_t>& candidates,
                                           double ratio, double adaptive_binning_sample_frac,
                                           std::uint64_t adaptive_binning_sample_random_state) {
    // The row count is narrowed to int32. The code matrix needs 4 bytes per entry over n rows by m
    // numeric columns, and it is checked before any column is binned. For example, 1,000,000 rows
    // by 20 columns needs 80,000,000 bytes.
    const std::int32_t n = static_cast<std::int32_t>(X_num.rows);
    const std::vector<std::int32_t> numeric = numeric_columns(X_num.cols, is_cat);
    const std::int32_t m = static_cast<std::int32_t>(numeric.size());
    // The code matrix's size is known before any column is binned.
    const std::uint64_t code_bytes = saturating_mul_size_t(
        saturating_mul_size_t(4, static_cast<std::uint64_t>(std::max(n, 0))), static_cast<std::uint64_t>(m));
    ensure_native_memory_available(code_bytes,
                                   "select_adaptive_bins_cpp X_codes_flat_int32(n=" + std::to_string(n) +
                                       ", n_num_cols=" + std::to_string(m) + ")",
                                   kMemoryGuardFraction);

    std::vector<std::int32_t> labels(static_cast<std::size_t>(std::max(n, 0)));
    for (std::int32_t i = 0; i < n; ++i) labels[i] = narrow_label(y.data[i]);
    AdaptiveBinResult result =
        choose_adaptive_columns(X_num, labels, n_cls, numeric, candidates, ratio, adaptive_binning_sample_frac,
                                adaptive_binning_sample_random_state);
    // Every entry starts at -1, which stays wherever the value is NaN or infinite.
    result.X_codes_flat.assign(static_cast<std::size_t>(std::max(n, 0)) * static_cast<std::size_t>(m), -1);

    // A team is used only from kParallelMinRows rows on and with at least one numeric column;
    // below that the calling thread codes every row.
    const Team team(rows_pay_for_team(n) && m >= 1);
    // Each row writes only its own m entries, so rows can run on any thread without sharing state.
    team.run(n, Schedule::Static, 1, [&](std::int64_t i) {
        std::int32_t* row = result.X_codes_flat.data() + i * m;
        for (std::int32_t k = 0; k < m; ++k) {
            // Column k of the matrix is column num_col_indices[k] of X_num, as recorded in the
            // result.
            const double x = X_num.at(i, result.num_col_indices[k]);
            if (!std::isfinite(x)) continue;
            const ColAdaptResult& col = result.cols[k];
            // Raw values, no scaling; a column that chose 0 or 1 bins codes 0.
            row[k] = clamp_bin_code(edge_bin_code(col.edges, x), col.chosen_b);
        }
    });
    return result;
}

}  // namespace tanvor
