// The two- and three-item miners on teams: their join phases (above 64 and 32
// candidates) and, from kParallelMinRows transactions on, the ranked-row
// scan beneath them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../test_support.h"
#include "core/timeout.h"
#include "core/transaction_data.h"
#include "mining/candidates.h"
#include "mining/l2_miner.h"
#include "mining/l3_miner.h"
#include "mining/ranked_rows.h"
#include "worker_allocation_watch.h"

namespace {

using tanvor::PatternEntry;

struct MinerInput {
    tanvor::TransactionDataCpp td;
    std::vector<std::int32_t> y;
};

// n_items items in columns of their own, each in about half the rows with a
// utility of its own there; labels follow the first item, with noise.
MinerInput random_record(std::int32_t n_items, std::int32_t n_rows) {
    std::mt19937 rng(7);
    std::vector<tanvor::ItemUtilityRow> rows(static_cast<std::size_t>(n_rows));
    MinerInput in;
    for (auto& row : rows) {
        for (std::int32_t i = 1; i <= n_items; ++i)
            if (rng() % 2 == 0) row.emplace_back(i, 1.0 + static_cast<double>(rng() % 1000));
        const bool first = !row.empty() && row.front().first == 1;
        in.y.push_back(first != (rng() % 5 == 0) ? 1 : 0);
    }
    in.td = tanvor::make_transaction_data_from_transactions(rows, n_items, {});
    return in;
}

// Across teams these miners return one thread's list: its patterns in its order.
std::string digest(const std::vector<PatternEntry>& patterns) {
    std::string all;
    for (const PatternEntry& p : patterns) all += Digest().add_all(p.items).add(p.utility).add(p.ig).str() + ';';
    return all;
}

static_assert(tanvor::kParallelMinRows <= 4500, "the long records must be scanned on teams");

using Miner = std::vector<PatternEntry> (*)(const tanvor::TransactionDataCpp&, const std::vector<std::int32_t>&,
                                            std::int32_t, std::int32_t, double, double);

struct MinerCase {
    const char* name;
    Miner mine;
    std::int32_t n_items;  // the candidates that put the join phase on a team
    const char* eucs_enable;
    const char* eucs_min_items;
};

// Each miner with its pair table (filled by the scan by rank range; the
// two-item workers record its hazards) and without, and with a heap that
// stays small and one that grows far past a candidate's share.
TEST(MinerWorkers, JoinPhasesAndTheirScanAllocateNothing) {
    const MinerCase cases[] = {
        {"three items, table", tanvor::mine_patterns_l3_cpp, 40, "1", "0"},
        {"three items, no table", tanvor::mine_patterns_l3_cpp, 40, "0", "0"},
        {"two items, table", tanvor::mine_patterns_l2_cpp, 70, "1", "0"},
        {"two items, no table", tanvor::mine_patterns_l2_cpp, 70, "1", "100"},
    };
    for (const MinerCase& c : cases) {
        for (const std::int32_t n_rows : {200, 4500}) {
            const MinerInput in = random_record(c.n_items, n_rows);
            ScopedEnv env;
            env.set("TANVOR_EUCS_ENABLE", c.eucs_enable);
            env.set("TANVOR_EUCS_MIN_ITEMS", c.eucs_min_items);
            env.set("TANVOR_EUCS_MAX_DENSITY", "inf");
            for (const std::int32_t K : {15, 1000}) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << n_rows << " rows, K " << K);
                expect_workers_allocate_nothing([&] { return digest(c.mine(in.td, in.y, 2, K, 0.0, 0.0)); });
            }
        }
    }
}

// The projection's per-thread counts, and with no room for them the pass that
// counts by rank range instead.
TEST(MinerWorkers, RankedRowsAllocateNothing) {
    const MinerInput in = random_record(50, 4500);
    tanvor::Candidates cand;
    cand.rank.assign(51, -1);
    for (std::int32_t id = 1; id <= 50; ++id) {
        cand.rank[id] = static_cast<std::int32_t>(cand.ids.size());
        cand.ids.push_back(id);
    }
    for (const std::size_t cells : {tanvor::kThreadCountCells, std::size_t{1}}) {
        for (const bool with_totals : {false, true}) {
            SCOPED_TRACE(testing::Message() << cells << " count cells, totals " << with_totals);
            expect_workers_allocate_nothing([&] {
                tanvor::TimeoutTicker ticker;
                tanvor::Team team(true);
                tanvor::RankedRows rows;
                EXPECT_TRUE(tanvor::build_ranked_rows(in.td, cand, team, with_totals, ticker, rows, cells));
                Digest d;
                d.add_all(rows.start).add_all(rows.length).add_all(rows.count).add_all(rows.pairs);
                d.add_all(rows.row_total);
                // Slots past a row's length are never written.
                for (std::size_t t = 0; t < rows.length.size(); ++t) {
                    for (std::int64_t s = rows.start[t]; s < rows.start[t] + rows.length[t]; ++s) {
                        d.add(static_cast<std::int64_t>(rows.rank_at(s)));
                        if (!rows.per_item()) d.add(rows.util(s));
                    }
                }
                return d.str();
            });
        }
    }
}

}  // namespace
