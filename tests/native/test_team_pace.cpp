#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/team.h"
#include "core/team_pace.h"
#include "core/thread_slots.h"
#include "test_support.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct PaceCase {
    const char* name;
    int team, prompt, processors;
    std::int64_t after_ns;  // since the same kind of region before it
    int wanted;
    int expected;  // threads_for(wanted) just after the second region
};

// Which repeated late starts shrink later teams, and to what.
TEST(TeamPace, RepeatedLateStartsShrinkTheTeamsThatFollow) {
    const std::int64_t repeat = tanvor::kRepeatNs;
    const std::vector<PaceCase> cases = {
        {"every thread at once", 8, 8, 8, 1000, 8, 8},
        {"three of eight at once, twice", 8, 3, 8, 1000, 8, 3},
        {"twice, just within the repeat", 8, 3, 8, repeat, 8, 3},
        {"once in a while: a missed tick", 8, 3, 8, repeat + 1, 8, 8},
        {"a smaller team asks for less", 8, 3, 8, 1000, 2, 2},
        {"none at once still keeps the caller", 8, 0, 8, 1000, 8, 1},
        {"more threads than processors", 8, 1, 4, 1000, 8, 8},
        {"the calling thread alone", 1, 0, 8, 1000, 8, 8},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        tanvor::TeamPace pace;
        pace.watch(true);
        pace.note_region(c.team, c.prompt, c.processors, 10 * kSecond);
        pace.note_region(c.team, c.prompt, c.processors, 10 * kSecond + c.after_ns);
        EXPECT_EQ(pace.threads_for(c.wanted, 10 * kSecond + c.after_ns + 1), c.expected);
    }
}

// The shrinking lasts a while, later late starts set it anew, and the first
// team after it has all its threads again.
TEST(TeamPace, TeamsAreWholeAgainOnceTheWhileIsOver) {
    tanvor::TeamPace pace;
    pace.watch(true);
    pace.note_region(8, 4, 8, kSecond);
    pace.note_region(8, 4, 8, kSecond);
    const std::int64_t over = kSecond + tanvor::kSmallTeamNs;
    EXPECT_EQ(pace.threads_for(8, over - 1), 4);
    EXPECT_EQ(pace.threads_for(8, over), 8);
    pace.note_region(8, 2, 8, over);
    pace.note_region(4, 2, 8, over);
    EXPECT_EQ(pace.threads_for(8, over + 1), 2);
    pace.note_region(2, 2, 8, over + 2);
    EXPECT_EQ(pace.threads_for(8, over + 3), 2);
    pace.watch(false);
    EXPECT_EQ(pace.threads_for(8, over + 3), 8);
    pace.note_region(8, 1, 8, over + 4);
    pace.note_region(8, 1, 8, over + 4);
    EXPECT_EQ(pace.threads_for(8, over + 5), 8);
}

// A Team made while the process's pace is shrunk gets the fewer threads, and
// its loops and slots agree on them.
TEST(TeamPace, ATeamTakesItsSizeFromThePace) {
    ThreadCount threads(4);
    struct WatchForThisTest {
        WatchForThisTest() { tanvor::team_pace().watch(true); }
        ~WatchForThisTest() { tanvor::team_pace().watch(false); }
    } watch;
    const std::int64_t now = tanvor::monotonic_now_ns();
    tanvor::team_pace().note_region(4, 2, 4, now);
    tanvor::team_pace().note_region(4, 2, 4, now);
    const tanvor::Team team(true);
    EXPECT_EQ(team.threads(), 2);
    tanvor::ThreadSlots<int> slots(team, 64);
    team.run(64, tanvor::Schedule::Dynamic, 1, [&](std::int64_t) { ++slots.local(); });
    int total = 0;
    for (const int n : slots) total += n;
    EXPECT_EQ(total, 64);
    EXPECT_EQ(slots.size(), 2u);
}

}  // namespace
