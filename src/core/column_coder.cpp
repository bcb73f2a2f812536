/*
 * Builds ColumnCoder values, either from a record's per-column arrays or directly for pre-coded
 * and raw-edge columns. The record's flags choose the rule in this order: category, then
 * pre-coded, then edges.
 */
#include "core/column_coder.h"

#include <utility>

namespace tanvor {

namespace {

// A flag vector shorter than the column count reads as false past its end.
bool flag_at(const std::vector<bool>& flags, std::size_t j) { return j < flags.size() && flags[j]; }

}  // namespace

ColumnCoder record_column_coder(const TransactionDataCpp& td, std::size_t j) {
    ColumnCoder c;
    if (j >= td.nb_col.size()) return c;
    c.n_bins = td.nb_col[j];
    if (flag_at(td.is_cat_v, j)) {
        c.rule = CodeRule::Category;
        // Codes are positions in cat_categories; with a duplicate name, emplace keeps the first
        // position.
        if (j < td.cat_categories.size()) {
            const auto& names = td.cat_categories[j];
            for (std::size_t k = 0; k < names.size(); ++k) c.cat_code.emplace(names[k], static_cast<std::int32_t>(k));
        }
    } else if (flag_at(td.is_precoded_v, j)) {
        return precoded_coder(td.nb_col[j]);
    } else if (j < td.all_edges.size()) {
        c.rule = CodeRule::Edges;
        c.edges = td.all_edges[j];
        c.scaled = !flag_at(td.is_int_v, j);
        if (c.scaled) {
            // Missing min or range entries default to 0 and 1, which leaves values unscaled.
            c.col_min = j < td.col_min.size() ? td.col_min[j] : 0.0;
            c.col_range = j < td.col_range.size() ? td.col_range[j] : 1.0;
        }
    }
    return c;
}

ColumnCoder precoded_coder(std::int32_t n_bins) {
    ColumnCoder c;
    c.rule = CodeRule::Precoded;
    c.n_bins = n_bins;
    return c;
}

ColumnCoder raw_edge_coder(std::vector<double> edges) {
    ColumnCoder c;
    c.rule = CodeRule::Edges;
    // n edges make n - 1 bins, so 5 edges give 4 bins. No edges give -1, which clamp_bin_code
    // still turns into code 0.
    c.n_bins = static_cast<std::int32_t>(edges.size()) - 1;
    c.edges = std::move(edges);
    return c;
}

}  // namespace tanvor
