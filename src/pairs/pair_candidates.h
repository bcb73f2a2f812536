// Scoring of augmented pair candidates: every unordered pair of source columns
// gives four derived columns (product, absolute difference, sum, signed
// difference), each binned adaptively into 2..12 quantile bins over its
// distinct values and scored by the best gain in bits about the labels.
//
// Included only by pairs_bind.cpp: the whole component has internal linkage.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.h"
#include "core/thread_slots.h"
#include "pairs/column_pair_blocks.h"
#include "pairs/pair_measures.h"

namespace {

namespace py = pybind11;

// The operations of an augmented pair, by code; codes above 3 only reach the
// text table from records built outside the scoring engine.
struct PairOpText {
    const char* name_part;
    const char* operation;
    const char* formula_open;
    const char* formula_between;
    const char* formula_close;
};

constexpr int kPairOpCount = 4;

inline const PairOpText& pair_op_text(std::uint8_t op) {
    static const PairOpText table[kPairOpCount + 1] = {
        {"augmented_pair_prod__", "product", "", " * ", ""},
        {"augmented_pair_absdiff__", "absolute_difference", "abs(", " - ", ")"},
        {"augmented_pair_sum__", "sum", "", " + ", ""},
        {"augmented_pair_diff__", "signed_difference", "", " - ", ""},
        {"augmented_pair_unknown__", "unknown", "", " ? ", ""},
    };
    return table[op < kPairOpCount ? op : kPairOpCount];
}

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

inline std::string pair_feature_name(const PairCandidateRecord& rec, const std::vector<std::string>& names) {
    return pair_op_text(rec.op).name_part + names[rec.left] + "__" + names[rec.right];
}

// The bytes of a generated name, read without building it: names are compared
// only when gains tie, and a sort of many zero-gain candidates would otherwise
// build two strings per comparison.
class PairNameBytes {
  public:
    PairNameBytes(const PairCandidateRecord& rec, const std::vector<std::string>& names)
        : parts_{pair_op_text(rec.op).name_part, names[rec.left], "__", names[rec.right]} {}

    bool next(unsigned char& byte) {
        while (part_ < parts_.size() && pos_ == parts_[part_].size()) {
            ++part_;
            pos_ = 0;
        }
        if (part_ == parts_.size()) return false;
        byte = static_cast<unsigned char>(parts_[part_][pos_++]);
        return true;
    }

  private:
    std::array<std::string_view, 4> parts_;
    std::size_t part_ = 0;
    std::size_t pos_ = 0;
};

// Bytewise as unsigned bytes; on a common prefix the shorter name is smaller.
inline bool pair_name_less(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& names) {
    PairNameBytes x(a, names);
    PairNameBytes y(b, names);
    unsigned char bx = 0;
    unsigned char by = 0;
    for (;;) {
        const bool has_x = x.next(bx);
        const bool has_y = y.next(by);
        if (!has_y) return false;
        if (!has_x) return true;
        if (bx != by) return bx < by;
    }
}

// Best first: the greater gain, then the smaller name. A NaN gain is never
// better, whichever side it is on.
inline bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                                  const std::vector<std::string>& names) {
    if (std::isnan(a.transform_ig) || std::isnan(b.transform_ig)) return false;
    if (a.transform_ig != b.transform_ig) return a.transform_ig > b.transform_ig;
    return pair_name_less(a, b, names);
}

// Heap order in which the top is the worst kept candidate.
struct PairWorstFirstComparator {
    const std::vector<std::string>& names;
    bool operator()(const PairCandidateRecord& a, const PairCandidateRecord& b) const {
        return pair_candidate_better(a, b, names);
    }
};

constexpr std::int64_t kPairMaxBins = 12;

// Everything one thread needs to score the derived columns of a pair of n
// rows. The four operations are scored one after another, so a thread holds
// one derived column at a time: its available values with their labels, in
// row order until they are sorted by value in place. Reserved once on the
// calling thread: every later clear(), resize() or assign() stays within the
// capacity, so the scoring threads allocate nothing.
struct PairScratch {
    std::vector<ValueLabel> rows;
    std::vector<double> distinct;
    std::vector<double> edges;
    std::vector<double> interior;
    MeasureCounts counts;

    void reserve(std::int64_t n, std::int64_t K) {
        const std::size_t n_rows = static_cast<std::size_t>(n);
        rows.reserve(n_rows);
        distinct.reserve(n_rows);
        edges.reserve(static_cast<std::size_t>(kPairMaxBins + 1));
        interior.reserve(static_cast<std::size_t>(kPairMaxBins));
        counts.reserve(kPairMaxBins, K);
    }
};

// The score of one derived column as a scoring thread leaves it. The edges are
// held inline, so the record's edge vector is built by the calling thread.
struct ScoredDerivedColumn {
    bool scored = false;  // false when fewer than three values were available
    double transform_ig = 0.0;
    std::array<double, kPairMaxBins + 1> edges{};
    std::size_t edge_count = 0;  // 0 when no binning had a positive gain
    std::int64_t eligible_count = 0;
    double sum = 0.0;
};

using PairScores = std::array<ScoredDerivedColumn, kPairOpCount>;

// Edges of k bins over the distinct values: position (l * (|U| - 1)) / k with
// the product formed first, linearly interpolated, repeated edges dropped.
inline void distinct_quantile_edges(const std::vector<double>& distinct, std::int64_t k, std::vector<double>& edges) {
    edges.clear();
    const double span = static_cast<double>(distinct.size() - 1);
    for (std::int64_t l = 0; l <= k; ++l) {
        const double pos = (static_cast<double>(l) * span) / static_cast<double>(k);
        const double lo = std::floor(pos);
        const double hi = std::ceil(pos);
        const double f = pos - lo;
        const double edge =
            (1.0 - f) * distinct[static_cast<std::size_t>(lo)] + f * distinct[static_cast<std::size_t>(hi)];
        if (edges.empty() || edge != edges.back()) edges.push_back(edge);
    }
}

// Scores one derived column of at least three rows, sorting them by value.
// The first k with the greatest positive gain wins; without one the candidate
// keeps gain 0 and no edges.
inline void score_derived_column(std::int64_t K, PairScratch& scratch, ScoredDerivedColumn& out) {
    std::vector<ValueLabel>& rows = scratch.rows;
    const std::int64_t m = static_cast<std::int64_t>(rows.size());
    const double h_y = entropy_labels(rows.data(), m, K, scratch.counts);

    // Gains depend only on the code-by-class counts, so the rows are coded in
    // ascending order of value: one sort per candidate, then a sweep per k.
    std::sort(rows.begin(), rows.end(), [](const ValueLabel& a, const ValueLabel& b) { return a.first < b.first; });
    scratch.distinct.clear();
    for (const ValueLabel& row : rows)
        if (scratch.distinct.empty() || row.first != scratch.distinct.back()) scratch.distinct.push_back(row.first);

    out.transform_ig = 0.0;
    out.edge_count = 0;
    const std::int64_t n_distinct = static_cast<std::int64_t>(scratch.distinct.size());
    for (std::int64_t k = 2; k <= std::min(n_distinct, kPairMaxBins); ++k) {
        distinct_quantile_edges(scratch.distinct, k, scratch.edges);
        if (scratch.edges.size() < 3) continue;
        scratch.interior.assign(scratch.edges.begin() + 1, scratch.edges.end() - 1);
        order_cuts_for_counting(scratch.interior);
        const double ig = ascending_rows_ig(rows.data(), m, scratch.interior, K, h_y, scratch.counts);
        if (ig > out.transform_ig) {
            out.transform_ig = ig;
            std::copy(scratch.edges.begin(), scratch.edges.end(), out.edges.begin());
            out.edge_count = scratch.edges.size();
        }
    }
}

// The value of operation op for finite a and b, when it is available: an
// overflowing product or sum, or a difference that is not finite, is dropped
// for its operation alone.
inline bool derived_value(int op, double a, double b, double& v) {
    switch (op) {
        case 0:
            v = a * b;
            break;
        case 1:
            v = std::abs(a - b);
            break;
        case 2:
            v = a + b;
            break;
        default:
            v = a - b;
            break;
    }
    return std::isfinite(v);
}

// The four derived columns of one pair of the row-major n x p matrix X.
inline void score_column_pair(const double* X, const std::int64_t* y, std::int64_t n, std::int64_t p, std::int64_t K,
                              const ColumnPair& pair, PairScratch& scratch, PairScores& scores) {
    for (int op = 0; op < kPairOpCount; ++op) {
        std::vector<ValueLabel>& rows = scratch.rows;
        rows.clear();
        double sum = 0.0;  // in row order: it gives the reference value
        for (std::int64_t r = 0; r < n; ++r) {
            const double a = X[r * p + pair.left];
            const double b = X[r * p + pair.right];
            double v = 0.0;
            if (!std::isfinite(a) || !std::isfinite(b) || !derived_value(op, a, b, v)) continue;
            rows.push_back({v, y[r]});
            sum += v;
        }
        ScoredDerivedColumn& out = scores[op];
        out.eligible_count = static_cast<std::int64_t>(rows.size());
        out.sum = sum;
        out.scored = out.eligible_count >= 3;
        if (out.scored) score_derived_column(K, scratch, out);
    }
}

// Where scored records go: all of them, none, or a bounded heap of the best.
class PairCandidateSink {
  public:
    PairCandidateSink(std::int64_t top_k, const std::vector<std::string>& names) : top_k_(top_k), worst_first_{names} {}

    void offer(PairCandidateRecord&& rec) {
        if (top_k_ < 0) {
            kept_.push_back(std::move(rec));
            return;
        }
        if (top_k_ == 0) return;
        if (static_cast<std::int64_t>(kept_.size()) < top_k_) {
            kept_.push_back(std::move(rec));
            std::push_heap(kept_.begin(), kept_.end(), worst_first_);
            return;
        }
        if (!pair_candidate_better(rec, kept_.front(), worst_first_.names)) return;
        std::pop_heap(kept_.begin(), kept_.end(), worst_first_);
        kept_.back() = std::move(rec);
        std::push_heap(kept_.begin(), kept_.end(), worst_first_);
    }

    // The kept records: natural order when unbounded, worst first from a heap.
    std::vector<PairCandidateRecord> take() {
        if (top_k_ <= 0) return std::move(kept_);
        std::vector<PairCandidateRecord> out;
        out.reserve(kept_.size());
        while (!kept_.empty()) {
            std::pop_heap(kept_.begin(), kept_.end(), worst_first_);
            out.push_back(std::move(kept_.back()));
            kept_.pop_back();
        }
        return out;
    }

  private:
    std::int64_t top_k_;
    PairWorstFirstComparator worst_first_;
    std::vector<PairCandidateRecord> kept_;
};

// X row-major n x p, y dense class numbers (-1 for none) with K classes. Runs
// without the interpreter lock: it touches native data only. Pairs are scored
// on all threads, but their records reach the sink on the calling thread in the
// natural order, so the output, the heap and the count are the serial ones.
inline PairCandidateResult compute_pair_candidates_native(const double* X, const std::int64_t* y, std::int64_t n,
                                                          std::int64_t p, std::int64_t K,
                                                          const std::vector<std::string>& names, std::int64_t top_k,
                                                          bool sort) {
    PairCandidateResult result;
    if (n < 3 || p < 2) return result;

    const std::int64_t pair_count = p * (p - 1) / 2;
    const int threads = threads_for_row_work(pair_count, n);
    // Reserved here for the threads that can take a pair, so that scoring
    // allocates nothing.
    tanvor::ThreadSlots<PairScratch> scratch(threads > 1, pair_count);
    for (PairScratch& s : scratch) s.reserve(n, K);
    PairCandidateSink sink(top_k, names);
    const double rate_denominator = static_cast<double>(std::max<std::int64_t>(n, 1));

    const auto every_pair = [](std::int64_t, std::int64_t) { return true; };
    const auto score = [&](const ColumnPair& pair, PairScores& scores) {
        score_column_pair(X, y, n, p, K, pair, scratch.local(), scores);
    };
    const auto take = [&](const ColumnPair& pair, const PairScores& scores) {
        for (int op = 0; op < kPairOpCount; ++op) {
            const ScoredDerivedColumn& scored = scores[op];
            if (!scored.scored) continue;
            PairCandidateRecord rec;
            rec.left = pair.left;
            rec.right = pair.right;
            rec.op = static_cast<std::uint8_t>(op);
            rec.transform_ig = scored.transform_ig;
            rec.bin_edges.assign(scored.edges.begin(), scored.edges.begin() + scored.edge_count);
            rec.eligible_count = scored.eligible_count;
            rec.eligible_rate = static_cast<double>(scored.eligible_count) / rate_denominator;
            rec.missing_pair_rate = 1.0 - rec.eligible_rate;
            rec.reference_raw_value = scored.sum / static_cast<double>(scored.eligible_count);
            ++result.total_candidate_count;
            sink.offer(std::move(rec));
        }
    };
    for_each_column_pair<PairScores>(p, threads, every_pair, score, take);

    result.candidates = sink.take();
    if (sort) {
        // Gains are never NaN here, so the order is a strict weak order.
        std::sort(result.candidates.begin(), result.candidates.end(),
                  [&names](const PairCandidateRecord& a, const PairCandidateRecord& b) {
                      return pair_candidate_better(a, b, names);
                  });
    }
    return result;
}

inline py::dict pair_candidate_to_dict(const PairCandidateRecord& rec, const std::vector<std::string>& names) {
    const PairOpText& text = pair_op_text(rec.op);
    const std::string& left = names[rec.left];
    const std::string& right = names[rec.right];
    py::dict d;
    d["name"] = pair_feature_name(rec, names);
    d["operation"] = text.operation;
    d["inputs"] = py::make_tuple(left, right);
    d["formula"] = std::string(text.formula_open) + left + text.formula_between + right + text.formula_close;
    d["transform_ig"] = rec.transform_ig;
    if (rec.bin_edges.empty())
        d["transform_bin_edges"] = py::none();
    else
        d["transform_bin_edges"] = py::cast(rec.bin_edges);
    d["eligible_count"] = rec.eligible_count;
    d["eligible_rate"] = rec.eligible_rate;
    d["missing_pair_rate"] = rec.missing_pair_rate;
    d["reference_raw_value"] = rec.reference_raw_value;
    d["pair_missing_policy"] = "reference_value_for_unavailable_pair";
    return d;
}

// Checks the arguments, then scores with the interpreter lock released.
inline PairCandidateResult score_pairs_unlocked(const ContiguousArray<double>& X,
                                                const ContiguousArray<std::int64_t>& y,
                                                const std::vector<std::string>& col_names, std::int64_t top_k,
                                                bool sort) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    if (X.shape(0) != y.shape(0)) throw std::invalid_argument("X and y row counts do not match.");
    if (static_cast<py::ssize_t>(col_names.size()) != X.shape(1))
        throw std::invalid_argument("col_names length does not match X columns.");
    require_utf8_column_names(col_names);

    const double* x = X.data();
    const std::int64_t* labels = y.data();
    const std::int64_t n = X.shape(0);
    const std::int64_t p = X.shape(1);
    PairCandidateResult result;
    {
        // Only the converted arrays and the copied names are read below.
        py::gil_scoped_release release;
        const DenseLabels classes = dense_class_labels(labels, n);
        result =
            compute_pair_candidates_native(x, classes.classes.data(), n, p, classes.n_classes, col_names, top_k, sort);
    }
    return result;
}

inline py::list pair_candidates_to_list(const PairCandidateResult& result, const std::vector<std::string>& names) {
    py::list out;
    for (const auto& rec : result.candidates) out.append(pair_candidate_to_dict(rec, names));
    return out;
}

inline py::list score_pair_candidates(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                      const std::vector<std::string>& col_names) {
    return pair_candidates_to_list(score_pairs_unlocked(X, y, col_names, -1, false), col_names);
}

inline py::tuple score_pair_candidates_bounded(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                               const std::vector<std::string>& col_names, std::int64_t top_k) {
    const PairCandidateResult result = score_pairs_unlocked(X, y, col_names, top_k, true);
    return py::make_tuple(pair_candidates_to_list(result, col_names), result.total_candidate_count);
}

}  // namespace
