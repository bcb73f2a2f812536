#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "core/thread_slots.h"
#include "core/topk_heap.h"
#include "test_support.h"

namespace {

TEST(ParallelFor, CarriesFirstExceptionOutOfRegion) {
    for (bool parallel : {false, true}) {
        std::vector<int> seen(1000, 0);
        tanvor::LoopOptions opt{parallel, tanvor::Schedule::Dynamic, 1};
        EXPECT_THROW(tanvor::parallel_for(1000, opt,
                                          [&](std::int64_t i) {
                                              if (i == 500) throw std::runtime_error("boom");
                                              seen[i] = 1;
                                          }),
                     std::runtime_error);
    }
}

TEST(ParallelFor, RunsEveryIterationOnce) {
    for (auto s : {tanvor::Schedule::Static, tanvor::Schedule::Dynamic, tanvor::Schedule::NonmonotonicDynamic}) {
        std::vector<int> seen(777, 0);
        tanvor::parallel_for(777, {true, s, 4}, [&](std::int64_t i) { seen[i] += 1; });
        for (int v : seen) EXPECT_EQ(v, 1);
    }
}

struct Keyed {
    double key = 0.0;
    int id = 0;
};

// A full pool keeps the K largest keys; an equal key never displaces the root.
TEST(TopKHeap, KeepsLargestAndRejectsTies) {
    std::vector<Keyed> heap;
    double thr = -1.0;
    auto key = [](const Keyed& e) { return e.key; };
    const double keys[] = {5, 1, 3, 3, 7, 2, 3};
    int id = 0;
    for (double k : keys) tanvor::topk_offer(heap, thr, 3, Keyed{k, id++}, key);
    ASSERT_EQ(heap.size(), 3u);
    EXPECT_EQ(thr, 3.0);
    EXPECT_EQ(heap[0].key, 3.0);
    EXPECT_EQ(heap[0].id, 3);  // Floyd pop moved the older 3 down; equal keys after that are refused
    double sum = 0;
    for (const auto& e : heap) sum += e.key;
    EXPECT_EQ(sum, 15.0);
}

}  // namespace

namespace {

TEST(ParallelFor, ThrowingThreadSetupStillJoinsTheLoop) {
    std::vector<int> seen(300, 0);
    EXPECT_THROW(tanvor::parallel_for(
                     300, {true, tanvor::Schedule::NonmonotonicDynamic, 16}, [&](std::int64_t i) { seen[i] = 1; },
                     [](int thread) {
                         if (thread == 0) throw std::bad_alloc();
                     }),
                 std::bad_alloc);
}

}  // namespace

namespace {

// Runs a parallel loop of `units` units and records which thread used which
// slot: a slot that two threads used, or a thread that used two slots, is a
// fault (scratch shared between threads, or one thread holding two).
struct SlotUse {
    std::vector<std::atomic<int>> owner;    // the thread that used each slot, -1 while unused
    std::vector<std::atomic<int>> slot_of;  // the slot each thread used, -1 while none
    std::atomic<bool> shared{false};

    SlotUse(std::size_t slots, int threads) : owner(slots), slot_of(static_cast<std::size_t>(threads)) {
        for (auto& o : owner) o.store(-1);
        for (auto& s : slot_of) s.store(-1);
    }

    void record(int thread, std::size_t slot) {
        int expected = -1;
        if (!owner[slot].compare_exchange_strong(expected, thread) && expected != thread) shared.store(true);
        expected = -1;
        const int s = static_cast<int>(slot);
        if (!slot_of[static_cast<std::size_t>(thread)].compare_exchange_strong(expected, s) && expected != s)
            shared.store(true);
    }

    std::size_t used() const {
        const auto taken = [](const std::atomic<int>& o) { return o.load() >= 0; };
        return static_cast<std::size_t>(std::count_if(owner.begin(), owner.end(), taken));
    }
};

// Slot counts: every thread of the team, or only as many as can take a unit;
// one for a loop on the calling thread, none for a loop without units.
TEST(ThreadSlots, HoldOneSlotPerThreadThatCanTakeWork) {
    ThreadCount threads(4);
    const struct {
        bool parallel;
        std::int64_t units;
        std::size_t slots;
    } cases[] = {{true, std::numeric_limits<std::int64_t>::max(), 4},
                 {true, 1000, 4},
                 {true, 4, 4},
                 {true, 3, 3},
                 {true, 1, 1},
                 {true, 0, 0},
                 {false, 1000, 1},
                 {false, 0, 0}};
    for (const auto& c : cases) {
        tanvor::ThreadSlots<std::vector<int>> slots(c.parallel, c.units);
        EXPECT_EQ(slots.size(), c.slots) << c.parallel << " " << c.units;
    }
}

// Whether slots follow thread numbers or are claimed at a thread's first
// unit, no two threads share one and a thread keeps its slot from loop to
// loop; claimed slots never run out, however the units (split over two
// loops) fall on the threads.
TEST(ThreadSlots, GiveEveryWorkingThreadASlotOfItsOwn) {
    for (const int team : {1, 2, 8}) {
        ThreadCount threads(team);
        for (const std::int64_t units : {std::int64_t{1}, std::int64_t{3}, std::int64_t{7}, std::int64_t{500}}) {
            tanvor::ThreadSlots<int> slots(true, units);
            SlotUse use(slots.size(), team);
            const std::int64_t first = units / 2;
            for (const auto schedule : {tanvor::Schedule::Static, tanvor::Schedule::Dynamic}) {
                const std::int64_t loop_units = schedule == tanvor::Schedule::Static ? first : units - first;
                tanvor::parallel_for(loop_units, {true, schedule, 1}, [&](std::int64_t) {
                    const std::size_t k = slots.local_index();
                    ASSERT_LT(k, slots.size());
                    EXPECT_EQ(&slots.local(), &slots[k]);
                    use.record(tanvor::thread_number(), k);
                    ++slots.local();
                });
            }
            EXPECT_FALSE(use.shared.load()) << team << " " << units;
            EXPECT_LE(use.used(), slots.size());
            int counted = 0;
            for (const int n : slots) counted += n;
            EXPECT_EQ(counted, units);
        }
    }
}

// A loop on the calling thread uses the one slot even inside another team,
// where the calling thread's number is not 0.
TEST(ThreadSlots, SerialLoopUsesItsOneSlotOnAnyThread) {
    ThreadCount threads(4);
    std::atomic<bool> wrong{false};
    tanvor::parallel_for(4, {true, tanvor::Schedule::Static, 1}, [&](std::int64_t) {
        tanvor::ThreadSlots<int> slots(false, 10);
        tanvor::parallel_for(10, {false, tanvor::Schedule::Static, 1}, [&](std::int64_t) {
            if (slots.local_index() != 0) wrong.store(true);
        });
    });
    EXPECT_FALSE(wrong.load());
}

}  // namespace
