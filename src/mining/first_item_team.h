// The team design of the two- and three-item hot paths, and its contract.
//
// Contract: at every thread count, mine_patterns_l2_cpp and
// mine_patterns_l3_cpp return exactly the list one thread returns: the same
// patterns (at ties of the K-th utility too), in the same order, with the same
// utility and gain bits, run after run, with the pair table and the
// three-item pair cache on or off. A deadline cuts a phase where one thread
// cuts it.
//
// How: a phase is a loop over first items, position i holding the candidate
// of rank m - 2 - i. One thread works through the positions in order with
// one heap, whose threshold every offer may raise and every later test reads.
// On a team, the positions go in rounds. Workers run a round's positions
// ahead, each with a threshold of its own that never exceeds the one-thread
// threshold at the same point (a worker starts from the one-thread threshold
// at the round's start, raises it only from its own offers, and takes
// positions in ascending order or starts again), so a worker prunes nothing
// one thread keeps. It records what it found, and what a higher threshold
// could decide otherwise. The calling thread then settles the round's
// positions in one-thread order with the one-thread heap, reading the
// deadline once per position as one thread does, and takes each
// threshold-dependent decision from the records; a position whose record
// cannot tell is worked through again on the calling thread.
//
// Workers allocate nothing that can fail: every buffer they fill is sized on
// the calling thread, and a record that would not fit makes the position one
// the calling thread works through itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/deadline.h"
#include "core/team.h"
#include "core/thread_slots.h"
#include "core/topk_heap.h"
#include "mining/miner_common.h"

namespace tanvor {

// The candidate rank of loop position i of a phase over m candidates, and the
// position of a rank: the highest first item comes first.
inline std::int32_t first_item_at(std::int32_t m, std::int64_t i) { return m - 2 - static_cast<std::int32_t>(i); }
inline std::int64_t position_of(std::int32_t m, std::int32_t a) { return static_cast<std::int64_t>(m) - 2 - a; }

// Of the values of several pruning tests `theta > v`, the one above which a
// threshold fails one of them; a NaN value (a test that never fails) counts
// as +inf.
inline double least(double x, double v) { return std::isnan(v) || v >= x ? x : v; }

// A worker's top-K of the utilities it offered: only its threshold is read.
// Sized on the calling thread; with K beyond that size the threshold stays
// where the phase started, which prunes less but never wrongly.
class UtilityHeap {
  public:
    void reserve(std::int32_t K, std::size_t capacity) {
        capacity_ = static_cast<std::size_t>(K);
        tracking_ = capacity_ <= capacity;
        if (tracking_) values_.reserve(capacity_);
    }
    // Empty, as the one-thread heap of a phase starts.
    void restart(double theta) {
        values_.clear();
        theta_ = theta;
    }
    const double& theta() const { return theta_; }
    // An offer the one-thread run would also have had to pass on its way to
    // this point; only such offers may raise the threshold.
    void offer(double utility) {
        if (tracking_) topk_offer(values_, theta_, capacity_, utility, [](double v) { return v; });
    }

  private:
    std::vector<double> values_;
    std::size_t capacity_ = 0;
    bool tracking_ = false;
    double theta_ = 0.0;
};

// What the worker of one loop position found.
struct FirstItemRecord {
    enum Status : std::uint8_t { kNotRun, kRecorded, kRedo };
    Status status = kNotRun;
    std::int32_t thread = 0;
    // Above this threshold the first item's pairs would not be the ones
    // recorded.
    double hazard = std::numeric_limits<double>::infinity();
    double bound = -std::numeric_limits<double>::infinity();  // the three-item phase 1
    std::size_t first = 0;                                    // the worker's records of this position
    std::size_t count = 0;
};

// What every worker of a team holds besides its own scratch and records
// (which its clear_records() empties).
struct TeamWorker {
    UtilityHeap heap;
    std::int64_t last_position = -1;
};

// Records per worker: enough for a few times K offers, within bounds that
// keep them a small share of memory (at most `most`).
inline std::size_t record_capacity(std::int32_t K, std::int32_t m, std::uint64_t most = std::uint64_t{1} << 18) {
    const std::uint64_t want = 4 * static_cast<std::uint64_t>(K) + 16 * static_cast<std::uint64_t>(m);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(want, std::uint64_t{1} << 12, most));
}

template <class T>
bool room_for(const std::vector<T>& v, std::size_t more) {
    return v.capacity() - v.size() >= more;
}

// The loop of one phase over the m - 1 first-item positions, on a team or on
// the calling thread, with the workers (each a TeamWorker) and their shared
// timed-out flag. Worker is built and sized by the caller through workers().
template <class Worker>
class FirstItemTeam {
  public:
    // For `phases` phases over m candidates, on a team when `parallel` (the
    // stage's size rule). `records` is what each worker may record of a
    // phase; a worker's heap tracks K utilities only when K is within it.
    FirstItemTeam(std::int32_t m, std::int32_t phases, std::int32_t K, std::size_t records, const Deadline& deadline,
                  bool parallel, int chunk)
        : m_(m), chunk_(chunk), team_(parallel, deadline), workers_(team_, worker_units(m, phases)) {
        if (team_.parallel()) {
            for (Worker& w : workers_) w.heap.reserve(K, records);
        }
    }

    bool on_team() const { return team_.parallel(); }
    bool timed_out() const { return team_.timed_out(); }
    ThreadSlots<Worker>& workers() { return workers_; }
    Worker& calling_worker() { return workers_[0]; }
    const Worker& worker(const FirstItemRecord& record) const {
        return workers_[static_cast<std::size_t>(record.thread)];
    }

    // The deadline, read once per first item.
    bool deadline_passed_now() { return team_.deadline_passed_now(); }

    // One phase from the threshold `theta` in force (the one-thread heap's,
    // which the phase raises). On the calling thread alone, one(i) for every
    // position in order; on a team, in rounds of growing shares of the
    // loop's partners: speculate(i, worker, record) on the workers for the
    // round's positions, each worker starting from the threshold in force,
    // then settle(i, record) on the calling thread in order, so that a small
    // first round lifts the threshold the later rounds start from. Either way
    // the deadline is read once per position before its work, and the phase
    // stops at the first read that finds it passed. Worker::clear_records()
    // empties a worker's records before each round.
    template <class One, class Speculate, class Settle>
    void run(const double& theta, One one, Speculate speculate, Settle settle) {
        const std::int64_t n = static_cast<std::int64_t>(m_) - 1;
        if (!team_.parallel()) {
            for (std::int64_t i = 0; i < n && !deadline_passed_now(); ++i) one(i);
            return;
        }
        records_.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), FirstItemRecord{});
        std::int64_t begin = 0;
        for (const std::int64_t share : {64, 16, 4, 1}) {
            const std::int64_t end = round_end(n, share);
            if (end <= begin) continue;
            const double start = theta;
            for (Worker& w : workers_) {
                w.heap.restart(start);
                w.last_position = -1;
                w.clear_records();
            }
            team_.run(end - begin, Schedule::NonmonotonicDynamic, chunk_, [&](std::int64_t k) {
                const std::int64_t i = begin + k;
                FirstItemRecord& record = records_[static_cast<std::size_t>(i)];
                record = FirstItemRecord{};
                const std::size_t tn = workers_.local_index();
                Worker& w = workers_[tn];
                // A worker's threshold bounds the one-thread run's only while
                // it takes positions in ascending order, which the schedule
                // does not promise; going back starts it again.
                if (i < w.last_position) w.heap.restart(start);
                w.last_position = i;
                record.thread = static_cast<std::int32_t>(tn);
                if (deadline_passed_now()) return;
                speculate(i, w, record);
            });
            for (std::int64_t i = begin; i < end; ++i) {
                if (deadline_passed_now()) {
                    records_ = std::vector<FirstItemRecord>{};
                    return;
                }
                settle(i, static_cast<const FirstItemRecord&>(records_[static_cast<std::size_t>(i)]));
            }
            begin = end;
        }
        records_ = std::vector<FirstItemRecord>{};
    }

  private:
    // The positions of every phase's loops; at least one, for the worker
    // of the calling thread, which settles the rounds.
    static std::int64_t worker_units(std::int32_t m, std::int32_t phases) {
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(phases) * (static_cast<std::int64_t>(m) - 1));
    }

    // The positions of the rounds up to 1/share of the loop's partners
    // (position i has i + 1 of them): the first that many positions.
    static std::int64_t round_end(std::int64_t n, std::int64_t share) {
        if (share <= 1) return n;
        const std::uint64_t total = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n + 1) / 2;
        std::int64_t e = 0;
        std::uint64_t partners = 0;
        while (e < n && (partners + static_cast<std::uint64_t>(e + 1)) * static_cast<std::uint64_t>(share) <= total)
            partners += static_cast<std::uint64_t>(++e);
        return e;
    }

    std::int32_t m_;
    int chunk_;
    Team team_;
    ThreadSlots<Worker> workers_;
    std::vector<FirstItemRecord> records_;  // by loop position, each written by the worker that ran it
};

}  // namespace tanvor
