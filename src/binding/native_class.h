// Registration of every class of the module, so that all of them share two
// guarantees that pybind11 does not give on its own.
//
// An object made by __new__ alone (unpickling makes one before __setstate__)
// holds no C++ value, and pybind11 would hand its first user raw memory of the
// value's size, never constructed. Such an object refuses every use with
// TypeError instead; __init__ and __setstate__ still construct it.
//
// Pickle protocols 0 and 1 would rebuild an object through pybind11's common
// base type, whose allocation aborts the interpreter. Every protocol takes the
// protocol-2 form instead, which rebuilds through the class itself: the same
// state for PatternEntry, the same TypeError for a class without pickle support.
#pragma once

#include <pybind11/pybind11.h>

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <typeinfo>

#include "binding/list_arguments.h"

namespace native_class_detail {

// pybind11 calls this where it would allocate the missing value.
template <class T>
void* refuse_missing_value(std::size_t) {
    const std::string name = pybind11::type::handle_of<T>().attr("__name__").template cast<std::string>();
    throw pybind11::type_error(name +
                               " object holds no value: it was created by __new__ without __init__ or "
                               "__setstate__");
}

}  // namespace native_class_detail

template <class T, class... Extra>
pybind11::class_<T> native_class(pybind11::handle scope, const char* name, const Extra&... extra) {
    pybind11::class_<T> cls(scope, name, extra...);
    pybind11::detail::get_type_info(typeid(T))->operator_new = &native_class_detail::refuse_missing_value<T>;
    cls.def(
        "__reduce_ex__",
        [](pybind11::handle self, int protocol) {
            const pybind11::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
            return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
        },
        pybind11::arg("protocol"));
    return cls;
}
