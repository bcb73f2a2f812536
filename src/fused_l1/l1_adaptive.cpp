/*
 * Picks adaptive bin edges for the numeric columns, then runs the plain fused single-item fit with
 * those columns coded against their edges, and returns the fit with the selection attached. The
 * class count comes from the largest label over all of y. Row labels for the selection are built
 * from the first X.rows entries of y. The selection must stay alive until the fit returns, because
 * the fit reads it through pointers.
 */
#include "fused_l1/l1_adaptive.h"

#include <algorithm>
#include <utility>

#include "core/input_views.h"
#include "fused_l1/adaptive_choice.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(L1FitInput<T> input, const std::vector<std::int32_t>& candidates,
                                             double ratio, double adaptive_binning_sample_frac,
                                             std::uint64_t adaptive_binning_sample_random_state) {
    // A fit the budget refuses is refused before the selection's work.
    ensure_l1_setup_fits(input.X.rows, static_cast<std::int32_t>(input.X.cols));
    // The class count is the largest label plus one, so labels {0, 2, 2} give three classes even
    // though class 1 never occurs.
    std::int32_t largest = 0;
    for (std::int64_t i = 0; i < input.y.size; ++i) largest = std::max(largest, narrow_label(input.y.data[i]));
    const std::int64_t n_cls = static_cast<std::int64_t>(largest) + 1;

    AdaptiveBinResult selection;
    {
        std::vector<std::int32_t> row_labels(static_cast<std::size_t>(input.X.rows));
        for (std::size_t i = 0; i < row_labels.size(); ++i) row_labels[i] = narrow_label(input.y.data[i]);
        selection =
            choose_adaptive_columns(input.X, row_labels, n_cls, numeric_columns(input.X.cols, input.is_cat), candidates,
                                    ratio, adaptive_binning_sample_frac, adaptive_binning_sample_random_state);
    }
    // Every numeric column is adaptive, so the plain path's bin-count choice
    // never runs and B is irrelevant.
    input.B = 2;
    // Clearing the flags leaves the adaptive selection as the only source of pre-coded columns.
    input.is_precoded.clear();
    L1FitResult result = prepare_and_mine_l1_cpp_impl(std::move(input), &selection.num_col_indices, &selection.cols);
    // The selection is moved out only after the fit, because the fit reads it through the pointers
    // passed above.
    result.adaptive_cols = std::move(selection.cols);
    result.adaptive_num_col_indices = std::move(selection.num_col_indices);
    return result;
}

template L1FitResult prepare_and_mine_l1_adaptive_cpp<double>(L1FitInput<double>, const std::vector<std::int32_t>&,
                                                              double, double, std::uint64_t);
template L1FitResult prepare_and_mine_l1_adaptive_cpp<float>(L1FitInput<float>, const std::vector<std::int32_t>&,
                                                             double, double, std::uint64_t);

}  // namespace tanvor
