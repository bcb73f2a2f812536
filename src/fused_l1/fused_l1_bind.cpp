#include "module/bindings.h"

void bind_prepare_mine_l1(py::module_& m) { (void)m; }
