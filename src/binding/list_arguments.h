// List arguments: which Python objects read as a list, for pybind11's own
// conversion of std::vector and of the pairs a list holds, and for the
// bindings that take a list as a Python object and read it themselves.
//
// A memoryview is a sequence, but reading its items raises
// NotImplementedError when it has several dimensions or a format it cannot
// unpack. Left alone, that error would escape
// from the middle of a conversion; such a memoryview is a wrong type for a
// list and is refused as every other wrong type is, with TypeError.
//
// Every source that converts a list argument must see these casters before
// its first conversion (arguments.h and native_class.h include this header):
// a translation unit converting with pybind11's plain casters would define
// the same casters differently.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// False for a memoryview whose items cannot be read; true for every other
// object, whether it is a list or not.
inline bool items_readable(pybind11::handle obj) {
    if (!PyMemoryView_Check(obj.ptr())) return true;
    // Making the iterator checks the dimensions and the format without
    // reading an item.
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (it == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(it);
    return true;
}

// The items of a list argument that a binding reads itself: a list unchanged,
// any other iterable listed; TypeError for a non-iterable (the interpreter's)
// and for a memoryview whose items cannot be read ("<name> must be a list or
// another iterable, not a memoryview whose items cannot be read").
pybind11::list list_argument(const pybind11::handle& obj, const char* name);

namespace pybind11::detail {

template <class Caster>
struct readable_items_caster : Caster {
    bool load(handle src, bool convert) { return items_readable(src) && Caster::load(src, convert); }
};

// More specialized than pybind11's caster of std::vector<T, Alloc>, which it
// extends.
template <class T>
struct type_caster<std::vector<T, std::allocator<T>>>
    : readable_items_caster<list_caster<std::vector<T, std::allocator<T>>, T>> {};

// The pairs that list arguments hold: (item, utility) entries of transactions
// and column index pairs.
template <>
class type_caster<std::pair<std::int32_t, double>>
    : public readable_items_caster<tuple_caster<std::pair, std::int32_t, double>> {};
template <>
class type_caster<std::pair<std::int64_t, std::int64_t>>
    : public readable_items_caster<tuple_caster<std::pair, std::int64_t, std::int64_t>> {};

}  // namespace pybind11::detail
