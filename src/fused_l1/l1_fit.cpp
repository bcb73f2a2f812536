#include "fused_l1/l1_fit.h"

#include <utility>

#include "core/heap_pages.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

template <class T>
L1FitResult prepare_and_mine_l1_cpp_impl(L1FitInput<T> input, const std::vector<std::int32_t>* adaptive_idx,
                                         const std::vector<ColAdaptResult>* adaptive_cols) {
    L1FitResult result;
    {
        L1Prepared prepared = prepare_l1_columns(input, adaptive_idx, adaptive_cols);
        scan_and_select_l1(input, prepared, result);
        result.original_feature_names = std::move(prepared.original_feature_names);
        result.original_feature_scores = std::move(prepared.original_feature_scores);
    }
    // Every buffer of the fit but the result is freed by now. The heap keeps
    // the free pages resident unless asked to give them back: after an
    // adaptive fit of 1,000,000 x 20 that is some 15-35 MiB (more at fewer
    // threads); the plain fit leaves nothing to give back.
    release_free_heap_pages();
    return result;
}

template <class T>
L1FitResult prepare_and_mine_l1_cpp(L1FitInput<T> input) {
    return prepare_and_mine_l1_cpp_impl(std::move(input), nullptr, nullptr);
}

template L1FitResult prepare_and_mine_l1_cpp<double>(L1FitInput<double>);
template L1FitResult prepare_and_mine_l1_cpp<float>(L1FitInput<float>);
template L1FitResult prepare_and_mine_l1_cpp_impl<double>(L1FitInput<double>, const std::vector<std::int32_t>*,
                                                          const std::vector<ColAdaptResult>*);
template L1FitResult prepare_and_mine_l1_cpp_impl<float>(L1FitInput<float>, const std::vector<std::int32_t>*,
                                                         const std::vector<ColAdaptResult>*);

}  // namespace tanvor
