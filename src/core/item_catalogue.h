// The writer of a record's column header and item catalogue, shared by
// preparation and both fused fits: the header is set up once for the
// record's rows and columns, columns are recorded in column order (bin count,
// edges, weights, correlation), and a bin with a positive utility becomes the
// next item (its id, bin key, label, bn2id entry and source column). Ids
// therefore follow column order and, within a column, bin order. What the
// paths do differently stays with them: the kinds of the columns, the
// scaling of continuous ones, the label of a bin, the strength a numeric
// column shares out (preparation raises it to a pair floor) and whether the
// normalised utilities are rounded.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/column_rules.h"
#include "core/transaction_data.h"

namespace tanvor {

enum class UtilityRounding { Exact, SixDecimals };

class ItemCatalogue {
  public:
    // Sets up the record's header for n_rows rows and n_cols columns: the
    // sizes, the bin-key stride, every kind flag false, the scaling of a
    // column that is not scaled (0.0 and 1.0) and no categories.
    ItemCatalogue(TransactionDataCpp& record, std::int64_t n_rows, std::int64_t n_cols) : td_(record) {
        const auto p = static_cast<std::size_t>(n_cols);
        td_.n_rows = static_cast<std::int32_t>(n_rows);
        td_.n_cols = static_cast<std::int32_t>(n_cols);
        td_.bkey_stride = static_cast<std::int32_t>(std::max<std::int64_t>(kDefaultBinKeyStride, n_cols));
        td_.is_cat_v.assign(p, false);
        td_.is_int_v.assign(p, false);
        td_.is_precoded_v.assign(p, false);
        td_.col_min.assign(p, 0.0);
        td_.col_range.assign(p, 1.0);
        td_.cat_categories.assign(p, {});
    }

    // Room for every column's bin count, edges, weights and correlation, for
    // a path that sizes its record up front.
    void reserve_columns() {
        const std::size_t p = td_.col_min.size();
        td_.nb_col.reserve(p);
        td_.all_edges.reserve(p);
        td_.bin_weights.reserve(p);
        td_.col_corr.reserve(p);
    }

    // Appends the next column's nb_col, all_edges, bin_weights and col_corr.
    void add_column(std::int32_t n_bins, std::vector<double> edges, std::vector<double> weights, double corr) {
        td_.nb_col.push_back(n_bins);
        td_.all_edges.push_back(std::move(edges));
        td_.bin_weights.push_back(std::move(weights));
        td_.col_corr.push_back(corr);
    }

    // Makes 0-based bin `bin` of column j the next item, with its utility
    // before normalisation; returns the item's id.
    std::int32_t add_item(std::int32_t j, std::int32_t bin, double utility, std::string label) {
        const auto id = static_cast<std::int32_t>(utility_.size() + 1);
        utility_.push_back(utility);
        td_.item_col.push_back(j);
        td_.item_map[id] = std::move(label);
        td_.bn2id[bin_key(bin + 1, j, td_.bkey_stride)] = id;
        return id;
    }

    // The bins of a numeric column share its strength, weighted per bin
    // (numeric_bin_utility); each bin whose utility is positive (false for
    // NaN) becomes an item labelled label_of(b), b counted from 1. Returns
    // the item id of every 0-based bin, 0 for none.
    template <class LabelOf>
    std::vector<std::int32_t> add_numeric_items(std::int32_t j, const std::vector<double>& weights, double corr,
                                                double strength, LabelOf label_of) {
        const auto nb = static_cast<std::int32_t>(weights.size());
        std::vector<std::int32_t> bin_item(static_cast<std::size_t>(nb), 0);
        for (std::int32_t b = 1; b <= nb; ++b) {
            const double u = numeric_bin_utility(weights, b, corr, strength);
            if (u > 0.0) bin_item[b - 1] = add_item(j, b - 1, u, label_of(b));
        }
        return bin_item;
    }

    // Room for n items in item_col, for a caller that knows the count first.
    void reserve_items(std::size_t n) {
        td_.item_col.reserve(n);
        utility_.reserve(n);
    }

    std::int32_t n_items() const { return static_cast<std::int32_t>(utility_.size()); }

    // item_iu: every item's utility over the largest one, so the strongest
    // item gets 1.0; SixDecimals rounds it (halves away from zero), which
    // turns a utility below 0.0000005 into 0.0.
    void normalise_utilities(UtilityRounding rounding) {
        double largest = 0.0;
        for (double u : utility_) largest = std::max(largest, u);
        td_.item_iu.resize(utility_.size());
        for (std::size_t k = 0; k < utility_.size(); ++k) {
            const double v = utility_[k] / largest;
            td_.item_iu[k] = rounding == UtilityRounding::SixDecimals ? std::round(v * 1e6) / 1e6 : v;
        }
    }

  private:
    TransactionDataCpp& td_;
    std::vector<double> utility_;  // per item, before normalisation
};

}  // namespace tanvor
