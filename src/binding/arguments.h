// Argument validators and the categorical-input reader shared by the Python
// bindings. They run with the interpreter lock held, before any native work.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

// Throws std::invalid_argument unless arr is 1-D and, when expected >= 0, has
// exactly expected entries.
void validate_1d_array(const pybind11::array& arr, const std::string& name, std::int64_t expected);

// Throws std::invalid_argument unless arr is 2-D, has at least one row and is
// C-contiguous (zero columns pass).
void validate_2d_array(const pybind11::array& arr, const std::string& name);

// Reads the per-column raw categories of X_cat_raw (None, or one entry per
// column: None or an array-like of n values) into p entries of n strings and
// presence flags; non-categorical and None columns stay empty. Python errors
// from the conversion propagate.
void extract_cat_data(
    const pybind11::object& X_cat_raw,
    const pybind11::array_t<std::uint8_t, pybind11::array::c_style | pybind11::array::forcecast>& is_cat,
    std::int32_t n, std::int32_t p, std::vector<std::vector<std::string>>& cat_raw_strs,
    std::vector<std::vector<bool>>& cat_raw_valid);

// Column names for item labels: None gives none; any other iterable is read
// as a list of str (or bytes), each name checked as require_utf8_column_names
// checks it, as soon as it is read.
std::vector<std::string> column_names(const pybind11::object& col_names);

// Names end up in str results, and bytes can hold anything: throws
// std::invalid_argument "col_names[<j>] is not valid UTF-8" for the first name
// that does not decode, so that a call is refused before its native work
// rather than failing to build its result afterwards.
void require_utf8_column_names(const std::vector<std::string>& names);
