// How one column of a record codes raw values into its 0-based bins: the one
// coder of preparation's row stage, of test-row coding and of the fused fits'
// scans, so that training and test rows of a column always land in the same
// bin. The bin-code rule itself is core/bin_code.h; the coder adds which rule
// a column follows, its scaling, and that a non-finite value, a missing or
// unseen category and a column the record does not know have no bin (-1).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bin_code.h"
#include "core/transaction_data.h"

namespace tanvor {

enum class CodeRule : std::uint8_t {
    None,      // no bin for any value
    Category,  // the row's string's position among the sorted categories
    Precoded,  // the truncated value, clamped to the bins
    Edges,     // the edge code of the value (scaled first when `scaled`), clamped to the bins
};

struct ColumnCoder {
    CodeRule rule = CodeRule::None;
    std::int32_t n_bins = 0;
    bool scaled = false;
    double col_min = 0.0;
    double col_range = 1.0;
    std::vector<double> edges;
    std::unordered_map<std::string, std::int32_t> cat_code;
    // Category columns of a training call that keeps them: each training
    // row's code, -1 for none, read in place of the strings.
    std::vector<std::int32_t> cached_codes;

    // Bin of a numeric value, -1 when it has none (a non-finite value, or a
    // column that does not code numbers).
    std::int32_t code(double x) const {
        if (!std::isfinite(x)) return -1;
        if (rule == CodeRule::Edges) {
            const double v = scaled ? scaled_value(x, col_min, col_range) : x;
            return clamped_edge_bin_code(edges.data(), edges.size(), n_bins, v);
        }
        return rule == CodeRule::Precoded ? precoded_bin_code(x, n_bins) : -1;
    }

    // Bin of row `row` of a categorical column whose input is strs and valid
    // (empty when the column has none): its kept code, else its string's
    // position when the row is present and the string a known category, else
    // -1.
    std::int32_t category_code(const std::vector<std::string>& strs, const std::vector<bool>& valid,
                               std::size_t row) const {
        if (!cached_codes.empty()) return cached_codes[row];
        if (row >= strs.size() || row >= valid.size() || !valid[row]) return -1;
        const auto found = cat_code.find(strs[row]);
        return found == cat_code.end() ? -1 : found->second;
    }

    // The block form, for `len` consecutive rows from `row0`: row row0 + k
    // has the value x[k * x_step], and put(k, bin) receives its bin, -1 for
    // none, for every k in order. Numbers go through the block form of the
    // bin-code rule a few hundred at a time; categories use strs and valid
    // as category_code does.
    template <class Put>
    void code_rows(const double* x, std::int64_t x_step, std::int64_t row0, std::int64_t len,
                   const std::vector<std::string>& strs, const std::vector<bool>& valid, Put&& put) const {
        switch (rule) {
            case CodeRule::None:
                for (std::int64_t k = 0; k < len; ++k) put(k, -1);
                return;
            case CodeRule::Category:
                for (std::int64_t k = 0; k < len; ++k)
                    put(k, category_code(strs, valid, static_cast<std::size_t>(row0 + k)));
                return;
            case CodeRule::Precoded:
                for (std::int64_t k = 0; k < len; ++k) put(k, code(x[k * x_step]));
                return;
            case CodeRule::Edges:
                break;
        }
        // Copies of the members: the compiler cannot tell that put leaves them
        // alone, and would read them again after every call.
        const bool is_scaled = scaled;
        const double lo = col_min;
        const double range = col_range;
        const std::int32_t nb = n_bins;
        constexpr std::int64_t kBlock = 256;
        double values[kBlock];
        std::int32_t codes[kBlock];
        for (std::int64_t start = 0; start < len; start += kBlock) {
            const std::int64_t m = std::min(kBlock, len - start);
            const double* v = x + start * x_step;
            // Raw values next to each other are coded where they are.
            const double* coded = v;
            if (is_scaled || x_step != 1) {
                for (std::int64_t k = 0; k < m; ++k)
                    values[k] = is_scaled ? scaled_value(v[k * x_step], lo, range) : v[k * x_step];
                coded = values;
            }
            edge_bin_codes(edges.data(), edges.size(), coded, static_cast<std::size_t>(m), codes);
            for (std::int64_t k = 0; k < m; ++k)
                put(start + k, std::isfinite(v[k * x_step]) ? clamp_bin_code(codes[k], nb) : -1);
        }
    }
};

// The coder of column j as the record keeps it: categorical columns by their
// categories, pre-coded ones by truncation, the others by their edges, on
// raw values for integer columns and on min-max scaled values otherwise. A
// column past the record's columns (or without edges) codes nothing.
ColumnCoder record_column_coder(const TransactionDataCpp& td, std::size_t j);

// The coder of a pre-coded column of n_bins bins.
ColumnCoder precoded_coder(std::int32_t n_bins);

// The coder of an adaptive column inside the fit that chose its edges: raw
// values against those edges. The record keeps such a column as a pre-coded
// one (bins 0 .. nb), so its test rows arrive as these codes.
ColumnCoder raw_edge_coder(std::vector<double> edges);

// Column j of per-column categorical input, or an empty column when the input
// holds none.
template <class Column>
const Column& input_column(const std::vector<Column>& per_column, std::size_t j) {
    static const Column kNone;
    return j < per_column.size() ? per_column[j] : kNone;
}

}  // namespace tanvor
