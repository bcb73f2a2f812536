/*
 * Exposes the fixed-bin-count fit to Python: the array's shape, K and G are checked, X_num is made
 * C-contiguous as float32 when it is float32 and as float64 otherwise, and the generic fit lambda
 * builds an L1FixedNumericInput of that element type and runs the core through call_without_gil.
 */
#include "fused_l1/l1_fixed_numeric_bind.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fused_l1/l1_bind_support.h"
#include "fused_l1/l1_fixed_numeric.h"
#include "mining/mining_params_bind.h"

namespace py = pybind11;

namespace {

using namespace tanvor::fused_bind;

tanvor::L1FitResult prepare_and_mine_l1_fixed_numeric(const py::array& X_num, const ForcedInt64& y, std::int32_t B,
                                                      const py::object& col_names, const ForcedUint8& is_int,
                                                      std::int32_t K, double G, double timeout_s,
                                                      bool compute_original_scores) {
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    std::vector<std::string> names = column_names(col_names);

    // After the conversion of X_num, as the core would: B first, then y and
    // is_int, whose views raise the errors of a malformed array.
    auto fit = [&](auto X) {
        using T = typename decltype(X)::value_type;
        tanvor::check_fixed_bin_count(B);
        tanvor::L1FixedNumericInput<T> input;
        input.X = matrix_view(X);
        // The row count comes from X_num itself, so the label view is checked against the matrix's
        // rows.
        input.y = label_view(y, X_num.shape(0));
        input.B = B;
        input.col_names = std::move(names);
        input.is_int = flag_view(is_int);
        input.K = K;
        input.G = G;
        input.timeout_s = timeout_s;
        input.compute_original_scores = compute_original_scores;
        return call_without_gil("TANVOR native OOM during fixed numeric prepare_and_mine_l1",
                           [&] { return tanvor::prepare_and_mine_l1_fixed_numeric_cpp(input); });
    };
    // A float32 array keeps its width and reaches the float instance; every other dtype is
    // converted for the double instance.
    if (is_float32_array(X_num)) return fit(ensure_float32_c(X_num));
    return fit(ensure_float64_c(X_num));
}

}  // namespace

void bind_prepare_mine_l1_fixed_numeric(py::module_& m) {
    // Only X_num, y, B, col_names and is_int are required; the defaults of K, G, timeout_s and
    // compute_original_scores match those of L1FixedNumericInput.
    m.def("prepare_and_mine_l1_fixed_numeric", &prepare_and_mine_l1_fixed_numeric, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("col_names"), py::arg("is_int"), py::arg("K") = 200, py::arg("G") = 0.0,
          py::arg("timeout_s") = 0.0, py::arg("compute_original_scores") = false,
          "Fast fixed-B dense numeric L=1 hot path.");
}
