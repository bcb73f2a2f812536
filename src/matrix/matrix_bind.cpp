#include "module/bindings.h"

void bind_build_matrix(py::module_& m) { (void)m; }
