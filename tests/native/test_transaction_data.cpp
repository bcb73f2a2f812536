#include <gtest/gtest.h>

#include <climits>

#include "core/transaction_data.h"

namespace {

tanvor::TransactionDataCpp record_with_bins() {
    tanvor::TransactionDataCpp td;
    td.bin_to_item = {{0, 1, 0}, {}};  // column 0: bins 1..2; column 1 has no dense row
    td.bn2id[tanvor::bin_key(2, 0, td.bkey_stride)] = 5;
    td.bn2id[tanvor::bin_key(1, 1, td.bkey_stride)] = 7;
    return td;
}

struct BinLookupCase {
    std::int32_t bi, j, expected;
};

class ItemIdForBin : public ::testing::TestWithParam<BinLookupCase> {};

// The dense slot decides even when it holds 0; anything outside the table goes
// to the bin-key map, and a key past the 32-bit range finds nothing.
TEST_P(ItemIdForBin, DenseFirstThenBinKeyMap) {
    const auto c = GetParam();
    EXPECT_EQ(record_with_bins().item_id_for_bin(c.bi, c.j), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lookups, ItemIdForBin,
                         ::testing::Values(BinLookupCase{1, 0, 1}, BinLookupCase{2, 0, 0}, BinLookupCase{1, 1, 7},
                                           BinLookupCase{3, 0, 0}, BinLookupCase{-1, 0, 0},
                                           BinLookupCase{INT32_MAX, 0, 0}, BinLookupCase{214749, 0, 0}));

TEST(TransactionData, UtilityAtPrefersPerRowUtilities) {
    tanvor::TransactionDataCpp td;
    td.item_iu = {0.25, 0.5};
    td.trans_utils = {{3.0}};
    EXPECT_EQ(td.utility_at(0, 0, 1), 3.0);
    EXPECT_EQ(td.utility_at(0, 1, 2), 0.5);
    EXPECT_EQ(td.utility_at(5, 0, 1), 0.25);
    EXPECT_EQ(td.utility_at(5, 0, 3), 0.0);
    EXPECT_EQ(td.utility_at(5, 0, -1), 0.0);
}

}  // namespace
