// Scoring of augmented pair candidates: every unordered pair of source columns
// gives four derived columns (product, absolute difference, sum, signed
// difference), each binned adaptively into 2..12 quantile bins over its
// distinct values and scored by the best gain in bits about the labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/input_views.h"

namespace tanvor {

struct PairCandidateRecord {
    std::int64_t left = 0;
    std::int64_t right = 0;
    std::uint8_t op = 0;
    double transform_ig = 0.0;
    std::vector<double> bin_edges;  // empty when no binning had a positive gain
    std::int64_t eligible_count = 0;
    double eligible_rate = 0.0;
    double missing_pair_rate = 0.0;
    double reference_raw_value = 0.0;
};

struct PairCandidateResult {
    std::vector<PairCandidateRecord> candidates;
    std::int64_t total_candidate_count = 0;
};

// The operation's name part, the left name, "__", the right name.
std::string pair_feature_name(const PairCandidateRecord& rec, const std::vector<std::string>& names);

// The operation's formula around the two column names, e.g. abs(L - R).
std::string pair_formula(const PairCandidateRecord& rec, const std::vector<std::string>& names);

// Best first: the greater gain, then the smaller generated name, compared as
// unsigned bytes with the shorter name first on a common prefix. A NaN gain is
// never better, whichever side it is on.
bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& names);

// X row-major n x p, y dense class numbers (-1 for none) with K classes.
// Every candidate is scored; top_k < 0 keeps all in natural order, 0 none and
// top_k > 0 the best ones, worst first; sort puts the kept ones best first.
// Pairs are scored on all threads, but their records are taken on the calling
// thread in the natural order, so the output, the heap and the count are the
// serial ones.
PairCandidateResult compute_pair_candidates_native(const double* X, const std::int64_t* y, std::int64_t n,
                                                   std::int64_t p, std::int64_t K,
                                                   const std::vector<std::string>& names, std::int64_t top_k,
                                                   bool sort);

// The engine on raw labels, one per row of X, and one name per column: the
// labels are recoded to dense classes first.
PairCandidateResult score_pair_candidates_cpp(const RowMajorView<double>& X, const std::int64_t* y,
                                              const std::vector<std::string>& names, std::int64_t top_k, bool sort);

}  // namespace tanvor
