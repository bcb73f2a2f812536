#include "core/memory_guard.h"

#include <sys/resource.h>

#include <cstdlib>

namespace tanvor {

namespace {

// strtoull semantics on purpose: leading blanks and a sign are accepted and
// reading stops at the first non-digit, so "12abc" is 12 and "-1" wraps to
// 2^64 - 1 (in effect no limit). No digit, or the value 0, means "not set".
std::uint64_t budget_from_environment() {
    const char* text = std::getenv("TANVOR_MAX_NATIVE_BYTES");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return 0;
    return static_cast<std::uint64_t>(value);
}

std::uint64_t budget_from_address_space_limit() {
    struct rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool fits_budget(std::uint64_t bytes, std::uint64_t budget, double fraction) {
    if (bytes == 0 || budget == 0) return true;
    const double allowed = static_cast<double>(budget) * fraction;
    // The product can exceed the 64-bit range only for fractions above 1;
    // such a budget admits every request.
    if (!(allowed < 18446744073709551616.0)) return allowed >= 0.0;
    if (allowed < 0.0) return false;
    return static_cast<std::uint64_t>(allowed) >= bytes;
}

}  // namespace

std::uint64_t native_memory_budget_bytes() {
    const std::uint64_t from_env = budget_from_environment();
    if (from_env != 0) return from_env;
    return budget_from_address_space_limit();
}

bool native_request_fits(std::uint64_t bytes, double fraction) {
    if (bytes == 0) return true;
    return fits_budget(bytes, native_memory_budget_bytes(), fraction);
}

void ensure_native_memory_available(std::uint64_t bytes, const std::string& label, double fraction) {
    if (bytes == 0) return;
    const std::uint64_t budget = native_memory_budget_bytes();
    if (fits_budget(bytes, budget, fraction)) return;
    // The message names the whole budget, not the fraction of it that applied.
    throw NativeMemoryError("TANVOR native OOM guard: refusing allocation/request of " + std::to_string(bytes >> 20) +
                            " MiB for " + label + " because the configured address-space budget is " +
                            std::to_string(budget >> 20) +
                            " MiB. Reduce n/p/topK/B, use adaptive binning/hotpath, or raise "
                            "TANVOR_MAX_NATIVE_BYTES / the process memory limit.");
}

}  // namespace tanvor
