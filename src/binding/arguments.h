// Reading and checking the arguments of the Python functions: the array types
// they are converted to, the shape validators, the flag arrays, the column
// names and the categorical-input reader. All run with the interpreter lock
// held, before any native work.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/list_arguments.h"
#include "core/input_views.h"

// An array argument converted by pybind11 to a C-contiguous array of T, with
// unsafe casts allowed; an input that already is one is not copied.
template <class T>
using ContiguousArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// An array argument converted to dtype T the same way but keeping its layout:
// an input of dtype T is taken with its strides.
template <class T>
using StridedArray = pybind11::array_t<T, pybind11::array::forcecast>;

// Throws std::invalid_argument unless arr is 1-D and, when expected >= 0, has
// exactly expected entries.
void validate_1d_array(const pybind11::array& arr, const std::string& name, std::int64_t expected);

// Throws std::invalid_argument unless arr is 2-D with at least one row (zero
// columns pass); its layout is not looked at.
void validate_2d_shape(const pybind11::array& arr, const std::string& name);

// validate_2d_shape, then throws std::invalid_argument unless arr is
// C-contiguous.
void validate_2d_array(const pybind11::array& arr, const std::string& name);

// The view the cores read of a uint8 flag array, strides kept; an array that
// is not 1-D fails here with pybind11's dimension error.
template <int Flags>
tanvor::FlagView flag_view(const pybind11::array_t<std::uint8_t, Flags>& flags) {
    const auto view = flags.template unchecked<1>();
    return tanvor::FlagView{flags.data(), view.shape(0), flags.strides(0)};
}

// The two rules for the length of is_precoded. Preparation wants exactly one
// element per column, counted before the array is read as 1-D; the fused fit
// wants at least one entry per column, counted on its 1-D view.
enum class PrecodedLength { exact, at_least };

// The p pre-coded flags: all false when is_precoded is None, otherwise entry
// j != 0 of is_precoded converted to uint8 (a failed conversion raises
// NumPy's error), after the length check of the given rule.
std::vector<bool> precoded_flags(const pybind11::object& is_precoded, std::int64_t p, PrecodedLength length);

// Reads the per-column raw categories of X_cat_raw (None, or one entry per
// column: None or an array-like of n values) into p entries of n strings and
// presence flags; non-categorical and None columns stay empty. Python errors
// from the conversion propagate.
void extract_cat_data(const pybind11::object& X_cat_raw, const ContiguousArray<std::uint8_t>& is_cat, std::int32_t n,
                      std::int32_t p, std::vector<std::vector<std::string>>& cat_raw_strs,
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
