// The threads of one stage of a call. A Team decides once whether the stage
// runs on a team and of how many threads; every loop of the stage, its
// per-thread slots, its splits of work by thread and its deadline watch take
// that one answer from it, so that no two of them can disagree.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/deadline.h"
#include "core/parallel.h"
#include "core/team_pace.h"

namespace tanvor {

// The fewest rows for which a loop over rows is worth a team: below them,
// starting and ending the region costs more than the rows.
constexpr std::int64_t kParallelMinRows = 4097;

inline bool rows_pay_for_team(std::int64_t rows) { return rows >= kParallelMinRows; }

class Team {
  public:
    // A team of team_size() threads when `parallel` (the stage's own size
    // threshold) and the setting allows more than one, fewer while other work
    // holds the processors (core/team_pace.h); otherwise the calling thread
    // alone. The deadline is the stage's, watched by all its workers.
    explicit Team(bool parallel, Deadline deadline = {})
        : threads_(parallel ? paced_team_size() : 1), deadline_(deadline) {}

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    bool parallel() const { return threads_ > 1; }
    int threads() const { return threads_; }

    // How many pieces to cut `units` of work into for this team: per_thread
    // for each of its threads, never more than the units, and one when the
    // calling thread works alone.
    std::int64_t pieces(std::int64_t units, std::int64_t per_thread = 1) const {
        if (!parallel()) return 1;
        return std::max<std::int64_t>(1, std::min<std::int64_t>(units, per_thread * threads_));
    }

    // Runs body(i) for i in [0, n) on this team; see parallel_for.
    template <class Body>
    void run(std::int64_t n, Schedule schedule, int chunk, Body&& body) const {
        parallel_for(n, LoopOptions{parallel(), schedule, chunk, threads_}, std::forward<Body>(body));
    }

    // The stage's deadline, read now by whichever thread asks; once one
    // thread has seen it pass, every later ask says so without the clock.
    bool deadline_passed_now() {
        if (timed_out()) return true;
        if (deadline_.active && monotonic_now_ns() >= deadline_.ns) timed_out_.store(true, std::memory_order_relaxed);
        return timed_out();
    }
    bool timed_out() const { return timed_out_.load(std::memory_order_relaxed); }

  private:
    static int paced_team_size() {
        const TeamPace& pace = team_pace();
        return pace.watching() ? pace.threads_for(team_size(), monotonic_now_ns()) : team_size();
    }

    int threads_;
    Deadline deadline_;
    std::atomic<bool> timed_out_{false};
};

}  // namespace tanvor
