#include "module/bindings.h"

void bind_mine_patterns(py::module_& m) { (void)m; }
