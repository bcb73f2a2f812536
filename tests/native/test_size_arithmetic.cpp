#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/size_arithmetic.h"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct ProductCase {
    std::uint64_t a, b;
};

}  // namespace

// The one overflow test, at the edge of the 64-bit range, and the saturating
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
