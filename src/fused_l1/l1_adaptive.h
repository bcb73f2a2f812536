// The adaptive fused path: bin edges chosen per numeric column on a
// stratified sample, then the fused single-item fit over all rows with those
// columns coded against their edges, without a code matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "fused_l1/l1_fit.h"

namespace tanvor {

// input.B and input.is_precoded are not read: every numeric column is
// adaptive and recorded in td as a pre-coded column with edges 0 .. nb, so
// test rows must carry those columns as codes against adaptive_cols' edges.
// The class count comes from every entry of y; the selection is not timed.
template <class T>
L1FitResult prepare_and_mine_l1_adaptive_cpp(L1FitInput<T> input, const std::vector<std::int32_t>& candidates,
                                             double ratio, double adaptive_binning_sample_frac,
                                             std::uint64_t adaptive_binning_sample_random_state);

extern template L1FitResult prepare_and_mine_l1_adaptive_cpp<double>(L1FitInput<double>,
                                                                     const std::vector<std::int32_t>&, double, double,
                                                                     std::uint64_t);
extern template L1FitResult prepare_and_mine_l1_adaptive_cpp<float>(L1FitInput<float>, const std::vector<std::int32_t>&,
                                                                    double, double, std::uint64_t);

}  // namespace tanvor
