#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/memory_guard.h"
#include "core/size_arithmetic.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct ProductCase {
    std::uint64_t a, b;
};

}  // namespace

// The overflow rule, at the edge of the 64-bit range, and the saturating
// policy on top of it: an overflowing request becomes the largest one, which
// the memory guard then refuses, never a wrapped small one.
TEST(SizeArithmetic, SaturatesExactlyWhenTheProductOverflows) {
    const ProductCase cases[] = {
        {0, kMax},
        {kMax, 1},
        {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32},
        {kMax / 2 + 1, 2},
        {kMax, kMax},
    };
    for (const ProductCase& c : cases) {
        // Independent reference: the 128-bit product.
        const unsigned __int128 wide = static_cast<unsigned __int128>(c.a) * c.b;
        const bool fits = wide <= kMax;
        std::uint64_t product = 0;
        EXPECT_EQ(tanvor::mul_size_t_fits(c.a, c.b, product), fits) << c.a << " * " << c.b;
        EXPECT_EQ(tanvor::saturating_mul_size_t(c.a, c.b), fits ? static_cast<std::uint64_t>(wide) : kMax);
    }
    EXPECT_EQ(tanvor::saturating_add_size_t(kMax - 1, 1), kMax);
    EXPECT_EQ(tanvor::saturating_add_size_t(kMax, 1), kMax);
    EXPECT_EQ(tanvor::saturating_add_size_t(16, 8), 24u);
}

// The checking policy on the same rule: an overflowing product is an error
// naming the buffer, never a wrapped size.
TEST(SizeArithmetic, CheckedMulRefusesProductsBeyond64Bits) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(tanvor::checked_mul_size_t(100000, 40, "x"), 4000000u);
    EXPECT_EQ(tanvor::checked_mul_size_t(max, 1, "x"), max);
    EXPECT_EQ(tanvor::checked_mul_size_t(max, 0, "x"), 0u);
    EXPECT_EQ(tanvor::checked_mul_size_t(0, max, "x"), 0u);
    EXPECT_THROW(tanvor::checked_mul_size_t(std::uint64_t{1} << 32, std::uint64_t{1} << 32, "x"),
                 tanvor::NativeMemoryError);
    EXPECT_EQ(message_of([&] { tanvor::checked_mul_size_t(max / 2 + 1, 2, "prepare_transactions stripe_codes"); }),
              "TANVOR native memory request overflows size_t in prepare_transactions stripe_codes");
}
