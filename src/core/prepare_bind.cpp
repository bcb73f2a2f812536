/*
 * Exposes prepare_transactions to Python. The function checks the shapes of the numeric matrix,
 * labels and per-column flags against X_num's n rows and p columns. It copies the column names,
 * raw categorical strings, precoded flags and optional interaction pairs into native containers.
 * It then passes views of the arrays, plus those containers, to the core preparation inside
 * call_without_gil. Every check and conversion happens before the core is entered.
 */
#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.h"
#include "binding/native_call.h"
#include "core/prepare_transactions.h"
#include "module/bindings.h"

namespace {

constexpr const char* kDoc =
    "Build utility-annotated TransactionDataCpp from training data.\n\n"
    "A column flagged in is_precoded holds pre-computed 0-indexed bin codes, which are used directly as bin\n"
    "indices without re-discretisation. eu_pair_left/eu_pair_right name interaction-survivor column pairs\n"
    "(for example from interaction_relaxed_mining): the correlation of each pair's product with y serves as a\n"
    "shared external-utility floor for both columns, bypassing the per-column marginal-correlation admission\n"
    "gate, which cannot see purely interactive signal.";

// Copies the elements into a vector the native side owns, so the pair lists do not depend on the
// Python array once the core runs.
std::vector<std::int32_t> to_int32_vector(const ContiguousArray<std::int32_t>& arr) {
    return std::vector<std::int32_t>(arr.data(), arr.data() + arr.size());
}

tanvor::TransactionDataCpp prepare_transactions(const ContiguousArray<double>& X_num,
                                                const ContiguousArray<std::int64_t>& y, int B,
                                                const py::object& col_names,
                                                const ContiguousArray<std::uint8_t>& is_cat,
                                                const ContiguousArray<std::uint8_t>& is_int,
                                                const py::object& X_cat_raw, const py::object& is_precoded,
                                                const py::object& eu_pair_left, const py::object& eu_pair_right) {
    validate_2d_array(X_num, "X_num");
    const std::int64_t n = X_num.shape(0);
    const std::int64_t p = X_num.shape(1);
    validate_1d_array(y, "y", n);
    validate_1d_array(is_cat, "is_cat", p);
    validate_1d_array(is_int, "is_int", p);
    // -1 asks for automatic bin counts; any other value must be at least 2, so 0, 1 and -2 are all
    // rejected here.
    if (B != -1 && B < 2) throw std::invalid_argument("B must be -1 (auto) or >= 2, got " + std::to_string(B));
    std::vector<std::string> names = column_names(col_names);
    std::vector<std::vector<std::string>> cat_raw_strs;
    std::vector<std::vector<bool>> cat_raw_valid;
    extract_cat_data(X_cat_raw, is_cat, static_cast<std::int32_t>(n), static_cast<std::int32_t>(p), cat_raw_strs,
                     cat_raw_valid);
    std::vector<bool> flags = precoded_flags(is_precoded, p, PrecodedLength::exact);
    std::vector<std::int32_t> pair_left, pair_right;
    // Pairs are read only when both sides are given; passing just one of them is ignored and no
    // pairs are used.
    if (!eu_pair_left.is_none() && !eu_pair_right.is_none()) {
        const ContiguousArray<std::int32_t> left(eu_pair_left), right(eu_pair_right);
        if (left.size() != right.size())
            throw std::invalid_argument("eu_pair_left and eu_pair_right must have equal length");
        pair_left = to_int32_vector(left);
        pair_right = to_int32_vector(right);
    }
    // Empty but equal-length pair arrays count as no pairs, so the core then receives null
    // pointers rather than empty vectors.
    const bool has_pairs = !pair_left.empty();

    const tanvor::RowMajorView<double> X{X_num.data(), n, p};
    const tanvor::LabelView labels{y.data(), static_cast<std::int64_t>(y.size())};
    const tanvor::FlagView cat_flags = flag_view(is_cat), int_flags = flag_view(is_int);
    // The core reads only the buffers above, which this scope keeps alive, and
    // native copies of everything else.
    return call_without_gil("TANVOR native OOM while preparing transactions", [&] {
        // Names, flags and categorical data are moved into the core. The pair vectors are passed
        // by address and stay alive because this frame outlasts the call.
        return tanvor::prepare_transactions_cpp(X, labels, B, std::move(names), cat_flags, int_flags, std::move(flags),
                                                std::move(cat_raw_strs), std::move(cat_raw_valid),
                                                has_pairs ? &pair_left : nullptr, has_pairs ? &pair_right : nullptr);
    });
}

}  // namespace

// The last three arguments default to None, so callers without precoded columns or pairs may omit
// them.
void bind_prepare_transactions(py::module_& m) {
    m.def("prepare_transactions", &prepare_transactions, py::arg("X_num"), py::arg("y"), py::arg("B"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded") = py::none(), py::arg("eu_pair_left") = py::none(),
          py::arg("eu_pair_right") = py::none(), kDoc);
}
