// Utility bounds that may abandon work, made safe against rounding.
//
// A bound and the utility it bounds are summed in floating point in different
// orders (a bound as utility + remaining utility, less the rows that cannot
// match, or as a run's utility less those of items left out; a utility row by
// row, join by join), so where exact arithmetic makes them equal the computed
// values may differ by a few ulps either way. A bound therefore abandons only
// when it falls short of the threshold by more than rounding can explain, and
// only bounds within rounding of the threshold behave differently from a plain
// comparison. A utility summed exactly as the search sums it needs no room.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tanvor {

class RoundingSlack {
  public:
    // n_terms: the most terms and operations any compared value has been
    // through (rows summed, items of a row, joins along a search path).
    explicit RoundingSlack(std::size_t n_terms)
        // Each of the two compared sums errs by at most n_terms unit roundoffs
        // of the magnitudes summed; twice that again leaves a wide margin.
        : relative_(4.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(n_terms)) {}

    // True when `bound`, computed from terms whose magnitudes add up to
    // `magnitude`, lies below `threshold` by more than rounding. Never true
    // when either is NaN, so a NaN bound, like a NaN comparison, abandons
    // nothing.
    bool falls_short(double threshold, double bound, double magnitude) const {
        return threshold - bound > std::fabs(magnitude) * relative_;
    }

    // The lowest value another summation order of `value`, computed from terms
    // whose magnitudes add up to `magnitude`, can give (an infinity or NaN as
    // it is).
    double lowest(double value, double magnitude) const {
        return std::isfinite(value) ? value - std::fabs(magnitude) * relative_ : value;
    }

  private:
    double relative_;
};

// Whether no sum of a call rounds. When every utility is a multiple of one
// power of two 2^q (integers, for one) and their absolute total is at most
// 2^(50 + q), each sum the miner forms, in which a utility counts at most four
// times (a join's, a bound's, a run's less three candidates'), is a multiple of
// 2^q below 2^(53 + q) in magnitude, and all of those are representable. The
// total may itself be summed in floating point: had one of its partial sums
// rounded, it would have reached 2^(53 + q).
class ExactSumCheck {
  public:
    void add(double u) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &u, sizeof bits);
        bits &= ~kSignBit;
        if (bits == 0) return;
        const auto biased = static_cast<std::int32_t>(bits >> 52);
        if (biased == 0x7ff) {
            finite_ = false;
            return;
        }
        // u = significand * 2^(exponent - 52) (a subnormal has no hidden bit
        // and the exponent of the smallest normals); its lowest set bit is
        // 2^(exponent - 52 + trailing zeros of the significand).
        const std::uint64_t fraction = bits & kFractionBits;
        const std::uint64_t significand = biased != 0 ? fraction | kHiddenBit : fraction;
        const std::int32_t exponent = (biased != 0 ? biased : 1) - 1023;
        const std::int32_t low_bit = exponent - 52 + __builtin_ctzll(significand);
        if (low_bit < lowest_bit_) lowest_bit_ = low_bit;
        total_ += std::fabs(u);
    }

    bool exact() const {
        if (!finite_) return false;
        // No utility other than 0: nothing is summed but zeros.
        if (lowest_bit_ == kNoBit) return true;
        return total_ <= std::ldexp(1.0, lowest_bit_ + 50);
    }

  private:
    static constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
    static constexpr std::uint64_t kFractionBits = kHiddenBit - 1;
    static constexpr std::int32_t kNoBit = std::numeric_limits<std::int32_t>::max();
    bool finite_ = true;
    std::int32_t lowest_bit_ = kNoBit;  // the exponent of the lowest set bit of any utility
    double total_ = 0.0;
};

}  // namespace tanvor
