#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "core/native_class_bind.h"
#include "mining/drivers_bind.h"
#include "mining/hot_paths_bind.h"
#include "mining/pattern_entry.h"
#include "mining/relaxed_bind.h"
#include "module/bindings.h"

using tanvor::AugmentedPatternsResult;
using tanvor::PatternEntry;

namespace {

void bind_pattern_entry(py::module_& m) {
    native_class<PatternEntry>(m, "PatternEntry", "One mined TNV pattern: utility, item IDs, and information gain.")
        .def_readonly("utility", &PatternEntry::utility)
        .def_property_readonly("items", [](const PatternEntry& e) { return py::cast(e.items); })
        .def_readonly("ig", &PatternEntry::ig)
        .def(py::pickle(
            [](const PatternEntry& e) { return py::make_tuple(e.utility, py::cast(e.items), e.ig); },
            [](const py::tuple& state) {
                if (state.size() != 3)
                    throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                             std::to_string(state.size()));
                PatternEntry e;
                e.utility = state[0].cast<double>();
                e.items = state[1].cast<std::vector<std::int32_t>>();
                e.ig = state[2].cast<double>();
                return e;
            }));
}

// Registered after the four plain mining functions, before the augmented ones
// that return it.
void bind_augmented_patterns_result(py::module_& m) {
    native_class<AugmentedPatternsResult>(
        m, "AugmentedPatternsResult",
        "Result of mine_patterns_l2_augmented_patterns: ordinary utility-ranked patterns plus a separate "
        "IG-ranked list of patterns that touch at least one relaxed interaction-information survivor item. "
        "len(patterns) + len(relaxed_patterns) never exceeds K: the relaxed quota is carved out of K, not "
        "added to it.")
        // By value: every read hands out new PatternEntry copies, never
        // references into this result.
        .def_property_readonly("patterns", [](const AugmentedPatternsResult& r) { return r.patterns; })
        .def_property_readonly("relaxed_patterns",
                               [](const AugmentedPatternsResult& r) { return r.relaxed_patterns; });
}

}  // namespace

void bind_mine_patterns(py::module_& m) {
    bind_pattern_entry(m);
    bind_mine_patterns_dispatch(m);
    bind_mine_patterns_generic(m);
    bind_mine_patterns_hot_paths(m);
    bind_augmented_patterns_result(m);
    bind_mine_patterns_relaxed(m);
}
