#include "pairs/pair_candidates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/thread_slots.h"
#include "pairs/column_pair_blocks.h"
#include "pairs/pair_measures.h"
#include "pairs/pair_operations.h"

namespace tanvor {

namespace {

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
bool pair_name_less(const PairCandidateRecord& a, const PairCandidateRecord& b, const std::vector<std::string>& names) {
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
void distinct_quantile_edges(const std::vector<double>& distinct, std::int64_t k, std::vector<double>& edges) {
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
void score_derived_column(std::int64_t K, PairScratch& scratch, ScoredDerivedColumn& out) {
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

// The four derived columns of one pair of the row-major n x p matrix X.
void score_column_pair(const double* X, const std::int64_t* y, std::int64_t n, std::int64_t p, std::int64_t K,
                       const ColumnPair& pair, PairScratch& scratch, PairScores& scores) {
    for (int op = 0; op < kPairOpCount; ++op) {
        std::array<std::uint8_t, kPairOpCount> need{};
        need[op] = 1;
        std::vector<ValueLabel>& rows = scratch.rows;
        rows.clear();
        double sum = 0.0;  // in row order: it gives the reference value
        for (std::int64_t r = 0; r < n; ++r) {
            const double a = X[r * p + pair.left];
            const double b = X[r * p + pair.right];
            if (!std::isfinite(a) || !std::isfinite(b)) continue;
            const PairOpValues values = pair_op_values(a, b, need);
            if (!values.available[op]) continue;
            rows.push_back({values.value[op], y[r]});
            sum += values.value[op];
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

}  // namespace

std::string pair_feature_name(const PairCandidateRecord& rec, const std::vector<std::string>& names) {
    return pair_op_text(rec.op).name_part + names[rec.left] + "__" + names[rec.right];
}

std::string pair_formula(const PairCandidateRecord& rec, const std::vector<std::string>& names) {
    const PairOpText& text = pair_op_text(rec.op);
    return std::string(text.formula_open) + names[rec.left] + text.formula_between + names[rec.right] +
           text.formula_close;
}

bool pair_candidate_better(const PairCandidateRecord& a, const PairCandidateRecord& b,
                           const std::vector<std::string>& names) {
    if (std::isnan(a.transform_ig) || std::isnan(b.transform_ig)) return false;
    if (a.transform_ig != b.transform_ig) return a.transform_ig > b.transform_ig;
    return pair_name_less(a, b, names);
}

PairCandidateResult compute_pair_candidates_native(const double* X, const std::int64_t* y, std::int64_t n,
                                                   std::int64_t p, std::int64_t K,
                                                   const std::vector<std::string>& names, std::int64_t top_k,
                                                   bool sort) {
    PairCandidateResult result;
    if (n < 3 || p < 2) return result;

    const std::int64_t pair_count = p * (p - 1) / 2;
    const Team team(row_work_pays_for_team(pair_count, n));
    // Reserved here for the threads that can take a pair, so that scoring
    // allocates nothing.
    ThreadSlots<PairScratch> scratch(team, pair_count);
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
    for_each_column_pair<PairScores>(p, team, every_pair, score, take);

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

PairCandidateResult score_pair_candidates_cpp(const RowMajorView<double>& X, const std::int64_t* y,
                                              const std::vector<std::string>& names, std::int64_t top_k, bool sort) {
    const DenseLabels classes = dense_class_labels(y, X.rows);
    return compute_pair_candidates_native(X.data, classes.classes.data(), X.rows, X.cols, classes.n_classes, names,
                                          top_k, sort);
}

}  // namespace tanvor
