/*
 * Records when teams start late and shrinks later teams for a while. note_region opens a
 * small-team window once two late regions fall within kRepeatNs of each other. threads_for caps
 * each team at the prompt count inside that window. watch turns the whole mechanism on or off.
 */
#include "core/team_pace.h"

#include <algorithm>

#include "core/environment.h"

namespace tanvor {

TeamPace::TeamPace() : watching_(env_switch_on("TANVOR_TEAM_PACE")) {}

void TeamPace::note_region(int team, int prompt, int processors, std::int64_t entered_ns) {
    if (!watching() || team <= 1 || team > processors || prompt >= team) return;
    // The exchange stamps this late region so the next one compares against it; the first late
    // start ever, or one long after the last, only arms the check.
    const std::int64_t previous = last_late_ns_.exchange(entered_ns, std::memory_order_relaxed);
    if (previous == 0 || entered_ns - previous > kRepeatNs) return;
    // The calling thread always starts at once, so a team never falls below it.
    threads_.store(std::max(1, prompt), std::memory_order_relaxed);
    small_until_ns_.store(entered_ns + kSmallTeamNs, std::memory_order_relaxed);
}

int TeamPace::threads_for(int wanted, std::int64_t now_ns) const {
    if (!watching() || now_ns >= small_until_ns_.load(std::memory_order_relaxed)) return wanted;
    const int small = threads_.load(std::memory_order_relaxed);
    return small > 0 ? std::min(wanted, small) : wanted;
}

void TeamPace::watch(bool on) {
    watching_.store(on, std::memory_order_relaxed);
    if (!on) small_until_ns_.store(0, std::memory_order_relaxed);
}

TeamPace& team_pace() {
    static TeamPace pace;
    return pace;
}

}  // namespace tanvor
