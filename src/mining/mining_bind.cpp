/*
 * Exposes the native miners to Python: PatternEntry and AugmentedPatternsResult as read-only
 * classes, and the mining entry points as module functions. Each entry point goes through
 * run_miner, which checks ytrain, then the entry point's own parameters, then narrows the labels
 * and runs the native miner with the GIL released, passing an out-of-memory message to
 * call_without_gil. bind_mine_patterns registers the result classes before the functions that
 * return them.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/arguments.h"
#include "binding/mining_params.h"
#include "binding/native_call.h"
#include "binding/native_class.h"
#include "core/input_views.h"
#include "mining/dispatch.h"
#include "mining/drivers.h"
#include "mining/l2_miner.h"
#include "mining/l2_relaxed.h"
#include "mining/l3_miner.h"
#include "mining/pattern_entry.h"
#include "module/bindings.h"

using tanvor::AugmentedPatternsResult;
using tanvor::PatternEntry;
using tanvor::TransactionDataCpp;

namespace {

void bind_pattern_entry(py::module_& m) {
    // Fields are read-only from Python; items is cast to a new Python list on every read, so
    // changing that list leaves the entry as it is. Pickling goes through a (utility, items, ig)
    // tuple.
    native_class<PatternEntry>(m, "PatternEntry", "One mined TNV pattern: utility, item IDs, and information gain.")
        .def_readonly("utility", &PatternEntry::utility)
        .def_property_readonly("items", [](const PatternEntry& e) { return py::cast(e.items); })
        .def_readonly("ig", &PatternEntry::ig)
        .def(py::pickle([](const PatternEntry& e) { return py::make_tuple(e.utility, py::cast(e.items), e.ig); },
                        [](const py::tuple& state) {
                            // Any other tuple length is rejected before any element is cast, so a
                            // wrong-length state raises a RuntimeError rather than a cast error.
                            if (state.size() != 3)
                                throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                                         std::to_string(state.size()));
                            // The elements are read in the order the getstate lambda writes them;
                            // changing one side means changing the other.
                            PatternEntry e;
                            e.utility = state[0].cast<double>();
                            e.items = state[1].cast<std::vector<std::int32_t>>();
                            e.ig = state[2].cast<double>();
                            return e;
                        }));
}

using Labels = std::vector<std::int32_t>;

// One int32 label per entry: the low 32 bits of the int64 label, read as signed
// (2^32 + 1 reads as 1, 2^31 as a negative label).
Labels ytrain_labels(const ContiguousArray<std::int64_t>& ytrain) {
    // The unchecked view does no dimension or bounds checks; it is only reached after run_miner
    // has validated ytrain as one-dimensional.
    const auto view = ytrain.unchecked<1>();
    Labels labels(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) labels[i] = tanvor::narrow_label(view(i));
    return labels;
}

// What every mining function does around its own parameter checks: ytrain
// checked first, the checks, the labels narrowed to 32 bits, then the core run
// on the labels with the lock released.
template <class Check, class Core>
auto run_miner(const ContiguousArray<std::int64_t>& ytrain, Check check, const char* oom_text, Core core) {
    // ytrain is checked before the mining parameters, so a bad ytrain is reported even when the
    // parameters are also wrong.
    validate_1d_array(ytrain, "ytrain", -1);
    // The parameter checks throw before any label is converted or any mining starts.
    check();
    // The labels are built while the GIL is still held, because this reads the NumPy buffer; the
    // released section then sees only native data.
    const Labels labels = ytrain_labels(ytrain);
    // The record, the labels and relaxed_cols are native and only read.
    return call_without_gil(oom_text, [&] { return core(labels); });
}

// The checks of the functions that take a maximum length L.
void validate_length_limited_params(std::int32_t K, std::int32_t L, double G, std::int32_t n_cls) {
    validate_mining_params(K, L, G);
    validate_n_cls(n_cls);
}

// timeout_s of 0 means no limit, as the docstring states; it is passed to the core unchecked.
std::vector<PatternEntry> mine_patterns(const TransactionDataCpp& td, const ContiguousArray<std::int64_t>& ytrain,
                                        std::int32_t n_cls, std::int32_t K, std::int32_t L, double G,
                                        double timeout_s) {
    return run_miner(
        ytrain, [&] { validate_length_limited_params(K, L, G, n_cls); }, "TANVOR native OOM during pattern mining",
        [&](const Labels& labels) { return tanvor::mine_patterns_cpp(td, labels, n_cls, K, L, G, timeout_s); });
}

std::vector<PatternEntry> mine_patterns_generic(const TransactionDataCpp& td,
                                                const ContiguousArray<std::int64_t>& ytrain, std::int32_t n_cls,
                                                std::int32_t K, std::int32_t L, double G, double timeout_s) {
    return run_miner(
        ytrain, [&] { validate_length_limited_params(K, L, G, n_cls); },
        "TANVOR native OOM during generic pattern mining",
        [&](const Labels& labels) { return tanvor::mine_patterns_generic_cpp(td, labels, n_cls, K, L, G, timeout_s); });
}

// No L argument: the path is fixed at two items. The check takes K and n_cls but not G.
std::vector<PatternEntry> mine_patterns_l2(const TransactionDataCpp& td, const ContiguousArray<std::int64_t>& ytrain,
                                           std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    return run_miner(
        ytrain, [&] { validate_two_item_params(K, n_cls); }, "TANVOR native OOM during L=2 pattern mining hotpath",
        [&](const Labels& labels) { return tanvor::mine_patterns_l2_cpp(td, labels, n_cls, K, G, timeout_s); });
}

// Same checks as the L=2 entry point, for the three-item path.
std::vector<PatternEntry> mine_patterns_l3(const TransactionDataCpp& td, const ContiguousArray<std::int64_t>& ytrain,
                                           std::int32_t n_cls, std::int32_t K, double G, double timeout_s) {
    return run_miner(
        ytrain, [&] { validate_two_item_params(K, n_cls); }, "TANVOR native OOM during L=3 pattern mining hotpath",
        [&](const Labels& labels) { return tanvor::mine_patterns_l3_cpp(td, labels, n_cls, K, G, timeout_s); });
}

// Registered after the four plain mining functions, before the augmented ones
// that return it.
void bind_augmented_patterns_result(py::module_& m) {
    // Only the two lists are exposed; each read returns a new copy of its list.
    native_class<AugmentedPatternsResult>(
        m, "AugmentedPatternsResult",
        "Result of mine_patterns_l2_augmented_patterns: ordinary utility-ranked patterns plus a separate "
        "IG-ranked list of patterns that touch at least one relaxed interaction-information survivor item. "
        "len(patterns) + len(relaxed_patterns) never exceeds K: the relaxed quota is carved out of K, not "
        "added to it.")
        // By value: every read hands out new PatternEntry copies, never
        // references into this result.
        .def_property_readonly("patterns", [](const AugmentedPatternsResult& r) { return r.patterns; })
        .def_property_readonly("relaxed_patterns", [](const AugmentedPatternsResult& r) { return r.relaxed_patterns; });
}

// relaxed_quota is carved out of K. For example, K = 10 and relaxed_quota = 3 allow up to 7
// ordinary and up to 3 relaxed patterns.
AugmentedPatternsResult mine_patterns_l2_augmented_patterns(const TransactionDataCpp& td,
                                                            const ContiguousArray<std::int64_t>& ytrain,
                                                            std::int32_t n_cls, std::int32_t K, double G,
                                                            const std::vector<std::int32_t>& relaxed_cols,
                                                            std::int32_t relaxed_quota, double timeout_s) {
    return run_miner(
        ytrain,
        [&] {
            validate_two_item_params(K, n_cls);
            // Only a negative quota is rejected here; this function does not compare the quota
            // with K.
            if (relaxed_quota < 0)
                throw std::invalid_argument("relaxed_quota must be >= 0, got " + std::to_string(relaxed_quota));
        },
        "TANVOR native OOM during L=2 augmented_patterns hot path",
        [&](const Labels& labels) {
            // relaxed_cols is captured by reference and is only read while the GIL is released.
            return tanvor::mine_patterns_l2_augmented_patterns_cpp(td, labels, n_cls, K, G, relaxed_cols, relaxed_quota,
                                                                   timeout_s);
        });
}

// Takes no quota: the ordinary and relaxed heaps each hold up to K patterns before the union is
// re-ranked by IG and cut to K.
std::vector<PatternEntry> mine_patterns_l2_augmented_patterns_v2(const TransactionDataCpp& td,
                                                                 const ContiguousArray<std::int64_t>& ytrain,
                                                                 std::int32_t n_cls, std::int32_t K, double G,
                                                                 const std::vector<std::int32_t>& relaxed_cols,
                                                                 double timeout_s) {
    return run_miner(
        ytrain, [&] { validate_two_item_params(K, n_cls); },
        "TANVOR native OOM during L=2 augmented_patterns_v2 hot path",
        [&](const Labels& labels) {
            return tanvor::mine_patterns_l2_augmented_patterns_v2_cpp(td, labels, n_cls, K, G, relaxed_cols, timeout_s);
        });
}

// Takes L, so it uses the length-limited checks. relaxed_cols is not checked here.
std::vector<PatternEntry> mine_patterns_relaxed(const TransactionDataCpp& td,
                                                const ContiguousArray<std::int64_t>& ytrain, std::int32_t n_cls,
                                                std::int32_t K, std::int32_t L, double G,
                                                const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
    return run_miner(
        ytrain, [&] { validate_length_limited_params(K, L, G, n_cls); },
        "TANVOR native OOM during relaxed pattern mining",
        [&](const Labels& labels) {
            return tanvor::mine_patterns_relaxed_cpp(td, labels, n_cls, K, L, G, relaxed_cols, timeout_s);
        });
}

}  // namespace

// PatternEntry is registered first so that every function returning it can convert its results.
// AugmentedPatternsResult is registered just before the one function that returns it.
void bind_mine_patterns(py::module_& m) {
    bind_pattern_entry(m);
    // Keyword names and defaults here form the Python signature; timeout_s defaults to 0.0,
    // meaning no limit.
    m.def("mine_patterns", &mine_patterns, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"),
          py::arg("L"), py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run top-K HUI mining; returns list of PatternEntry.\n\n"
          "timeout_s: wall-clock seconds after which mining stops gracefully and returns the patterns found so "
          "far; 0 means no limit.");
    m.def("mine_patterns_generic", &mine_patterns_generic, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"),
          py::arg("K"), py::arg("L"), py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.");
    m.def("mine_patterns_l2", &mine_patterns_l2, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"),
          py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.");
    m.def("mine_patterns_l3", &mine_patterns_l3, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"),
          py::arg("G"), py::arg("timeout_s") = 0.0,
          "Run the L=3 top-K HUI hot path; intended for regression tests/benchmarks.");
    bind_augmented_patterns_result(m);
    // With the default relaxed_quota of 0, at most 0 relaxed patterns and at most K ordinary ones
    // are returned.
    m.def("mine_patterns_l2_augmented_patterns", &mine_patterns_l2_augmented_patterns, py::arg("td"), py::arg("ytrain"),
          py::arg("n_cls"), py::arg("K"), py::arg("G"), py::arg("relaxed_cols"), py::arg("relaxed_quota") = 0,
          py::arg("timeout_s") = 0.0,
          "L=2 hot path in which items of the columns in relaxed_cols bypass the G-based and the RIU/TWU seed "
          "gates, so that interaction-information survivors are mined even below G, without generating "
          "augmented-pair operator features. relaxed_quota is carved out of K: at most K - relaxed_quota "
          "ordinary patterns (utility-ranked) and at most relaxed_quota relaxed patterns (IG-ranked). A pattern "
          "that touches a relaxed item goes to relaxed_patterns only. Returns an AugmentedPatternsResult with "
          ".patterns and .relaxed_patterns.");
    m.def("mine_patterns_l2_augmented_patterns_v2", &mine_patterns_l2_augmented_patterns_v2, py::arg("td"),
          py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"), py::arg("relaxed_cols"),
          py::arg("timeout_s") = 0.0,
          "Like mine_patterns_l2_augmented_patterns without relaxed_quota: the ordinary and the relaxed heap "
          "each hold up to K patterns; their union is re-ranked by IG and cut to K. Returns a plain list of at "
          "most K PatternEntry.");
    // The L = 2 case goes to the second relaxed L=2 variant; every other L goes to the generic
    // recursive path, as the docstring states.
    m.def("mine_patterns_relaxed", &mine_patterns_relaxed, py::arg("td"), py::arg("ytrain"), py::arg("n_cls"),
          py::arg("K"), py::arg("L"), py::arg("G"), py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0,
          "interaction_relaxed_mining mode for any supported L: the second relaxed L=2 variant when L is 2, "
          "otherwise the generic recursive path. Items of relaxed columns are admitted as root candidates even "
          "when they fail the ordinary seed filter; ordinary and relaxed-root patterns are held in two K-sized "
          "pools (utility-ranked and IG-ranked), merged, re-ranked by IG and cut to K. Returns a plain list of "
          "at most K PatternEntry.");
}
