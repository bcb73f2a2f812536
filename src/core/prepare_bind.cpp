#include "module/bindings.h"

void bind_prepare_transactions(py::module_& m) { (void)m; }
