/*
 * Tests the size-check message, the core entry point's repeats of the binding's input checks, and
 * how integer and three-decimal bounds are turned into text. CoreInput owns the buffers, and run
 * builds fresh views into them for each call to prepare_transactions_cpp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/column_rules.h"
#include "core/prepare_transactions.h"
#include "test_support.h"

namespace {

using tanvor::FlagView;
using tanvor::LabelView;
using tanvor::RowMajorView;

TEST(PrepareTransactions, ValidateSameSizeNamesBothSides) {
    EXPECT_NO_THROW(tanvor::validate_same_size(7, 7, "a", "b"));
    EXPECT_THROW(tanvor::validate_same_size(100, 99, "X.shape[0]", "y.shape[0]"), std::invalid_argument);
    EXPECT_EQ(message_of([] { tanvor::validate_same_size(100, 99, "X.shape[0]", "y.shape[0]"); }),
              "X.shape[0] and y.shape[0] size mismatch: 100 vs 99");
}

// The views made in run point into these vectors, so a CoreInput must outlive any call to run.
struct CoreInput {
    std::vector<double> x;
    std::vector<std::int64_t> y;
    std::vector<std::uint8_t> flags;
    std::int64_t rows, cols;

    tanvor::TransactionDataCpp run(std::vector<std::vector<std::string>> strs = {},
                                   std::vector<std::vector<bool>> valid = {}) const {
        // One flag view is passed for both flag arguments. Its length follows flags.size(), which
        // is 1 in every case below.
        const FlagView f{flags.data(), static_cast<std::int64_t>(flags.size()), 1};
        return tanvor::prepare_transactions_cpp(RowMajorView<double>{x.data(), rows, cols},
                                                LabelView{y.data(), static_cast<std::int64_t>(y.size())}, 2, {}, f, f,
                                                {}, std::move(strs), std::move(valid), nullptr, nullptr);
    }
};

// Checks that Python cannot reach, because the binding makes them first.
TEST(PrepareTransactions, CoreRepeatsTheBindingChecks) {
    // Zero rows with one column must fail on the row count before y's size is compared.
    const CoreInput no_rows{{}, {}, {0}, 0, 1};
    EXPECT_EQ(message_of([&] { no_rows.run(); }), "X must have at least one row");
    const CoreInput short_y{{1, 2, 3, 4}, {0, 1, 0}, {0}, 4, 1};
    EXPECT_EQ(message_of([&] { short_y.run(); }), "X.shape[0] and y.shape[0] size mismatch: 4 vs 3");
    const CoreInput ok{{1, 2, 3, 4}, {0, 1, 0, 1}, {0}, 4, 1};
    // Two string columns and two validity columns against one column of X must be refused with
    // both counts named.
    EXPECT_EQ(message_of([&] { ok.run({{}, {}}, {{}, {}}); }), "cat_raw_strs size mismatch: got 2, expected 1");
    EXPECT_EQ(ok.run().transactions.size(), 4u);
}

TEST(PrepareTransactions, IntegerBoundsTruncateAndSaturateIn64Bits) {
    EXPECT_EQ(tanvor::integer_bound_text(2.5), "2");
    EXPECT_EQ(tanvor::integer_bound_text(-2.5), "-2");
    // The 32-bit minimum must come through whole, with no 32-bit narrowing.
    EXPECT_EQ(tanvor::integer_bound_text(-2147483648.0), "-2147483648");
    EXPECT_EQ(tanvor::integer_bound_text(1.7e12 + 0.9), "1700000000000");
    // Values past the 64-bit range clamp to its ends, and NaN prints as zero.
    EXPECT_EQ(tanvor::integer_bound_text(1e300), "9223372036854775807");
    EXPECT_EQ(tanvor::integer_bound_text(-INFINITY), "-9223372036854775808");
    EXPECT_EQ(tanvor::integer_bound_text(NAN), "0");
}

TEST(PrepareTransactions, FixedBoundsPrintThreeDecimals) {
    EXPECT_EQ(tanvor::fixed3_text(3.5), "3.500");
    EXPECT_EQ(tanvor::fixed3_text(2.3333333), "2.333");
    EXPECT_EQ(tanvor::fixed3_text(-0.0005), "-0.001");  // -0.0005 is stored just below -0.0005
    EXPECT_EQ(tanvor::fixed3_text(1e20), "100000000000000000000.000");
    // Expected length: a sign, 309 integer digits of the largest double, the point and three
    // decimals.
    EXPECT_EQ(tanvor::fixed3_text(-1.7976931348623157e308).size(), 1u + 309u + 4u);
}

}  // namespace
