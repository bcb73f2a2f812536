// The binary's operator new and delete are replaced so that a test can watch
// the workers of a parallel region: while a WorkerAllocationWatch lives, every
// allocation on a thread other than the one that made the watch, or inside a
// region on any thread, is counted and fails with std::bad_alloc. A worker's
// failed allocation throws where, with memory really gone, its first exception
// would end the process; here the loop carries it out, and the watch names
// what was asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

class WorkerAllocationWatch {
  public:
    WorkerAllocationWatch();
    ~WorkerAllocationWatch();
    WorkerAllocationWatch(const WorkerAllocationWatch&) = delete;
    WorkerAllocationWatch& operator=(const WorkerAllocationWatch&) = delete;

    // Allocations asked for by other threads since the watch was made, and
    // the size of the first of them.
    std::int64_t count() const;
    std::size_t first_bytes() const;
    // Parallel regions opened for more than one thread since the watch was made.
    std::int64_t team_regions() const;
};

// Runs call, which gives its result written out by a Digest, on one thread
// for the result every team must give, then on teams of 2, 4 and 8, and on 8
// asked for while the pace gives teams 3, under a watch: some loop must run on
// the team, no worker may allocate, and each team's result must be the one
// thread's.
void expect_workers_allocate_nothing(const std::function<std::string()>& call);

// A result written out for comparison, doubles by their bits.
class Digest {
  public:
    Digest& add(double v);
    Digest& add(std::int64_t v);
    template <class Vector>
    Digest& add_all(const Vector& values) {
        text_ += '[';
        for (const auto& v : values) add(static_cast<Number<decltype(+v)>>(v));
        text_ += ']';
        return *this;
    }
    const std::string& str() const { return text_; }

  private:
    template <class T>
    using Number = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
    std::string text_;
};
