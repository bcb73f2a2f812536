#include "core/column_coder.h"

#include <algorithm>
#include <utility>

namespace tanvor {

namespace {

bool flag_at(const std::vector<bool>& flags, std::size_t j) { return j < flags.size() && flags[j]; }

}  // namespace

void ColumnCoder::code_rows(const double* x, std::int64_t x_step, std::int64_t row0, std::int64_t len,
                            const std::vector<std::string>& strs, const std::vector<bool>& valid, std::int32_t* out,
                            std::int64_t out_step) const {
    switch (rule) {
        case CodeRule::None:
            for (std::int64_t k = 0; k < len; ++k) out[k * out_step] = -1;
            return;
        case CodeRule::Category:
            for (std::int64_t k = 0; k < len; ++k)
                out[k * out_step] = category_code(strs, valid, static_cast<std::size_t>(row0 + k));
            return;
        case CodeRule::Precoded:
            for (std::int64_t k = 0; k < len; ++k) {
                const double v = x[k * x_step];
                out[k * out_step] = std::isfinite(v) ? precoded_bin_code(v, n_bins) : -1;
            }
            return;
        case CodeRule::Edges:
            break;
    }
    constexpr std::int64_t kBlock = 256;
    double values[kBlock];
    std::int32_t codes[kBlock];
    for (std::int64_t start = 0; start < len; start += kBlock) {
        const std::int64_t m = std::min(kBlock, len - start);
        const double* v = x + start * x_step;
        for (std::int64_t k = 0; k < m; ++k)
            values[k] = scaled ? scaled_value(v[k * x_step], col_min, col_range) : v[k * x_step];
        edge_bin_codes(edges.data(), edges.size(), values, static_cast<std::size_t>(m), codes);
        std::int32_t* o = out + start * out_step;
        for (std::int64_t k = 0; k < m; ++k)
            o[k * out_step] = std::isfinite(v[k * x_step]) ? clamp_bin_code(codes[k], n_bins) : -1;
    }
}

ColumnCoder record_column_coder(const TransactionDataCpp& td, std::size_t j) {
    ColumnCoder c;
    if (j >= td.nb_col.size()) return c;
    c.n_bins = td.nb_col[j];
    if (flag_at(td.is_cat_v, j)) {
        c.rule = CodeRule::Category;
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
    c.n_bins = static_cast<std::int32_t>(edges.size()) - 1;
    c.edges = std::move(edges);
    return c;
}

}  // namespace tanvor
