// How many threads a team can count on now. A team no larger than the
// processors expects each of its threads to start as soon as the calling
// thread does; when some start late, other work holds the processors, and
// every region end waits for a thread that has none. A call beside such work
// runs faster on fewer threads (on the calling thread alone when every other
// thread is late), so once late starts repeat, teams get for a while only the
// threads that did start at once. Once that while is over, the next team has
// all its threads again, which finds out whether the other work is still
// there.
//
// Only speed follows from this: a call returns what one thread returns at
// every team size.
#pragma once

#include <atomic>
#include <cstdint>

namespace tanvor {

// A thread that starts later than this after the calling thread entered the
// region found its processor taken: waking a waiting thread takes well under
// it, while the processors' other work holds a thread for a scheduler slice
// (milliseconds).
constexpr std::int64_t kLateStartNs = 1'000'000;

// A late start counts only when another came this shortly before it: on an
// idle machine a thread woken from sleep now and then misses a scheduler tick,
// while beside other work late starts follow one another call after call.
constexpr std::int64_t kRepeatNs = 50'000'000;

// How long teams stay small after late starts.
constexpr std::int64_t kSmallTeamNs = 500'000'000;

class TeamPace {
  public:
    // Watching unless the switch TANVOR_TEAM_PACE is off.
    TeamPace();

    // A region of `team` threads, of which `prompt` started within
    // kLateStartNs of the calling thread, which entered it at entered_ns. A
    // team larger than the processors is late by its own making and tells
    // nothing of other work.
    void note_region(int team, int prompt, int processors, std::int64_t entered_ns);

    // The threads a team asking for `wanted` gets at time now_ns.
    int threads_for(int wanted, std::int64_t now_ns) const;

    // Whether regions are noted at all; off, every team gets what it asks for
    // and nobody needs to read the clock for the pace.
    void watch(bool on);
    bool watching() const { return watching_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> watching_;
    std::atomic<int> threads_{0};  // the threads that started at once last time; 0 when teams are whole
    std::atomic<std::int64_t> small_until_ns_{0};
    std::atomic<std::int64_t> last_late_ns_{0};  // 0 before the first late start
};

// The process's one pace, shared by every team of every calling thread.
TeamPace& team_pace();

}  // namespace tanvor
