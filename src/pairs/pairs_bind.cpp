#include "module/bindings.h"

void bind_augmented_pair(py::module_& m) { (void)m; }
