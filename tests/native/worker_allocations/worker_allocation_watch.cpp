#include "worker_allocation_watch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../test_support.h"
#include "core/deadline.h"
#include "core/team_pace.h"

namespace {

struct WatchState {
    std::atomic<bool> armed{false};
    pthread_t caller{};
    std::atomic<std::int64_t> count{0};
    std::atomic<std::size_t> first_bytes{0};
    std::atomic<std::int64_t> team_regions{0};
};
WatchState watch_state;

// A worker is any other thread, and the calling thread too while it runs
// iterations in a region: the loop body is the same on every thread of the
// team, so an allocation there is one the others make as well.
bool on_a_worker() { return omp_in_parallel() || !pthread_equal(pthread_self(), watch_state.caller); }

void* checked_malloc(std::size_t n) {
    if (watch_state.armed.load(std::memory_order_acquire) && on_a_worker()) {
        if (watch_state.count.fetch_add(1) == 0) watch_state.first_bytes.store(n);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every parallel region opens through this entry of the OpenMP runtime; the
// watch counts those asked to run on more than one thread, so that a test
// knows its input took the team path, and passes them on.
extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
    using Entry = void (*)(void (*)(void*), void*, unsigned, unsigned);
    static const auto runtime = reinterpret_cast<Entry>(dlsym(RTLD_NEXT, "GOMP_parallel"));
    if (watch_state.armed.load(std::memory_order_acquire) && num_threads != 1) watch_state.team_regions.fetch_add(1);
    runtime(fn, data, num_threads, flags);
}

// Every unaligned form is replaced, so that new and delete always pair
// malloc with free (the sanitizer build checks the pairing).
void* operator new(std::size_t n) { return checked_malloc(n); }
void* operator new[](std::size_t n) { return checked_malloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_malloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

WorkerAllocationWatch::WorkerAllocationWatch() {
    watch_state.caller = pthread_self();
    watch_state.count.store(0);
    watch_state.first_bytes.store(0);
    watch_state.team_regions.store(0);
    watch_state.armed.store(true, std::memory_order_release);
}

WorkerAllocationWatch::~WorkerAllocationWatch() { watch_state.armed.store(false, std::memory_order_release); }

std::int64_t WorkerAllocationWatch::count() const { return watch_state.count.load(); }
std::size_t WorkerAllocationWatch::first_bytes() const { return watch_state.first_bytes.load(); }
std::int64_t WorkerAllocationWatch::team_regions() const { return watch_state.team_regions.load(); }

namespace {

// Teams paced to `threads` threads for a scope, as after a region in which
// only that many started at once; the pace stays off when threads is 0.
class PacedTeams {
  public:
    explicit PacedTeams(int threads) : on_(threads > 0) {
        if (!on_) return;
        tanvor::TeamPace& pace = tanvor::team_pace();
        pace.watch(true);
        // Two regions in a row in which one thread started late.
        const std::int64_t now = tanvor::monotonic_now_ns();
        pace.note_region(threads + 1, threads, threads + 1, now);
        pace.note_region(threads + 1, threads, threads + 1, now);
    }
    ~PacedTeams() {
        if (on_) tanvor::team_pace().watch(false);
    }
    PacedTeams(const PacedTeams&) = delete;
    PacedTeams& operator=(const PacedTeams&) = delete;

  private:
    bool on_;
};

}  // namespace

void expect_workers_allocate_nothing(const std::function<std::string()>& call) {
    std::string want;
    {
        ThreadCount one(1);
        want = call();
    }
    // The last case asks for 8 threads while the pace gives teams 3, as beside
    // other work: every stage's loops and slots must take the smaller team.
    struct Setting {
        int threads;
        int paced;  // 0: the pace is off
    };
    for (const Setting setting : {Setting{2, 0}, Setting{4, 0}, Setting{8, 0}, Setting{8, 3}}) {
        SCOPED_TRACE(testing::Message() << setting.threads << " threads, paced to " << setting.paced);
        ThreadCount team(setting.threads);
        PacedTeams paced(setting.paced);
        std::string got;
        std::int64_t count = 0;
        std::size_t first_bytes = 0;
        std::int64_t team_regions = 0;
        {
            WorkerAllocationWatch watch;
            try {
                got = call();
            } catch (const std::bad_alloc&) {
                got = "std::bad_alloc";
            }
            count = watch.count();
            first_bytes = watch.first_bytes();
            team_regions = watch.team_regions();
        }
        EXPECT_GT(team_regions, 0) << "no loop ran on a team";
        EXPECT_EQ(count, 0) << "workers allocated, the first time " << first_bytes << " bytes";
        // The digests are long: only whether they differ is told.
        EXPECT_TRUE(got == want) << (got == "std::bad_alloc" ? "the call ended in std::bad_alloc"
                                                             : "the result differs from one thread's");
    }
}

Digest& Digest::add(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    text_ += std::to_string(bits) + ' ';
    return *this;
}

Digest& Digest::add(std::int64_t v) {
    text_ += std::to_string(v) + ' ';
    return *this;
}
