// The two ways a long-running loop watches its deadline: the miners count
// units of work and read the clock every 256 of them, returning what they
// hold once it has passed; the fused single-item paths read it at their
// checkpoints and raise.
#pragma once

#include <cstdint>
#include <string>

#include "core/deadline.h"

namespace tanvor {

// The miners' timeout form: with a deadline, every tick counts one unit of work
// (a row, a candidate, a search node) and the clock is read only when the low
// 8 bits of the counter come round to 0, i.e. every 256 ticks. Without a
// deadline a tick costs a branch.
struct TimeoutTicker {
    Deadline deadline;
    std::uint32_t ticks = 0;

    // True when this tick found the deadline passed.
    bool tick() {
        if (!deadline.active) return false;
        ++ticks;
        if ((ticks & 0xFFu) != 0) return false;
        return monotonic_now_ns() >= deadline.ns;
    }
};

// Throws std::runtime_error "tanvor_timeout: <label> exceeded timeout_s" once
// an active deadline has passed.
void check_timeout_deadline(const Deadline& deadline, const std::string& label);

}  // namespace tanvor
