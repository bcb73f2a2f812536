// Module start-up. PYBIND11_MODULE emits the multi-phase init function: it
// refuses an interpreter whose version is not 3.11 (followed by a non-digit),
// builds the module definition once, and turns an exception raised while the
// body runs into ImportError.
#include <pybind11/pybind11.h>

#include "module/bindings.h"

static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 11, "_tanvor_core is built for CPython 3.11 only");

// Registers four areas, not the patterns alone: preparation, mining (with the
// pattern records), the matrix builders and the fused single-item paths, in
// that order, so that the pattern records exist before the functions that take
// or return them.
void bind_pattern(py::module_& m) {
    bind_prepare_transactions(m);
    bind_mine_patterns(m);
    bind_build_matrix(m);
    bind_prepare_mine_l1(m);
}

PYBIND11_MODULE(_tanvor_core, m) {
    m.doc() = "TANVORClassifierNative \u2014 native core extension built with pybind11";
    bind_transaction(m);
    bind_pattern(m);
    bind_openmp(m);
    bind_augmented_pair(m);
}
