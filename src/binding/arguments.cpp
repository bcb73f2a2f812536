/*
 * Reads and checks the arguments of the Python-facing functions before any native work: array
 * shapes and lengths, the is_precoded flags, column names and the raw categorical columns.
 * Categorical input flows from extract_cat_data through list_argument into read_category_column,
 * which fills each categorical column's strings and presence flags. column_names reads its names
 * the same way and refuses the first one that does not decode as UTF-8. Failures leave as
 * std::invalid_argument or TypeError, and Python errors raised by NumPy or by casts propagate.
 */
#include "binding/arguments.h"

#include <Python.h>

#include <cmath>
#include <stdexcept>

namespace py = pybind11;

py::list list_argument(const py::handle& obj, const char* name) {
    if (!items_readable(obj))
        throw py::type_error(std::string(name) +
                             " must be a list or another iterable, not a memoryview whose items "
                             "cannot be read");
    // The memoryview test must come first, because listing an unreadable memoryview would raise
    // NotImplementedError partway through.
    return py::list(py::reinterpret_borrow<py::object>(obj));
}

void validate_1d_array(const py::array& arr, const std::string& name, std::int64_t expected) {
    if (arr.ndim() != 1) throw std::invalid_argument(name + " must be 1-D, got " + std::to_string(arr.ndim()) + "-D");
    const std::int64_t length = static_cast<std::int64_t>(arr.shape(0));
    // A negative expected skips the length check, so only the dimension is enforced.
    if (expected >= 0 && length != expected)
        throw std::invalid_argument(name + " length " + std::to_string(length) + " does not match expected " +
                                    std::to_string(expected));
}

void validate_2d_shape(const py::array& arr, const std::string& name) {
    if (arr.ndim() != 2) throw std::invalid_argument(name + " must be 2-D, got " + std::to_string(arr.ndim()) + "-D");
    if (arr.shape(0) == 0) throw std::invalid_argument(name + " has 0 rows");
}

void validate_2d_array(const py::array& arr, const std::string& name) {
    validate_2d_shape(arr, name);
    // The shape is checked before the layout, so a 3-D array reports its dimension rather than its
    // layout.
    if (!(arr.flags() & py::array::c_style)) throw std::invalid_argument(name + " must be C-contiguous");
}

std::vector<bool> precoded_flags(const py::object& is_precoded, std::int64_t p, PrecodedLength length) {
    std::vector<bool> flags(static_cast<std::size_t>(p), false);
    if (is_precoded.is_none()) return flags;
    const StridedArray<std::uint8_t> array(is_precoded);
    // exact compares the total element count before any 1-D view exists, so a 2x3 array with p = 6
    // passes here and then fails at unchecked<1>.
    if (length == PrecodedLength::exact && array.size() != p)
        throw std::invalid_argument("is_precoded length must equal number of columns");
    const auto view = array.unchecked<1>();
    // at_least ignores trailing entries: with 5 entries and p = 3, only the first three are read.
    if (length == PrecodedLength::at_least && view.shape(0) < p)
        throw std::invalid_argument("is_precoded length " + std::to_string(view.shape(0)) + " is shorter than the " +
                                    std::to_string(p) + " columns of X_num");
    for (std::int64_t j = 0; j < p; ++j) flags[j] = view(j) != 0;
    return flags;
}

namespace {

bool is_valid_utf8(const std::string& text) {
    // The interpreter's strict decoder sets a Python error on bad input, and that error must be
    // cleared before returning false so that no pending exception reaches later calls.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

void require_utf8_column_name(const std::string& name, std::size_t index) {
    if (!is_valid_utf8(name))
        throw std::invalid_argument("col_names[" + std::to_string(index) + "] is not valid UTF-8");
}

// The C-level float protocol (__float__, then __index__): unlike float(), it
// never parses str or bytes, so b"nan" stays a present value.
bool converts_to_nan(PyObject* value) {
    const double d = PyFloat_AsDouble(value);
    // -1.0 is also a valid result, so only a pending error marks failure; an object without the
    // float protocol, such as a str, counts as not NaN.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(d);
}

void read_category_column(const py::module_& numpy, const py::handle& entry, std::int32_t n,
                          std::vector<std::string>& strs, std::vector<bool>& valid) {
    // A negative n yields empty vectors, and the loop below does not run.
    const std::size_t n_rows = n > 0 ? static_cast<std::size_t>(n) : 0;
    strs.assign(n_rows, std::string());
    valid.assign(n_rows, false);
    // asarray followed by tolist turns any array-like into plain Python objects, so NumPy scalars
    // reach the checks below as Python values.
    py::list values = py::list(numpy.attr("asarray")(entry).attr("tolist")());
    for (std::int32_t j = 0; j < n; ++j) {
        py::object value = values[j];
        if (value.is_none()) continue;
        if (py::isinstance<py::str>(value)) {
            strs[j] = value.cast<std::string>();
            valid[j] = true;
            continue;
        }
        // A value that converts to NaN is missing; any other value is stored as its str() text, so
        // 3 becomes "3".
        if (converts_to_nan(value.ptr())) continue;
        strs[j] = py::str(value).cast<std::string>();
        valid[j] = true;
    }
}

}  // namespace

void extract_cat_data(const py::object& X_cat_raw, const ContiguousArray<std::uint8_t>& is_cat, std::int32_t n,
                      std::int32_t p, std::vector<std::vector<std::string>>& cat_raw_strs,
                      std::vector<std::vector<bool>>& cat_raw_valid) {
    // Every column first gets an empty entry, so a None X_cat_raw or a skipped column still leaves
    // exactly p entries.
    const std::size_t n_cols = p > 0 ? static_cast<std::size_t>(p) : 0;
    cat_raw_strs.assign(n_cols, {});
    cat_raw_valid.assign(n_cols, {});
    if (X_cat_raw.is_none()) return;
    auto cat_flags = is_cat.unchecked<1>();
    py::list columns = list_argument(X_cat_raw, "X_cat_raw");
    // A flag array shorter than p marks the remaining columns as non-categorical.
    const py::ssize_t n_flags = cat_flags.shape(0);
    // NumPy is imported once per call and shared by every column.
    py::module_ numpy = py::module_::import("numpy");
    for (std::int32_t i = 0; i < p; ++i) {
        if (i >= n_flags || cat_flags(i) == 0) continue;
        py::object entry = columns[i];
        if (entry.is_none()) continue;
        read_category_column(numpy, entry, n, cat_raw_strs[i], cat_raw_valid[i]);
    }
}

std::vector<std::string> column_names(const py::object& col_names) {
    std::vector<std::string> names;
    if (col_names.is_none()) return names;
    const py::list items = list_argument(col_names, "col_names");
    names.reserve(items.size());
    for (const py::handle item : items) {
        names.push_back(item.cast<std::string>());
        // The check runs right after each push, so the index is the name's position and the first
        // bad name stops the read.
        require_utf8_column_name(names.back(), names.size() - 1);
    }
    return names;
}

void require_utf8_column_names(const std::vector<std::string>& names) {
    for (std::size_t j = 0; j < names.size(); ++j) require_utf8_column_name(names[j], j);
}
