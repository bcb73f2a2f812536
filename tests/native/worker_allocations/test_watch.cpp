// The watch itself: it sees a worker's allocation, lets the calling thread's
// outside regions pass, and counts only regions that run on a team.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "../test_support.h"
#include "core/parallel.h"
#include "worker_allocation_watch.h"

namespace {

TEST(WorkerAllocationWatch, FailsWorkerAllocationsOnly) {
    ThreadCount four(4);
    WorkerAllocationWatch watch;
    std::vector<int> on_caller(1000);
    EXPECT_EQ(watch.count(), 0);
    EXPECT_EQ(watch.team_regions(), 0);
    // Iterations of one thread's loop never open a region.
    tanvor::parallel_for(8, tanvor::LoopOptions{false}, [&](std::int64_t i) { on_caller[i] = 1; });
    EXPECT_EQ(watch.team_regions(), 0);
    const auto allocate = [](std::int64_t) {
        std::vector<double> v(100);
        asm volatile("" : : "r"(v.data()) : "memory");  // the allocation is used, so it stays
    };
    EXPECT_THROW(tanvor::parallel_for(64, tanvor::LoopOptions{true}, allocate), std::bad_alloc);
    EXPECT_GT(watch.count(), 0);
    EXPECT_EQ(watch.team_regions(), 1);
}

}  // namespace
