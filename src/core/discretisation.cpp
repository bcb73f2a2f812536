#include "core/discretisation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/bin_code.h"
#include "core/dense_classes.h"
#include "core/entropy.h"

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
// ranks were placed by select_ranks). A count below 1 is taken as one bin.
std::vector<double> quantile_edges(const double* ranked, std::int64_t n, std::int32_t nb) {
    if (n == 0) return {0.0, 1.0};
    const std::int64_t bins = bins_of(nb);
    std::vector<double> edges;
    edges.reserve(static_cast<std::size_t>(bins) + 1);
    for (std::int64_t i = 0; i <= bins; ++i) {
        const QuantilePosition at = quantile_position(i, bins, n - 1);
        edges.push_back((ranked[at.hi] - ranked[at.lo]) * (at.q - static_cast<double>(at.lo)) + ranked[at.lo]);
    }
    std::sort(edges.begin(), edges.end(), edge_less);
    edges.erase(std::unique(edges.begin(), edges.end(), edge_same), edges.end());
    if (edges.size() <= 1) return {ranked[0], ranked[0] + 1e-9};
    return edges;
}

// The ranks that the edges of the given counts read, ascending and distinct.
std::vector<std::int64_t> quantile_ranks(std::int64_t n, const std::vector<std::int32_t>& counts) {
    std::vector<std::int64_t> ranks;
    if (n == 0) return ranks;
    for (std::int32_t nb : counts) {
        const std::int64_t bins = bins_of(nb);
        for (std::int64_t i = 0; i <= bins; ++i) {
            const QuantilePosition at = quantile_position(i, bins, n - 1);
            ranks.push_back(at.lo);
            ranks.push_back(at.hi);
        }
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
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
void select_ranks(double* a, std::int64_t n, const std::int64_t* first, const std::int64_t* last, int depth = 0) {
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
    const std::int64_t sample_size = n < 1024 ? 31 : n < 8192 ? 127 : n < 65536 ? 255 : 511;
    const std::int64_t reach = n < 1024 ? 8 : n < 8192 ? 17 : n < 65536 ? 24 : 34;
    std::vector<double> sample(static_cast<std::size_t>(sample_size));
    for (std::int64_t k = 0; k < sample_size; ++k) sample[k] = a[(k * n) / sample_size];
    const std::int64_t* mid = first + (last - first) / 2;
    const auto at = static_cast<std::int64_t>(static_cast<double>(*mid) / static_cast<double>(n) *
                                              static_cast<double>(sample_size));
    // The pivots are two order statistics of the sample; selecting them
    // gives the values a sort of the sample puts there (a zero's sign aside,
    // which no comparison sees).
    const auto low_at = sample.begin() + std::max<std::int64_t>(at - reach, 0);
    const auto high_at = sample.begin() + std::min(at + reach, sample_size - 1);
    std::nth_element(sample.begin(), low_at, sample.end());
    std::nth_element(low_at + 1, high_at, sample.end());
    const double low = *low_at;
    const double high = *high_at;

    const std::int64_t n_below = partition_front(a, n, [low](double x) { return x < low; });
    const std::int64_t n_between = partition_front(a + n_below, n - n_below, [high](double x) { return !(x > high); });
    if (n_between == n) {
        // The sample missed both tails and nothing was split off.
        std::sort(a, a + n);
        return;
    }
    const std::int64_t* between_first = std::lower_bound(first, last, n_below);
    const std::int64_t* above_first = std::lower_bound(between_first, last, n_below + n_between);
    std::vector<std::int64_t> shifted;
    auto local = [&](const std::int64_t* b, const std::int64_t* e, std::int64_t offset) {
        shifted.assign(b, e);
        for (std::int64_t& r : shifted) r -= offset;
    };
    select_ranks(a, n_below, first, between_first, depth + 1);
    // Between equal pivots every value equals the pivot, so the ranks there
    // already hold it.
    if (between_first != above_first && low != high) {
        local(between_first, above_first, n_below);
        select_ranks(a + n_below, n_between, shifted.data(), shifted.data() + shifted.size(), depth + 1);
    }
    if (above_first != last) {
        local(above_first, last, n_below + n_between);
        select_ranks(a + n_below + n_between, n - n_below - n_between, shifted.data(), shifted.data() + shifted.size(),
                     depth + 1);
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
void rank_finite_values(std::vector<double>& s, const std::vector<std::int32_t>& counts) {
    const auto n = static_cast<std::int64_t>(s.size());
    std::int64_t positions = 0;
    for (std::int32_t nb : counts) positions += bins_of(nb) + 1;
    if (2 * positions * 64 > n) {
        std::sort(s.begin(), s.end());
        return;
    }
    const std::vector<std::int64_t> ranks = quantile_ranks(n, counts);
    select_ranks(s.data(), n, ranks.data(), ranks.data() + ranks.size());
}

// Edges of the column for nb bins from its ranked finite values. When every
// position collapses onto a zero, the first edge is the zero that a sort
// puts first, and -0.0 and +0.0 compare equal: only a sort of the finite
// values in input order tells which comes first, so the column is sorted.
std::vector<double> column_edges(const std::vector<double>& values, const std::vector<double>& ranked,
                                 std::int32_t nb) {
    const auto n = static_cast<std::int64_t>(ranked.size());
    std::vector<double> edges = quantile_edges(ranked.data(), n, nb);
    if (n > 0 && edges[0] == 0.0 && edges.size() == 2) {
        const bool negative_zero =
            std::any_of(values.begin(), values.end(), [](double v) { return v == 0.0 && std::signbit(v); });
        if (negative_zero) {
            std::vector<double> sorted = finite_values(values);
            std::sort(sorted.begin(), sorted.end());
            edges = quantile_edges(sorted.data(), n, nb);
        }
    }
    return edges;
}

void code_against(const std::vector<double>& values, const std::vector<double>& edges,
                  std::vector<std::int32_t>& codes) {
    codes.resize(values.size());
    edge_bin_codes(edges.data(), edges.size(), values.data(), values.size(), codes.data());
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
std::vector<std::int32_t> automatic_counts(std::int32_t n_unique) {
    const std::int64_t m = static_cast<std::int64_t>(n_unique) - 1;
    std::vector<std::int32_t> counts;
    for (std::int32_t i = 2; i <= 20; ++i) {
        const std::int32_t b = at_least_two(std::min<std::int64_t>(i, m));
        if (counts.empty() || counts.back() != b) counts.push_back(b);
    }
    return counts;
}

// Cells times classes up to this many (or four per row) are counted in one
// table; beyond, the gains come from ig_col_cpp on each count's codes.
constexpr std::size_t kCellClassTable = std::size_t{1} << 16;

// The counts that automatic mode scored for one column, the edges of each,
// and the one coding of the values that served all of them.
struct AutomaticScores {
    std::vector<std::int32_t> counts;
    std::vector<double> ranked;  // finite values, every rank the edges read in place
    std::vector<std::vector<double>> edges;
    std::size_t best = 0;
    // The union of all counts' interior edges, and each value's code against
    // it (empty when a table of cells by classes would be too large).
    std::vector<double> cut;
    std::vector<std::uint8_t> cell_of_value;
};

// Gain of each count from the class counts of the union cells: a count's
// interior edges are a subset of the union, so its bins are runs of cells
// and its class counts sums of theirs. Cell u holds the values with u union
// edges not above them, so it lies in the bin of the count's edges not above
// cut[u - 1]. Bins and classes are visited in ig_col_cpp's order.
void gains_from_cells(const AutomaticScores& sc, const std::vector<std::int64_t>& cell_rows,
                      const std::vector<std::int64_t>& cell_class, std::size_t n_classes, double h_y, double n_labels,
                      std::vector<double>& gains) {
    const std::size_t n_cells = sc.cut.size() + 1;
    std::vector<std::int64_t> bin_class(n_classes);
    for (std::size_t t = 0; t < sc.counts.size(); ++t) {
        const std::vector<double>& e = sc.edges[t];
        ConditionalEntropy cond(n_labels);
        std::size_t cell = 0;
        const std::size_t n_bins = e.size() - 1;
        for (std::size_t bin = 0; bin < n_bins; ++bin) {
            std::int64_t rows = 0;
            std::fill(bin_class.begin(), bin_class.end(), 0);
            const bool last_bin = bin + 1 == n_bins;
            while (cell < n_cells && (last_bin || cell == 0 || sc.cut[cell - 1] < e[bin + 1])) {
                rows += cell_rows[cell];
                for (std::size_t c = 0; c < n_classes; ++c) bin_class[c] += cell_class[cell * n_classes + c];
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
        gains[t] = h_y - cond.total();
    }
}

// Automatic mode, from the finite values of the column in input order: the
// count in 2 .. 20 whose bins carry the most information
// by the gain of ig_col_cpp, the smaller count on ties. Every value is coded
// once against the union of all counts' interior edges, and each count's
// gain is summed by ig_col_cpp's own ConditionalEntropy from the same class
// counts in the same order: the same bits as ig_col_cpp of the count's codes.
AutomaticScores score_automatic(const std::vector<double>& values, std::vector<double> finite,
                                const std::vector<std::int32_t>& labels, std::int32_t n_classes,
                                std::int32_t n_unique) {
    AutomaticScores sc;
    sc.counts = automatic_counts(n_unique);
    sc.ranked = std::move(finite);
    rank_finite_values(sc.ranked, sc.counts);
    const auto n_finite = static_cast<std::int64_t>(sc.ranked.size());
    sc.edges.reserve(sc.counts.size());
    for (std::int32_t b : sc.counts) sc.edges.push_back(quantile_edges(sc.ranked.data(), n_finite, b));

    const std::size_t n = values.size();
    const double h_y = entropy_vec(labels, n_classes);
    std::vector<double> gains(sc.counts.size());

    for (const std::vector<double>& e : sc.edges) sc.cut.insert(sc.cut.end(), e.begin() + 1, e.end() - 1);
    std::sort(sc.cut.begin(), sc.cut.end());
    sc.cut.erase(std::unique(sc.cut.begin(), sc.cut.end()), sc.cut.end());
    // At most 1 + 2 + ... + 19 interior edges: cells fit a byte.
    const std::size_t n_cells = sc.cut.size() + 1;
    // Dense classes keep the label order, as ig_col_cpp's do.
    const DenseClasses classes(labels.data(), n);
    const std::size_t n_class = classes.n_classes();
    if (n_class > 0 && n_cells > std::max(kCellClassTable, 4 * n) / n_class) {
        sc.cut.clear();
        for (std::size_t t = 0; t < sc.counts.size(); ++t)
            gains[t] = ig_col_cpp(codes_against(values, sc.edges[t]), labels, n_classes);
    } else {
        std::vector<std::int64_t> cell_rows(n_cells, 0);
        std::vector<std::int64_t> cell_class(n_cells * n_class, 0);
        sc.cell_of_value.resize(n);
        constexpr std::size_t kBlock = 4096;
        std::int32_t cells[kBlock];
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t len = std::min(kBlock, n - start);
            interior_edge_codes(sc.cut.data(), sc.cut.size(), values.data() + start, len, cells);
            for (std::size_t k = 0; k < len; ++k) {
                const auto cell = static_cast<std::size_t>(cells[k]);
                const std::int64_t c = classes(labels[start + k]);
                sc.cell_of_value[start + k] = static_cast<std::uint8_t>(cell);
                ++cell_rows[cell];
                // A negative label counts in its bin's rows but in no class.
                if (c >= 0) ++cell_class[cell * n_class + static_cast<std::size_t>(c)];
            }
        }
        gains_from_cells(sc, cell_rows, cell_class, n_class, h_y, static_cast<double>(labels.size()), gains);
    }

    double best_ig = 0.0;
    for (std::size_t t = 0; t < sc.counts.size(); ++t) {
        // A NaN gain fails the comparison and leaves the best gain unchanged.
        if (gains[t] > best_ig) {
            sc.best = t;
            best_ig = gains[t];
        }
    }
    // With no positive gain best stays 0, and counts[0] is 2.
    return sc;
}

}  // namespace

// Quantile edges of values already sorted (the elbow rule's).
static std::vector<double> kbins_edges_from_sorted_linear(const std::vector<double>& sorted, std::int32_t nb) {
    return quantile_edges(sorted.data(), static_cast<std::int64_t>(sorted.size()), nb);
}

std::pair<std::vector<std::int32_t>, std::vector<double>> kbins_cpp(const std::vector<double>& values,
                                                                    std::int32_t nb) {
    std::vector<double> ranked = finite_values(values);
    rank_finite_values(ranked, {nb});
    std::vector<double> edges = column_edges(values, ranked, nb);
    std::vector<std::int32_t> codes = codes_against(values, edges);
    return {std::move(codes), std::move(edges)};
}

std::int32_t choose_nb_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                           std::int32_t n_classes, std::int32_t B, std::int32_t n_unique) {
    if (B != -1) return at_least_two(std::min<std::int64_t>(B, static_cast<std::int64_t>(n_unique) - 1));
    const AutomaticScores sc = score_automatic(values, finite_values(values), labels, n_classes, n_unique);
    return sc.counts[sc.best];
}

QuantileCoding quantile_bins_cpp(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                                 std::int32_t n_classes, std::int32_t B, std::int32_t n_unique) {
    std::vector<double> finite = finite_values(values);
    QuantileCoding out;
    quantile_bins_into(values, finite, labels, n_classes, B, n_unique, out);
    return out;
}

void quantile_bins_into(const std::vector<double>& values, std::vector<double>& finite,
                        const std::vector<std::int32_t>& labels, std::int32_t n_classes, std::int32_t B,
                        std::int32_t n_unique, QuantileCoding& out) {
    if (B != -1) {
        // kbins_cpp of the chosen count, on the caller's finite values.
        out.chosen_nb = choose_nb_cpp(values, labels, n_classes, B, n_unique);
        rank_finite_values(finite, {out.chosen_nb});
        out.edges = column_edges(values, finite, out.chosen_nb);
        code_against(values, out.edges, out.codes);
        return;
    }
    AutomaticScores sc = score_automatic(values, std::move(finite), labels, n_classes, n_unique);
    out.chosen_nb = sc.counts[sc.best];
    out.edges = column_edges(values, sc.ranked, out.chosen_nb);
    finite = std::move(sc.ranked);
    if (sc.cell_of_value.empty()) {
        code_against(values, out.edges, out.codes);
        return;
    }
    // The chosen interior edges are union edges: a cell's code is the code
    // of its lower union edge.
    const double* interior = out.edges.data() + 1;
    const std::size_t m = out.edges.size() - 2;
    std::vector<std::int32_t> code_of_cell(sc.cut.size() + 1, 0);
    for (std::size_t u = 1; u < code_of_cell.size(); ++u)
        code_of_cell[u] = interior_edge_code(interior, m, sc.cut[u - 1]);
    out.codes.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out.codes[i] = code_of_cell[sc.cell_of_value[i]];
}

namespace {

struct ValueLabel {
    double value;
    std::int32_t label;
};

// Class index of the labels in [0, n_classes) among the pairs: their dense
// classes (same sums, bounded tables).
struct ElbowClasses {
    std::vector<std::int64_t> of_pair;  // -1: outside [0, n_classes)
    std::size_t n_classes = 0;
};

ElbowClasses elbow_classes(const std::vector<ValueLabel>& pairs, std::int32_t n_classes) {
    std::vector<std::int32_t> labels(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) labels[i] = pairs[i].label;
    const DenseClasses classes(labels.data(), labels.size(), n_classes);
    ElbowClasses out;
    out.of_pair.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) out.of_pair[i] = classes(labels[i]);
    out.n_classes = classes.n_classes();
    return out;
}

// Order statistics of the sorted values at the candidate's positions, rounded
// half to even. The positions never decrease with i, so the next distinct
// position is found by binary search and equal neighbours are dropped as they
// come: the same edges as sorting and de-duplicating all c + 1 of them, in
// time and memory bounded by the number of values even for a huge candidate.
std::vector<double> order_statistic_edges(const std::vector<double>& xs, std::int64_t c) {
    const std::int64_t last = static_cast<std::int64_t>(xs.size()) - 1;
    auto position = [&](std::int64_t i) {
        const double pos =
            std::nearbyint((static_cast<double>(i) / static_cast<double>(c)) * static_cast<double>(last));
        return std::min(static_cast<std::int64_t>(pos), last);
    };
    std::vector<double> edges{xs[static_cast<std::size_t>(position(0))]};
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
    if (edges.size() <= 1) return {xs[0], xs[0] + 1e-9};
    return edges;
}

// Label information (bits) kept by the candidate's bins: H(Y) minus the
// weighted entropy of the bins, never below 0. The pairs are sorted, so each
// bin is a run of pairs and one class table serves all bins in turn.
double elbow_score(const std::vector<ValueLabel>& pairs, const ElbowClasses& classes, const std::vector<double>& xs,
                   std::int64_t c, double h_y) {
    const std::vector<double> edges = order_statistic_edges(xs, c);
    const std::size_t n_bins = edges.size() - 1;
    const double total = static_cast<double>(pairs.size());
    std::vector<double> counts(classes.n_classes, 0.0);
    std::vector<std::size_t> touched;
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
        const std::int64_t k = classes.of_pair[i];
        if (k < 0) continue;
        if (counts[k] == 0.0) touched.push_back(static_cast<std::size_t>(k));
        counts[k] += 1.0;
        bin_rows += 1.0;
    }
    close_bin();
    return std::max(h_y - cond, 0.0);
}

}  // namespace

ElbowChoice elbow_walk(const std::vector<double>& values, const std::vector<std::int32_t>& labels,
                       std::int32_t n_classes, const std::vector<std::int32_t>& candidates, double stop_ratio) {
    std::vector<ValueLabel> pairs;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i])) pairs.push_back({values[i], labels[i]});
    const std::size_t k = candidates.size();
    ElbowChoice out;

    if (pairs.size() < 10 || k == 0) {
        out.chosen = k == 0 ? 2 : candidates[k / 2];
        out.scores.assign(k, 0.0);
        out.sorted.reserve(pairs.size());
        for (const ValueLabel& pr : pairs) out.sorted.push_back(pr.value);
        std::sort(out.sorted.begin(), out.sorted.end());
        return out;
    }

    // Equal values may end in any order: nothing depends on it.
    std::sort(pairs.begin(), pairs.end(), [](const ValueLabel& a, const ValueLabel& b) { return a.value < b.value; });
    std::vector<double>& xs = out.sorted;
    xs.reserve(pairs.size());
    for (const ValueLabel& pr : pairs) xs.push_back(pr.value);

    if (n_classes < 0) throw std::length_error("elbow_stop_nb_cpp: negative class count");
    const ElbowClasses classes = elbow_classes(pairs, n_classes);
    std::vector<double> class_rows(classes.n_classes, 0.0);
    std::vector<std::size_t> all_classes;
    for (std::int64_t c : classes.of_pair)
        if (c >= 0) class_rows[c] += 1.0;
    for (std::size_t c = 0; c < classes.n_classes; ++c)
        if (class_rows[c] > 0) all_classes.push_back(c);
    const double h_y = std::max(entropy_bits_eps12(class_rows, all_classes, static_cast<double>(pairs.size())), 0.0);

    out.chosen = candidates[0];
    double prev = 0.0;
    for (std::int32_t c : candidates) {
        const double g = c >= 1 ? elbow_score(pairs, classes, xs, c, h_y) : 0.0;
        out.scores.push_back(g);
        if (prev > 0 && (g - prev) / (prev + 1e-9) < stop_ratio) break;
        out.chosen = c;
        prev = g;
    }
    return out;
}

std::int64_t ElbowChoice::edge_count() const { return sorted.empty() ? 2 : bins_of(chosen) + 1; }

// The final edges interpolate, unlike the order statistics that scored.
std::vector<double> elbow_edges(const ElbowChoice& choice) {
    return kbins_edges_from_sorted_linear(choice.sorted, choice.chosen);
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
