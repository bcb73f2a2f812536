#include <Python.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "binding/arguments.h"
#include "binding/native_call.h"
#include "core/memory_guard.h"
#include "core/prepare_transactions.h"
#include "module/bindings.h"

namespace {

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using U8Array = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using I32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

constexpr const char* kDoc =
    "Build utility-annotated TransactionDataCpp from training data.\n\n"
    "A column flagged in is_precoded holds pre-computed 0-indexed bin codes, which are used directly as bin\n"
    "indices without re-discretisation. eu_pair_left/eu_pair_right name interaction-survivor column pairs\n"
    "(for example from interaction_relaxed_mining): the correlation of each pair's product with y serves as a\n"
    "shared external-utility floor for both columns, bypassing the per-column marginal-correlation admission\n"
    "gate, which cannot see purely interactive signal.";

std::vector<bool> precoded_flags(const py::object& is_precoded, std::int64_t p) {
    std::vector<bool> flags(static_cast<std::size_t>(p), false);
    if (is_precoded.is_none()) return flags;
    const py::array_t<std::uint8_t, py::array::forcecast> arr(is_precoded);
    if (arr.size() != p) throw std::invalid_argument("is_precoded length must equal number of columns");
    const auto view = arr.unchecked<1>();
    for (std::int64_t j = 0; j < p; ++j) flags[j] = view(j) != 0;
    return flags;
}

std::vector<std::int32_t> to_int32_vector(const I32Array& arr) {
    return std::vector<std::int32_t>(arr.data(), arr.data() + arr.size());
}

tanvor::FlagView flag_view(const U8Array& arr) { return {arr.data(), static_cast<std::int64_t>(arr.size()), 1}; }

tanvor::TransactionDataCpp prepare_transactions(const F64Array& X_num, const I64Array& y, int B,
                                                const py::object& col_names, const U8Array& is_cat,
                                                const U8Array& is_int, const py::object& X_cat_raw,
                                                const py::object& is_precoded, const py::object& eu_pair_left,
                                                const py::object& eu_pair_right) {
    validate_2d_array(X_num, "X_num");
    const std::int64_t n = X_num.shape(0);
    const std::int64_t p = X_num.shape(1);
    validate_1d_array(y, "y", n);
    validate_1d_array(is_cat, "is_cat", p);
    validate_1d_array(is_int, "is_int", p);
    if (B != -1 && B < 2) throw std::invalid_argument("B must be -1 (auto) or >= 2, got " + std::to_string(B));
    std::vector<std::string> names = column_names(col_names);
    std::vector<std::vector<std::string>> cat_raw_strs;
    std::vector<std::vector<bool>> cat_raw_valid;
    extract_cat_data(X_cat_raw, is_cat, static_cast<std::int32_t>(n), static_cast<std::int32_t>(p), cat_raw_strs,
                     cat_raw_valid);
    std::vector<bool> flags = precoded_flags(is_precoded, p);
    std::vector<std::int32_t> pair_left, pair_right;
    if (!eu_pair_left.is_none() && !eu_pair_right.is_none()) {
        const I32Array left(eu_pair_left), right(eu_pair_right);
        if (left.size() != right.size())
            throw std::invalid_argument("eu_pair_left and eu_pair_right must have equal length");
        pair_left = to_int32_vector(left);
        pair_right = to_int32_vector(right);
    }
    const bool has_pairs = !pair_left.empty();

    const tanvor::RowMajorView<double> X{X_num.data(), n, p};
    const tanvor::LabelView labels{y.data(), static_cast<std::int64_t>(y.size())};
    const tanvor::FlagView cat_flags = flag_view(is_cat), int_flags = flag_view(is_int);
    // The core reads only the buffers above, which this scope keeps alive, and
    // native copies of everything else.
    return call_without_gil("TANVOR native OOM while preparing transactions", [&] {
        return tanvor::prepare_transactions_cpp(X, labels, B, std::move(names), cat_flags, int_flags, std::move(flags),
                                                std::move(cat_raw_strs), std::move(cat_raw_valid),
                                                has_pairs ? &pair_left : nullptr, has_pairs ? &pair_right : nullptr);
    });
}

}  // namespace

void bind_prepare_transactions(py::module_& m) {
    m.def("prepare_transactions", &prepare_transactions, py::arg("X_num"), py::arg("y"), py::arg("B"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded") = py::none(), py::arg("eu_pair_left") = py::none(),
          py::arg("eu_pair_right") = py::none(), kDoc);
}
