#include "core/bin_code.h"

namespace tanvor {

namespace {

// The codes of len values against few edges. A function of its own, so that
// the halving steps below keep their form: sharing a body with this loop, the
// compiler turned them into branches.
__attribute__((noinline)) void linear_edge_codes(const double* interior, std::size_t m, const double* v,
                                                 std::size_t len, std::int32_t* o) {
    // Groups of values stay in vector registers while every edge
    // passes over them; each comparison adds its mask (-1 where the
    // edge is greater) to the group's counts, so a value's code is m
    // plus its count, and NaN, greater than no edge, gets m.
    using Pair = double __attribute__((vector_size(16)));
    using Mask = long long __attribute__((vector_size(16)));
    constexpr std::size_t kPairs = 4;
    constexpr std::size_t kGroup = 2 * kPairs;
    const auto mm = static_cast<long long>(m);
    std::size_t i = 0;
    for (; i + kGroup <= len; i += kGroup) {
        Pair value[kPairs];
        Mask greater[kPairs];
        for (std::size_t g = 0; g < kPairs; ++g) {
            value[g] = Pair{v[i + 2 * g], v[i + 2 * g + 1]};
            greater[g] = Mask{0, 0};
        }
        for (std::size_t k = 0; k < m; ++k) {
            const Pair e = Pair{interior[k], interior[k]};
            for (std::size_t g = 0; g < kPairs; ++g) greater[g] += e > value[g];
        }
        for (std::size_t g = 0; g < kPairs; ++g) {
            o[i + 2 * g] = static_cast<std::int32_t>(mm + greater[g][0]);
            o[i + 2 * g + 1] = static_cast<std::int32_t>(mm + greater[g][1]);
        }
    }
    for (; i < len; ++i) o[i] = interior_edge_code(interior, m, v[i]);
}

}  // namespace

void interior_edge_codes(const double* interior, std::size_t m, const double* x, std::size_t n, std::int32_t* out) {
    constexpr std::size_t kBlock = 256;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t len = n - start < kBlock ? n - start : kBlock;
        const double* v = x + start;
        std::int32_t* o = out + start;
        if (m <= kLinearCodeEdges) {
            linear_edge_codes(interior, m, v, len, o);
            continue;
        }
        std::size_t base[kBlock] = {};
        // The same halving steps as interior_edge_code, taken for every value.
        for (std::size_t rest = m; rest > 1; rest -= rest / 2) {
            const std::size_t half = rest / 2;
            for (std::size_t i = 0; i < len; ++i) base[i] += (interior[base[i] + half] > v[i]) ? 0 : half;
        }
        for (std::size_t i = 0; i < len; ++i) o[i] = static_cast<std::int32_t>(base[i]) + !(interior[base[i]] > v[i]);
    }
}

}  // namespace tanvor
