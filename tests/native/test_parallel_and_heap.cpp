#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "core/topk_heap.h"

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
