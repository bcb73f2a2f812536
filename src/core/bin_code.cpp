#include "core/bin_code.h"

namespace tanvor {

void interior_edge_codes(const double* interior, std::size_t m, const double* x, std::size_t n, std::int32_t* out) {
    constexpr std::size_t kBlock = 256;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t len = n - start < kBlock ? n - start : kBlock;
        const double* v = x + start;
        std::int32_t* o = out + start;
        if (m <= kLinearCodeEdges) {
            double count[kBlock];
            for (std::size_t i = 0; i < len; ++i) count[i] = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                const double e = interior[k];
                for (std::size_t i = 0; i < len; ++i) count[i] += (e > v[i]) ? 0.0 : 1.0;
            }
            for (std::size_t i = 0; i < len; ++i) o[i] = static_cast<std::int32_t>(count[i]);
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
