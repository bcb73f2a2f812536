#include "pairs/pair_aware_bins.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "core/entropy.h"
#include "core/size_arithmetic.h"
#include "pairs/pair_measures.h"

namespace tanvor {

namespace {

// Bin counts arrive as int64 but the quantile coder takes an int32: a count
// beyond the int32 range must code with the nearest representable count, not
// with its low 32 bits (2^32 + 4 would otherwise code with 4 bins while being
// reported as given).
std::int32_t coder_bin_count(std::int64_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(b, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

struct CodedColumn {
    std::vector<std::int32_t> codes;
    std::int64_t ncodes = 1;
};

// Quantile codes per (column, coder bin count), each computed at most once per
// call and shared between a column's own candidates and its role as another
// column's partner. Columns are processed in order, so a column's codings are
// released as soon as no later column needs them; without that the memo would
// hold p x candidates code vectors at once.
class PairAwareCodeMemo {
  public:
    PairAwareCodeMemo(const double* X, std::int64_t n, std::int64_t p) : X_(X), n_(n), p_(p) {}

    const CodedColumn& coded(std::int64_t column, std::int32_t nb) {
        const auto key = std::make_pair(column, nb);
        auto it = memo_.find(key);
        if (it != memo_.end()) return it->second;
        std::vector<double> values(static_cast<std::size_t>(n_));
        for (std::int64_t r = 0; r < n_; ++r) values[r] = X_[r * p_ + column];
        CodedColumn coded;
        coded.codes = continuous_to_quantile_codes_fixed(values.data(), n_, nb);
        std::int64_t largest = -1;
        for (const std::int32_t code : coded.codes) largest = std::max<std::int64_t>(largest, code);
        coded.ncodes = std::max<std::int64_t>(largest + 1, 1);
        return memo_.emplace(key, std::move(coded)).first->second;
    }

    void release(std::int64_t column) {
        memo_.erase(memo_.lower_bound({column, std::numeric_limits<std::int32_t>::min()}),
                    memo_.lower_bound({column + 1, std::numeric_limits<std::int32_t>::min()}));
    }

  private:
    const double* X_;
    std::int64_t n_;
    std::int64_t p_;
    std::map<std::pair<std::int64_t, std::int32_t>, CodedColumn> memo_;
};

// The counts are positive. A table past the int64 range could never be
// allocated, so it fails as an allocation does.
std::int64_t checked_table_cells(std::int64_t a, std::int64_t b, std::int64_t c) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    if (!mul_size_t_fits(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), ab) || ab > kLargest ||
        !mul_size_t_fits(ab, static_cast<std::uint64_t>(c), abc) || abc > kLargest)
        throw std::bad_alloc();
    return static_cast<std::int64_t>(abc);
}

// Joint gain of two codings about the label, over the rows where both codes and
// the label are valid; 0 with fewer than three such rows or no label entropy.
double pair_joint_gain(const CodedColumn& self, const CodedColumn& partner, const DenseLabels& labels, std::int64_t n) {
    const std::int64_t K = labels.n_classes;
    std::vector<std::int64_t> classes(static_cast<std::size_t>(K), 0);
    std::vector<std::int64_t> cells(static_cast<std::size_t>(checked_table_cells(self.ncodes, partner.ncodes, K)), 0);
    std::vector<std::int64_t> totals(static_cast<std::size_t>(self.ncodes * partner.ncodes), 0);
    std::int64_t counted = 0;
    for (std::int64_t r = 0; r < n; ++r) {
        const std::int64_t cs = self.codes[r];
        const std::int64_t cq = partner.codes[r];
        const std::int64_t cls = labels.classes[r];
        if (cs < 0 || cs >= self.ncodes || cq < 0 || cq >= partner.ncodes || cls < 0 || cls >= K) continue;
        const std::int64_t cell = cs * partner.ncodes + cq;
        ++classes[cls];
        ++cells[cell * K + cls];
        ++totals[cell];
        ++counted;
    }
    if (counted < 3) return 0.0;
    const double h = entropy_bits_eps15(classes.data(), K, counted);
    if (h <= 0.0) return 0.0;
    return std::max(h - conditional_entropy_from_table(cells, totals, K, counted), 0.0);
}

// Fallbacks of the choice: no positive score takes the smallest candidate; no
// candidate reaching ratio x best (a ratio above 1, or NaN, which compares
// false) takes the smallest candidate with the largest score.
void choose_bin_count(PairAwareColumnResult& result, double ratio) {
    double best = 0.0;
    for (const auto& [b, score] : result.scores) best = std::max(best, score);
    result.best_score = best;
    result.chosen_b = result.scores.begin()->first;
    if (best <= 0.0) return;
    for (const auto& [b, score] : result.scores) {
        if (score >= ratio * best) {
            result.chosen_b = b;
            return;
        }
    }
    double largest = -std::numeric_limits<double>::infinity();
    for (const auto& [b, score] : result.scores) {
        if (score > largest) {
            largest = score;
            result.chosen_b = b;
        }
    }
}

}  // namespace

std::vector<PairAwareColumnResult> select_pair_aware_bins_cpp(
    const RowMajorView<double>& view, const std::int64_t* y, const std::vector<std::int64_t>& candidate_bins,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pair_indices, const PairAwareSettings& settings) {
    const double* X = view.data;
    const std::int64_t n = view.rows;
    const std::int64_t p = view.cols;
    std::vector<std::int64_t> candidates(candidate_bins);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // Repeated pairs leave repeated partners, evaluated again to no effect.
    std::vector<std::vector<std::int64_t>> partners(static_cast<std::size_t>(p));
    for (const auto& [a, b] : pair_indices) {
        if (a < 0 || a >= p || b < 0 || b >= p || a == b) continue;
        partners[a].push_back(b);
        partners[b].push_back(a);
    }
    const DenseLabels labels = dense_class_labels(y, n);
    const std::int64_t K = labels.n_classes;
    const std::int64_t* classes = labels.classes.data();

    // The last column whose turn needs column q's codings: q itself or its
    // latest partner (partner lists are symmetric).
    std::vector<std::int64_t> last_use(static_cast<std::size_t>(p));
    for (std::int64_t q = 0; q < p; ++q) {
        last_use[q] = q;
        for (const std::int64_t other : partners[q]) last_use[q] = std::max(last_use[q], other);
    }
    std::vector<std::vector<std::int64_t>> released_after(static_cast<std::size_t>(p));
    for (std::int64_t q = 0; q < p; ++q) released_after[last_use[q]].push_back(q);

    PairAwareCodeMemo memo(X, n, p);
    std::vector<PairAwareColumnResult> results(static_cast<std::size_t>(p));
    for (std::int64_t c = 0; c < p; ++c) {
        PairAwareColumnResult& result = results[c];
        result.column = c;
        result.has_partners = !partners[c].empty();

        std::vector<std::int64_t> own = candidates;
        if (result.has_partners) {
            std::vector<std::int64_t> capped;
            for (const std::int64_t b : candidates)
                if (b <= settings.pair_aware_max_bins) capped.push_back(b);
            if (!capped.empty()) own = std::move(capped);
        }

        double column_best_pair = 0.0;
        for (const std::int64_t b : own) {
            const CodedColumn& self = memo.coded(c, coder_bin_count(b));
            const double m_self = marginal_ig_skip_missing(self.codes.data(), classes, n, K, self.ncodes);
            result.marginal_scores[b] = m_self;

            double best_pair = 0.0;
            std::int64_t pair_partner = -1;
            std::int64_t pair_bins = -1;
            const std::int32_t partner_nb = coder_bin_count(std::min(b, settings.pair_aware_max_bins));
            for (const std::int64_t q : partners[c]) {
                const CodedColumn& partner = memo.coded(q, partner_nb);
                const double m_q = marginal_ig_skip_missing(partner.codes.data(), classes, n, K, partner.ncodes);
                const double g = pair_joint_gain(self, partner, labels, n);
                const double pair_score = std::max(std::min(std::max(m_q, m_self), g), std::max(g - m_q, 0.0));
                if (pair_score > best_pair) {
                    best_pair = pair_score;
                    pair_partner = q;
                    pair_bins = partner.ncodes;
                }
            }
            result.scores[b] = std::max(best_pair, m_self);
            if (best_pair > column_best_pair) {
                column_best_pair = best_pair;
                result.best_partner = pair_partner;
                result.partner_bins = pair_bins;
            }
        }

        // std::max(1 - r, 0) in this argument order keeps a NaN ratio NaN, so
        // it falls back like a ratio above 1.
        const double ratio = result.has_partners ? settings.pair_aware_threshold_ratio
                                                 : std::max(1.0 - settings.min_marginal_gain_ratio, 0.0);
        choose_bin_count(result, ratio);
        for (const std::int64_t q : released_after[c]) memo.release(q);
    }
    return results;
}

}  // namespace tanvor
