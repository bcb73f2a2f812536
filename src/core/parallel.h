// One way to run an OpenMP loop: no exception may leave a parallel region, so
// every iteration runs inside a handler, the first exception is kept under a
// critical section, later iterations are skipped, and the kept exception is
// rethrown on the calling thread once the region has closed. The only file of
// the core that talks to OpenMP; per-thread state goes in core/thread_slots.h.
//
// Workers allocate nothing that can fail and raise nothing of their own. A
// thread's first exception needs memory of that thread (the C++ runtime's
// exception state is made at its first throw), so once memory is gone a
// worker's exception ends the process before any handler runs. The calling
// thread therefore sizes, before the loop, every buffer the workers fill (per
// thread in ThreadSlots, per iteration in the iteration's own slot), and the
// workers stay within that room (fit_reserved). A worker that meets what it
// cannot do there, an iteration that needs more room than was reserved, notes
// it in the loop's WorkerReturns and returns (a passed deadline is seen
// through the stage's Team, core/team.h); after the loop the calling thread
// does the handed-back iterations itself, where an allocation may fail with
// an exception, or raises.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/team_pace.h"

namespace tanvor {

// Sizes v to n within the capacity the calling thread reserved, which
// allocates nothing; beyond it only when may_grow (on the calling thread).
// False, with v unchanged, when n does not fit and v may not grow.
template <class Vector>
bool fit_reserved(Vector& v, std::size_t n, bool may_grow) {
    if (n > v.capacity() && !may_grow) return false;
    v.resize(n);
    return true;
}

// The iterations the workers of one loop over n iterations hand back to the
// calling thread; made on the calling thread before the loop.
class WorkerReturns {
  public:
    explicit WorkerReturns(std::int64_t n) : handed_back_(static_cast<std::size_t>(n), 0) {}

    void hand_back(std::int64_t i) { handed_back_[static_cast<std::size_t>(i)] = 1; }

    // f(i) for every handed-back iteration, ascending.
    template <class F>
    void for_each_handed_back(F&& f) const {
        for (std::size_t i = 0; i < handed_back_.size(); ++i)
            if (handed_back_[i] != 0) f(static_cast<std::int64_t>(i));
    }

  private:
    std::vector<std::uint8_t> handed_back_;  // bytes: neighbouring entries are written by different threads
};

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
    int threads = 0;  // the team's size; 0 takes team_size()
};

// Runs body(i) for i in [0, n). With options.parallel the loop runs on a team of
// options.threads threads (team_size() when 0). Stages run their loops through
// a Team (core/team.h), which gives its loops and its slots one team size.
template <class Body>
void parallel_for(std::int64_t n, const LoopOptions& options, Body&& body) {
    if (n <= 0) return;
    if (!options.parallel) {
        // On one thread the first exception simply ends the loop.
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
    const int team = options.threads > 0 ? std::min(options.threads, thread_ceiling()) : team_size();
    // How many of the team's threads start at once tells the next teams how
    // many they can count on (core/team_pace.h).
    TeamPace& pace = team_pace();
    const bool paced = pace.watching();
    std::vector<std::int64_t> started_ns(paced ? static_cast<std::size_t>(team) : 0);
    int started = 1;
#pragma omp parallel num_threads(team)
    {
        const int thread = omp_get_thread_num();
        if (paced) started_ns[static_cast<std::size_t>(thread)] = monotonic_now_ns();
        if (thread == 0) started = omp_get_num_threads();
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
    if (paced) {
        int prompt = 0;
        for (int t = 0; t < started; ++t)
            if (started_ns[static_cast<std::size_t>(t)] - started_ns[0] < kLateStartNs) ++prompt;
        pace.note_region(started, prompt, omp_get_num_procs(), started_ns[0]);
    }
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tanvor
