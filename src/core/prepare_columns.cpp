#include "core/prepare_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/column_coder.h"
#include "core/column_rules.h"
#include "core/discretisation.h"
#include "core/item_catalogue.h"
#include "core/measures.h"
#include "core/memory_guard.h"
#include "core/size_arithmetic.h"

namespace tanvor {

namespace {

enum class ColumnKind { Precoded, Categorical, Integer, Continuous };

// Buffers that every quantile column of the call uses in turn.
struct NumericScratch {
    std::vector<double> finite;
    QuantileScratch quantile;
    QuantileCoding coding;
};

// A quantile column between its bins and its items. The codes' memory serves
// the column at the same place of the next tile.
struct QuantileWork {
    std::vector<double> edges;
    std::vector<std::uint8_t> codes;  // each row's code
    std::vector<std::vector<std::uint8_t>> kept_bins;
    double corr = 0.0;
};

// The rows of an n-row column whose bins are kept.
std::size_t kept_rows_of(std::int64_t n) {
    return static_cast<std::size_t>(std::min(n, kKeptCodeStripes * kStripeRows));
}

// The kept bins of a column from the bin of each row (bin(i), called for
// rows in order, kNoKeptBin for none): one vector per kept stripe.
template <class Bin>
std::vector<std::vector<std::uint8_t>> keep_bins(std::int64_t n, Bin bin) {
    std::vector<std::vector<std::uint8_t>> kept;
    const auto rows = static_cast<std::int64_t>(kept_rows_of(n));
    for (std::int64_t s = 0; s < rows; s += kStripeRows) {
        std::vector<std::uint8_t>& stripe =
            kept.emplace_back(static_cast<std::size_t>(std::min(kStripeRows, rows - s)));
        for (std::size_t k = 0; k < stripe.size(); ++k) stripe[k] = bin(s + static_cast<std::int64_t>(k));
    }
    return kept;
}

// The pair floor of a column: the strongest correlation with the label of the
// product of any pair the column is in. It lets a column that matters only
// through an interaction produce items.
std::vector<double> pair_floors(const ColumnPreparationInput& in, std::int64_t n, std::int64_t p) {
    std::vector<double> floor(static_cast<std::size_t>(p), 0.0);
    if (in.eu_pair_left == nullptr || in.eu_pair_right == nullptr) return floor;
    const auto& left = *in.eu_pair_left;
    const auto& right = *in.eu_pair_right;
    const std::size_t n_pairs = std::min(left.size(), right.size());
    std::vector<std::int64_t> rows;
    std::vector<double> centred, plain, label;
    for (std::size_t t = 0; t < n_pairs; ++t) {
        const std::int64_t l = left[t];
        const std::int64_t r = right[t];
        if (l < 0 || l >= p || r < 0 || r >= p || l == r) continue;
        rows.clear();
        for (std::int64_t i = 0; i < n; ++i)
            if (std::isfinite(in.X.at(i, l)) && std::isfinite(in.X.at(i, r))) rows.push_back(i);
        if (rows.size() < 10) continue;
        double sum_l = 0.0, sum_r = 0.0;
        for (std::int64_t i : rows) {
            sum_l += in.X.at(i, l);
            sum_r += in.X.at(i, r);
        }
        const double count = static_cast<double>(rows.size());
        const double mean_l = sum_l / count;
        const double mean_r = sum_r / count;
        centred.clear();
        plain.clear();
        label.clear();
        for (std::int64_t i : rows) {
            const double xl = in.X.at(i, l);
            const double xr = in.X.at(i, r);
            centred.push_back((xl - mean_l) * (xr - mean_r));
            plain.push_back(xl * xr);
            label.push_back(static_cast<double>(in.labels[i]));
        }
        double f = std::max(std::fabs(pearson_cpp(centred, label)), std::fabs(pearson_cpp(plain, label)));
        f = std::max(f, 1e-6);
        floor[l] = std::max(floor[l], f);
        floor[r] = std::max(floor[r], f);
    }
    return floor;
}

ColumnKind column_kind(const ColumnPreparationInput& in, std::int64_t j) {
    if (static_cast<std::size_t>(j) < in.is_precoded.size() && in.is_precoded[j]) return ColumnKind::Precoded;
    if (in.is_cat.set(j)) return ColumnKind::Categorical;
    if (in.is_int.set(j)) return ColumnKind::Integer;
    return ColumnKind::Continuous;
}

// The bins of a numeric column share its association with the label: |r|,
// or the pair floor when that is larger.
double floored_strength(double r, double pair_floor) { return std::max(std::fabs(r), pair_floor); }

void precoded_column(const std::vector<double>& raw, ItemCatalogue& cat, TransactionDataCpp& td, ColDesc& desc,
                     std::int32_t j, const std::string& name, double pair_floor, const std::vector<double>& label_d) {
    const PrecodedBins bins = precoded_bins(raw, label_d);
    const std::int64_t nb = bins.n_bins;
    check_bin_keys_fit(nb, j, td.bkey_stride, name);
    std::vector<double> edges = identity_edges(nb);
    std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / static_cast<double>(nb));
    const double r = bins.corr;

    desc.bin_item = cat.add_numeric_items(j, weights, r, floored_strength(r, pair_floor), [&](std::int64_t b) {
        return interval_label(name, fixed3_text(static_cast<double>(b - 1)), fixed3_text(static_cast<double>(b)));
    });
    cat.add_column(static_cast<std::int32_t>(nb), std::move(edges), std::move(weights), r);
    if (nb < kNoKeptBin) {
        const auto nb32 = static_cast<std::int32_t>(nb);
        desc.kept_bins = keep_bins(static_cast<std::int64_t>(raw.size()), [&](std::int64_t i) {
            const double x = raw[i];
            return std::isfinite(x) ? static_cast<std::uint8_t>(precoded_bin_code(x, nb32)) : kNoKeptBin;
        });
    }
}

// Integer columns are binned on raw values, continuous ones on their min-max
// scaled values; both take their bins from the quantiles of the finite values.
// The column's tile is rewritten with the values it is binned on.
void bin_quantile_column(const ColumnPreparationInput& in, std::vector<double>& column, const ColumnScale& range,
                         NumericScratch& scratch, TransactionDataCpp& td, std::int32_t j, bool is_integer,
                         QuantileWork& work) {
    // Only continuous columns are scaled; integer ones keep 0 and 1.
    if (!is_integer) {
        td.col_min[j] = range.col_min;
        td.col_range[j] = range.col_range;
    }
    const ColumnScale scale{true, td.col_min[j], td.col_range[j]};
    const std::size_t n = column.size();
    // One pass gives the binning values (integer columns count +-infinity as
    // values and bin them), their finite ones in order for the selection, and
    // which rows have a finite value, the ones the coder gives a bin.
    std::vector<double>& finite = scratch.finite;
    std::vector<std::uint8_t>& codes = work.codes;
    finite.resize(n);
    codes.resize(n);
    std::size_t n_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = column[i];
        const double v = binning_value(x, is_integer, scale, is_integer);
        codes[i] = std::isfinite(x);
        column[i] = v;
        finite[n_finite] = v;
        n_finite += std::isfinite(v);
    }
    finite.resize(n_finite);
    QuantileCoding& coding = scratch.coding;
    quantile_bins_into(column, finite, in.labels, in.n_classes, in.B,
                       static_cast<std::int32_t>(distinct_values_capped(column, distinct_count_cap(in.B))),
                       scratch.quantile, coding);
    work.edges = std::move(coding.edges);

    // The bin count is at most B <= 100 (20 when automatic), so every code
    // fits a byte below kNoKeptBin. A finite value's code is the one the
    // coder gives it: the same edges and scaling, and no clamp is needed.
    // Until here codes[i] says whether row i's value is finite; from here it
    // holds the row's code.
    const std::int32_t* code = coding.codes.data();
    work.kept_bins = keep_bins(static_cast<std::int64_t>(n), [&](std::int64_t i) {
        const auto c = static_cast<std::uint8_t>(code[i]);
        const std::uint8_t kept = codes[i] ? c : kNoKeptBin;
        codes[i] = c;
        return kept;
    });
    for (std::size_t i = kept_rows_of(static_cast<std::int64_t>(n)); i < n; ++i)
        codes[i] = static_cast<std::uint8_t>(code[i]);
}

// The items of a binned quantile column, once its correlation is known.
void quantile_items(QuantileWork& work, ItemCatalogue& cat, TransactionDataCpp& td, ColDesc& desc, std::int32_t j,
                    const std::string& name, bool is_integer, double pair_floor) {
    std::vector<double>& edges = work.edges;
    const auto nb = static_cast<std::int64_t>(edges.size()) - 1;
    check_bin_keys_fit(nb, j, td.bkey_stride, name);
    std::vector<double> weights = largest_edge_weights(edges);
    const double r = work.corr;
    const double col_min = td.col_min[j];
    const double col_range = td.col_range[j];
    desc.bin_item = cat.add_numeric_items(j, weights, r, floored_strength(r, pair_floor), [&](std::int64_t b) {
        const double lo = edges[b - 1];
        const double hi = edges[b];
        if (is_integer) return interval_label(name, integer_bound_text(lo), integer_bound_text(hi));
        return interval_label(name, fixed3_text(col_min + col_range * lo), fixed3_text(col_min + col_range * hi));
    });
    cat.add_column(static_cast<std::int32_t>(nb), std::move(edges), std::move(weights), r);
    desc.kept_bins = std::move(work.kept_bins);
}

// Returns the rows' category codes when they may be cached, else nothing.
std::vector<std::int32_t> categorical_column(const ColumnPreparationInput& in, ItemCatalogue& cat,
                                             TransactionDataCpp& td, ColDesc& desc, std::int32_t j,
                                             const std::string& name, bool cache_codes) {
    const std::int64_t n = in.X.rows;
    const auto ju = static_cast<std::size_t>(j);
    CategoricalCodes coded =
        categorical_codes(input_column(in.cat_raw_strs, ju), input_column(in.cat_raw_valid, ju), in.labels);
    const auto n_categories = static_cast<std::int64_t>(coded.categories.size());
    check_bin_keys_fit(n_categories, j, td.bkey_stride, name);

    desc.bin_item.assign(coded.categories.size(), 0);
    std::vector<std::int32_t> indicator(static_cast<std::size_t>(n));
    for (std::int64_t c = 0; c < n_categories; ++c) {
        for (std::int64_t i = 0; i < n; ++i) indicator[i] = coded.codes[i] == c;
        const double u = nmi_binary_cpp(indicator, in.labels, in.n_classes) * coded.factor(c);
        if (u > 0.0)
            desc.bin_item[c] = cat.add_item(j, static_cast<std::int32_t>(c), u, name + "=" + coded.categories[c]);
    }
    cat.add_column(static_cast<std::int32_t>(n_categories), {0.0, 1.0}, {1.0}, 0.0);
    td.cat_categories[ju] = std::move(coded.categories);
    if (!cache_codes) return {};
    return std::move(coded.codes);
}

}  // namespace

template <class T>
void read_column_tile(const RowMajorView<T>& X, std::int64_t first, std::int64_t width, double* const* out, double* lo,
                      double* hi) {
    for (std::int64_t c = 0; c < width; ++c) {
        lo[c] = kEmptyRangeLo;
        hi[c] = kEmptyRangeHi;
    }
    // Rows a few ahead are asked for early: the stride between rows leaves
    // the hardware prefetchers behind.
    constexpr std::int64_t kAhead = 16;
    constexpr std::int64_t kPerLine = 64 / static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t i = 0; i < X.rows; ++i) {
        const T* row = X.data + i * X.cols + first;
        if (i + kAhead < X.rows)
            for (std::int64_t c = 0; c < width; c += kPerLine) __builtin_prefetch(row + kAhead * X.cols + c);
        for (std::int64_t c = 0; c < width; ++c) out[c][i] = static_cast<double>(row[c]);
        for (std::int64_t c = 0; c < width; ++c) extend_finite_range(out[c][i], lo[c], hi[c]);
    }
}

template void read_column_tile<double>(const RowMajorView<double>&, std::int64_t, std::int64_t, double* const*, double*,
                                       double*);
template void read_column_tile<float>(const RowMajorView<float>&, std::int64_t, std::int64_t, double* const*, double*,
                                      double*);

std::int64_t column_tile_width(std::int64_t rows, std::int64_t cols, std::int64_t pieces) {
    constexpr std::int64_t kMinWidth = 8;
    constexpr std::int64_t kMaxBytes = std::int64_t{32} << 20;
    const std::int64_t within_bytes =
        kMaxBytes / (static_cast<std::int64_t>(sizeof(double)) * std::max<std::int64_t>(rows, 1));
    const std::int64_t per_piece = (cols + pieces - 1) / std::max<std::int64_t>(pieces, 1);
    return std::max<std::int64_t>(1, std::min(per_piece, std::max(kMinWidth, std::min((cols + 1) / 2, within_bytes))));
}

std::vector<ColumnRun> neighbour_runs(const std::vector<std::int32_t>& columns, std::int64_t widest) {
    std::vector<ColumnRun> runs;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (runs.empty() || runs.back().width == widest || columns[k] != columns[k - 1] + 1)
            runs.push_back({static_cast<std::int64_t>(k), 0});
        ++runs.back().width;
    }
    return runs;
}

void ColumnTile::reserve(std::int64_t width, std::int64_t rows) {
    columns_.resize(static_cast<std::size_t>(width));
    for (std::vector<double>& column : columns_) column.reserve(static_cast<std::size_t>(rows));
    out_.reserve(static_cast<std::size_t>(width));
    lo_.reserve(static_cast<std::size_t>(width));
    hi_.reserve(static_cast<std::size_t>(width));
}

PreparedColumns prepare_columns(const ColumnPreparationInput& in) {
    const std::int64_t n = in.X.rows;
    const std::int64_t p = in.X.cols;
    PreparedColumns out;
    TransactionDataCpp& td = out.record;
    ItemCatalogue cat(td, n, p);

    const std::vector<double> floor = pair_floors(in, n, p);
    const std::vector<std::string> names = item_column_names(in.col_names, p, NameRule::ReplaceAll);
    std::vector<ColumnKind> kinds(static_cast<std::size_t>(p));
    std::int64_t n_categorical = 0;
    for (std::int64_t j = 0; j < p; ++j) {
        const ColumnKind kind = column_kind(in, j);
        kinds[j] = kind;
        td.is_precoded_v[j] = kind == ColumnKind::Precoded;
        td.is_cat_v[j] = kind == ColumnKind::Categorical;
        td.is_int_v[j] = kind == ColumnKind::Integer;
        n_categorical += kind == ColumnKind::Categorical;
    }
    if (!in.cat_raw_strs.empty() && static_cast<std::int64_t>(in.cat_raw_strs.size()) != p)
        throw std::invalid_argument("cat_raw_strs size mismatch: got " + std::to_string(in.cat_raw_strs.size()) +
                                    ", expected " + std::to_string(p));

    // Row codes of categorical columns are kept only when they take at most
    // half the budget, so wide categorical inputs do not double the memory
    // held while rows are encoded.
    const bool cache_codes =
        n_categorical > 0 &&
        native_request_fits(
            saturating_mul_size_t(4 * static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n_categorical)), 0.5);

    const std::vector<double> label_d(in.labels.begin(), in.labels.end());
    ColumnTile tile;
    const std::int64_t tile_width = column_tile_width(n, p);
    NumericScratch scratch;
    // Automatic bin counts read the labels' classes for every column.
    std::optional<QuantileLabels> quantile_labels;
    if (in.B == -1) {
        quantile_labels.emplace(in.labels, static_cast<std::size_t>(n));
        scratch.quantile.labels = &*quantile_labels;
    }
    const PearsonSide label_side = pearson_side(label_d, label_d.size());
    std::vector<QuantileWork> works;
    std::vector<const std::uint8_t*> codes;
    std::vector<double> corr;
    auto is_quantile = [&](std::int64_t j) {
        return kinds[j] == ColumnKind::Integer || kinds[j] == ColumnKind::Continuous;
    };
    for (std::int64_t first = 0; first < p; first += tile_width) {
        const std::int64_t last = std::min(p, first + tile_width);
        if (std::any_of(kinds.begin() + first, kinds.begin() + last,
                        [](ColumnKind k) { return k != ColumnKind::Categorical; }))
            tile.read(in.X, first, last - first, true);
        // The tile's quantile columns are binned first, so that their
        // correlations are summed in one pass; items follow in column order.
        works.resize(static_cast<std::size_t>(last - first));
        codes.clear();
        for (std::int64_t j = first; j < last; ++j) {
            if (!is_quantile(j)) continue;
            QuantileWork& work = works[static_cast<std::size_t>(j - first)];
            bin_quantile_column(in, tile.column(j - first), tile.scale(j - first), scratch, td,
                                static_cast<std::int32_t>(j), kinds[j] == ColumnKind::Integer, work);
            codes.push_back(work.codes.data());
        }
        corr.resize(codes.size());
        pearson_codes(codes.data(), codes.size(), label_side, corr.data());
        for (std::int64_t j = first, k = 0; j < last; ++j)
            if (is_quantile(j)) works[static_cast<std::size_t>(j - first)].corr = corr[static_cast<std::size_t>(k++)];

        for (std::int64_t jl = first; jl < last; ++jl) {
            const auto j = static_cast<std::int32_t>(jl);
            ColDesc desc;
            desc.col = j;
            const std::int32_t items_before = cat.n_items();
            const std::string& name = names[j];
            const double pair_floor = floor[j];
            std::vector<std::int32_t> cached_codes;
            switch (kinds[j]) {
                case ColumnKind::Precoded:
                    precoded_column(tile.column(jl - first), cat, td, desc, j, name, pair_floor, label_d);
                    break;
                case ColumnKind::Categorical:
                    cached_codes = categorical_column(in, cat, td, desc, j, name, cache_codes);
                    break;
                case ColumnKind::Integer:
                case ColumnKind::Continuous:
                    quantile_items(works[static_cast<std::size_t>(jl - first)], cat, td, desc, j, name,
                                   kinds[j] == ColumnKind::Integer, pair_floor);
                    break;
            }
            if (cat.n_items() == items_before) continue;
            desc.coder = record_column_coder(td, static_cast<std::size_t>(j));
            desc.coder.cached_codes = std::move(cached_codes);
            out.descs.push_back(std::move(desc));
        }
    }

    cat.normalise_utilities(UtilityRounding::SixDecimals);

    td.bin_to_item.assign(static_cast<std::size_t>(p), {});
    for (std::int64_t j = 0; j < p; ++j) {
        const std::int32_t nb = td.nb_col[j];
        if (nb > 0) td.bin_to_item[j].assign(static_cast<std::size_t>(nb) + 1, 0);
    }
    for (const ColDesc& desc : out.descs)
        std::copy(desc.bin_item.begin(), desc.bin_item.end(),
                  td.bin_to_item[static_cast<std::size_t>(desc.col)].begin() + 1);
    return out;
}

}  // namespace tanvor
