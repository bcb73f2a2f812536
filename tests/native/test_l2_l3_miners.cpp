#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/transaction_data.h"
#include "mining/l2_miner.h"
#include "mining/l3_miner.h"
#include "test_support.h"

// A monotonic clock that a test can step, the one way to put a deadline at an
// exact point of a parallel miner. While armed it stands still for every read
// but those of the arming thread outside parallel regions, which count: from
// the `passes_at`-th of them on it stands past any deadline set at its first.
// Unarmed it is the system's.
namespace {
struct SteppedClock {
    std::atomic<bool> armed{false};
    pthread_t owner{};
    std::int64_t reads = 0;
    std::int64_t passes_at = 0;
};
SteppedClock stepped_clock;
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    if (!stepped_clock.armed.load() || id != CLOCK_MONOTONIC)
        return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
    bool past = false;
    if (pthread_equal(pthread_self(), stepped_clock.owner) && !omp_in_parallel())
        past = ++stepped_clock.reads >= stepped_clock.passes_at;
    ts->tv_sec = past ? 2000 : 1000;
    ts->tv_nsec = 0;
    return 0;
}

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

// The list of a call made with the stepped clock armed to pass at its
// `passes_at`-th counted read, and how many reads it counted; timeout_s 1.
template <class Miner>
std::vector<tanvor::PatternEntry> with_deadline_passing_at(std::int64_t passes_at, std::int64_t& reads, Miner miner) {
    stepped_clock.owner = pthread_self();
    stepped_clock.reads = 0;
    stepped_clock.passes_at = passes_at;
    stepped_clock.armed.store(true);
    auto got = miner(1.0);
    stepped_clock.armed.store(false);
    reads = stepped_clock.reads;
    return got;
}

void expect_same_list(const std::vector<tanvor::PatternEntry>& got, const std::vector<tanvor::PatternEntry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].items, want[k].items) << "entry " << k;
        EXPECT_EQ(std::memcmp(&got[k].utility, &want[k].utility, sizeof(double)), 0) << "entry " << k;
        EXPECT_EQ(std::memcmp(&got[k].ig, &want[k].ig, sizeof(double)), 0) << "entry " << k;
    }
}

// A team cuts a phase where one thread cuts it: the calling thread reads the
// deadline once per first item as it settles the workers' findings, as a
// one-thread run reads it once per first item, so a deadline that passes at
// the j-th read gives one thread's list for every j (the singles while the
// pairs are cut, then the singles and pairs while the triplets are). Workers
// never see it pass here, so a settling that did not read the clock would
// finish its phase. Both miners, with and without the pair table, on a team
// (above 64 and 32 candidates).
TEST(MinerDeadline, TeamCutsWhereOneThreadCuts) {
    using Miner =
        std::vector<tanvor::PatternEntry> (*)(const tanvor::TransactionDataCpp&, const std::vector<std::int32_t>&,
                                              std::int32_t, std::int32_t, double, double);
    struct Case {
        Miner miner;
        std::int32_t n_items;
    };
    for (const Case& c : {Case{tanvor::mine_patterns_l2_cpp, 70}, Case{tanvor::mine_patterns_l3_cpp, 36}}) {
        const auto td = half_dense_record(c.n_items, 100);
        const auto y = alternating_labels(100);
        ScopedEnv env;
        for (const char* table : {"0", "1"}) {
            env.set("TANVOR_EUCS_ENABLE", table);
            env.set("TANVOR_EUCS_MIN_ITEMS", "0");
            env.set("TANVOR_EUCS_MAX_DENSITY", "inf");
            for (const std::int32_t K : {20, 1000}) {
                auto mine = [&](double timeout_s) { return c.miner(td, y, 2, K, 0.0, timeout_s); };
                std::int64_t total = 0;
                std::vector<tanvor::PatternEntry> full;
                {
                    ThreadCount one(1);
                    full = with_deadline_passing_at(std::int64_t{1} << 40, total, mine);
                }
                bool cut = false;
                // Every read near both ends, a spread of reads between.
                const std::int64_t step = std::max<std::int64_t>(1, total / 16);
                for (std::int64_t j = 2; j <= total + 1; j += (j < 6 || j > total - 4) ? 1 : step) {
                    std::int64_t reads = 0;
                    std::vector<tanvor::PatternEntry> want;
                    {
                        ThreadCount one(1);
                        want = with_deadline_passing_at(j, reads, mine);
                    }
                    cut = cut || want.size() != full.size() || want.back().items != full.back().items;
                    ThreadCount four(4);
                    SCOPED_TRACE(testing::Message()
                                 << c.n_items << " items, table " << table << ", K " << K << ", read " << j);
                    expect_same_list(with_deadline_passing_at(j, reads, mine), want);
                }
                EXPECT_TRUE(cut);
            }
        }
    }
}

}  // namespace
