#include "pairs/interaction_selection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/entropy.h"
#include "core/thread_slots.h"
#include "pairs/column_pair_blocks.h"
#include "pairs/pair_measures.h"

namespace tanvor {

namespace {

// One source column coded for the whole call. Its codes (-1 to 3) are held in
// one byte each: every pair streams its second column's codes through the
// cache, and four times fewer bytes is what lets the pair loop scale.
struct InteractionColumn {
    std::vector<std::int8_t> codes;
    std::int64_t ncodes = 1;
    double marginal_ig = 0.0;
    double score = 0.0;
    std::int64_t best_partner = -1;
};

// Count vectors of one scored pair, reused from pair to pair; one per working
// thread, reserved on the calling thread for the largest code counts (four
// codes per column) so that scoring allocates nothing.
struct InteractionPairCounts {
    std::vector<std::int64_t> classes, joint, joint_totals, a_cells, a_totals, b_cells, b_totals;

    void reserve(std::int64_t max_codes, std::int64_t K) {
        const std::size_t codes = static_cast<std::size_t>(max_codes);
        const std::size_t classes_n = static_cast<std::size_t>(K);
        classes.reserve(classes_n);
        joint.reserve(codes * codes * classes_n);
        joint_totals.reserve(codes * codes);
        a_cells.reserve(codes * classes_n);
        a_totals.reserve(codes);
        b_cells.reserve(codes * classes_n);
        b_totals.reserve(codes);
    }
};

// II = max(H - H(y|a,b), 0) - max(H - H(y|a), 0) - max(H - H(y|b), 0) over the
// rows where both codes and the label are valid; false when the pair is skipped
// (fewer than three such rows, or a label entropy that is not positive).
// The codes carry -1 for a row whose value or label is missing. Only the joint
// cells are counted row by row; every other vector is an exact integer sum of
// them, so the entropies are those of counting each vector directly.
bool interaction_information(const InteractionColumn& a, const InteractionColumn& b,
                             const std::vector<std::int64_t>& classes, std::int64_t K, std::int64_t n,
                             InteractionPairCounts& c, double& ii) {
    const std::int64_t na = a.ncodes;
    const std::int64_t nb = b.ncodes;
    c.joint.assign(static_cast<std::size_t>(na * nb * K), 0);
    const std::int8_t* codes_a = a.codes.data();
    const std::int8_t* codes_b = b.codes.data();
    for (std::int64_t r = 0; r < n; ++r) {
        const std::int64_t ca = codes_a[r];
        const std::int64_t cb = codes_b[r];
        if ((ca | cb) < 0) continue;
        ++c.joint[(ca * nb + cb) * K + classes[r]];
    }
    c.classes.assign(static_cast<std::size_t>(K), 0);
    c.joint_totals.assign(static_cast<std::size_t>(na * nb), 0);
    c.a_cells.assign(static_cast<std::size_t>(na * K), 0);
    c.a_totals.assign(static_cast<std::size_t>(na), 0);
    c.b_cells.assign(static_cast<std::size_t>(nb * K), 0);
    c.b_totals.assign(static_cast<std::size_t>(nb), 0);
    std::int64_t counted = 0;
    for (std::int64_t ca = 0; ca < na; ++ca) {
        for (std::int64_t cb = 0; cb < nb; ++cb) {
            const std::int64_t cell = ca * nb + cb;
            for (std::int64_t k = 0; k < K; ++k) {
                const std::int64_t count = c.joint[cell * K + k];
                c.classes[k] += count;
                c.joint_totals[cell] += count;
                c.a_cells[ca * K + k] += count;
                c.a_totals[ca] += count;
                c.b_cells[cb * K + k] += count;
                c.b_totals[cb] += count;
                counted += count;
            }
        }
    }
    if (counted < 3) return false;
    const double h = entropy_bits_eps15(c.classes.data(), K, counted);
    if (h <= 0.0) return false;
    const double gain_ab = std::max(h - conditional_entropy_from_table(c.joint, c.joint_totals, K, counted), 0.0);
    const double gain_a = std::max(h - conditional_entropy_from_table(c.a_cells, c.a_totals, K, counted), 0.0);
    const double gain_b = std::max(h - conditional_entropy_from_table(c.b_cells, c.b_totals, K, counted), 0.0);
    ii = gain_ab - gain_a - gain_b;
    return true;
}

// Selection order: higher score, then higher marginal gain, then the smaller
// name byte by byte (std::string compares as unsigned bytes).
struct InteractionSelectionOrder {
    const std::vector<InteractionColumn>& columns;
    const std::vector<std::string>& names;
    bool operator()(std::int64_t i, std::int64_t j) const {
        const InteractionColumn& a = columns[i];
        const InteractionColumn& b = columns[j];
        if (a.score != b.score) return a.score > b.score;
        if (a.marginal_ig != b.marginal_ig) return a.marginal_ig > b.marginal_ig;
        return names[i] < names[j];
    }
};

constexpr std::int32_t kInteractionBins = 4;

// The interaction of one pair as a scoring thread leaves it.
struct InteractionPairScore {
    bool scored = false;  // false when the pair is skipped
    double ii = 0.0;
};

}  // namespace

// The shuffle draws each index by masked rejection on the raw 32-bit outputs
// of mt19937 seeded 0, so the sample is the same on every platform and library
// (std::uniform_int_distribution and std::shuffle are free to differ).
std::vector<std::uint8_t> interaction_partner_marks(std::int64_t p, std::int64_t partner_size) {
    if (partner_size <= 0 || partner_size >= p) return std::vector<std::uint8_t>(static_cast<std::size_t>(p), 1);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(p));
    std::iota(perm.begin(), perm.end(), std::int64_t{0});
    std::mt19937 generator(0);
    for (std::int64_t i = 0; i + 1 < p; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(p - 1 - i);
        int width = 0;
        while (width < 64 && (d >> width) != 0) ++width;
        const std::uint64_t low_bits = width >= 32 ? 0xFFFFFFFFull : ((std::uint64_t{1} << width) - 1);
        std::uint64_t u = 0;
        do {
            u = static_cast<std::uint64_t>(generator()) & low_bits;
        } while (u > d);
        if (u != 0) std::swap(perm[i], perm[i + static_cast<std::int64_t>(u)]);
    }
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(p), 0);
    for (std::int64_t k = 0; k < partner_size; ++k) marked[perm[k]] = 1;
    return marked;
}

// X is row-major n x p; n, p and keep are at least 1. Columns are coded and
// pairs scored on all threads, each into its own slot; the best scores are
// updated on the calling thread in pair order, so the strict comparisons keep
// the partners one thread would keep.
std::vector<InteractionSelectionRecord> select_interaction_information_cpp(const RowMajorView<double>& view,
                                                                           const std::int64_t* y,
                                                                           const std::vector<std::string>& names,
                                                                           std::int64_t keep,
                                                                           std::int64_t partner_size) {
    const double* X = view.data;
    const std::int64_t n = view.rows;
    const std::int64_t p = view.cols;
    const DenseLabels labels = dense_class_labels(y, n);
    const std::int64_t K = labels.n_classes;

    std::vector<InteractionColumn> columns(static_cast<std::size_t>(p));
    for (InteractionColumn& col : columns) col.codes.resize(static_cast<std::size_t>(n));
    {
        // Each column is coded straight from X into its own codes, so a thread
        // holds only the sorted copy of the column it codes, and only until
        // the columns are coded.
        struct ColumnScratch {
            FixedQuantileScratch quantiles;
            MeasureCounts counts;
        };
        const Team column_team(row_work_pays_for_team(p, n));
        ThreadSlots<ColumnScratch> column_scratch(column_team, p);
        for (ColumnScratch& s : column_scratch) {
            s.quantiles.reserve(n, kInteractionBins);
            s.counts.reserve(kInteractionBins, K);
        }
        column_team.run(p, Schedule::Dynamic, 1, [&](std::int64_t c) {
            ColumnScratch& s = column_scratch.local();
            InteractionColumn& col = columns[c];
            continuous_to_quantile_codes_fixed(X + c, p, n, kInteractionBins, s.quantiles, col.codes.data());
            std::int64_t largest = -1;
            for (const std::int8_t code : col.codes) largest = std::max<std::int64_t>(largest, code);
            col.ncodes = std::max<std::int64_t>(largest + 1, 1);
            col.marginal_ig =
                marginal_ig_skip_missing(col.codes.data(), labels.classes.data(), n, K, col.ncodes, s.counts);
            // A row in no class counts in no pair: mark it missing once here.
            for (std::int64_t r = 0; r < n; ++r)
                if (labels.classes[r] < 0) col.codes[r] = -1;
        });
    }

    const std::vector<std::uint8_t> marked = interaction_partner_marks(p, partner_size);
    const std::int64_t unmarked = p - std::count(marked.begin(), marked.end(), std::uint8_t{1});
    const std::int64_t pair_count = p * (p - 1) / 2 - unmarked * (unmarked - 1) / 2;
    const Team pair_team(row_work_pays_for_team(pair_count, n));
    ThreadSlots<InteractionPairCounts> counts(pair_team, pair_count);
    for (InteractionPairCounts& c : counts) c.reserve(kInteractionBins, K);

    const auto touches_marked = [&](std::int64_t a, std::int64_t b) { return marked[a] || marked[b]; };
    const auto score = [&](const ColumnPair& pair, InteractionPairScore& slot) {
        slot.scored = interaction_information(columns[pair.left], columns[pair.right], labels.classes, K, n,
                                              counts.local(), slot.ii);
    };
    const auto take = [&](const ColumnPair& pair, const InteractionPairScore& slot) {
        if (!slot.scored) return;
        const double ii = slot.ii;
        // Strict comparisons: a column keeps the first partner that reached
        // its best score, and a score of 0 or below records none.
        if (ii > columns[pair.left].score) {
            columns[pair.left].score = ii;
            columns[pair.left].best_partner = pair.right;
        }
        if (ii > columns[pair.right].score) {
            columns[pair.right].score = ii;
            columns[pair.right].best_partner = pair.left;
        }
    };
    for_each_column_pair<InteractionPairScore>(p, pair_team, touches_marked, score, take);

    std::vector<std::int64_t> order(static_cast<std::size_t>(p));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    const InteractionSelectionOrder before{columns, names};
    const std::int64_t kept = std::min(p, keep);
    if (kept < p) {
        std::partial_sort(order.begin(), order.begin() + kept, order.end(), before);
        order.resize(static_cast<std::size_t>(kept));
    } else {
        std::sort(order.begin(), order.end(), before);
    }

    std::vector<InteractionSelectionRecord> records;
    records.reserve(order.size());
    for (const std::int64_t c : order)
        records.push_back({c, columns[c].score, columns[c].marginal_ig, columns[c].best_partner});
    return records;
}

}  // namespace tanvor
