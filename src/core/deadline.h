// Wall-clock budgets (`timeout_s`) turned into deadlines on the monotonic clock.
// One rule for every entry point: a budget that is not greater than 0 (NaN
// included) sets no deadline, and a budget whose deadline would lie beyond the
// clock's 64-bit nanosecond range (a huge or infinite timeout_s) sets none
// either, instead of overflowing into a deadline in the past.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tanvor {

struct Deadline {
    bool active = false;
    std::int64_t ns = 0;  // monotonic clock, nanoseconds
};

inline std::int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// now + timeout_s x 1e9 ns, the budget truncated toward zero.
inline Deadline deadline_after(double timeout_s) {
    Deadline d;
    if (!(timeout_s > 0.0)) return d;
    const double budget_ns = timeout_s * 1e9;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // 2^63 is exactly representable; anything at or above it cannot be an int64.
    if (!(budget_ns < 9223372036854775808.0)) return d;
    const std::int64_t budget = static_cast<std::int64_t>(budget_ns);
    const std::int64_t now = monotonic_now_ns();
    if (now > 0 && budget > kMax - now) return d;
    d.active = true;
    d.ns = now + budget;
    return d;
}

inline bool deadline_passed(const Deadline& d) { return d.active && monotonic_now_ns() >= d.ns; }

}  // namespace tanvor
