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
        if (u == 0.0) return;
        if (!std::isfinite(u)) {
            finite_ = false;
            return;
        }
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(u), &exponent);  // in [0.5, 1)
        const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        const double low_bit = std::ldexp(static_cast<double>(mantissa & (~mantissa + 1)), exponent - 53);
        if (low_bit < lowest_bit_) lowest_bit_ = low_bit;
        total_ += std::fabs(u);
    }

    bool exact() const { return finite_ && total_ <= std::ldexp(lowest_bit_, 50); }

  private:
    bool finite_ = true;
    double lowest_bit_ = std::numeric_limits<double>::infinity();
    double total_ = 0.0;
};

}  // namespace tanvor
