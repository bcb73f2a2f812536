// Utility bounds that may abandon work, made safe against rounding.
//
// A bound and the utility it bounds are summed in floating point in different
// orders (a bound as utility + remaining utility, less the rows that cannot
// match; a seeded threshold along a run of a row; a utility row by row), so
// where exact arithmetic makes them equal the computed values may differ by a
// few ulps either way. A bound therefore abandons only when it falls short of
// the threshold by more than rounding can explain, and only bounds within
// rounding of the threshold behave differently from a plain comparison.
#pragma once

#include <cmath>
#include <cstddef>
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

    // The lowest value another summation order of `value` can give (an
    // infinity or NaN as it is).
    double lowest(double value) const { return std::isfinite(value) ? value - std::fabs(value) * relative_ : value; }

  private:
    double relative_;
};

}  // namespace tanvor
