/*
 * Exposes the top-K miners to Python through pybind11. Each wrapper checks the label array and its
 * parameters, then copies the labels into a native vector. It then runs the native miner inside
 * call_without_gil, passing the message to use if memory runs out. One registration function names
 * mine_patterns and the other names the three relaxed variants, so a module calls both to expose
 * all four. Every binding gives timeout_s a default of zero, and relaxed_quota too where it is
 * taken.
 */
#include "mining/relaxed_bind.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/validators_bind.h"
#include "mining/dispatch.h"
#include "mining/l2_relaxed.h"
#include "core/mining_call_bind.h"
#include "core/mining_params_bind.h"

namespace py = pybind11;

using tanvor::AugmentedPatternsResult;
using tanvor::PatternEntry;
using tanvor::TransactionDataCpp;

namespace {

// This is the generic path: L is passed through after validate_mining_params has checked it
// together with K and G.
std::vector<PatternEntry> mine_patterns(const TransactionDataCpp& td, const LabelArray& ytrain, std::int32_t n_cls,
                                        std::int32_t K, std::int32_t L, double G, double timeout_s) {
    // The checks run before any conversion, so a malformed ytrain or a bad parameter raises before
    // the lock is released and before any mining starts.
    validate_1d_array(ytrain, "ytrain", -1);
    validate_mining_params(K, L, G);
    validate_n_cls(n_cls);
    // This runs while the interpreter lock is still held. The lambda below captures this native
    // copy by reference, never ytrain itself, so nothing inside it touches a Python object.
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record and the labels are only read while the lock is released.
    return call_without_gil("TANVOR native OOM during pattern mining", [&] { return tanvor::mine_patterns_cpp(td, labels, n_cls, K, L, G, timeout_s); });
}

// This takes no L. validate_two_item_params checks only K and n_cls, and relaxed_cols is passed on
// as given.
AugmentedPatternsResult mine_patterns_l2_augmented_patterns(const TransactionDataCpp& td, const LabelArray& ytrain,
                                                            std::int32_t n_cls, std::int32_t K, double G,
                                                            const std::vector<std::int32_t>& relaxed_cols,
                                                            std::int32_t relaxed_quota, double timeout_s) {
    validate_1d_array(ytrain, "ytrain", -1);
    validate_two_item_params(K, n_cls);
    // Zero is allowed and is the binding's default. A quota such as -3 raises invalid_argument
    // with a message ending "got -3". The lower bound is the only check made on the quota here.
    if (relaxed_quota < 0)
        throw std::invalid_argument("relaxed_quota must be >= 0, got " + std::to_string(relaxed_quota));
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record, the labels and relaxed_cols are native and only read.
    return call_without_gil("TANVOR native OOM during L=2 augmented_patterns hot path", [&] {
            return tanvor::mine_patterns_l2_augmented_patterns_cpp(td, labels, n_cls, K, G, relaxed_cols,
                                                                   relaxed_quota, timeout_s);
        });
}

// The checks and hand-off are the same as in the function above, without a quota. It returns a
// plain list rather than a result holding two pattern lists.
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2(const TransactionDataCpp& td,
                                                                 const LabelArray& ytrain, std::int32_t n_cls,
                                                                 std::int32_t K, double G,
                                                                 const std::vector<std::int32_t>& relaxed_cols,
                                                                 double timeout_s) {
    validate_1d_array(ytrain, "ytrain", -1);
    validate_two_item_params(K, n_cls);
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record, the labels and relaxed_cols are native and only read.
    return call_without_gil("TANVOR native OOM during L=2 augmented_patterns_v2 hot path", [&] {
            return tanvor::mine_patterns_l2_augmented_patterns_v2_cpp(td, labels, n_cls, K, G, relaxed_cols,
                                                                      timeout_s);
        });
}

// This combines the generic checks of mine_patterns with relaxed_cols. Which native path runs for
// a given L is decided inside mine_patterns_relaxed_cpp.
std::vector<PatternEntry> mine_patterns_relaxed(const TransactionDataCpp& td, const LabelArray& ytrain,
                                                std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                                const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
    validate_1d_array(ytrain, "ytrain", -1);
    validate_mining_params(K, L, G);
    validate_n_cls(n_cls);
    const std::vector<std::int32_t> labels = ytrain_labels(ytrain);
    // The record, the labels and relaxed_cols are native and only read.
    return call_without_gil("TANVOR native OOM during relaxed pattern mining", [&] { return tanvor::mine_patterns_relaxed_cpp(td, labels, n_cls, K, L, G, relaxed_cols, timeout_s); });
}

}  // namespace

// timeout_s defaults to 0.0, which the docstring defines as no limit. K, L and G have no defaults
// and must be given.
void bind_mine_patterns_dispatch(py::module_& m) {
    m.def("mine_patterns", &mine_patterns, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"),
          py::arg("L"), py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run top-K HUI mining; returns list of PatternEntry.\n\n"
          "timeout_s: wall-clock seconds after which mining stops gracefully and returns the patterns found so "
          "far; 0 means no limit.");
}

// All three bindings share the arguments td, ytrain, n_cls, K, G, relaxed_cols and timeout_s. Only
// the first adds relaxed_quota, and only the last adds L.
void bind_mine_patterns_relaxed(py::module_& m) {
    m.def("mine_patterns_l2_augmented_patterns", &mine_patterns_l2_augmented_patterns, py::arg("td"),
          py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"), py::arg("relaxed_cols"),
          py::arg("relaxed_quota") = 0, py::arg("timeout_s") = 0.0,
          "L=2 hot path in which items of the columns in relaxed_cols bypass the G-based and the RIU/TWU seed "
          "gates, so that interaction-information survivors are mined even below G, without generating "
          "augmented-pair operator features. relaxed_quota is carved out of K: at most K - relaxed_quota "
          "ordinary patterns (utility-ranked) and at most relaxed_quota relaxed patterns (IG-ranked). A pattern "
          "that touches a relaxed item goes to relaxed_patterns only. Returns an AugmentedPatternsResult with "
          ".patterns and .relaxed_patterns.");
    // This takes no relaxed_quota, so passing one by keyword raises a Python argument error
    // instead of being ignored.
    m.def("mine_patterns_l2_augmented_patterns_v2", &mine_patterns_l2_augmented_patterns_v2, py::arg("td"),
          py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"), py::arg("relaxed_cols"),
          py::arg("timeout_s") = 0.0,
          "Like mine_patterns_l2_augmented_patterns without relaxed_quota: the ordinary and the relaxed heap "
          "each hold up to K patterns; their union is re-ranked by IG and cut to K. Returns a plain list of at "
          "most K PatternEntry.");
    // L sits between K and G, as in mine_patterns, so positional calls line up with the generic
    // binding.
    m.def("mine_patterns_relaxed", &mine_patterns_relaxed, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"),
          py::arg("K"), py::arg("L"), py::arg("G"), py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0,
          "interaction_relaxed_mining mode for any supported L: the second relaxed L=2 variant when L is 2, "
          "otherwise the generic recursive path. Items of relaxed columns are admitted as root candidates even "
          "when they fail the ordinary seed filter; ordinary and relaxed-root patterns are held in two K-sized "
          "pools (utility-ranked and IG-ranked), merged, re-ranked by IG and cut to K. Returns a plain list of "
          "at most K PatternEntry.");
}
