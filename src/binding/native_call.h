// The last two steps every native entry point shares: run the core with the
// interpreter lock released, then, with the lock held again, turn the native
// memory failures into MemoryError (the guard's refusal with its own text, an
// allocation failure with the entry point's fixed text).
#pragma once

#include <pybind11/pybind11.h>

#include <new>

#include "core/memory_guard.h"

// core() must touch native data only: no Python object is safe without the lock.
template <class Core>
auto call_without_gil(const char* oom_text, Core&& core) -> decltype(core()) {
    try {
        pybind11::gil_scoped_release release;
        return core();
    } catch (const tanvor::NativeMemoryError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        throw pybind11::error_already_set();
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, oom_text);
        throw pybind11::error_already_set();
    }
}
