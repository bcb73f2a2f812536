// The pair kernels on teams, once rows x pairs (or columns) pay for one:
// candidate scoring, with every pair kept, a bounded heap and none, and
// interaction selection, its column coding and its pair scoring.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mixed_table.h"
#include "pairs/interaction_selection.h"
#include "pairs/pair_candidates.h"
#include "worker_allocation_watch.h"

namespace {

const MixedTable& table() {
    static const MixedTable t = mixed_table(3000, 9, true);
    return t;
}

TEST(PairWorkers, CandidateScoringAllocatesNothing) {
    for (const std::int64_t top_k : {-1, 10, 0}) {
        for (const bool sort : {false, true}) {
            SCOPED_TRACE(testing::Message() << "top_k " << top_k << ", sort " << sort);
            expect_workers_allocate_nothing([&] {
                const auto r =
                    tanvor::score_pair_candidates_cpp(table().view(), table().y.data(), table().names, top_k, sort);
                Digest d;
                d.add(r.total_candidate_count);
                for (const auto& c : r.candidates) {
                    d.add(c.left).add(c.right).add(static_cast<std::int64_t>(c.op)).add(c.transform_ig);
                    d.add_all(c.bin_edges).add(c.eligible_count).add(c.eligible_rate).add(c.missing_pair_rate);
                    d.add(c.reference_raw_value);
                }
                return d.str();
            });
        }
    }
}

// Every pair, and partners drawn from the columns.
TEST(PairWorkers, InteractionSelectionAllocatesNothing) {
    for (const std::int64_t partner_size : {-1, 4}) {
        SCOPED_TRACE(testing::Message() << "partner_size " << partner_size);
        expect_workers_allocate_nothing([&] {
            Digest d;
            for (const auto& r : tanvor::select_interaction_information_cpp(table().view(), table().y.data(),
                                                                            table().names, 5, partner_size))
                d.add(r.index).add(r.score).add(r.marginal_ig).add(r.best_partner);
            return d.str();
        });
    }
}

}  // namespace
