#include "core/prepare_columns.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/column_coder.h"
#include "core/column_rules.h"
#include "core/item_catalogue.h"
#include "core/measures.h"
#include "core/memory_guard.h"
#include "core/size_arithmetic.h"

namespace tanvor {

namespace {

enum class ColumnKind { Precoded, Categorical, Integer, Continuous };

// Reads the columns of the row-major matrix a tile of neighbours at a time:
// one pass over the rows fills the whole tile, since a row's neighbouring
// values share a cache line, where reading a single column would fetch one
// line per value.
class ColumnTiles {
  public:
    explicit ColumnTiles(const RowMajorView<double>& X) : X_(X) {}

    const std::vector<double>& column(std::int64_t j) {
        if (j < first_ || j >= first_ + static_cast<std::int64_t>(tile_.size())) load(j);
        return tile_[static_cast<std::size_t>(j - first_)];
    }

  private:
    static constexpr std::int64_t kWidth = 8;

    void load(std::int64_t j) {
        first_ = j;
        const std::int64_t width = std::min(kWidth, X_.cols - j);
        tile_.resize(static_cast<std::size_t>(width));
        for (auto& col : tile_) col.resize(static_cast<std::size_t>(X_.rows));
        for (std::int64_t i = 0; i < X_.rows; ++i) {
            const double* row = X_.data + i * X_.cols + j;
            for (std::int64_t c = 0; c < width; ++c) tile_[c][i] = row[c];
        }
    }

    RowMajorView<double> X_;
    std::int64_t first_ = 0;
    std::vector<std::vector<double>> tile_;
};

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
}

// Integer columns are binned on raw values, continuous ones on their min-max
// scaled values; both take their bins from the quantiles of the finite values.
void quantile_column(const ColumnPreparationInput& in, const std::vector<double>& raw, ItemCatalogue& cat,
                     TransactionDataCpp& td, ColDesc& desc, std::int32_t j, const std::string& name,
                     bool is_integer, double pair_floor, const std::vector<double>& label_d) {
    // Only continuous columns are scaled; integer ones keep 0 and 1.
    if (!is_integer) {
        const ColumnScale scale = finite_scale(raw);
        td.col_min[j] = scale.col_min;
        td.col_range[j] = scale.col_range;
    }
    const double col_min = td.col_min[j];
    const double col_range = td.col_range[j];
    // Integer columns count +-infinity as values and bin them.
    const std::vector<double> values =
        binning_values(raw, is_integer, ColumnScale{true, col_min, col_range}, is_integer);
    QuantileBins bins = quantile_bins(values, distinct_values_capped(values, distinct_count_cap(in.B)), in.labels,
                                      in.n_classes, in.B, label_d);
    std::vector<double>& edges = bins.edges;
    const double r = bins.corr;
    const std::int64_t nb = bins.n_bins();
    check_bin_keys_fit(nb, j, td.bkey_stride, name);

    desc.bin_item = cat.add_numeric_items(j, bins.weights, r, floored_strength(r, pair_floor), [&](std::int64_t b) {
        const double lo = edges[b - 1];
        const double hi = edges[b];
        if (is_integer) return interval_label(name, integer_bound_text(lo), integer_bound_text(hi));
        return interval_label(name, fixed3_text(col_min + col_range * lo), fixed3_text(col_min + col_range * hi));
    });
    cat.add_column(static_cast<std::int32_t>(nb), std::move(edges), std::move(bins.weights), r);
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

PreparedColumns prepare_columns(const ColumnPreparationInput& in) {
    const std::int64_t n = in.X.rows;
    const std::int64_t p = in.X.cols;
    PreparedColumns out;
    TransactionDataCpp& td = out.record;

    const std::vector<double> floor = pair_floors(in, n, p);
    const std::vector<std::string> names = item_column_names(in.col_names, p, NameRule::ReplaceAll);
    std::vector<ColumnKind> kinds(static_cast<std::size_t>(p));
    td.is_cat_v.assign(static_cast<std::size_t>(p), false);
    td.is_int_v.assign(static_cast<std::size_t>(p), false);
    td.is_precoded_v.assign(static_cast<std::size_t>(p), false);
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

    td.col_min.assign(static_cast<std::size_t>(p), 0.0);
    td.col_range.assign(static_cast<std::size_t>(p), 1.0);

    // Row codes of categorical columns are kept only when they take at most
    // half the budget, so wide categorical inputs do not double the memory
    // held while rows are encoded.
    const bool cache_codes =
        n_categorical > 0 && native_request_fits(saturating_mul_size_t(4 * static_cast<std::uint64_t>(n),
                                                                       static_cast<std::uint64_t>(n_categorical)),
                                                 0.5);

    td.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(kDefaultBinKeyStride, p));
    ItemCatalogue cat(td);
    const std::vector<double> label_d(in.labels.begin(), in.labels.end());
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    ColumnTiles tiles(in.X);
    for (std::int64_t jl = 0; jl < p; ++jl) {
        const auto j = static_cast<std::int32_t>(jl);
        ColDesc desc;
        desc.col = j;
        const std::int32_t items_before = cat.n_items();
        const std::string& name = names[j];
        const double pair_floor = floor[j];
        std::vector<std::int32_t> cached_codes;
        switch (kinds[j]) {
            case ColumnKind::Precoded:
                precoded_column(tiles.column(j), cat, td, desc, j, name, pair_floor, label_d);
                break;
            case ColumnKind::Categorical:
                cached_codes = categorical_column(in, cat, td, desc, j, name, cache_codes);
                break;
            case ColumnKind::Integer:
                quantile_column(in, tiles.column(j), cat, td, desc, j, name, true, pair_floor, label_d);
                break;
            case ColumnKind::Continuous:
                quantile_column(in, tiles.column(j), cat, td, desc, j, name, false, pair_floor, label_d);
                break;
        }
        if (cat.n_items() == items_before) continue;
        desc.coder = record_column_coder(td, static_cast<std::size_t>(j));
        desc.coder.cached_codes = std::move(cached_codes);
        out.descs.push_back(std::move(desc));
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
