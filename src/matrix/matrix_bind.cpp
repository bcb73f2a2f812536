/*
 * Registers four Python functions that build the binary pattern matrix from patterns, for training
 * or test data and as COO or CSR. Each one rejects an empty pattern list, then runs a core builder
 * through call_without_gil with the message for an out-of-memory failure. It turns the result into
 * a tuple of int32 NumPy arrays. The test variants first validate X_raw as a 2-D array, check its
 * row count and read its categorical strings with the training record's mask, so test columns
 * follow the training rules.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.h"
#include "binding/native_call.h"
#include "binding/numpy_output.h"
#include "matrix/pattern_matrix.h"
#include "module/bindings.h"

namespace py = pybind11;

using tanvor::CooArrays;
using tanvor::PatternEntry;
using tanvor::TransactionDataCpp;

namespace {

// The two messages tell which matrix ran out of memory.
constexpr const char* kTrainOom = "TANVOR native OOM while building the training pattern matrix";
constexpr const char* kTestOom = "TANVOR native OOM while building the test pattern matrix";

void check_patterns(const std::vector<PatternEntry>& patterns) {
    // Runs before any native work; pybind11 raises std::invalid_argument in Python as ValueError.
    if (patterns.empty()) throw std::invalid_argument("patterns list is empty \u2014 nothing to build");
}

// Test-time twin of extract_cat_data: the categorical columns are those of
// the training record's is_cat_v. Both outputs stay empty when X_cat_raw is
// None, p <= 0 or the mask does not have p entries.
void extract_cat_data_for_test(const py::object& X_cat_raw, const std::vector<bool>& is_cat_v, std::int32_t n,
                               std::int32_t p, std::vector<std::vector<std::string>>& cat_raw_strs,
                               std::vector<std::vector<bool>>& cat_raw_valid) {
    // Both outputs are cleared first, so an early return never passes on earlier contents.
    cat_raw_strs.clear();
    cat_raw_valid.clear();
    if (X_cat_raw.is_none() || p <= 0 || is_cat_v.size() != static_cast<std::size_t>(p)) return;
    // The training mask as the flag array of the training-time reader, so
    // both read categories by the same rules.
    ContiguousArray<std::uint8_t> flags(static_cast<py::ssize_t>(p));
    // Unchecked access is within bounds here, since flags has exactly p entries.
    auto f = flags.mutable_unchecked<1>();
    for (std::int32_t i = 0; i < p; ++i) f(i) = is_cat_v[i] ? 1 : 0;
    extract_cat_data(X_cat_raw, flags, n, p, cat_raw_strs, cat_raw_valid);
}

// Build is one of the core's COO or CSR builders of the training matrix.
template <class Build>
auto train_matrix(const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns, Build&& build) {
    // Checked while the lock is still held, so the error reaches Python before any build starts.
    check_patterns(patterns);
    // The record and the pattern copy are only read while the lock is released.
    return call_without_gil(kTrainOom, [&] { return build(td, patterns); });
}

template <class Build>
auto test_matrix(const ContiguousArray<double>& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
                 const std::vector<PatternEntry>& patterns, Build&& build) {
    validate_2d_array(X_raw, "X_raw");
    check_patterns(patterns);
    // The shape is read after validation, so X_raw has exactly two dimensions.
    const std::int64_t n = static_cast<std::int64_t>(X_raw.shape(0));
    const std::int64_t p = static_cast<std::int64_t>(X_raw.shape(1));
    tanvor::check_matrix_row_count(n);
    std::vector<std::vector<std::string>> cat_raw_strs;
    std::vector<std::vector<bool>> cat_raw_valid;
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, static_cast<std::int32_t>(n), static_cast<std::int32_t>(p),
                              cat_raw_strs, cat_raw_valid);
    // The raw pointer is taken while the lock is held, so the builder touches no Python object.
    const double* x = X_raw.data();
    // X_raw stays alive in the caller's frame; the core sees only native data.
    return call_without_gil(
        kTestOom, [&] { return build(x, n, p, td, std::move(cat_raw_strs), std::move(cat_raw_valid), patterns); });
}

py::tuple csr_to_tuple(tanvor::CsrArrays&& csr) {
    // The arrays are taken into a local, then each one is moved into an int32 array.
    tanvor::CsrArrays owned = std::move(csr);
    return py::make_tuple(move_to_int32_array(std::move(owned.indptr)), move_to_int32_array(std::move(owned.indices)));
}

py::tuple coo_to_tuple(CooArrays&& coo) {
    CooArrays owned = std::move(coo);
    return py::make_tuple(move_to_int32_array(std::move(owned.rows)), move_to_int32_array(std::move(owned.cols)));
}

}  // namespace

// The COO functions return (rows, cols) and the CSR functions return (indptr, indices).
void bind_build_matrix(py::module_& m) {
    m.def(
        "build_train_matrix",
        [](const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
            // The core builder is passed as Build and chooses COO or CSR.
            return coo_to_tuple(train_matrix(td, patterns, tanvor::build_train_matrix_cpp));
        },
        py::arg("td"), py::arg("patterns"), "Build COO (rows, cols) arrays for the training binary pattern matrix.");
    m.def(
        "build_train_matrix_csr",
        [](const TransactionDataCpp& td, const std::vector<PatternEntry>& patterns) {
            return csr_to_tuple(train_matrix(td, patterns, tanvor::build_train_matrix_csr_cpp));
        },
        py::arg("td"), py::arg("patterns"),
        "Build CSR (indptr, indices) arrays for the training binary pattern matrix.");
    m.def(
        "build_test_matrix",
        [](const ContiguousArray<double>& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
           const std::vector<PatternEntry>& patterns) {
            // The test builders receive the training record so that its bins are applied to X_raw.
            return coo_to_tuple(test_matrix(X_raw, td, X_cat_raw, patterns, tanvor::build_test_matrix_cpp));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        "Apply training bins to test data and build pattern matrix in one pass.");
    m.def(
        "build_test_matrix_csr",
        [](const ContiguousArray<double>& X_raw, const TransactionDataCpp& td, const py::object& X_cat_raw,
           const std::vector<PatternEntry>& patterns) {
            return csr_to_tuple(test_matrix(X_raw, td, X_cat_raw, patterns, tanvor::build_test_matrix_csr_cpp));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        "Apply training bins to test data and build CSR (indptr, indices) arrays.");
}
