/*
 * Exposes the thread controls to Python: availability is always true in this build, the maximum
 * comes from the team size, and setting checks n against 1 and thread_ceiling before calling
 * omp_set_num_threads, raising std::invalid_argument, which pybind11 turns into ValueError.
 */
#include <omp.h>

#include <stdexcept>
#include <string>

#include "core/parallel.h"
#include "module/bindings.h"

void bind_openmp(py::module_& m) {
    m.def("openmp_available", [] { return true; }, "Returns True if the extension was compiled with OpenMP support.");
    m.def("openmp_get_max_threads", [] { return tanvor::team_size(); }, "Return the maximum number of OpenMP threads.");
    m.def(
        "openmp_set_num_threads",
        [](int n) {
            if (n < 1) throw std::invalid_argument("Thread count must be >= 1, got " + std::to_string(n));
            const int ceiling = tanvor::thread_ceiling();
            if (n > ceiling) {
                throw std::invalid_argument("Thread count must be <= " + std::to_string(ceiling) + ", got " +
                                            std::to_string(n));
            }
            omp_set_num_threads(n);
        },
        py::arg("n"),
        "Set the number of OpenMP threads used for matrix construction. n must lie between 1 and the larger of 64 "
        "and four times the processor count; a larger OMP_NUM_THREADS is used as that ceiling.");
}
