// The one bin-code rule of the system, shared by preparation, test-row coding
// and the fused paths. A value's code is the number of interior edges that are
// not greater than it: a value equal to an edge goes to the upper bin, NaN and
// +infinity to the last bin, -infinity to bin 0. Callers decide themselves
// what a non-finite value becomes; these helpers only place numbers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tanvor {

// Up to this many interior edges a value is compared with every one of them;
// beyond, a binary search of fewer steps wins.
constexpr std::size_t kLinearCodeEdges = 16;

// Number of the m ascending interior edges that are not greater than x,
// without branches on x: a value between edges costs the same as any other,
// so columns of random values do not pay for mispredicted searches. Both
// forms count !(e > x), which makes NaN count every edge.
inline std::int32_t interior_edge_code(const double* interior, std::size_t m, double x) {
    if (m <= kLinearCodeEdges) {
        std::int32_t code = 0;
        for (std::size_t k = 0; k < m; ++k) code += !(interior[k] > x);
        return code;
    }
    // Every edge before base is not greater than x, and the answer lies in
    // base .. base + len; halving len keeps both true.
    const double* base = interior;
    std::size_t len = m;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = (base[half] > x) ? base : base + half;
        len -= half;
    }
    return static_cast<std::int32_t>(base - interior) + !(*base > x);
}

// Code of x against edges[0 .. n_edges): 0 .. n_edges - 2 (0 with fewer than
// three edges). The interior edges are edges[1 .. n_edges - 1).
inline std::int32_t edge_bin_code(const double* edges, std::size_t n_edges, double x) {
    if (n_edges < 3) return 0;
    return interior_edge_code(edges + 1, n_edges - 2, x);
}

inline std::int32_t edge_bin_code(const std::vector<double>& edges, double x) {
    return edge_bin_code(edges.data(), edges.size(), x);
}

// interior_edge_code of x[0 .. n) into out, a block of values at a time:
// with few edges each edge is compared with the whole block, which the
// compiler turns into vector compares (the counts are summed in double,
// exactly); with many, the binary search takes each halving step for the
// whole block at once, so the steps of different values overlap. Compiled
// on its own (core/bin_code.cpp): inlined into a larger loop, the compiler
// may turn a halving step into a branch on the comparison, which values in
// no particular order mispredict half of the time.
void interior_edge_codes(const double* interior, std::size_t m, const double* x, std::size_t n, std::int32_t* out);

// edge_bin_code of x[0 .. n) into out.
inline void edge_bin_codes(const double* edges, std::size_t n_edges, const double* x, std::size_t n,
                           std::int32_t* out) {
    if (n_edges < 3) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0;
        return;
    }
    interior_edge_codes(edges + 1, n_edges - 2, x, n, out);
}

// Clamps a code to the column's bins 0 .. n_bins - 1: the upper bound first,
// then the lower one, so a column without bins still yields code 0.
inline std::int32_t clamp_bin_code(std::int64_t code, std::int32_t n_bins) {
    const std::int64_t top = static_cast<std::int64_t>(n_bins) - 1;
    if (code > top) code = top;
    if (code < 0) code = 0;
    return static_cast<std::int32_t>(code);
}

// Edge code clamped to the column's own bin count.
inline std::int32_t clamped_edge_bin_code(const double* edges, std::size_t n_edges, std::int32_t n_bins, double x) {
    return clamp_bin_code(edge_bin_code(edges, n_edges, x), n_bins);
}

// A pre-coded value keeps its truncated value as its code, clamped to the
// column's bins (a negative code goes to the first bin). Clamping happens in
// double so that values beyond the 32-bit range land in the last bin instead
// of overflowing the conversion. Callers give non-finite values no bin; a
// NaN reaching here would land in bin 0.
inline std::int32_t precoded_bin_code(double x, std::int32_t n_bins) {
    double t = std::trunc(x);
    const double top = static_cast<double>(n_bins) - 1.0;
    if (t > top) t = top;
    if (!(t >= 0.0)) t = 0.0;
    return static_cast<std::int32_t>(t);
}

// Continuous columns are binned on their min-max scaled value.
inline double scaled_value(double x, double col_min, double col_range) { return (x - col_min) / col_range; }

}  // namespace tanvor
