// Advisory native memory guard: before its largest buffers the native code
// asks whether an estimated byte count fits the process's budget, so that
// Python sees a MemoryError with an explanation instead of the process dying
// half-way through a computation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tanvor {

class NativeMemoryError : public std::runtime_error {
  public:
    explicit NativeMemoryError(const std::string& message) : std::runtime_error(message) {}
};

// The budget in bytes, read afresh at every call: TANVOR_MAX_NATIVE_BYTES
// (parsed as strtoull does, base 10) when it reads as a non-zero number, else
// the soft address-space limit; 0 means there is no budget.
std::uint64_t native_memory_budget_bytes();

// True when the request is 0 bytes, there is no budget, or
// floor(budget * fraction) >= bytes. The category-cache decisions use it with
// the fraction 0.5; the guard with the fraction its caller passes.
bool native_request_fits(std::uint64_t bytes, double fraction);

// The share of the budget that every guarded request may take.
constexpr double kMemoryGuardFraction = 0.9;

// Throws NativeMemoryError naming the label, the request and the whole budget
// when the request does not fit the budget times the fraction.
void ensure_native_memory_available(std::uint64_t bytes, const std::string& label, double fraction);

}  // namespace tanvor
