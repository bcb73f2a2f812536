#include "core/discretisation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/bin_code.h"
#include "core/dense_classes.h"
#include "core/entropy.h"
#include "core/parallel.h"

namespace tanvor {

namespace {

// Edges can be NaN (inf * 0 when neighbouring values straddle about
// +-9e307), so sorting uses a total order with NaN last, and de-duplication
// treats NaNs as equal: at most one NaN survives, as the last edge, and the
// interior edges searched by the bin-code rule are never NaN.
bool edge_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
bool edge_same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::int64_t bins_of(std::int32_t nb) { return nb < 1 ? 1 : nb; }

// Where quantile edge i of `bins` bins reads the N ascending values (last =
// N - 1): ranks lo and hi, interpolated at q - lo. Edges computed from a full
// sort and from a selection both come through here, so the two read the
// same ranks in the same order of operations (the step is a division, and q
// is formed before the interpolation).
struct QuantilePosition {
    std::int64_t lo;
    std::int64_t hi;
    double q;
};

QuantilePosition quantile_position(std::int64_t i, std::int64_t bins, std::int64_t last) {
    const double step = 100.0 / static_cast<double>(bins);
    const double q = (static_cast<double>(i) * step) / 100.0 * static_cast<double>(last);
    const std::int64_t lo = std::min(static_cast<std::int64_t>(q), last);
    return {lo, std::min(lo + 1, last), q};
}

// Quantile edges of n values of which every rank that quantile_position
// reads holds its value in ascending order (a sorted array, or one whose
// ranks were placed by select_ranks), into edges. A count below 1 is taken as
// one bin. False when edges may not grow to the bin count. A vector that may
// grow is made afresh, holding the edges in room for one per quantile
// position, or for two, as record sizes count it.
bool quantile_edges_into(const double* ranked, std::int64_t n, std::int32_t nb, std::vector<double>& edges,
                         bool may_grow) {
    if (may_grow) std::vector<double>().swap(edges);
    auto two_edges = [&](double lo, double hi) {
        if (may_grow) {
            edges = std::vector<double>{lo, hi};
            return;
        }
        edges.resize(2);
        edges[0] = lo;
        edges[1] = hi;
    };
    if (n == 0) {
        if (!fit_reserved(edges, 2, may_grow)) return false;
        two_edges(0.0, 1.0);
        return true;
    }
    const std::int64_t bins = bins_of(nb);
    if (!fit_reserved(edges, static_cast<std::size_t>(bins) + 1, may_grow)) return false;
    for (std::int64_t i = 0; i <= bins; ++i) {
        const QuantilePosition at = quantile_position(i, bins, n - 1);
        edges[static_cast<std::size_t>(i)] =
            (ranked[at.hi] - ranked[at.lo]) * (at.q - static_cast<double>(at.lo)) + ranked[at.lo];
    }
    std::sort(edges.begin(), edges.end(), edge_less);
    edges.erase(std::unique(edges.begin(), edges.end(), edge_same), edges.end());
    if (edges.size() <= 1) two_edges(ranked[0], ranked[0] + 1e-9);
    return true;
}

std::vector<double> quantile_edges(const double* ranked, std::int64_t n, std::int32_t nb) {
    std::vector<double> edges;
    quantile_edges_into(ranked, n, nb, edges, true);
    return edges;
}

// The ranks that the edges of the given counts read, ascending and distinct.
bool quantile_ranks_into(std::int64_t n, const std::int32_t* counts, std::size_t n_counts,
                         std::vector<std::int64_t>& ranks, bool may_grow) {
    std::size_t size = 0;
    if (n > 0)
        for (std::size_t k = 0; k < n_counts; ++k) size += 2 * (static_cast<std::size_t>(bins_of(counts[k])) + 1);
    if (!fit_reserved(ranks, size, may_grow)) return false;
    std::size_t at_rank = 0;
    for (std::size_t k = 0; k < n_counts && n > 0; ++k) {
        const std::int64_t bins = bins_of(counts[k]);
        for (std::int64_t i = 0; i <= bins; ++i) {
            const QuantilePosition at = quantile_position(i, bins, n - 1);
            ranks[at_rank++] = at.lo;
            ranks[at_rank++] = at.hi;
        }
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return true;
}

// Moves the values of a[0, n) for which keep(x) holds to the front, in one
// pass without data-dependent branches; returns their number.
template <class Keep>
std::int64_t partition_front(double* a, std::int64_t n, Keep keep) {
    std::int64_t kept = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = a[i];
        a[i] = a[kept];
        a[kept] = x;
        kept += keep(x);
    }
    return kept;
}

// Places at a[r], for every r of the ascending ranks [first, last) (inside
// [0, n)), the value that a sort of a[0, n) puts there.
//
// Floyd-Rivest selection: two pivots read from a sorted sample bracket the
// middle rank closely, and two branch-free passes split the values into
// those below, between and above them. Only the parts that hold wanted ranks
// go on, so a column costs a few passes instead of a sort. The order is
// total on finite values (only the two zeros compare equal with different
// bits, which callers settle by a sort), so any selection finds the values
// the sort finds.
//
// The ranks are the caller's to rewrite: each part's ranks are shifted in
// place to the part's own positions.
void select_ranks(double* a, std::int64_t n, std::int64_t* first, std::int64_t* last, int depth = 0) {
    constexpr std::int64_t kSortBelow = 128;
    // Samples that keep missing (values laid out against the stride) end in
    // a sort, so the work stays n log n and the recursion shallow.
    constexpr int kMaxDepth = 32;
    if (first == last) return;
    if (n <= kSortBelow || depth > kMaxDepth) {
        std::sort(a, a + n);
        return;
    }
    // Pivots reach about three standard deviations of the sampled rank each
    // way, so the middle rank lies between them nearly always.
    constexpr std::int64_t kLargestSample = 511;
    const std::int64_t sample_size = n < 1024 ? 31 : n < 8192 ? 127 : n < 65536 ? 255 : kLargestSample;
    const std::int64_t reach = n < 1024 ? 8 : n < 8192 ? 17 : n < 65536 ? 24 : 34;
    std::array<double, kLargestSample> sample_room;
    double* const sample = sample_room.data();
    for (std::int64_t k = 0; k < sample_size; ++k) sample[k] = a[(k * n) / sample_size];
    const std::int64_t* mid = first + (last - first) / 2;
    const auto at = static_cast<std::int64_t>(static_cast<double>(*mid) / static_cast<double>(n) *
                                              static_cast<double>(sample_size));
    // The pivots are two order statistics of the sample; selecting them
    // gives the values a sort of the sample puts there (a zero's sign aside,
    // which no comparison sees).
    double* const sample_end = sample + sample_size;
    double* const low_at = sample + std::max<std::int64_t>(at - reach, 0);
    double* const high_at = sample + std::min(at + reach, sample_size - 1);
    std::nth_element(sample, low_at, sample_end);
    std::nth_element(low_at + 1, high_at, sample_end);
    const double low = *low_at;
    const double high = *high_at;

    const std::int64_t n_below = partition_front(a, n, [low](double x) { return x < low; });
    const std::int64_t n_between = partition_front(a + n_below, n - n_below, [high](double x) { return !(x > high); });
    if (n_between == n) {
        // The sample missed both tails and nothing was split off.
        std::sort(a, a + n);
        return;
    }
    std::int64_t* between_first = std::lower_bound(first, last, n_below);
    std::int64_t* above_first = std::lower_bound(between_first, last, n_below + n_between);
    auto shift = [](std::int64_t* b, std::int64_t* e, std::int64_t offset) {
        for (std::int64_t* r = b; r != e; ++r) *r -= offset;
    };
    select_ranks(a, n_below, first, between_first, depth + 1);
    // Between equal pivots every value equals the pivot, so the ranks there
    // already hold it.
    if (between_first != above_first && low != high) {
        shift(between_first, above_first, n_below);
        select_ranks(a + n_below, n_between, between_first, above_first, depth + 1);
    }
    if (above_first != last) {
        shift(above_first, last, n_below + n_between);
        select_ranks(a + n_below + n_between, n - n_below - n_between, above_first, last, depth + 1);
    }
}

std::vector<double> finite_values(const std::vector<double>& values) {
    std::vector<double> s(values.size());
    std::size_t n = 0;
    for (double v : values) {
        s[n] = v;
        n += std::isfinite(v);
    }
    s.resize(n);
    return s;
}

// Puts every rank the edges of the given counts read of the finite values s
// in sorted position: by selection when the ranks are few against the
// values, else by a sort.
bool rank_finite_values(std::vector<double>& s, const std::int32_t* counts, std::size_t n_counts,
                        std::vector<std::int64_t>& ranks, bool may_grow) {
    const auto n = static_cast<std::int64_t>(s.size());
    std::int64_t positions = 0;
    for (std::size_t k = 0; k < n_counts; ++k) positions += bins_of(counts[k]) + 1;
    if (2 * positions * 64 > n) {
        std::sort(s.begin(), s.end());
        return true;
    }
    if (!quantile_ranks_into(n, counts, n_counts, ranks, may_grow)) return false;
    select_ranks(s.data(), n, ranks.data(), ranks.data() + ranks.size());
    return true;
}

void rank_finite_values(std::vector<double>& s, std::int32_t nb) {
    std::vector<std::int64_t> ranks;
    rank_finite_values(s, &nb, 1, ranks, true);
}

// Edges of the column for nb bins from its ranked finite values, into edges.
// When every position collapses onto a zero, the first edge is the zero that
// a sort puts first, and -0.0 and +0.0 compare equal: only a sort of the
// finite values in input order tells which comes first, so the column is
// sorted (in `sorted`).
bool column_edges_into(const std::vector<double>& values, const std::vector<double>& ranked, std::int32_t nb,
                       std::vector<double>& edges, std::vector<double>& sorted, bool may_grow) {
    const auto n = static_cast<std::int64_t>(ranked.size());
    if (!quantile_edges_into(ranked.data(), n, nb, edges, may_grow)) return false;
    if (n > 0 && edges[0] == 0.0 && edges.size() == 2) {
        const bool negative_zero =
            std::any_of(values.begin(), values.end(), [](double v) { return v == 0.0 && std::signbit(v); });
        if (negative_zero) {
            if (!fit_reserved(sorted, values.size(), may_grow)) return false;
            std::size_t n_finite = 0;
            for (double v : values) {
                sorted[n_finite] = v;
                n_finite += std::isfinite(v);
            }
            sorted.resize(n_finite);
            std::sort(sorted.begin(), sorted.end());
            return quantile_edges_into(sorted.data(), n, nb, edges, may_grow);
        }
    }
    return true;
}

std::vector<double> column_edges(const std::vector<double>& values, const std::vector<double>& ranked,
                                 std::int32_t nb) {
    std::vector<double> edges;
    std::vector<double> sorted;
    column_edges_into(values, ranked, nb, edges, sorted, true);
    return edges;
}

bool code_against(const std::vector<double>& values, const std::vector<double>& edges, std::vector<std::int32_t>& codes,
                  bool may_grow = true) {
    if (!fit_reserved(codes, values.size(), may_grow)) return false;
    edge_bin_codes(edges.data(), edges.size(), values.data(), values.size(), codes.data());
    return true;
}

std::vector<std::int32_t> codes_against(const std::vector<double>& values, const std::vector<double>& edges) {
    std::vector<std::int32_t> codes;
    code_against(values, edges, codes);
    return codes;
}

std::int32_t at_least_two(std::int64_t c) { return static_cast<std::int32_t>(c >= 3 ? c : 2); }

// The distinct counts that automatic mode evaluates, ascending: min(i, m)
// for i = 2 .. 20, raised to 2. A count repeated by the cap gives the same
// gain again and cannot win a strict comparison.
constexpr std::size_t kAutomaticCounts = 19;
void automatic_counts(std::int32_t n_unique, std::vector<std::int32_t>& counts) {
    const std::int64_t m = static_cast<std::int64_t>(n_unique) - 1;
    counts.clear();
    for (std::int32_t i = 2; i <= 20; ++i) {
        const std::int32_t b = at_least_two(std::min<std::int64_t>(i, m));
        if (counts.empty() || counts.back() != b) counts.push_back(b);
    }
}

// Cells times classes up to this many (or four per row) are counted in one
// table; beyond, the gains come from ig_col_cpp on each count's codes.
constexpr std::size_t kCellClassTable = std::size_t{1} << 16;
// At most 1 + 2 + ... + 19 interior edges over all counts: cells fit a byte.
constexpr std::size_t kMostCells = 191;

std::size_t cell_class_room(std::size_t n_values, std::size_t n_classes) {
    return std::min(kMostCells * n_classes, std::max(kCellClassTable, 4 * n_values));
}

// Gain of each count from the class counts of the union cells: a count's
// interior edges are a subset of the union, so its bins are runs of cells
// and its class counts sums of theirs. Cell u holds the values with u union
// edges not above them, so it lies in the bin of the count's edges not above
// cut[u - 1]. Bins and classes are visited in ig_col_cpp's order.
void gains_from_cells(QuantileScratch& sc, std::size_t n_classes, double h_y, double n_labels) {
    const std::size_t n_cells = sc.cut.size() + 1;
    std::vector<std::int64_t>& bin_class = sc.bin_class;
    for (std::size_t t = 0; t < sc.counts.size(); ++t) {
        const std::vector<double>& e = sc.count_edges[t];
        ConditionalEntropy cond(n_labels);
        std::size_t cell = 0;
        const std::size_t n_bins = e.size() - 1;
        for (std::size_t bin = 0; bin < n_bins; ++bin) {
            std::int64_t rows = 0;
            std::fill(bin_class.begin(), bin_class.end(), 0);
            const bool last_bin = bin + 1 == n_bins;
            while (cell < n_cells && (last_bin || cell == 0 || sc.cut[cell - 1] < e[bin + 1])) {
                rows += sc.cell_rows[cell];
                for (std::size_t c = 0; c < n_classes; ++c) bin_class[c] += sc.cell_class[cell * n_classes + c];
                ++cell;
            }
            bool opened = false;
            for (std::size_t c = 0; c < n_classes; ++c) {
                if (bin_class[c] == 0) continue;
                if (!opened) cond.open_group(static_cast<double>(rows));
                opened = true;
                cond.add_class_count(static_cast<double>(bin_class[c]));
            }
        }
        sc.gains[t] = h_y - cond.total();
    }
}

// Automatic mode, from the finite values of the column in input order
// (ranked in place): the count in 2 .. 20 whose bins carry the most
// information by the gain of ig_col_cpp, the smaller count on ties, as
// sc.counts[sc.best]. Every value is coded once against the union of all
// counts' interior edges, and each count's gain is summed by ig_col_cpp's own
// ConditionalEntropy from the same class counts in the same order: the same
// bits as ig_col_cpp of the count's codes.
bool score_automatic(const std::vector<double>& values, std::vector<double>& finite,
                     const std::vector<std::int32_t>& labels, std::int32_t n_classes, std::int32_t n_unique,
                     QuantileScratch& sc) {
    const bool grow = sc.may_grow;
    if (sc.counts.capacity() < kAutomaticCounts && !grow) return false;
    automatic_counts(n_unique, sc.counts);
    if (!rank_finite_values(finite, sc.counts.data(), sc.counts.size(), sc.ranks, grow)) return false;
    const auto n_finite = static_cast<std::int64_t>(finite.size());
    if (sc.count_edges.size() < sc.counts.size()) {
        if (!grow) return false;
        sc.count_edges.resize(sc.counts.size());
    }
    std::size_t n_interior = 0;
    for (std::size_t t = 0; t < sc.counts.size(); ++t) {
        if (!quantile_edges_into(finite.data(), n_finite, sc.counts[t], sc.count_edges[t], grow)) return false;
        n_interior += sc.count_edges[t].size() - 2;
    }

    const std::size_t n = values.size();
    std::optional<QuantileLabels> own_labels;
    if (sc.labels == nullptr) {
        if (!grow) return false;
        own_labels.emplace(labels, n);
    }
    const QuantileLabels& of_labels = sc.labels != nullptr ? *sc.labels : *own_labels;
    const double h_y = of_labels.entropy;
    if (!fit_reserved(sc.gains, sc.counts.size(), grow) || !fit_reserved(sc.cut, n_interior, grow)) return false;

    std::size_t at_cut = 0;
    for (std::size_t t = 0; t < sc.counts.size(); ++t)
        for (std::size_t k = 1; k + 1 < sc.count_edges[t].size(); ++k) sc.cut[at_cut++] = sc.count_edges[t][k];
    std::sort(sc.cut.begin(), sc.cut.end());
    sc.cut.erase(std::unique(sc.cut.begin(), sc.cut.end()), sc.cut.end());
    const std::size_t n_cells = sc.cut.size() + 1;
    // Dense classes keep the label order, as ig_col_cpp's do.
    const DenseClasses& classes = of_labels.classes;
    const std::size_t n_class = classes.n_classes();
    sc.cells_coded = !(n_class > 0 && n_cells > std::max(kCellClassTable, 4 * n) / n_class);
    if (!sc.cells_coded) {
        if (!grow) return false;
        for (std::size_t t = 0; t < sc.counts.size(); ++t)
            sc.gains[t] = ig_col_cpp(codes_against(values, sc.count_edges[t]), labels, n_classes);
    } else {
        if (!fit_reserved(sc.cell_rows, n_cells, grow) || !fit_reserved(sc.cell_class, n_cells * n_class, grow) ||
            !fit_reserved(sc.cell_of_value, n, grow) || !fit_reserved(sc.bin_class, n_class, grow))
            return false;
        std::fill(sc.cell_rows.begin(), sc.cell_rows.end(), 0);
        std::fill(sc.cell_class.begin(), sc.cell_class.end(), 0);
        constexpr std::size_t kBlock = 4096;
        std::int32_t cells[kBlock];
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t len = std::min(kBlock, n - start);
            interior_edge_codes(sc.cut.data(), sc.cut.size(), values.data() + start, len, cells);
            for (std::size_t k = 0; k < len; ++k) {
                const auto cell = static_cast<std::size_t>(cells[k]);
                const std::int64_t c = classes(labels[start + k]);
                sc.cell_of_value[start + k] = static_cast<std::uint8_t>(cell);
                ++sc.cell_rows[cell];
                // A negative label counts in its bin's rows but in no class.
                if (c >= 0) ++sc.cell_class[cell * n_class + static_cast<std::size_t>(c)];
            }
        }
        gains_from_cells(sc, n_class, h_y, static_cast<double>(labels.size()));
    }

    double best_ig = 0.0;
    sc.best = 0;
    for (std::size_t t = 0; t < sc.counts.size(); ++t) {
        // A NaN gain fails the comparison and leaves the best gain unchanged.
        if (sc.gains[t] > best_ig) {
            sc.best = t;
            best_ig = sc.gains[t];
        }
    }
    // With no positive gain best stays 0, and counts[0] is 2.
    return true;
}

}  // namespace

QuantileLabels::QuantileLabels(const std::vector<std::int32_t>& labels, std::size_t n)
    : classes(labels.data(), n), entropy(entropy_vec(labels, 0)) {}

void QuantileScratch::reserve(std::size_t n_values, std::int32_t B, std::size_t n_classes) {
    may_grow = true;
    const std::size_t most_edges = (B == -1 ? 20 : static_cast<std::size_t>(std::max(B, 1))) + 1;
    // `sorted` serves only a column whose edges all collapse onto a signed
    // zero; on a worker such a column goes back to the calling thread.
    ranks.reserve(2 * (B == -1 ? kAutomaticCounts * 21 : most_edges));
    if (B == -1) {
        counts.reserve(kAutomaticCounts);
        count_edges.resize(kAutomaticCounts);
        for (std::vector<double>& e : count_edges) e.reserve(21);
        cut.reserve(kMostCells);
        gains.reserve(kAutomaticCounts);
        cell_rows.reserve(kMostCells);
        cell_class.reserve(cell_class_room(n_values, n_classes));
        cell_of_value.reserve(n_values);
        bin_class.reserve(n_classes);
        code_of_cell.reserve(kMostCells);
    }
}

// Quantile edges of values already sorted (the elbow rule's).
static std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, std::int32_t nb) {
    return quantile_edges(sorted.data(), static_cast<std::int64_t>(sorted.size()), nb);
}

std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& values,
                                                                    std::int32_t nb) {
    std::vector<double> ranked = finite_values(values);
    rank_finite_values(ranked, nb);
    std::vector<double> edges = column_edges(values, ranked, nb);
    std::vector<std::int32_t> codes;
    code_against(values, edges, codes);
    return {std::move(codes), std::move(edges)};
}

std::int32_t choose_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                           std::int32_t n_classes, std::int32_t B, std::int32_t n_unique) {
    if (B != -1) return at_least_two(std::min<std::int64_t>(B, static_cast<std::int64_t>(n_unique) - 1));
    std::vector<double> finite = finite_values(values);
    QuantileScratch sc;
    score_automatic(values, finite, labels, n_classes, n_unique, sc);
    return sc.counts[sc.best];
}

QuantileCoding quantile_bins_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                                 std::int32_t n_classes, std::int32_t B, std::int32_t n_unique) {
    std::vector<double> finite = finite_values(values);
    QuantileCoding out;
    QuantileScratch sc;
    quantile_bins_into(values, finite, labels, n_classes, B, n_unique, sc, out);
    return out;
}

bool quantile_bins_into(const std::vector<double>& values, std::vector<double>& finite,
                        const std::vector<std::int32_t>& labels, std::int32_t n_classes, std::int32_t B,
                        std::int32_t n_unique, QuantileScratch& sc, QuantileCoding& out) {
    const bool grow = sc.may_grow;
    if (B != -1) {
        // kbins_cpp of the chosen count, on the caller's finite values.
        out.chosen_nb = choose_nb_cpp(values, labels, n_classes, B, n_unique);
        return rank_finite_values(finite, &out.chosen_nb, 1, sc.ranks, grow) &&
               column_edges_into(values, finite, out.chosen_nb, out.edges, sc.sorted, grow) &&
               code_against(values, out.edges, out.codes, grow);
    }
    if (!score_automatic(values, finite, labels, n_classes, n_unique, sc)) return false;
    out.chosen_nb = sc.counts[sc.best];
    if (!column_edges_into(values, finite, out.chosen_nb, out.edges, sc.sorted, grow)) return false;
    if (!sc.cells_coded) return code_against(values, out.edges, out.codes, grow);
    // The chosen interior edges are union edges: a cell's code is the code
    // of its lower union edge.
    const double* interior = out.edges.data() + 1;
    const std::size_t m = out.edges.size() - 2;
    if (!fit_reserved(sc.code_of_cell, sc.cut.size() + 1, grow) || !fit_reserved(out.codes, values.size(), grow))
        return false;
    sc.code_of_cell[0] = 0;
    for (std::size_t u = 1; u < sc.code_of_cell.size(); ++u)
        sc.code_of_cell[u] = interior_edge_code(interior, m, sc.cut[u - 1]);
    for (std::size_t i = 0; i < values.size(); ++i) out.codes[i] = sc.code_of_cell[sc.cell_of_value[i]];
    return true;
}

namespace {

// Order statistics of the sorted values at the candidate's positions, rounded
// half to even, into edges (room for one edge per value, or two). The
// positions never decrease with i, so the next distinct position is found by
// binary search and equal neighbours are dropped as they come: the same edges
// as sorting and de-duplicating all c + 1 of them, in time and memory bounded
// by the number of values even for a huge candidate.
void order_statistic_edges(const std::vector<double>& xs, std::int64_t c, std::vector<double>& edges) {
    const std::int64_t last = static_cast<std::int64_t>(xs.size()) - 1;
    auto position = [&](std::int64_t i) {
        const double pos =
            std::nearbyint((static_cast<double>(i) / static_cast<double>(c)) * static_cast<double>(last));
        return std::min(static_cast<std::int64_t>(pos), last);
    };
    edges.clear();
    edges.push_back(xs[static_cast<std::size_t>(position(0))]);
    std::int64_t i = 0;
    std::int64_t t = position(0);
    // position(c) is the last index, so a later position exists while t < last.
    while (t < last) {
        std::int64_t lo = i + 1;
        std::int64_t hi = c;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (position(mid) > t)
                hi = mid;
            else
                lo = mid + 1;
        }
        i = lo;
        t = position(i);
        const double e = xs[t];
        if (e != edges.back()) edges.push_back(e);
    }
    if (edges.size() <= 1) {
        edges.resize(2);
        edges[0] = xs[0];
        edges[1] = xs[0] + 1e-9;
    }
}

// Label information (bits) kept by the candidate's bins: H(Y) minus the
// weighted entropy of the bins, never below 0. The pairs are sorted, so each
// bin is a run of pairs and one class table serves all bins in turn.
double elbow_score(const std::vector<ElbowPair>& pairs, std::size_t n_classes, const std::vector<double>& xs,
                   std::int64_t c, double h_y, ElbowRoom& room) {
    std::vector<double>& edges = room.stat_edges;
    order_statistic_edges(xs, c, edges);
    const std::size_t n_bins = edges.size() - 1;
    const double total = static_cast<double>(pairs.size());
    std::vector<double>& counts = room.counts;
    counts.assign(n_classes, 0.0);
    std::vector<std::size_t>& touched = room.touched;
    touched.clear();
    double cond = 0.0;
    double bin_rows = 0.0;
    auto close_bin = [&]() {
        if (bin_rows > 0) {
            std::sort(touched.begin(), touched.end());
            const double h_bin = entropy_bits_eps12(counts, touched, bin_rows);
            cond += (bin_rows / total) * std::max(h_bin, 0.0);
        }
        for (std::size_t k : touched) counts[k] = 0.0;
        touched.clear();
        bin_rows = 0.0;
    };
    std::size_t bin = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The bin-code rule, advanced incrementally over ascending values.
        while (bin + 1 < n_bins && pairs[i].value >= edges[bin + 1]) {
            close_bin();
            ++bin;
        }
        const std::int32_t k = pairs[i].label;
        if (k < 0) continue;
        if (counts[k] == 0.0) touched.push_back(static_cast<std::size_t>(k));
        counts[k] += 1.0;
        bin_rows += 1.0;
    }
    close_bin();
    return std::max(h_y - cond, 0.0);
}

}  // namespace

void ElbowRoom::reserve(std::size_t n_values, std::size_t n_classes, std::size_t n_candidates) {
    pairs.reserve(n_values);
    stat_edges.reserve(std::max<std::size_t>(n_values, 2));
    counts.reserve(n_classes);
    touched.reserve(n_classes);
    class_rows.reserve(n_classes);
    all_classes.reserve(n_classes);
    choice.sorted.reserve(n_values);
    choice.scores.reserve(n_candidates);
    may_grow = false;
}

bool sorted_finite_values(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                          std::int32_t n_classes, std::size_t n_candidates, ElbowRoom& room) {
    const bool grow = room.may_grow;
    std::vector<ElbowPair>& pairs = room.pairs;
    std::vector<double>& xs = room.choice.sorted;
    if (!fit_reserved(pairs, values.size(), grow) || !fit_reserved(xs, values.size(), grow)) return false;
    std::size_t n_pairs = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int32_t label = labels[i];
        pairs[n_pairs] = {values[i], label >= 0 && label < n_classes ? label : -1};
        n_pairs += std::isfinite(values[i]);
    }
    pairs.resize(n_pairs);
    xs.resize(n_pairs);
    if (pairs.size() < 10 || n_candidates == 0) {
        for (std::size_t i = 0; i < n_pairs; ++i) xs[i] = pairs[i].value;
        std::sort(xs.begin(), xs.end());
        return true;
    }
    // Equal values may end in any order: nothing depends on it.
    std::sort(pairs.begin(), pairs.end(), [](const ElbowPair& a, const ElbowPair& b) { return a.value < b.value; });
    for (std::size_t i = 0; i < n_pairs; ++i) xs[i] = pairs[i].value;
    return true;
}

bool elbow_walk(const std::vector<double>& values, const std::vector<std::int32_t>& class_labels,
                std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio,
                ElbowRoom& room) {
    const bool grow = room.may_grow;
    const std::size_t k = candidates.size();
    ElbowChoice& out = room.choice;
    if (!fit_reserved(out.scores, 0, grow) || (out.scores.capacity() < k && !grow)) return false;
    if (!sorted_finite_values(values, class_labels, std::max(n_classes, 0), k, room)) return false;
    const std::vector<ElbowPair>& pairs = room.pairs;

    if (pairs.size() < 10 || k == 0) {
        out.chosen = k == 0 ? 2 : candidates[k / 2];
        out.scores.assign(k, 0.0);
        return true;
    }
    if (n_classes < 0) {
        if (!grow) return false;
        throw std::length_error("elbow_stop_nb_cpp: negative class count");
    }
    const auto n_cls = static_cast<std::size_t>(n_classes);
    if (!grow &&
        (room.counts.capacity() < n_cls || room.touched.capacity() < n_cls || room.class_rows.capacity() < n_cls ||
         room.all_classes.capacity() < n_cls || room.stat_edges.capacity() < std::max<std::size_t>(pairs.size(), 2)))
        return false;
    std::vector<double>& class_rows = room.class_rows;
    std::vector<std::size_t>& all_classes = room.all_classes;
    class_rows.assign(n_cls, 0.0);
    all_classes.clear();
    for (const ElbowPair& pr : pairs)
        if (pr.label >= 0) class_rows[static_cast<std::size_t>(pr.label)] += 1.0;
    for (std::size_t c = 0; c < n_cls; ++c)
        if (class_rows[c] > 0) all_classes.push_back(c);
    const double h_y = std::max(entropy_bits_eps12(class_rows, all_classes, static_cast<double>(pairs.size())), 0.0);

    out.chosen = candidates[0];
    double prev = 0.0;
    for (std::int32_t c : candidates) {
        const double g = c >= 1 ? elbow_score(pairs, n_cls, out.sorted, c, h_y, room) : 0.0;
        out.scores.push_back(g);
        if (prev > 0 && (g - prev) / (prev + 1e-9) < stop_ratio) break;
        out.chosen = c;
        prev = g;
    }
    return true;
}

ElbowChoice elbow_walk(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                       std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio) {
    // Classes numbered densely in label order: the same sums in the same
    // order, with tables bounded by the values.
    std::vector<std::int32_t> class_labels(values.size(), -1);
    std::int32_t dense_classes = n_classes;
    if (n_classes >= 0) {
        const DenseClasses classes(labels.data(), values.size(), n_classes);
        for (std::size_t i = 0; i < values.size(); ++i) class_labels[i] = static_cast<std::int32_t>(classes(labels[i]));
        dense_classes = static_cast<std::int32_t>(classes.n_classes());
    }
    ElbowRoom room;
    elbow_walk(values, class_labels, dense_classes, candidates, stop_ratio, room);
    return std::move(room.choice);
}

std::int64_t ElbowChoice::edge_count() const { return sorted.empty() ? 2 : bins_of(chosen) + 1; }

// The final edges interpolate, unlike the order statistics that scored.
std::vector<double> elbow_edges(const ElbowChoice& choice) {
    return kbins_edges_from_sorted_linear(choice.sorted, choice.chosen);
}

bool elbow_edges(const ElbowChoice& choice, std::vector<double>& edges, bool may_grow) {
    return quantile_edges_into(choice.sorted.data(), static_cast<std::int64_t>(choice.sorted.size()), choice.chosen,
                               edges, may_grow);
}

std::int32_t elbow_stop_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                               std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio,
                               std::vector<double>& edges_out, std::vector<double>& scores_out) {
    ElbowChoice choice = elbow_walk(values, labels, n_classes, candidates, stop_ratio);
    edges_out = elbow_edges(choice);
    scores_out = std::move(choice.scores);
    return choice.chosen;
}

}  // namespace tanvor
