#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
        EXPECT_EQ(tanvor::choose_nb_cpp(x, y, 2, c.B, c.n_unique), c.expected) << "B " << c.B << " n_unique " << c.n_unique;
}

// The literal definition: every i re-bins with kbins_cpp; a strictly larger gain wins.
std::int32_t reference_choose_auto(const Values& x, const Codes& y, std::int32_t n_unique) {
    const std::int32_t m = n_unique - 1;
    std::int32_t best = 2;
    double best_ig = 0.0;
    for (std::int32_t i = 2; i <= 20; ++i) {
        std::int32_t b = std::min(i, m);
        if (b < 3) b = 2;
        const double ig = tanvor::ig_col_cpp(tanvor::kbins_cpp(x, b).first, y, 2);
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

    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 20 + static_cast<int>(rng() % 80);
        Values x(n);
        Codes y(n);
        for (int i = 0; i < n; ++i) {
            x[i] = (rng() % 9 == 0) ? kNaN : static_cast<double>(rng() % 40);
            y[i] = static_cast<std::int32_t>((static_cast<int>(x[i] == x[i] ? x[i] : 0) / 7 + rng() % 2) % 3);
        }
        const std::int32_t n_unique = 1 + static_cast<std::int32_t>(rng() % 40);
        EXPECT_EQ(tanvor::choose_nb_cpp(x, y, 3, -1, n_unique), reference_choose_auto(x, y, n_unique));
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
