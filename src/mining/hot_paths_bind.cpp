/*
 * Exposes the two- and three-item miners to Python. Each wrapper first checks the label array and
 * the K and n_cls pair. While the interpreter lock is still held, it copies the labels into a
 * std::vector. It then runs the native miner through call_without_gil, which also receives the
 * message for an out-of-memory failure. bind_mine_patterns_hot_paths registers both wrappers, with
 * timeout_s defaulting to 0.0.
 */
#include "mining/hot_paths_bind.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/validators_bind.h"
#include "mining/l2_miner.h"
#include "mining/l3_miner.h"
#include "core/mining_call_bind.h"
#include "core/mining_params_bind.h"

namespace py = pybind11;

using tanvor::PatternEntry;
using tanvor::TransactionDataCpp;

namespace {

std::vector<PatternEntry> mine_patterns_l2(const TransactionDataCpp& td, const LabelArray& ytrain, std::int32_t n_cls,
                                           std::int32_t K, double G, double timeout_s) {
    // Checks run before any copy or lock release, so a malformed array fails with the lock still
    // held.
    validate_1d_array(ytrain, "ytrain", -1);
    validate_two_item_params(K, n_cls);
    // The labels are copied into owned storage before the lock is released, so the lambda below
    // reads only this vector, never the Python-side array.
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record and the labels are only read while the lock is released.
    return call_without_gil("TANVOR native OOM during L=2 pattern mining hotpath", [&] { return tanvor::mine_patterns_l2_cpp(td, labels, n_cls, K, G, timeout_s); });
}

std::vector<PatternEntry> mine_patterns_l3(const TransactionDataCpp& td, const LabelArray& ytrain, std::int32_t n_cls,
                                           std::int32_t K, double G, double timeout_s) {
    validate_1d_array(ytrain, "ytrain", -1);
    validate_two_item_params(K, n_cls);
    // Same order as the two-item wrapper: validate, copy the labels, then release the lock for the
    // native call.
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record and the labels are only read while the lock is released.
    return call_without_gil("TANVOR native OOM during L=3 pattern mining hotpath", [&] { return tanvor::mine_patterns_l3_cpp(td, labels, n_cls, K, G, timeout_s); });
}

}  // namespace

void bind_mine_patterns_hot_paths(py::module_& m) {
    m.def("mine_patterns_l2", &mine_patterns_l2, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"),
          py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.");
    m.def("mine_patterns_l3", &mine_patterns_l3, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"),
          py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the L=3 top-K HUI hot path; intended for regression tests/benchmarks.");
}
