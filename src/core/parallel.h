// One way to run an OpenMP loop: no exception may leave a parallel region, so
// every iteration runs inside a handler, the first exception is kept under a
// critical section, later iterations are skipped, and the kept exception is
// rethrown on the calling thread once the region has closed. The only file of
// the core that talks to OpenMP; per-thread state goes in core/thread_slots.h.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

namespace tanvor {

// The most threads a team may have. A count far above the processors only
// oversubscribes them, while one in the thousands can fail to start its
// threads (their stacks exhaust the address space) or size per-thread buffers
// beyond memory; a few times the processor count leaves room for the
// oversubscription users ask for.
inline int thread_ceiling() { return std::max(64, 4 * omp_get_num_procs()); }

// The team size of every parallel region and of every per-thread buffer: the
// OpenMP setting of the calling thread, kept under the ceiling so that neither
// a huge OMP_NUM_THREADS nor an old setting can take the process down.
inline int team_size() { return std::clamp(omp_get_max_threads(), 1, thread_ceiling()); }

// The calling thread's number in its team (0 outside a region), by which
// the per-thread slots find a thread's own.
inline int thread_number() { return omp_get_thread_num(); }

enum class Schedule {
    Static,               // schedule(static)
    Dynamic,              // schedule(dynamic, chunk)
    NonmonotonicDynamic,  // schedule(nonmonotonic:dynamic, chunk)
};

struct LoopOptions {
    bool parallel = true;  // false runs every iteration on the calling thread
    Schedule schedule = Schedule::Static;
    int chunk = 1;
};

struct NoThreadSetup {
    void operator()(int) const {}
};

// Runs body(i) for i in [0, n). With options.parallel the loop runs on a team of
// team_size() threads, the team a ThreadSlots built for a parallel loop is
// sized for.
// setup(thread) runs once per thread inside the region before the worksharing
// loop (for reserving per-thread buffers); a throwing setup is caught like a
// throwing body, and the thread still enters the loop so the team cannot
// deadlock at the loop's barrier.
template <class Body, class Setup = NoThreadSetup>
void parallel_for(std::int64_t n, const LoopOptions& options, Body&& body, Setup&& setup = Setup{}) {
    if (n <= 0) return;
    if (!options.parallel) {
        // On one thread the first exception simply ends the loop.
        setup(0);
        for (std::int64_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    // One section for every loop: it only ever guards the first exception,
    // so loops that fail at once wait on each other for a moment at most.
    auto capture = [&] {
#pragma omp critical(tanvor_parallel_error)
        {
            if (!first_error) first_error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    auto guarded = [&](std::int64_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            body(i);
        } catch (...) {
            capture();
        }
    };
    const int chunk = options.chunk < 1 ? 1 : options.chunk;
    const int team = team_size();
#pragma omp parallel num_threads(team)
    {
        try {
            setup(thread_number());
        } catch (...) {
            capture();
        }
        switch (options.schedule) {
            case Schedule::Static:
#pragma omp for schedule(static)
                for (std::int64_t i = 0; i < n; ++i) guarded(i);
                break;
            case Schedule::Dynamic:
#pragma omp for schedule(dynamic, chunk)
                for (std::int64_t i = 0; i < n; ++i) guarded(i);
                break;
            case Schedule::NonmonotonicDynamic:
#pragma omp for schedule(nonmonotonic : dynamic, chunk)
                for (std::int64_t i = 0; i < n; ++i) guarded(i);
                break;
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tanvor
