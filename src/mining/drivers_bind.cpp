/*
 * Exposes the recursive miner to Python. The function checks ytrain, K, L, G and n_cls, and copies
 * the labels into a plain vector. It then mines with the interpreter lock released, naming an
 * out-of-memory message for the wrapper to use.
 */
#include "mining/drivers_bind.h"

#include <pybind11/stl.h>

#include <vector>

#include "core/validators_bind.h"
#include "mining/drivers.h"
#include "core/mining_call_bind.h"
#include "core/mining_params_bind.h"

namespace py = pybind11;

using tanvor::PatternEntry;
using tanvor::TransactionDataCpp;

namespace {

std::vector<PatternEntry> mine_patterns_generic(const TransactionDataCpp& td, const LabelArray& ytrain,
                                                std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                                double timeout_s) {
    validate_1d_array(ytrain, "ytrain", -1);
    validate_mining_params(K, L, G);
    validate_n_cls(n_cls);
    // The labels are copied out while the lock is still held, and the lambda below reads only this
    // vector and td.
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record and the labels are only read while the lock is released.
    return call_without_gil("TANVOR native OOM during generic pattern mining", [&] { return tanvor::mine_patterns_generic_cpp(td, labels, n_cls, K, L, G, timeout_s); });
}

}  // namespace

void bind_mine_patterns_generic(py::module_& m) {
    // timeout_s defaults to 0.0 and reaches deadline_after unchanged.
    m.def("mine_patterns_generic", &mine_patterns_generic, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"),
          py::arg("K"), py::arg("L"), py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.");
}
