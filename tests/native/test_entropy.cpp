#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/entropy.h"

namespace {

// Independent reference in long double, natural logarithm, no guard.
double reference_nats(const std::vector<std::int64_t>& counts, std::int64_t n) {
    long double h = 0.0L;
    for (std::int64_t c : counts)
        if (c > 0) {
            const long double p = static_cast<long double>(c) / static_cast<long double>(n);
            h -= p * std::log(p);
        }
    return static_cast<double>(h);
}

struct Rules {
    double nats_dividing, conditional_one_group, nats_by_reciprocal, bits_eps12, bits_eps15, nats_skip_tiny;
};

Rules all_rules(const std::vector<std::int64_t>& counts, std::int64_t n) {
    const std::vector<double> as_double(counts.begin(), counts.end());
    std::vector<std::size_t> positive;
    for (std::size_t c = 0; c < counts.size(); ++c)
        if (counts[c] > 0) positive.push_back(c);
    tanvor::ConditionalEntropy one_group(static_cast<double>(n));
    one_group.open_group(static_cast<double>(n));
    for (std::size_t c : positive) one_group.add_class_count(as_double[c]);
    return {tanvor::entropy_nats_dividing(as_double.data(), as_double.size(), static_cast<double>(n)),
            one_group.total(),
            tanvor::entropy_nats_by_reciprocal(counts.data(), counts.size(), n),
            tanvor::entropy_bits_eps12(as_double, positive, static_cast<double>(n)),
            tanvor::entropy_bits_eps15(counts.data(), static_cast<std::int64_t>(counts.size()), n),
            tanvor::entropy_nats_skip_tiny(as_double, static_cast<double>(n))};
}

}  // namespace

// The rules differ only in rounding and in their guards: on spread counts all
// agree with the reference (bits = nats / ln 2, the epsilons shift by ~1e-12).
TEST(EntropyRules, AgreeWithReferenceOnSpreadCounts) {
    const std::vector<std::vector<std::int64_t>> cases = {{1, 1}, {1, 2, 3}, {0, 5, 0, 7}, {3, 3, 3, 1}, {999, 1}};
    for (const auto& counts : cases) {
        std::int64_t n = 0;
        for (std::int64_t c : counts) n += c;
        const double nats = reference_nats(counts, n);
        const Rules r = all_rules(counts, n);
        EXPECT_NEAR(r.nats_dividing, nats, 1e-15) << counts.size();
        EXPECT_NEAR(r.conditional_one_group, nats, 1e-15);
        EXPECT_NEAR(r.nats_by_reciprocal, nats, 1e-15);
        EXPECT_NEAR(r.bits_eps12, nats / std::log(2.0), 1e-11);
        EXPECT_NEAR(r.bits_eps15, nats / std::log(2.0), 1e-14);
        EXPECT_NEAR(r.nats_skip_tiny, nats, 1e-15);
    }
}

// One class: the nats rules clamp to +0.0, the bits rules keep the small
// negative value their epsilon leaves, which their callers rely on.
TEST(EntropyRules, OneClassShowsEachGuard) {
    const Rules r = all_rules({0, 4, 0}, 4);
    EXPECT_EQ(r.nats_dividing, 0.0);
    EXPECT_FALSE(std::signbit(r.nats_dividing));
    EXPECT_EQ(r.conditional_one_group, 0.0);
    EXPECT_EQ(r.nats_by_reciprocal, 0.0);
    EXPECT_EQ(r.bits_eps12, -std::log2(1.0 + 1e-12));
    EXPECT_EQ(r.bits_eps15, -std::log2(1.0 + 1e-15));
    EXPECT_EQ(r.nats_skip_tiny, 0.0);
    EXPECT_FALSE(std::signbit(r.nats_skip_tiny));
}
