#include "core/prepare_columns.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/bin_code.h"
#include "core/discretisation.h"
#include "core/measures.h"
#include "core/memory_guard.h"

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
            for (std::int64_t c = 0; c < width; ++c) tile_[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = row[c];
        }
    }

    RowMajorView<double> X_;
    std::int64_t first_ = 0;
    std::vector<std::vector<double>> tile_;
};

// Everything the items of all columns share while the columns are walked.
struct Catalogue {
    TransactionDataCpp& record;
    std::vector<double> raw_utility;  // per item, before normalisation
    std::int32_t stride;
};

// The pair floor of a column: the strongest correlation with the label of the
// product of any pair the column is in. It lets a column that matters only
// through an interaction produce items.
std::vector<double> pair_floors(const ColumnStageInput& in, std::int64_t n, std::int64_t p) {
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
            label.push_back(static_cast<double>(in.labels[static_cast<std::size_t>(i)]));
        }
        double f = std::max(std::fabs(pearson_cpp(centred, label)), std::fabs(pearson_cpp(plain, label)));
        f = std::max(f, 1e-6);
        floor[static_cast<std::size_t>(l)] = std::max(floor[static_cast<std::size_t>(l)], f);
        floor[static_cast<std::size_t>(r)] = std::max(floor[static_cast<std::size_t>(r)], f);
    }
    return floor;
}

std::vector<std::string> column_names(const std::vector<std::string>& given, std::int64_t p) {
    if (static_cast<std::int64_t>(given.size()) == p) return given;
    std::vector<std::string> names(static_cast<std::size_t>(p));
    for (std::int64_t j = 0; j < p; ++j) names[static_cast<std::size_t>(j)] = "col" + std::to_string(j);
    return names;
}

ColumnKind column_kind(const ColumnStageInput& in, std::int64_t j) {
    if (static_cast<std::size_t>(j) < in.is_precoded.size() && in.is_precoded[static_cast<std::size_t>(j)])
        return ColumnKind::Precoded;
    if (in.is_cat.set(j)) return ColumnKind::Categorical;
    if (in.is_int.set(j)) return ColumnKind::Integer;
    return ColumnKind::Continuous;
}

// choose_nb_cpp reads n_unique only through min(B, n_unique - 1) and, for
// B = -1, min(i, n_unique - 1) with i <= 20, so counting may stop at cap =
// B + 1 (21 for automatic) distinct values: the bin count is the same and no
// sort is needed. NaN is never a value; -0.0 counts as 0.0.
std::int32_t distinct_non_nan_capped(const std::vector<double>& values, std::int32_t cap) {
    constexpr std::size_t kSlots = 256;  // more than twice the largest cap (101)
    constexpr std::uint64_t kEmpty = 0x7FF8000000000001ull;  // a NaN pattern, never inserted
    std::array<std::uint64_t, kSlots> slots;
    slots.fill(kEmpty);
    std::int32_t count = 0;
    for (double v : values) {
        if (std::isnan(v)) continue;
        const double canonical = v + 0.0;
        std::uint64_t bits;
        std::memcpy(&bits, &canonical, sizeof bits);
        std::size_t s = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56);
        while (slots[s] != kEmpty && slots[s] != bits) s = (s + 1) & (kSlots - 1);
        if (slots[s] == bits) continue;
        slots[s] = bits;
        if (++count >= cap) break;
    }
    return count;
}

// Adds the item of one bin or category of column j: ids follow column order
// and, within a column, bin order.
void add_item(Catalogue& cat, ColDesc& desc, std::int64_t bin_index, std::int64_t j, double utility,
              std::string label) {
    TransactionDataCpp& td = cat.record;
    const auto id = static_cast<std::int32_t>(cat.raw_utility.size() + 1);
    const std::int32_t key = bin_key(static_cast<std::int32_t>(bin_index + 1), static_cast<std::int32_t>(j),
                                     cat.stride);
    cat.raw_utility.push_back(utility);
    td.item_col.push_back(static_cast<std::int32_t>(j));
    td.item_map[id] = std::move(label);
    td.bn2id[key] = id;
    desc.bin_bkey[static_cast<std::size_t>(bin_index)] = key;
}

std::string interval_label(const std::string& name, const std::string& lo, const std::string& hi) {
    return name + "=[" + lo + "," + hi + "]";
}

// The bins of a numeric column share the column's association with the label:
// eu = |r| (or the pair floor when larger), weighted per bin. A negative
// correlation reverses the weights so that the low bins are favoured.
template <class LabelOf>
void add_numeric_items(Catalogue& cat, ColDesc& desc, std::int64_t j, double r, double pair_floor,
                       const std::vector<double>& weights, LabelOf label_of) {
    const auto nb = static_cast<std::int64_t>(weights.size());
    const double eu = std::max(std::fabs(r), pair_floor);
    for (std::int64_t b = 1; b <= nb; ++b) {
        const std::int64_t index = r >= 0.0 ? b - 1 : nb - b;
        const double u = weights[static_cast<std::size_t>(index)] * eu;
        if (u > 0.0) add_item(cat, desc, b - 1, j, u, label_of(b));
    }
}

void precoded_column(const std::vector<double>& raw, Catalogue& cat, ColDesc& desc, std::int64_t j,
                     const std::string& name, double pair_floor, const std::vector<double>& label_d) {
    TransactionDataCpp& td = cat.record;
    // Only truncations inside the 32-bit range raise the bin count.
    std::int64_t max_code = 0;
    std::vector<double> values(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const double x = raw[i];
        values[i] = std::isfinite(x) ? x : 0.0;
        if (!std::isfinite(x)) continue;
        const double t = std::trunc(x);
        if (t >= -2147483648.0 && t <= 2147483647.0) max_code = std::max(max_code, static_cast<std::int64_t>(t));
    }
    const std::int64_t nb = max_code + 1;
    check_bin_keys_fit(nb, j, cat.stride, name);

    std::vector<double> edges(static_cast<std::size_t>(nb + 1));
    for (std::int64_t e = 0; e <= nb; ++e) edges[static_cast<std::size_t>(e)] = static_cast<double>(e);
    std::vector<double> weights(static_cast<std::size_t>(nb), 1.0 / static_cast<double>(nb));
    // The raw values, not their truncations, carry the correlation.
    const double r = pearson_cpp(values, label_d);

    desc.bin_bkey.assign(static_cast<std::size_t>(nb), -1);
    add_numeric_items(cat, desc, j, r, pair_floor, weights, [&](std::int64_t b) {
        return interval_label(name, fixed3_text(static_cast<double>(b - 1)), fixed3_text(static_cast<double>(b)));
    });
    td.nb_col.push_back(static_cast<std::int32_t>(nb));
    td.all_edges.push_back(std::move(edges));
    td.bin_weights.push_back(std::move(weights));
    td.col_corr.push_back(r);
}

// Integer columns are binned on raw values, continuous ones on their min-max
// scaled values; both take their bins from the quantiles of the finite values.
void quantile_column(const ColumnStageInput& in, const std::vector<double>& raw, Catalogue& cat, ColDesc& desc,
                     std::int64_t j, const std::string& name, bool is_integer, double pair_floor,
                     const std::vector<double>& label_d) {
    TransactionDataCpp& td = cat.record;
    const double col_min = td.col_min[static_cast<std::size_t>(j)];
    const double col_range = td.col_range[static_cast<std::size_t>(j)];
    std::vector<double> values(raw);
    if (!is_integer)
        for (double& x : values)
            x = std::isfinite(x) ? scaled_value(x, col_min, col_range) : std::numeric_limits<double>::quiet_NaN();
    // Integer columns count +-infinity as values; continuous ones hold NaN in
    // their place, so one count serves both.
    const std::int32_t n_unique = distinct_non_nan_capped(values, in.B == -1 ? 21 : in.B + 1);
    const std::int32_t nb0 = choose_nb_cpp(values, in.labels, in.n_classes, in.B, n_unique);
    auto coded = kbins_cpp(values, nb0);
    const std::vector<std::int32_t>& codes = coded.first;
    std::vector<double>& edges = coded.second;
    const auto nb = static_cast<std::int64_t>(edges.size()) - 1;
    check_bin_keys_fit(nb, j, cat.stride, name);

    const double r = pearson_cpp(std::vector<double>(codes.begin(), codes.end()), label_d);
    double largest = -std::numeric_limits<double>::infinity();
    for (double e : edges)
        if (e > largest) largest = e;
    const double D = largest > 0.0 ? largest : 1.0;
    // A bin's weight is its upper edge over the largest edge.
    std::vector<double> weights(static_cast<std::size_t>(nb));
    for (std::int64_t b = 1; b <= nb; ++b) weights[static_cast<std::size_t>(b - 1)] = edges[static_cast<std::size_t>(b)] / D;

    desc.bin_bkey.assign(static_cast<std::size_t>(nb), -1);
    add_numeric_items(cat, desc, j, r, pair_floor, weights, [&](std::int64_t b) {
        const double lo = edges[static_cast<std::size_t>(b - 1)];
        const double hi = edges[static_cast<std::size_t>(b)];
        if (is_integer) return interval_label(name, integer_bound_text(lo), integer_bound_text(hi));
        return interval_label(name, fixed3_text(col_min + col_range * lo), fixed3_text(col_min + col_range * hi));
    });
    td.nb_col.push_back(static_cast<std::int32_t>(nb));
    td.all_edges.push_back(std::move(edges));
    td.bin_weights.push_back(std::move(weights));
    td.col_corr.push_back(r);
}

void categorical_column(const ColumnStageInput& in, Catalogue& cat, ColDesc& desc, std::int64_t j,
                        const std::string& name, bool cache_codes, std::int64_t label_sum) {
    TransactionDataCpp& td = cat.record;
    const std::int64_t n = in.X.rows;
    static const std::vector<std::string> kNoStrings;
    static const std::vector<bool> kNoFlags;
    const auto ju = static_cast<std::size_t>(j);
    const auto& strs = ju < in.cat_raw_strs.size() ? in.cat_raw_strs[ju] : kNoStrings;
    const auto& valid = ju < in.cat_raw_valid.size() ? in.cat_raw_valid[ju] : kNoFlags;
    const bool present = !strs.empty() && !valid.empty();
    const std::int64_t readable = present ? std::min<std::int64_t>(n, std::min(strs.size(), valid.size())) : 0;

    // One hash lookup per row: rows get the index of their string in order of
    // first appearance, which the sorted order then replaces.
    std::vector<std::int32_t> codes(static_cast<std::size_t>(n), -1);
    std::unordered_map<std::string, std::int32_t>& index_of = desc.cat_code;
    std::vector<const std::string*> seen;
    for (std::int64_t i = 0; i < readable; ++i) {
        if (!valid[static_cast<std::size_t>(i)]) continue;
        const std::string& s = strs[static_cast<std::size_t>(i)];
        auto [it, inserted] = index_of.try_emplace(s, static_cast<std::int32_t>(seen.size()));
        if (inserted) seen.push_back(&it->first);
        codes[static_cast<std::size_t>(i)] = it->second;
    }
    const auto n_categories = static_cast<std::int64_t>(seen.size());
    check_bin_keys_fit(n_categories, j, cat.stride, name);

    // Categories sort by their bytes (std::string compares as unsigned char).
    std::vector<std::int32_t> order(seen.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return *seen[a] < *seen[b]; });
    std::vector<std::int32_t> rank(seen.size());
    std::vector<std::string> categories(seen.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank[static_cast<std::size_t>(order[k])] = static_cast<std::int32_t>(k);
        categories[k] = *seen[static_cast<std::size_t>(order[k])];
    }
    for (auto& entry : index_of) entry.second = rank[static_cast<std::size_t>(entry.second)];
    for (auto& c : codes)
        if (c >= 0) c = rank[static_cast<std::size_t>(c)];

    std::vector<std::int64_t> count(seen.size(), 0), label_total(seen.size(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = codes[static_cast<std::size_t>(i)];
        if (c < 0) continue;
        ++count[static_cast<std::size_t>(c)];
        label_total[static_cast<std::size_t>(c)] += in.labels[static_cast<std::size_t>(i)];
    }

    desc.bin_bkey.assign(seen.size(), -1);
    std::vector<std::int32_t> indicator(static_cast<std::size_t>(n));
    for (std::int64_t c = 0; c < n_categories; ++c) {
        for (std::int64_t i = 0; i < n; ++i) indicator[static_cast<std::size_t>(i)] = codes[static_cast<std::size_t>(i)] == c;
        const double m = nmi_binary_cpp(indicator, in.labels, in.n_classes);
        // The category's mean label is above the overall mean exactly when
        // ysum * n > cnt * ysum_all; the products need more than 64 bits.
        const __int128 above = static_cast<__int128>(label_total[static_cast<std::size_t>(c)]) * n -
                               static_cast<__int128>(count[static_cast<std::size_t>(c)]) * label_sum;
        const double u = m * (above > 0 ? 1.0 : 0.05);
        if (u > 0.0) add_item(cat, desc, c, j, u, name + "=" + categories[static_cast<std::size_t>(c)]);
    }
    td.nb_col.push_back(static_cast<std::int32_t>(n_categories));
    td.all_edges.push_back({0.0, 1.0});
    td.bin_weights.push_back({1.0});
    td.col_corr.push_back(0.0);
    td.cat_categories[ju] = std::move(categories);
    if (cache_codes) desc.cached_codes = std::move(codes);
}

}  // namespace

// Refuses a column before anything is sized by its bin count: its largest bin
// key nb x stride + j must stay a positive 32-bit value, or keys would wrap
// onto other columns' keys or onto the -1 marker.
void check_bin_keys_fit(std::int64_t n_bins, std::int64_t j, std::int32_t stride, const std::string& name) {
    if (n_bins * stride + j <= std::numeric_limits<std::int32_t>::max()) return;
    throw std::invalid_argument("column " + std::to_string(j) + " (" + name + ") has " + std::to_string(n_bins) +
                                " bins or categories: its bin keys exceed the 32-bit range");
}


std::string integer_bound_text(double edge) {
    // Saturating truncation: NaN has no integer and prints as 0.
    std::int64_t v = 0;
    if (edge >= 9223372036854775808.0)
        v = std::numeric_limits<std::int64_t>::max();
    else if (edge <= -9223372036854775808.0)
        v = std::numeric_limits<std::int64_t>::min();
    else if (!std::isnan(edge))
        v = static_cast<std::int64_t>(edge);
    return std::to_string(v);
}

std::string fixed3_text(double value) {
    char buf[400];  // the largest double has 309 integer digits
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    return std::string(buf, res.ptr);
}

ColumnStage prepare_columns(const ColumnStageInput& in) {
    const std::int64_t n = in.X.rows;
    const std::int64_t p = in.X.cols;
    ColumnStage out;
    TransactionDataCpp& td = out.record;

    const std::vector<double> floor = pair_floors(in, n, p);
    const std::vector<std::string> names = column_names(in.col_names, p);
    std::vector<ColumnKind> kinds(static_cast<std::size_t>(p));
    td.is_cat_v.assign(static_cast<std::size_t>(p), false);
    td.is_int_v.assign(static_cast<std::size_t>(p), false);
    td.is_precoded_v.assign(static_cast<std::size_t>(p), false);
    std::int64_t n_categorical = 0;
    for (std::int64_t j = 0; j < p; ++j) {
        const ColumnKind kind = column_kind(in, j);
        kinds[static_cast<std::size_t>(j)] = kind;
        td.is_precoded_v[static_cast<std::size_t>(j)] = kind == ColumnKind::Precoded;
        td.is_cat_v[static_cast<std::size_t>(j)] = kind == ColumnKind::Categorical;
        td.is_int_v[static_cast<std::size_t>(j)] = kind == ColumnKind::Integer;
        n_categorical += kind == ColumnKind::Categorical;
    }
    if (!in.cat_raw_strs.empty() && static_cast<std::int64_t>(in.cat_raw_strs.size()) != p)
        throw std::invalid_argument("cat_raw_strs size mismatch: got " + std::to_string(in.cat_raw_strs.size()) +
                                    ", expected " + std::to_string(p));

    // Ranges of the continuous columns in one pass over the rows: min and max
    // of the finite values, starting from the largest finite double.
    td.col_min.assign(static_cast<std::size_t>(p), 0.0);
    td.col_range.assign(static_cast<std::size_t>(p), 1.0);
    std::vector<std::int64_t> continuous;
    for (std::int64_t j = 0; j < p; ++j)
        if (kinds[static_cast<std::size_t>(j)] == ColumnKind::Continuous) continuous.push_back(j);
    std::vector<double> lo(continuous.size(), std::numeric_limits<double>::max());
    std::vector<double> hi(continuous.size(), -std::numeric_limits<double>::max());
    std::vector<char> any_finite(continuous.size(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < continuous.size(); ++k) {
            const double x = in.X.at(i, continuous[k]);
            if (!std::isfinite(x)) continue;
            any_finite[k] = 1;
            lo[k] = std::min(lo[k], x);
            hi[k] = std::max(hi[k], x);
        }
    }
    for (std::size_t k = 0; k < continuous.size(); ++k) {
        const auto j = static_cast<std::size_t>(continuous[k]);
        td.col_min[j] = any_finite[k] ? lo[k] : 0.0;
        td.col_range[j] = lo[k] < hi[k] ? hi[k] - lo[k] : 1.0;
    }

    // Row codes of categorical columns are kept only when they take at most
    // half the budget, so wide categorical inputs do not double the memory
    // held while rows are encoded.
    const bool cache_codes =
        n_categorical > 0 && native_request_fits(4ull * static_cast<std::uint64_t>(n) *
                                                     static_cast<std::uint64_t>(n_categorical),
                                                 0.5);

    Catalogue cat{td, {}, static_cast<std::int32_t>(std::max<std::int64_t>(kDefaultBinKeyStride, p))};
    const std::vector<double> label_d(in.labels.begin(), in.labels.end());
    const std::int64_t label_sum = std::accumulate(in.labels.begin(), in.labels.end(), std::int64_t{0});
    td.cat_categories.assign(static_cast<std::size_t>(p), {});
    ColumnTiles tiles(in.X);
    for (std::int64_t j = 0; j < p; ++j) {
        ColDesc desc;
        desc.col = static_cast<std::int32_t>(j);
        const std::size_t items_before = cat.raw_utility.size();
        const std::string& name = names[static_cast<std::size_t>(j)];
        const double pair_floor = floor[static_cast<std::size_t>(j)];
        switch (kinds[static_cast<std::size_t>(j)]) {
            case ColumnKind::Precoded:
                precoded_column(tiles.column(j), cat, desc, j, name, pair_floor, label_d);
                break;
            case ColumnKind::Categorical: categorical_column(in, cat, desc, j, name, cache_codes, label_sum); break;
            case ColumnKind::Integer:
                quantile_column(in, tiles.column(j), cat, desc, j, name, true, pair_floor, label_d);
                break;
            case ColumnKind::Continuous:
                quantile_column(in, tiles.column(j), cat, desc, j, name, false, pair_floor, label_d);
                break;
        }
        if (cat.raw_utility.size() > items_before) out.descs.push_back(std::move(desc));
    }

    for (ColDesc& desc : out.descs) {
        desc.bin_item.assign(desc.bin_bkey.size(), 0);
        for (std::size_t t = 0; t < desc.bin_bkey.size(); ++t) {
            if (desc.bin_bkey[t] == -1) continue;
            const auto it = td.bn2id.find(desc.bin_bkey[t]);
            if (it != td.bn2id.end()) desc.bin_item[t] = it->second;
        }
    }

    // Utilities relative to the strongest item, rounded to six decimals
    // (halves away from zero).
    double umax = 0.0;
    for (double u : cat.raw_utility) umax = std::max(umax, u);
    td.item_iu.resize(cat.raw_utility.size());
    for (std::size_t k = 0; k < cat.raw_utility.size(); ++k)
        td.item_iu[k] = std::round(cat.raw_utility[k] / umax * 1e6) / 1e6;

    td.bin_to_item.assign(static_cast<std::size_t>(p), {});
    for (std::int64_t j = 0; j < p; ++j) {
        const std::int32_t nb = td.nb_col[static_cast<std::size_t>(j)];
        if (nb > 0) td.bin_to_item[static_cast<std::size_t>(j)].assign(static_cast<std::size_t>(nb) + 1, 0);
    }
    for (const ColDesc& desc : out.descs)
        std::copy(desc.bin_item.begin(), desc.bin_item.end(), td.bin_to_item[static_cast<std::size_t>(desc.col)].begin() + 1);
    td.bkey_stride = cat.stride;
    return out;
}

}  // namespace tanvor
