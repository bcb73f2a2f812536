// Rules of the pair kernels that Python reaches only through whole results:
// the partner sample of interaction selection and the NaN rule of the
// candidate order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pairs/interaction_selection.h"
#include "pairs/pair_candidates.h"

namespace {

std::vector<std::int64_t> marked_columns(std::int64_t p, std::int64_t partner_size) {
    const std::vector<std::uint8_t> marks = tanvor::interaction_partner_marks(p, partner_size);
    EXPECT_EQ(static_cast<std::int64_t>(marks.size()), p);
    std::vector<std::int64_t> out;
    for (std::int64_t c = 0; c < p; ++c)
        if (marks[c]) out.push_back(c);
    return out;
}

struct MarksCase {
    std::int64_t p;
    std::int64_t partner_size;
    std::vector<std::int64_t> marked;
};

// The shuffles drawn from mt19937 seeded 0 by masked rejection: perm (0, 2, 1)
// for p = 3, (4, 0, 3, 2, 1) for p = 5 and (5, 1, 0, ...) for p = 10.
TEST(PairPartnerMarks, SampleTheFirstColumnsOfTheSeededShuffle) {
    const std::vector<MarksCase> cases{
        {3, 1, {0}},        {5, 2, {0, 4}},    {10, 3, {0, 1, 5}}, {3, 0, {0, 1, 2}},
        {3, -1, {0, 1, 2}}, {3, 3, {0, 1, 2}}, {3, 7, {0, 1, 2}},  {1, 1, {0}},
    };
    for (const MarksCase& c : cases)
        EXPECT_EQ(marked_columns(c.p, c.partner_size), c.marked) << "p=" << c.p << " size=" << c.partner_size;
}

TEST(PairCandidateOrder, NanGainIsNeverBetterOnEitherSide) {
    const std::vector<std::string> names{"a", "b"};
    tanvor::PairCandidateRecord nan_gain;
    nan_gain.left = 0;
    nan_gain.right = 1;
    nan_gain.transform_ig = std::numeric_limits<double>::quiet_NaN();
    tanvor::PairCandidateRecord zero = nan_gain;
    zero.transform_ig = 0.0;
    zero.op = 3;  // a name after nan_gain's product on a tie
    EXPECT_FALSE(tanvor::pair_candidate_better(nan_gain, zero, names));
    EXPECT_FALSE(tanvor::pair_candidate_better(zero, nan_gain, names));
    EXPECT_FALSE(tanvor::pair_candidate_better(nan_gain, nan_gain, names));
    // Equal gains fall to the names: augmented_pair_diff__ before _prod__.
    tanvor::PairCandidateRecord product = zero;
    product.op = 0;
    EXPECT_TRUE(tanvor::pair_candidate_better(zero, product, names));
    EXPECT_FALSE(tanvor::pair_candidate_better(product, zero, names));
}

}  // namespace
