// Memory of parallel loops. Per-thread state lives in slots built on the
// calling thread before a loop, so that the workers only fill what is already
// there: an allocation that fails fails on the calling thread, and no worker's
// heap is left holding a buffer after the call. What the workers did free in
// their own heaps is returned to the system afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/parallel.h"

namespace tanvor {

// One slot for each thread that can take work in the loops run through
// parallel_for that the slots serve, `units` units in all over the slots'
// life: min(threads, units) slots, where threads is team_size() for parallel
// loops and 1 otherwise. When every thread of the team can take a unit, a
// thread's slot is the one of its number; when fewer can, a thread claims the
// next free slot at its first unit, so a thread that gets no unit holds none.
// A claim lasts for the slots' life.
template <class T>
class ThreadSlots {
  public:
    explicit ThreadSlots(bool parallel, std::int64_t units = std::numeric_limits<std::int64_t>::max()) {
        const int threads = parallel ? team_size() : 1;
        slots_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(units, 0, threads)));
        if (slots_.size() > 1 && slots_.size() < static_cast<std::size_t>(threads))
            slot_of_thread_.assign(static_cast<std::size_t>(threads), -1);
    }

    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;

    // The calling thread's slot, from inside a loop the slots were sized for
    // (or on the calling thread when there is one slot).
    T& local() { return slots_[local_index()]; }

    // The number of the calling thread's slot, for state that names it
    // beyond the loop.
    std::size_t local_index() {
        if (slot_of_thread_.empty()) return slots_.size() == 1 ? 0 : static_cast<std::size_t>(thread_number());
        // Each thread reads and writes only its own entry, and every claiming
        // thread takes a unit, so the slots never run out.
        int& slot = slot_of_thread_[static_cast<std::size_t>(thread_number())];
        if (slot < 0) slot = next_slot_.fetch_add(1, std::memory_order_relaxed);
        return static_cast<std::size_t>(slot);
    }

    // The slots in order, for filling them before a loop and merging them
    // after it on the calling thread.
    std::size_t size() const { return slots_.size(); }
    T& operator[](std::size_t k) { return slots_[k]; }
    const T& operator[](std::size_t k) const { return slots_[k]; }
    auto begin() { return slots_.begin(); }
    auto end() { return slots_.end(); }
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.end(); }

  private:
    std::vector<T> slots_;
    std::vector<int> slot_of_thread_;  // -1 until the thread claims a slot; empty when slots follow thread numbers
    std::atomic<int> next_slot_{0};
};

// Returns to the system the free memory that a loop's workers left in their
// heaps.
void release_worker_heap();

}  // namespace tanvor
