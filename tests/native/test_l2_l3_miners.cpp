#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/transaction_data.h"
#include "mining/l2_miner.h"
#include "mining/l3_miner.h"
#include "test_support.h"

// Allocation failure on demand, only inside OpenMP parallel regions: the way
// to show that a failure in a worker of a mining phase reaches the caller as
// an exception instead of terminating the process.
namespace {
std::atomic<bool> fail_parallel_allocations{false};

void* checked_malloc(std::size_t n) {
    if (fail_parallel_allocations.load(std::memory_order_relaxed) && omp_in_parallel()) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Every unaligned form is replaced, so that new and delete always pair
// malloc with free (the sanitizer build checks the pairing).
void* operator new(std::size_t n) { return checked_malloc(n); }
void* operator new[](std::size_t n) { return checked_malloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_malloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using tanvor::ItemUtilityRow;

// n_items items in columns of their own, each in about half the rows.
tanvor::TransactionDataCpp half_dense_record(std::int32_t n_items, std::int32_t n_rows) {
    std::vector<ItemUtilityRow> rows(static_cast<std::size_t>(n_rows));
    unsigned state = 12345;
    for (auto& row : rows) {
        for (std::int32_t i = 1; i <= n_items; ++i) {
            state = state * 1103515245u + 12345u;
            if ((state >> 16) & 1u) row.emplace_back(i, 1.0 + static_cast<double>((state >> 8) % 1000));
        }
    }
    return tanvor::make_transaction_data_from_transactions(rows, n_items, {});
}

std::vector<std::int32_t> alternating_labels(std::int32_t n) {
    std::vector<std::int32_t> y(static_cast<std::size_t>(n));
    for (std::int32_t t = 0; t < n; ++t) y[t] = (t * 7 + t / 3) % 2;
    return y;
}

// On a team of four; no allocation fails once the test is over.
class HotPathThreads : public ::testing::Test {
  protected:
    void TearDown() override { fail_parallel_allocations.store(false); }
    ThreadCount threads_{4};
};

// The three-item phases run on a team above 32 candidates, and their workers
// allocate nothing: every buffer they fill is sized on the calling thread, so
// an allocation can only fail there, where it reaches the caller. With every
// allocation inside a parallel region failing, the result does not change.
TEST_F(HotPathThreads, ThreeItemWorkersAllocateNothing) {
    const auto td = half_dense_record(40, 200);
    const auto y = alternating_labels(200);
    for (const std::int32_t K : {15, 1000}) {
        const auto untouched = tanvor::mine_patterns_l3_cpp(td, y, 2, K, 0.0, 0.0);
        ASSERT_EQ(untouched.size(), static_cast<std::size_t>(std::min(K, 1000)));
        fail_parallel_allocations.store(true);
        const auto failing = tanvor::mine_patterns_l3_cpp(td, y, 2, K, 0.0, 0.0);
        fail_parallel_allocations.store(false);
        ASSERT_EQ(failing.size(), untouched.size());
        for (std::size_t k = 0; k < untouched.size(); ++k) {
            EXPECT_EQ(failing[k].items, untouched[k].items);
            EXPECT_EQ(failing[k].utility, untouched[k].utility);
            // Same bits, NaN included.
            EXPECT_EQ(std::memcmp(&failing[k].ig, &untouched[k].ig, sizeof(double)), 0);
        }
    }
}

// The two-item pair phase on a team (above 64 candidates) allocates nothing
// on its workers, with the pair table (whose notes the bundles keep) and
// without, and with heaps that grow far past one entry per candidate: an
// allocation failure can only happen on the calling thread.
TEST_F(HotPathThreads, TwoItemPairPhaseAllocatesNothingOnItsWorkers) {
    const auto td = half_dense_record(70, 200);
    const auto y = alternating_labels(200);
    ScopedEnv env;
    for (const char* min_items : {"0", "100"}) {
        env.set("TANVOR_EUCS_MIN_ITEMS", min_items);
        env.set("TANVOR_EUCS_MAX_DENSITY", "inf");
        const auto untouched = tanvor::mine_patterns_l2_cpp(td, y, 2, 1000, 0.0, 0.0);
        ASSERT_EQ(untouched.size(), 1000u);
        fail_parallel_allocations.store(true);
        const auto failing = tanvor::mine_patterns_l2_cpp(td, y, 2, 1000, 0.0, 0.0);
        fail_parallel_allocations.store(false);
        ASSERT_EQ(failing.size(), untouched.size());
        for (std::size_t k = 0; k < failing.size(); ++k) EXPECT_EQ(failing[k].items, untouched[k].items);
    }
}

}  // namespace
