#include "core/column_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "core/bin_code.h"
#include "core/discretisation.h"
#include "core/measures.h"
#include "core/parallel.h"

namespace tanvor {

std::vector<std::string> item_column_names(std::vector<std::string> given, std::int64_t p, NameRule rule) {
    if (static_cast<std::int64_t>(given.size()) == p) return given;
    if (rule == NameRule::ReplaceAll) given.clear();
    given.resize(static_cast<std::size_t>(p));
    for (std::int64_t j = 0; j < p; ++j)
        if (given[j].empty()) given[j] = "col" + std::to_string(j);
    return given;
}

ColumnScale finite_range_scale(double lo, double hi) {
    ColumnScale out;
    out.any_finite = lo <= hi;
    out.col_min = out.any_finite ? lo : 0.0;
    out.col_range = lo < hi ? hi - lo : 1.0;
    return out;
}

// The bin-count choice reads the distinct-value count only through
// min(B, n_unique - 1), or min(i, n_unique - 1) with i <= 20 when B is
// automatic, so counting can stop at this many values without changing the
// bin count.
std::int64_t distinct_count_cap(std::int32_t B) { return B >= 2 ? static_cast<std::int64_t>(B) + 1 : 21; }

// Small caps count in a fixed open-addressing table without sorting the
// column; larger ones sort a copy.
std::int64_t distinct_values_capped(const std::vector<double>& values, std::int64_t cap) {
    constexpr std::size_t kSlots = 256;
    constexpr std::int64_t kTableCap = 101;  // keeps the table under half full
    if (cap <= kTableCap) {
        constexpr std::uint64_t kEmpty = 0x7FF8000000000001ull;  // a NaN pattern, never inserted
        std::array<std::uint64_t, kSlots> slots;
        slots.fill(kEmpty);
        std::int64_t count = 0;
        for (double v : values) {
            if (count >= cap) break;
            if (std::isnan(v)) continue;
            const double canonical = v + 0.0;
            std::uint64_t bits;
            std::memcpy(&bits, &canonical, sizeof bits);
            std::size_t s = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56);
            while (slots[s] != kEmpty && slots[s] != bits) s = (s + 1) & (kSlots - 1);
            if (slots[s] == bits) continue;
            slots[s] = bits;
            ++count;
        }
        return count;
    }
    std::vector<double> seen;
    seen.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) seen.push_back(v);
    std::sort(seen.begin(), seen.end());
    const auto count = static_cast<std::int64_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    return std::min(count, cap);
}

std::size_t most_quantile_edges(std::int32_t B) {
    return (B == -1 ? 20 : static_cast<std::size_t>(std::max(B, 2))) + 1;
}

void QuantileRoom::reserve(std::size_t n, std::int32_t B, std::size_t n_classes, const QuantileLabels* labels) {
    values.reserve(n);
    finite.reserve(n);
    code_bytes.reserve(n);
    coding.codes.reserve(n);
    coding.edges.reserve(most_quantile_edges(B));
    weights.reserve(most_quantile_edges(B) - 1);
    quantile.reserve(n, B == -1 ? -1 : std::max(B, 2), n_classes);
    quantile.labels = labels;
    quantile.may_grow = false;
}

bool quantile_bins(QuantileRoom& room, std::int64_t n_unique, const std::vector<std::int32_t>& class_of_row,
                   std::int32_t n_classes, std::int32_t B, const std::vector<double>& label_d,
                   const PearsonSide& label_side, double& corr) {
    const bool grow = room.may_grow();
    const std::vector<double>& values = room.values;
    if (!fit_reserved(room.finite, values.size(), grow)) return false;
    std::size_t n_finite = 0;
    for (double v : values) {
        room.finite[n_finite] = v;
        n_finite += std::isfinite(v);
    }
    room.finite.resize(n_finite);
    // One ordering of the column gives both the bin count and its edges.
    if (!quantile_bins_into(values, room.finite, class_of_row, n_classes, B, static_cast<std::int32_t>(n_unique),
                            room.quantile, room.coding) ||
        !largest_edge_weights(room.coding.edges, room.weights, grow))
        return false;
    const std::vector<std::int32_t>& codes = room.coding.codes;
    // Codes of a byte are correlated as integers, against the labels' sums
    // taken once: the bits of pearson_cpp on the codes as doubles.
    if (room.n_bins() <= 256) {
        if (!fit_reserved(room.code_bytes, codes.size(), grow)) return false;
        for (std::size_t i = 0; i < codes.size(); ++i) room.code_bytes[i] = static_cast<std::uint8_t>(codes[i]);
        const std::uint8_t* column = room.code_bytes.data();
        pearson_codes(&column, 1, label_side, &corr);
        return true;
    }
    if (!fit_reserved(room.finite, codes.size(), grow)) return false;
    std::copy(codes.begin(), codes.end(), room.finite.begin());
    corr = pearson_cpp(room.finite, label_d);
    return true;
}

bool largest_edge_weights(const std::vector<double>& edges, std::vector<double>& weights, bool may_grow) {
    double largest = -std::numeric_limits<double>::infinity();
    for (double e : edges)
        if (e > largest) largest = e;
    const double D = largest > 0.0 ? largest : 1.0;
    const std::size_t nb = edges.empty() ? 0 : edges.size() - 1;
    if (!fit_reserved(weights, nb, may_grow)) return false;
    for (std::size_t b = 1; b <= nb; ++b) weights[b - 1] = edges[b] / D;
    return true;
}

std::vector<double> largest_edge_weights(const std::vector<double>& edges) {
    std::vector<double> weights;
    largest_edge_weights(edges, weights, true);
    return weights;
}

PrecodedBins precoded_bins(const std::vector<double>& column, const std::vector<double>& label_d) {
    std::vector<double> values;
    PrecodedBins bins;
    precoded_bins(column, label_d, values, true, bins);
    return bins;
}

bool precoded_bins(const std::vector<double>& column, const std::vector<double>& label_d, std::vector<double>& values,
                   bool may_grow, PrecodedBins& bins) {
    // Codes are small non-negative integers; a value whose truncation leaves
    // the int32 range cannot raise the bin count.
    std::int64_t max_code = 0;
    if (!fit_reserved(values, column.size(), may_grow)) return false;
    for (std::size_t i = 0; i < column.size(); ++i) {
        const double x = column[i];
        values[i] = std::isfinite(x) ? x : 0.0;
        if (!std::isfinite(x)) continue;
        const double t = std::trunc(x);
        if (t >= -2147483648.0 && t <= 2147483647.0) max_code = std::max(max_code, static_cast<std::int64_t>(t));
    }
    bins.n_bins = max_code + 1;
    // The raw values, not their truncations, carry the correlation.
    bins.corr = pearson_cpp(values, label_d);
    return true;
}

std::vector<double> identity_edges(std::int64_t nb) {
    std::vector<double> edges(static_cast<std::size_t>(nb) + 1);
    for (std::int64_t b = 0; b <= nb; ++b) edges[b] = static_cast<double>(b);
    return edges;
}

CategoricalCodes categorical_codes(const std::vector<std::string>& strs, const std::vector<bool>& valid,
                                   const std::vector<std::int32_t>& labels) {
    const auto n = static_cast<std::int64_t>(labels.size());
    CategoricalCodes out;
    out.codes.assign(static_cast<std::size_t>(n), -1);
    const bool present = !strs.empty() && !valid.empty();
    const std::int64_t readable =
        present ? std::min<std::int64_t>(n, static_cast<std::int64_t>(std::min(strs.size(), valid.size()))) : 0;

    // One hash lookup per row: rows get the index of their string in order of
    // first appearance, which the sorted order then replaces.
    std::unordered_map<std::string, std::int32_t> index_of;
    std::vector<const std::string*> seen;
    for (std::int64_t i = 0; i < readable; ++i) {
        if (!valid[i]) continue;
        const std::string& s = strs[i];
        auto [it, inserted] = index_of.try_emplace(s, static_cast<std::int32_t>(seen.size()));
        if (inserted) seen.push_back(&it->first);
        out.codes[i] = it->second;
    }
    // Categories sort by their bytes (std::string compares as unsigned char).
    std::vector<std::int32_t> order(seen.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return *seen[a] < *seen[b]; });
    std::vector<std::int32_t> rank(seen.size());
    out.categories.resize(seen.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        rank[static_cast<std::size_t>(order[k])] = static_cast<std::int32_t>(k);
        out.categories[k] = *seen[static_cast<std::size_t>(order[k])];
    }
    for (auto& c : out.codes)
        if (c >= 0) c = rank[c];

    out.counts.assign(seen.size(), 0);
    out.label_totals.assign(seen.size(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t label = labels[i];
        out.label_sum += label;
        const std::int32_t c = out.codes[i];
        if (c < 0) continue;
        ++out.counts[c];
        out.label_totals[c] += label;
    }
    return out;
}

double CategoricalCodes::factor(std::int64_t c) const {
    const auto n = static_cast<std::int64_t>(codes.size());
    const auto k = static_cast<std::size_t>(c);
    // The products need more than 64 bits.
    const __int128 above = static_cast<__int128>(label_totals[k]) * n - static_cast<__int128>(counts[k]) * label_sum;
    return above > 0 ? 1.0 : 0.05;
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

std::string interval_label(const std::string& name, const std::string& lo, const std::string& hi) {
    return name + "=[" + lo + "," + hi + "]";
}

std::string bin_label(const std::string& name, double lo, double hi) {
    return interval_label(name, fixed3_text(lo), fixed3_text(hi));
}

// Bin keys must stay positive 32-bit values, or they would wrap onto other
// columns' keys or onto the -1 marker.
void check_bin_keys_fit(std::int64_t n_bins, std::int64_t j, std::int32_t stride, const std::string& name) {
    if (n_bins * stride + j <= std::numeric_limits<std::int32_t>::max()) return;
    throw std::invalid_argument("column " + std::to_string(j) + " (" + name + ") has " + std::to_string(n_bins) +
                                " bins or categories: its bin keys exceed the 32-bit range");
}

}  // namespace tanvor
