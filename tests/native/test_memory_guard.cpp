/*
 * Checks the native memory guard: how it reads a byte budget from TANVOR_MAX_NATIVE_BYTES, falls
 * back to the soft address-space limit when that is unset or reads as zero, refuses requests above
 * a fraction of the budget, and words its error. Each test changes the variable through the
 * fixture between calls, so these expectations hold only if the guard rereads it every time. The
 * last test lowers the address-space limit only inside a child process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/memory_guard.h"
#include "test_support.h"

namespace {

constexpr const char* kBudgetVar = "TANVOR_MAX_NATIVE_BYTES";

// Every test sets the variable itself and leaves the process as it found it.
class MemoryGuard : public ::testing::Test {
  protected:
    void set_budget(const char* text) { env_.set(kBudgetVar, text); }  // nullptr: unset

  private:
    ScopedEnv env_;
};

// Expected fallback value: the soft RLIMIT_AS limit, or 0 when getrlimit fails or the limit is
// unlimited.
std::uint64_t address_space_budget() {
    struct rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limit.rlim_cur;
}

// Uses fraction 0.9 throughout; only NativeMemoryError counts as a refusal, and any other
// exception escapes and fails the test.
bool passes(std::uint64_t bytes) {
    try {
        tanvor::ensure_native_memory_available(bytes, "probe", 0.9);
        return true;
    } catch (const tanvor::NativeMemoryError&) {
        return false;
    }
}

struct GuardCase {
    const char* env;
    std::uint64_t bytes;
    bool pass;
};

// The variable is read the way strtoull reads it; the limit is floor(budget * 0.9).
TEST_F(MemoryGuard, PassRuleAroundTheNinetyPercentBoundary) {
    // Worked limits: "1000000" gives 900000; "12abc" and " 12" read as 12, floor(10.8) = 10; "+5"
    // gives floor(4.5) = 4, so 5 is refused; "-1" reads as the largest unsigned 64-bit value, far
    // above 2^62; "1" allows only a zero request; "1048576000" (1000 MiB) allows 900 MiB but not
    // 950 MiB.
    const GuardCase cases[] = {
        {"1000000", 900000, true},
        {"1000000", 900001, false},
        {"12abc", 10, true},
        {"12abc", 11, false},
        {" 12", 10, true},
        {" 12", 11, false},
        {"+5", 4, true},
        {"+5", 5, false},
        {"-1", std::uint64_t{1} << 62, true},
        {"1", 0, true},
        {"1048576000", 996147200, false},
        {"1048576000", 943718400, true},
    };
    for (const GuardCase& c : cases) {
        set_budget(c.env);
        EXPECT_EQ(passes(c.bytes), c.pass) << "budget '" << c.env << "', request " << c.bytes;
    }
}

// Text with no digits, the empty string and zeros all read as 0, which selects the fallback, as an
// unset variable does; a readable value is returned whole, without the 0.9 factor.
TEST_F(MemoryGuard, UnreadableOrZeroVariableFallsBackToAddressSpaceLimit) {
    for (const char* text : {"abc", "", "0", "00"}) {
        set_budget(text);
        EXPECT_EQ(tanvor::native_memory_budget_bytes(), address_space_budget()) << "'" << text << "'";
    }
    set_budget(nullptr);
    EXPECT_EQ(tanvor::native_memory_budget_bytes(), address_space_budget());
    set_budget("12abc");
    EXPECT_EQ(tanvor::native_memory_budget_bytes(), 12u);
}

// The message reports the whole budget, 1000 MiB, not the 900 MiB limit actually applied.
TEST_F(MemoryGuard, MessageNamesRequestAndWholeBudgetInMiB) {
    set_budget("1048576000");
    try {
        tanvor::ensure_native_memory_available(std::uint64_t{950} << 20, "prepare_transactions stripe buffer", 0.9);
        FAIL() << "request of 950 MiB under a 1000 MiB budget passed";
    } catch (const tanvor::NativeMemoryError& e) {
        EXPECT_STREQ(e.what(),
                     "TANVOR native OOM guard: refusing allocation/request of 950 MiB for prepare_transactions "
                     "stripe buffer because the configured address-space budget is 1000 MiB. Reduce n/p/topK/B, "
                     "use adaptive binning/hotpath, or raise TANVOR_MAX_NATIVE_BYTES / the process memory limit.");
    }
    // Both 900001 bytes and the 1000000-byte budget round down to 0 MiB, and catching
    // std::runtime_error shows NativeMemoryError derives from it.
    set_budget("1000000");
    try {
        tanvor::ensure_native_memory_available(900001, "x", 0.9);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(
            std::string(e.what()).find("request of 0 MiB for x because the configured address-space budget is 0 MiB."),
            std::string::npos)
            << e.what();
    }
}

// native_request_fits applies the same budget: 0.5 of 1000 is 500, so 500 fits, 501 does not, and
// a zero request always fits.
TEST_F(MemoryGuard, CacheDecisionUsesTheSameBudget) {
    set_budget("1000");
    EXPECT_TRUE(tanvor::native_request_fits(500, 0.5));
    EXPECT_FALSE(tanvor::native_request_fits(501, 0.5));
    EXPECT_TRUE(tanvor::native_request_fits(0, 0.5));
}

#if defined(__SANITIZE_ADDRESS__)
// Set by GCC's sanitizer macro or by Clang's __has_feature check.
#define TANVOR_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANVOR_UNDER_ASAN 1
#endif
#endif

// The fallback budget is the soft address-space limit; lowered in a child
// process so the test binary keeps its own limit.
TEST_F(MemoryGuard, SoftAddressSpaceLimitIsTheFallbackBudget) {
#ifdef TANVOR_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit worth setting";
#else
    // The threadsafe style starts the child by re-executing the test binary, so it does not
    // inherit this process's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child unsets the variable, lowers the soft limit to 64 GiB or to the hard limit if that
    // is lower, and exits 2 if it cannot; exit code 0 means the budget equals the new soft limit
    // and a request for all of it is refused.
    EXPECT_EXIT(
        {
            set_budget(nullptr);
            struct rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            const rlim_t soft = rlim_t{64} << 30;
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > soft ? soft : limit.rlim_max;
            if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
            const bool budget_ok = tanvor::native_memory_budget_bytes() == limit.rlim_cur;
            bool refused = false;
            try {
                // A request equal to the whole budget exceeds floor(0.9 * budget), so it must be
                // refused.
                tanvor::ensure_native_memory_available(limit.rlim_cur, "probe", 0.9);
            } catch (const tanvor::NativeMemoryError&) {
                refused = true;
            }
            std::_Exit(budget_ok && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
