// int32 NumPy arrays built from native vectors. The names say who owns the
// buffer afterwards: a copy leaves the vector with its owner (a result record
// read more than once), a move hands the vector's buffer to NumPy.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

// shape must hold exactly values.size() entries.
template <class Vector>
pybind11::array_t<std::int32_t> copy_to_int32_array(const Vector& values, pybind11::array::ShapeContainer shape) {
    pybind11::array_t<std::int32_t> out(std::move(shape));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(std::int32_t));
    return out;
}

template <class Vector>
pybind11::array_t<std::int32_t> copy_to_int32_array(const Vector& values) {
    return copy_to_int32_array(values, {static_cast<pybind11::ssize_t>(values.size())});
}

template <class Vector>
pybind11::array_t<std::int32_t> move_to_int32_array(Vector&& values) {
    static_assert(!std::is_lvalue_reference_v<Vector>, "move_to_int32_array takes the vector by rvalue");
    using Held = std::decay_t<Vector>;
    auto owned = std::make_unique<Held>(std::move(values));
    pybind11::capsule release(owned.get(), [](void* p) { delete static_cast<Held*>(p); });
    // From here the capsule frees the vector.
    Held* held = owned.release();
    return pybind11::array_t<std::int32_t>(static_cast<pybind11::ssize_t>(held->size()), held->data(), release);
}
