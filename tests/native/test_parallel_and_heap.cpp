#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "core/team.h"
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
        const tanvor::Team team(c.parallel);
        tanvor::ThreadSlots<std::vector<int>> slots(team, c.units);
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
            const tanvor::Team loops(true);
            tanvor::ThreadSlots<int> slots(loops, units);
            SlotUse use(slots.size(), team);
            const std::int64_t first = units / 2;
            for (const auto schedule : {tanvor::Schedule::Static, tanvor::Schedule::Dynamic}) {
                const std::int64_t loop_units = schedule == tanvor::Schedule::Static ? first : units - first;
                loops.run(loop_units, schedule, 1, [&](std::int64_t) {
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
    const tanvor::Team outer(true);
    outer.run(4, tanvor::Schedule::Static, 1, [&](std::int64_t) {
        const tanvor::Team alone(false);
        tanvor::ThreadSlots<int> slots(alone, 10);
        alone.run(10, tanvor::Schedule::Static, 1, [&](std::int64_t) {
            if (slots.local_index() != 0) wrong.store(true);
        });
    });
    EXPECT_FALSE(wrong.load());
}

// A team keeps the size it was made with: a setting changed after it was made
// changes neither its loops nor its slots, so the two cannot disagree.
TEST(Team, LoopsRunOnTheTeamItsSlotsWereMadeFor) {
    ThreadCount threads(4);
    const tanvor::Team team(true);
    tanvor::ThreadSlots<int> slots(team, 4);
    ThreadCount fewer(2);
    std::vector<int> thread_of(4, -1);
    team.run(4, tanvor::Schedule::Static, 1, [&](std::int64_t i) {
        thread_of[i] = tanvor::thread_number();
        ++slots.local();
    });
    std::sort(thread_of.begin(), thread_of.end());
    EXPECT_EQ(thread_of, (std::vector<int>{0, 1, 2, 3}));
    for (const int n : slots) EXPECT_EQ(n, 1);
    EXPECT_EQ(tanvor::Team(true).threads(), 2);
    EXPECT_FALSE(tanvor::Team(false).parallel());
}

// Slots made for fewer units than a loop hands out are refused, not shared.
TEST(Team, SlotsForFewerUnitsThanTheLoopAreRefused) {
    ThreadCount threads(4);
    const tanvor::Team team(true);
    tanvor::ThreadSlots<int> slots(team, 2);
    EXPECT_THROW(team.run(4, tanvor::Schedule::Static, 1, [&](std::int64_t) { ++slots.local(); }), std::logic_error);
}

// The deadline: never passed without one; once seen passed by any thread,
// passed for all without reading the clock again.
TEST(Team, WatchesOneDeadlineForAllItsWorkers) {
    ThreadCount threads(4);
    tanvor::Team unbounded(true);
    EXPECT_FALSE(unbounded.deadline_passed_now());
    tanvor::Deadline past;
    past.active = true;
    past.ns = tanvor::monotonic_now_ns() - 1;
    tanvor::Team late(true, past);
    EXPECT_FALSE(late.timed_out());
    std::atomic<int> seen{0};
    late.run(64, tanvor::Schedule::Dynamic, 1, [&](std::int64_t) {
        if (late.deadline_passed_now()) ++seen;
    });
    EXPECT_EQ(seen.load(), 64);
    EXPECT_TRUE(late.timed_out());
}

}  // namespace
