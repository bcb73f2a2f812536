// Interaction-information selection of source columns: every column is coded
// into at most four quantile bins, every scored pair of columns is measured by
// how much the pair says about the label beyond its two columns singly, and the
// columns are ranked by their best positive interaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/input_views.h"

namespace tanvor {

struct InteractionSelectionRecord {
    std::int64_t index = 0;
    double score = 0.0;
    double marginal_ig = 0.0;
    std::int64_t best_partner = -1;
};

// The columns whose pairs are scored, one flag per column: all of them unless
// 0 < partner_size < p, then the first partner_size of a shuffle drawn from
// mt19937 seeded 0.
std::vector<std::uint8_t> interaction_partner_marks(std::int64_t p, std::int64_t partner_size);

// The first min(p, keep) columns of X in the selection order, with y holding
// one raw label per row and names one name per column; partner_size < 0 means
// every pair. X has at least one row and one column, and keep is at least 1.
std::vector<InteractionSelectionRecord> select_interaction_information_cpp(const RowMajorView<double>& X,
                                                                           const std::int64_t* y,
                                                                           const std::vector<std::string>& names,
                                                                           std::int64_t keep,
                                                                           std::int64_t partner_size);

}  // namespace tanvor
