// Memory of parallel loops. Per-thread state lives in slots built on the
// calling thread before a loop, so that the workers only fill what is already
// there and an allocation that fails fails on the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/team.h"

namespace tanvor {

// One slot for each thread of a team that can take work in the team's loops,
// `units` units in all over the slots' life: min(team threads, units) slots.
// When every thread of the team can take a unit, a thread's slot is the one of
// its number; when fewer can, a thread claims the next free slot at its first
// unit, so a thread that gets no unit holds none. A claim lasts for the slots'
// life.
template <class T>
class ThreadSlots {
  public:
    ThreadSlots(const Team& team, std::int64_t units) : threads_(team.threads()) {
        slots_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(units, 0, threads_)));
        if (slots_.size() > 1 && slots_.size() < static_cast<std::size_t>(threads_))
            slot_of_thread_.assign(static_cast<std::size_t>(threads_), -1);
    }

    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;

    // The calling thread's slot, from inside a loop the slots were sized for
    // (or on the calling thread when there is one slot).
    T& local() { return slots_[local_index()]; }

    // The number of the calling thread's slot, for state that names it
    // beyond the loop.
    std::size_t local_index() {
        // A one-thread team's loops run on the calling thread, whatever its
        // number in an enclosing team.
        if (threads_ == 1) return 0;
        const int thread = thread_number();
        // A loop of another team than the slots' would share slots between
        // threads: refuse it rather than race.
        if (thread >= threads_) throw std::logic_error("thread slots used by a loop of another team");
        if (slot_of_thread_.empty()) return slots_.size() == 1 ? 0 : static_cast<std::size_t>(thread);
        // Each thread reads and writes only its own entry, and every claiming
        // thread takes a unit, so the slots never run out.
        int& slot = slot_of_thread_[static_cast<std::size_t>(thread)];
        if (slot < 0) slot = next_slot_.fetch_add(1, std::memory_order_relaxed);
        if (static_cast<std::size_t>(slot) >= slots_.size())
            throw std::logic_error("thread slots used for more units than they were made for");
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
    int threads_;
    std::vector<T> slots_;
    std::vector<int> slot_of_thread_;  // -1 until the thread claims a slot; empty when slots follow thread numbers
    std::atomic<int> next_slot_{0};
};

}  // namespace tanvor
