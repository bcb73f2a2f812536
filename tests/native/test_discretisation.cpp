#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/bin_code.h"
#include "core/discretisation.h"

namespace {

using Codes = std::vector<std::int32_t>;
using Values = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct KbinsCase {
    const char* name;
    Values values;
    std::int32_t nb;
    Values edges;
    Codes codes;
};

TEST(Kbins, QuantileEdgesAndCodesTable) {
    const KbinsCase cases[] = {
        {"five values, two bins", {1, 2, 3, 4, 5}, 2, {1.0, 3.0, 5.0}, {0, 0, 1, 1, 1}},
        {"five values, four bins", {1, 2, 3, 4, 5}, 4, {1.0, 2.0, 3.0, 4.0, 5.0}, {0, 1, 2, 3, 3}},
        {"order of operations at the edges",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         3,
         {0.0, 3.0000000000000004, 6.000000000000001, 9.0},
         {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}},
        {"repeated positions collapse", {1, 1, 1, 2}, 2, {1.0, 2.0}, {0, 0, 0, 0}},
        {"constant column", {5, 5, 5}, 4, {5.0, 5.0 + 1e-9}, {0, 0, 0}},
        {"single value", {7}, 3, {7.0, 7.0 + 1e-9}, {0}},
        {"non-finite values take no part in the edges",
         {1, kNaN, 2, kInf, 3, -kInf, 4, 5},
         2,
         {1.0, 3.0, 5.0},
         {0, 1, 0, 1, 1, 0, 1, 1}},
        {"all NaN", {kNaN, kNaN}, 3, {0.0, 1.0}, {0, 0}},
        {"empty", {}, 3, {0.0, 1.0}, {}},
        {"a count below 1 is one bin", {3, 1, 2}, 0, {1.0, 3.0}, {0, 0, 0}},
        {"negative count is one bin", {3, 1, 2}, -4, {1.0, 3.0}, {0, 0, 0}},
    };
    for (const KbinsCase& c : cases) {
        const auto [codes, edges] = tanvor::kbins_cpp(c.values, c.nb);
        EXPECT_EQ(edges, c.edges) << c.name;
        EXPECT_EQ(codes, c.codes) << c.name;
    }
}

// Codes against a brute-force count of interior edges not greater than the
// value, and edge invariants, on random columns with ties and non-finite values.
TEST(Kbins, CodesMatchBruteForceEdgeCountOnRandomColumns) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 60);
        const int levels = 1 + static_cast<int>(rng() % 12);
        Values x(n);
        for (double& v : x) {
            const unsigned r = rng() % 20;
            v = r == 0 ? kNaN : r == 1 ? kInf : r == 2 ? -kInf : static_cast<double>(rng() % levels) * 0.37 - 1.0;
        }
        const std::int32_t nb = 1 + static_cast<std::int32_t>(rng() % 25);
        const auto [codes, edges] = tanvor::kbins_cpp(x, nb);
        ASSERT_GE(edges.size(), 2u);
        ASSERT_LE(edges.size(), static_cast<std::size_t>(nb) + 1);
        for (std::size_t e = 1; e < edges.size(); ++e) ASSERT_LT(edges[e - 1], edges[e]);
        double lo = kInf, hi = -kInf;
        for (double v : x)
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        if (lo < hi) {
            EXPECT_EQ(edges.front(), lo);
            EXPECT_EQ(edges.back(), hi);
        }
        for (int i = 0; i < n; ++i) {
            std::int32_t expected = 0;
            for (std::size_t e = 1; e + 1 < edges.size(); ++e) expected += (edges[e] > x[i]) ? 0 : 1;
            ASSERT_EQ(codes[i], expected) << "value " << x[i];
        }
    }
}

// Neighbouring values that straddle +-9e307 make an interpolated edge NaN
// (inf * 0); sorting and de-duplication must still give usable edges.
TEST(Kbins, SurvivesEdgesThatOverflowToNaN) {
    const double big = std::numeric_limits<double>::max();
    const auto [codes, edges] = tanvor::kbins_cpp({-big, big, -big, big}, 5);
    ASSERT_GE(edges.size(), 2u);
    for (std::size_t e = 1; e + 1 < edges.size(); ++e) EXPECT_FALSE(std::isnan(edges[e]));
    for (std::int32_t c : codes) {
        EXPECT_GE(c, 0);
        EXPECT_LE(c, static_cast<std::int32_t>(edges.size()) - 2);
    }
}

bool same_bits(const Values& a, const Values& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The quantile edges written out directly: sort the finite values, then
// interpolate, sort the edges with NaN last and drop repeats.
Values reference_edges(const Values& x, std::int32_t nb) {
    Values s;
    for (double v : x)
        if (std::isfinite(v)) s.push_back(v);
    std::sort(s.begin(), s.end());
    if (s.empty()) return {0.0, 1.0};
    const std::int64_t bins = std::max(nb, 1);
    const std::int64_t last = static_cast<std::int64_t>(s.size()) - 1;
    const double step = 100.0 / static_cast<double>(bins);
    Values e;
    for (std::int64_t i = 0; i <= bins; ++i) {
        const double q = (static_cast<double>(i) * step) / 100.0 * static_cast<double>(last);
        const std::int64_t lo = std::min(static_cast<std::int64_t>(q), last);
        const std::int64_t hi = std::min(lo + 1, last);
        e.push_back((s[hi] - s[lo]) * (q - static_cast<double>(lo)) + s[lo]);
    }
    std::sort(e.begin(), e.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    Values out;
    for (double v : e)
        if (out.empty() || !(out.back() == v || (std::isnan(out.back()) && std::isnan(v)))) out.push_back(v);
    if (out.size() <= 1) return {s[0], s[0] + 1e-9};
    return out;
}

Codes reference_codes(const Values& x, const Values& edges) {
    Codes c;
    for (double v : x) {
        std::int32_t code = 0;
        for (std::size_t e = 1; e + 1 < edges.size(); ++e) code += (edges[e] > v) ? 0 : 1;
        c.push_back(code);
    }
    return c;
}

// Columns long enough for the selection path, in layouts that defeat a
// strided sample (sorted, reversed, sawtooth) and with ties, non-finite
// values and neighbours whose difference overflows.
Values long_column(std::mt19937_64& rng, int kind, int n) {
    std::normal_distribution<double> normal;
    const double big = std::numeric_limits<double>::max();
    Values x(n);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case 0:
                x[i] = normal(rng);
                break;
            case 1:
                x[i] = static_cast<double>(rng() % 5);
                break;
            case 2:
                x[i] = static_cast<double>(i);
                break;
            case 3:
                x[i] = static_cast<double>(n - i) * 0.5;
                break;
            case 4:
                x[i] = static_cast<double>(i % 1000) + (i % 7 == 0 ? 0.25 : 0.0);
                break;
            case 5:
                x[i] = (rng() % 2 ? big : -big) * (0.5 + 0.5 * static_cast<double>(rng() % 100) / 100.0);
                break;
            default:
                x[i] = 7.0;
                break;
        }
        const unsigned r = rng() % 64;
        if (r == 0) x[i] = kNaN;
        if (r == 1) x[i] = kInf;
        if (r == 2) x[i] = -kInf;
    }
    return x;
}

TEST(Kbins, LongColumnsMatchADirectSortAndInterpolation) {
    std::mt19937_64 rng(31);
    for (int kind = 0; kind <= 6; ++kind) {
        for (int n : {1500, 9000, 70000}) {
            const Values x = long_column(rng, kind, n);
            for (std::int32_t nb : {1, 2, 3, 5, 8, 20, 100}) {
                const auto [codes, edges] = tanvor::kbins_cpp(x, nb);
                const Values ref = reference_edges(x, nb);
                ASSERT_TRUE(same_bits(edges, ref)) << "kind " << kind << " n " << n << " nb " << nb;
                ASSERT_EQ(codes, reference_codes(x, ref)) << "kind " << kind << " n " << n << " nb " << nb;
            }
        }
    }
}

// -0.0 and +0.0 compare equal, so only the sort decides which zero comes
// first, and a column whose positions all collapse onto zero keeps that
// zero as its first edge. Selection must not change it.
TEST(Kbins, SignedZeroColumnKeepsTheZeroTheSortPutsFirst) {
    std::mt19937_64 rng(5);
    bool saw_negative = false, saw_positive = false;
    for (int n : {40, 3000, 50000}) {
        for (int layout = 0; layout < 6; ++layout) {
            Values x(n);
            for (int i = 0; i < n; ++i) {
                const bool negative = layout == 0   ? i < n / 2
                                      : layout == 1 ? i >= n / 2
                                      : layout == 2 ? i == n - 1
                                                    : rng() % 2;
                x[i] = negative ? -0.0 : 0.0;
            }
            const auto [codes, edges] = tanvor::kbins_cpp(x, 2);
            const Values ref = reference_edges(x, 2);
            ASSERT_EQ(edges.size(), 2u);
            EXPECT_EQ(std::signbit(edges[0]), std::signbit(ref[0])) << "n " << n << " layout " << layout;
            EXPECT_TRUE(same_bits(edges, ref));
            (std::signbit(ref[0]) ? saw_negative : saw_positive) = true;
            const auto bins = tanvor::quantile_bins_cpp(x, Codes(n, 0), 2, -1, 1);
            EXPECT_TRUE(same_bits(bins.edges, ref));
        }
    }
    // Both zeros come first somewhere, so a fixed answer would be caught.
    EXPECT_TRUE(saw_negative && saw_positive);
}

// The branch-free coders, one value at a time and a block at a time, against
// the library's upper bound, on both sides of the switch from comparing every
// edge to a binary search.
TEST(BinCode, BranchFreeCodesMatchAnUpperBoundSearch) {
    std::mt19937_64 rng(77);
    for (std::size_t m : {0, 1, 2, 7, 16, 17, 40, 199}) {
        for (int trial = 0; trial < 20; ++trial) {
            Values edges(m + 2);
            // Half-integer edges and values, so that values often equal an edge.
            const auto span = static_cast<std::uint64_t>(4 * m + 8);
            for (double& e : edges) e = static_cast<double>(rng() % span) * 0.5 - static_cast<double>(m);
            std::sort(edges.begin(), edges.end());
            edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
            if (trial % 5 == 0 && edges.size() > 2) edges.back() = kInf;
            // 600 values: the block form runs over two full blocks and a partial one.
            Values xs;
            Codes expected_codes;
            for (int k = 0; k < 600; ++k) {
                double x = static_cast<double>(rng() % (span + 8)) * 0.5 - static_cast<double>(m) - 2.0;
                if (k == 0) x = kNaN;
                if (k == 1) x = kInf;
                if (k == 2) x = -kInf;
                std::int32_t expected = 0;
                if (edges.size() >= 3) {
                    if (std::isnan(x)) {
                        expected = static_cast<std::int32_t>(edges.size()) - 2;
                    } else {
                        expected = static_cast<std::int32_t>(std::upper_bound(edges.begin() + 1, edges.end() - 1, x) -
                                                             (edges.begin() + 1));
                    }
                }
                ASSERT_EQ(tanvor::edge_bin_code(edges, x), expected) << "m " << m << " x " << x;
                xs.push_back(x);
                expected_codes.push_back(expected);
            }
            Codes block(xs.size());
            tanvor::edge_bin_codes(edges.data(), edges.size(), xs.data(), xs.size(), block.data());
            ASSERT_EQ(block, expected_codes) << "m " << m;
        }
    }
}

TEST(BinCode, ValueEqualToAnEdgeGoesToTheUpperBin) {
    const Values edges{0.0, 1.0, 2.0, 3.0};
    EXPECT_EQ(tanvor::edge_bin_code(edges, 0.999), 0);
    EXPECT_EQ(tanvor::edge_bin_code(edges, 1.0), 1);
    EXPECT_EQ(tanvor::edge_bin_code(edges, 2.0), 2);
    EXPECT_EQ(tanvor::edge_bin_code(edges, 3.0), 2);
    EXPECT_EQ(tanvor::edge_bin_code(edges, -5.0), 0);
    EXPECT_EQ(tanvor::edge_bin_code(edges, kNaN), 2);
    EXPECT_EQ(tanvor::edge_bin_code(edges, kInf), 2);
    EXPECT_EQ(tanvor::edge_bin_code(edges, -kInf), 0);
    EXPECT_EQ(tanvor::edge_bin_code(Values{0.0, 1.0}, 7.0), 0);
    EXPECT_EQ(tanvor::clamped_edge_bin_code(edges.data(), edges.size(), 2, 2.5), 1);
    EXPECT_EQ(tanvor::clamp_bin_code(-3, 4), 0);
    EXPECT_EQ(tanvor::clamp_bin_code(9, 4), 3);
    EXPECT_EQ(tanvor::clamp_bin_code(5, 0), 0);
}

TEST(BinCode, PrecodedValueIsTruncatedAndClamped) {
    EXPECT_EQ(tanvor::precoded_bin_code(2.7, 4), 2);
    EXPECT_EQ(tanvor::precoded_bin_code(-3.0, 4), 0);
    EXPECT_EQ(tanvor::precoded_bin_code(-0.5, 4), 0);
    EXPECT_EQ(tanvor::precoded_bin_code(9.0, 4), 3);
    EXPECT_EQ(tanvor::precoded_bin_code(1e300, 4), 3);
    EXPECT_EQ(tanvor::precoded_bin_code(-1e300, 4), 0);
    EXPECT_EQ(tanvor::precoded_bin_code(3.0, 0), 0);
}

struct ChooseCase {
    std::int32_t B;
    std::int32_t n_unique;
    std::int32_t expected;
};

TEST(ChooseNb, FixedCountIsCappedByDistinctValuesAndNeverBelowTwo) {
    const Values x{1, 2, 3, 4, 5, 6};
    const Codes y{0, 1, 0, 1, 0, 1};
    const ChooseCase cases[] = {{5, 3, 2}, {50, 200, 50}, {50, 10, 9}, {3, 4, 3}, {2, 100, 2}, {50, 1, 2}, {0, 10, 2}};
    for (const ChooseCase& c : cases)
        EXPECT_EQ(tanvor::choose_nb_cpp(x, y, 2, c.B, c.n_unique), c.expected)
            << "B " << c.B << " n_unique " << c.n_unique;
}

// The literal definition: every i re-bins from a full sort and codes every
// value against the edges; a strictly larger gain of ig_col_cpp wins.
std::int32_t reference_choose_auto(const Values& x, const Codes& y, std::int32_t n_unique) {
    const std::int32_t m = n_unique - 1;
    std::int32_t best = 2;
    double best_ig = 0.0;
    for (std::int32_t i = 2; i <= 20; ++i) {
        std::int32_t b = std::min(i, m);
        if (b < 3) b = 2;
        const double ig = tanvor::ig_col_cpp(reference_codes(x, reference_edges(x, b)), y, 2);
        if (ig > best_ig) best = b;
        if (ig > best_ig) best_ig = ig;
    }
    return best;
}

TEST(ChooseNb, AutomaticModeMatchesTheLiteralDefinition) {
    // Three pure blocks: three bins already carry all of the label information,
    // and no larger count can beat it strictly.
    Values blocks(30);
    Codes block_labels(30);
    for (int i = 0; i < 30; ++i) blocks[i] = i, block_labels[i] = i / 10;
    EXPECT_EQ(tanvor::choose_nb_cpp(blocks, block_labels, 3, -1, 30), 3);

    // Equal gains everywhere: the smallest count stays chosen.
    const Values constant_gain{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(tanvor::choose_nb_cpp(constant_gain, Codes(8, 1), 2, -1, 8), 2);
    // Two or three distinct values: always 2.
    EXPECT_EQ(tanvor::choose_nb_cpp({1, 2, 3, 1, 2, 3}, {0, 1, 2, 0, 1, 2}, 3, -1, 3), 2);

    // Half the trials hold negative labels, which count in their bin's rows
    // but in no class.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 20 + static_cast<int>(rng() % 80);
        Values x(n);
        Codes y(n);
        for (int i = 0; i < n; ++i) {
            x[i] = (rng() % 9 == 0) ? kNaN : static_cast<double>(rng() % 40);
            y[i] = static_cast<std::int32_t>((static_cast<int>(x[i] == x[i] ? x[i] : 0) / 7 + rng() % 2) % 3);
            if (trial % 2 == 1 && rng() % 4 == 0) y[i] = -1;
        }
        const std::int32_t n_unique = 1 + static_cast<std::int32_t>(rng() % 40);
        EXPECT_EQ(tanvor::choose_nb_cpp(x, y, 3, -1, n_unique), reference_choose_auto(x, y, n_unique));
    }
}

// Long columns take the one-coding path; their choice must still be the
// literal one, including exact ties between counts (pure blocks, constant
// labels), large and negative labels, and so many classes that the gains
// come from ig_col_cpp per count instead.
TEST(ChooseNb, AutomaticModeOnLongColumnsMatchesTheLiteralDefinition) {
    std::mt19937_64 rng(19);
    for (int trial = 0; trial < 15; ++trial) {
        const int n = trial % 3 == 0 ? 3000 : 20000;
        const int kind = trial % 6;
        Values x = long_column(rng, kind == 5 ? 0 : kind, n);
        Codes y(n);
        for (int i = 0; i < n; ++i) {
            const double v = std::isfinite(x[i]) ? x[i] : 0.0;
            switch (trial % 5) {
                case 0:
                    y[i] = static_cast<std::int32_t>(i * 3 / n);
                    break;  // pure blocks of the row order
                case 4:
                    y[i] = static_cast<std::int32_t>(i % 997) + (v > 0.0 ? 1000 : 0);
                    break;
                case 1:
                    y[i] = 1;
                    break;
                case 2:
                    y[i] = (v > 0.3 ? 2000000 : 5) + static_cast<std::int32_t>(rng() % 2);
                    break;
                default:
                    y[i] = ((v > 0.0) ^ (rng() % 5 == 0)) - static_cast<std::int32_t>(rng() % 9 == 0);
                    break;
            }
        }
        for (std::int32_t n_unique : {3, 9, 5000}) {
            const std::int32_t chosen = tanvor::choose_nb_cpp(x, y, 3, -1, n_unique);
            ASSERT_EQ(chosen, reference_choose_auto(x, y, n_unique)) << "trial " << trial << " n_unique " << n_unique;
            const auto bins = tanvor::quantile_bins_cpp(x, y, 3, -1, n_unique);
            const auto [codes, edges] = tanvor::kbins_cpp(x, chosen);
            ASSERT_EQ(bins.chosen_nb, chosen);
            ASSERT_TRUE(same_bits(bins.edges, edges));
            ASSERT_EQ(bins.codes, codes);
        }
    }
}

TEST(QuantileCoding, FixedCountGivesTheChoiceAndItsKbins) {
    std::mt19937_64 rng(3);
    const Values x = long_column(rng, 0, 5000);
    const Codes y(5000, 0);
    for (std::int32_t B : {2, 3, 8, 50}) {
        const auto bins = tanvor::quantile_bins_cpp(x, y, 2, B, 40);
        const std::int32_t chosen = tanvor::choose_nb_cpp(x, y, 2, B, 40);
        const auto [codes, edges] = tanvor::kbins_cpp(x, chosen);
        EXPECT_EQ(bins.chosen_nb, chosen);
        EXPECT_TRUE(same_bits(bins.edges, edges));
        EXPECT_EQ(bins.codes, codes);
    }
}

// Entropy in bits with the elbow rule's guard, written out for the test.
double bits_term(double p) { return -p * std::log2(p + 1e-12); }

TEST(ElbowStop, ShortPathTakesTheMiddleCandidate) {
    const Values nine{9, 3, 1, 7, 5, 2, 8, 4, 6};
    const Codes y{0, 1, 0, 1, 0, 1, 0, 1, 0};
    Values edges, scores{42.0};
    EXPECT_EQ(tanvor::elbow_stop_nb_cpp(nine, y, 2, {2, 4, 8}, 0.05, edges, scores), 4);
    EXPECT_EQ(scores, Values({0, 0, 0}));
    EXPECT_EQ(edges, tanvor::kbins_cpp(nine, 4).second);

    EXPECT_EQ(tanvor::elbow_stop_nb_cpp(nine, y, 2, {}, 0.05, edges, scores), 2);
    EXPECT_TRUE(scores.empty());
    EXPECT_EQ(edges, tanvor::kbins_cpp(nine, 2).second);

    EXPECT_EQ(tanvor::elbow_stop_nb_cpp({kNaN, kInf}, {0, 1}, 2, {3}, 0.05, edges, scores), 3);
    EXPECT_EQ(edges, Values({0.0, 1.0}));
}

// Positions 2.25, 4.5 and 6.75 round to 2, 4 and 7 (ties to even): only
// those bins are pure here, so the score is the whole label entropy.
TEST(ElbowStop, OrderStatisticPositionsRoundHalfToEven) {
    const Values x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Codes y{0, 0, 1, 1, 0, 0, 0, 1, 1, 1};
    Values edges, scores;
    EXPECT_EQ(tanvor::elbow_stop_nb_cpp(x, y, 2, {4}, 0.05, edges, scores), 4);
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0], bits_term(0.5) + bits_term(0.5));
    // The final edges interpolate instead.
    EXPECT_EQ(edges, tanvor::kbins_cpp(x, 4).second);
}

// A walk that applies the stopping rule to the returned scores.
std::int32_t reference_walk(const Codes& candidates, const Values& scores, double ratio) {
    std::int32_t chosen = candidates[0];
    double prev = 0.0;
    for (std::size_t t = 0; t < scores.size(); ++t) {
        if (prev > 0 && (scores[t] - prev) / (prev + 1e-9) < ratio) break;
        chosen = candidates[t];
        prev = scores[t];
    }
    return chosen;
}

TEST(ElbowStop, WalkStopsWhenTheRelativeGainFallsBelowTheRatio) {
    std::mt19937 rng(99);
    const Codes candidates{2, 3, 5, 8, 13};
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 10 + static_cast<int>(rng() % 200);
        Values x(n);
        Codes y(n);
        for (int i = 0; i < n; ++i) {
            x[i] = static_cast<double>(rng() % 1000) / 10.0;
            y[i] = static_cast<std::int32_t>((x[i] > 50.0) ^ (rng() % 4 == 0)) + static_cast<std::int32_t>(rng() % 2);
        }
        for (double ratio : {-1e9, 0.0, 0.02, 0.1, 1e9}) {
            Values edges, scores;
            const std::int32_t chosen = tanvor::elbow_stop_nb_cpp(x, y, 3, candidates, ratio, edges, scores);
            ASSERT_FALSE(scores.empty());
            EXPECT_EQ(chosen, reference_walk(candidates, scores, ratio));
            // Scores stop at the candidate that ended the walk.
            if (scores.size() < candidates.size()) {
                EXPECT_NE(chosen, candidates[scores.size() - 1]);
            }
            EXPECT_EQ(edges, tanvor::kbins_cpp(x, chosen).second);
            if (ratio == -1e9) {
                EXPECT_EQ(scores.size(), candidates.size());
            }
        }
    }
}

TEST(ElbowStop, LabelsOutsideTheClassRangeScoreZeroAndTheLastCandidateWins) {
    const Values x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Codes y{5, 6, 5, 6, 5, 6, -1, 5, 6, 5, 6};
    Values edges, scores;
    EXPECT_EQ(tanvor::elbow_stop_nb_cpp(x, y, 2, {2, 4, 3}, 0.05, edges, scores), 3);
    EXPECT_EQ(scores, Values({0, 0, 0}));
}

// A large class count (a label of 10^9 in the caller's data) scores as the
// labels themselves would: only the classes present matter.
TEST(ElbowStop, HugeClassCountGivesTheSameScores) {
    const Values x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const Codes small{0, 0, 1, 0, 1, 1, 2, 1, 2, 2, 0, 2};
    Codes large(small);
    for (std::int32_t& l : large) l = l == 2 ? 1000000000 : l;
    Values e1, s1, e2, s2;
    const std::int32_t c1 = tanvor::elbow_stop_nb_cpp(x, small, 3, {2, 3, 6}, 0.01, e1, s1);
    const std::int32_t c2 = tanvor::elbow_stop_nb_cpp(x, large, 1000000001, {2, 3, 6}, 0.01, e2, s2);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(e1, e2);
}

TEST(ElbowStop, CandidateBelowOneScoresZeroAndGetsOneBin) {
    const Values x{4, 1, 3, 2, 8, 6, 5, 9, 7, 0, 3};
    const Codes y{0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
    Values edges, scores;
    EXPECT_EQ(tanvor::elbow_stop_nb_cpp(x, y, 2, {0}, 0.05, edges, scores), 0);
    EXPECT_EQ(scores, Values({0.0}));
    EXPECT_EQ(edges, Values({0.0, 9.0}));
    for (double v : x) EXPECT_EQ(tanvor::edge_bin_code(edges, v), 0);

    EXPECT_EQ(tanvor::elbow_stop_nb_cpp({1, 2, 3}, {0, 1, 0}, 2, {3, -2}, 0.05, edges, scores), -2);
    EXPECT_EQ(edges, Values({1.0, 3.0}));
}

// A huge candidate is scored without c + 1 allocations or iterations.
TEST(ElbowStop, HugeCandidateIsScoredWithBoundedWork) {
    Values x(50);
    Codes y(50);
    for (int i = 0; i < 50; ++i) x[i] = i % 17, y[i] = (i % 17) > 8;
    Values edges, scores;
    EXPECT_EQ(tanvor::elbow_stop_nb_cpp(x, y, 2, {2, 2147483647}, 1e9, edges, scores), 2);
    ASSERT_EQ(scores.size(), 2u);
    Values ref_edges, ref_scores;
    tanvor::elbow_stop_nb_cpp(x, y, 2, {2, 17}, 1e9, ref_edges, ref_scores);
    // With far more positions than values every distinct value is an edge.
    EXPECT_EQ(scores[1], ref_scores[1]);
}

TEST(ElbowStop, NegativeClassCountThrowsLengthError) {
    Values x(12);
    for (int i = 0; i < 12; ++i) x[i] = i;
    Values edges, scores;
    EXPECT_THROW(tanvor::elbow_stop_nb_cpp(x, Codes(12, 0), -1, {2}, 0.05, edges, scores), std::length_error);
}

}  // namespace
