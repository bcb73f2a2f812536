// The fused fits' column loops on teams (from two columns), their code
// blocks (from 4097 rows) and the adaptive bin selection's column and row
// loops.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fused_l1/adaptive_bins.h"
#include "fused_l1/l1_adaptive.h"
#include "fused_l1/l1_fit.h"
#include "fused_l1/l1_fixed_numeric.h"
#include "mixed_table.h"
#include "worker_allocation_watch.h"

namespace {

using tanvor::L1FitResult;

// Appends each column's chosen bin count, edges and gain scores in column order, so a team run
// that picks another bin count or edge for any column gives a different string.
void add_columns(Digest& d, const std::vector<tanvor::ColAdaptResult>& cols) {
    for (const auto& c : cols) d.add(static_cast<std::int64_t>(c.chosen_b)).add_all(c.edges).add_all(c.ig_scores);
}

// Patterns go in the order the fit returns them, each with its items, utility and gain, followed
// by the sparse coordinates, per-column bin counts, original scores and every edge list. A team
// result must therefore match the one-thread result in order as well as in content.
std::string digest(const L1FitResult& r) {
    Digest d;
    for (const auto& p : r.patterns) d.add_all(p.items).add(p.utility).add(p.ig);
    d.add_all(r.coo_rows).add_all(r.coo_cols).add_all(r.td.nb_col).add_all(r.original_feature_scores);
    for (const auto& edges : r.td.all_edges) d.add_all(edges);
    add_columns(d, r.adaptive_cols);
    return d.str();
}

// Original scores are requested so that their loops run under the watch too.
tanvor::L1FitInput<double> fit_input(const MixedTable& t, std::int32_t B) {
    tanvor::L1FitInput<double> in;
    in.X = t.view();
    in.y = t.labels();
    in.B = B;
    in.is_cat = t.cat_flags();
    in.is_int = t.int_flags();
    in.is_precoded = t.is_precoded;
    in.cat_raw_strs = t.cat_strs;
    in.cat_raw_valid = t.cat_valid;
    in.K = 200;
    in.compute_original_scores = true;
    return in;
}

// Built once, on first use, and shared by the tests; 5000 rows pass the 4097-row code blocks, and
// 8 columns give two of each kind under j % 4.
const MixedTable& table() {
    static const MixedTable t = mixed_table(5000, 8);
    return t;
}

// Bin counts the workers have room for, the label-aware rule (-1) and one
// beyond their room, whose columns they hand back.
TEST(FusedWorkers, PlainFitAllocatesNothing) {
    for (const std::int32_t B : {8, -1, 200}) {
        SCOPED_TRACE(testing::Message() << "B " << B);
        expect_workers_allocate_nothing([&] { return digest(tanvor::prepare_and_mine_l1_cpp(fit_input(table(), B))); });
    }
}

TEST(FusedWorkers, FixedBinCountFitAllocatesNothing) {
    // The fixed-count fit takes no categorical or pre-coded flags, so every column is made
    // continuous.
    const MixedTable t = mixed_table(5000, 8, true);
    for (const std::int32_t B : {8, 200}) {
        SCOPED_TRACE(testing::Message() << "B " << B);
        tanvor::L1FixedNumericInput<double> in;
        in.X = t.view();
        in.y = t.labels();
        in.B = B;
        in.is_int = t.int_flags();
        in.K = 200;
        in.compute_original_scores = true;
        expect_workers_allocate_nothing([&] { return digest(tanvor::prepare_and_mine_l1_fixed_numeric_cpp(in)); });
    }
}

TEST(FusedWorkers, AdaptiveFitAllocatesNothing) {
    for (const double sample_frac : {1.0, 0.5}) {
        SCOPED_TRACE(testing::Message() << "sample fraction " << sample_frac);
        expect_workers_allocate_nothing([&] {
            return digest(
                tanvor::prepare_and_mine_l1_adaptive_cpp(fit_input(table(), -1), {2, 4, 8, 300}, 0.05, sample_frac, 3));
        });
    }
}

// Many columns, whose elbow choices run on the team, and one column, whose
// rows are coded on it.
TEST(FusedWorkers, AdaptiveBinSelectionAllocatesNothing) {
    for (const std::int64_t p : {8, 1}) {
        SCOPED_TRACE(testing::Message() << p << " columns");
        // Each column count needs its own numeric table, so the shared mixed table is not used.
        const MixedTable t = mixed_table(5000, p, true);
        expect_workers_allocate_nothing([&] {
            const auto r =
                tanvor::select_adaptive_bins_cpp(t.view(), t.labels(), 3, t.cat_flags(), {2, 4, 8, 300}, 0.05, 1.0, 3);
            Digest d;
            add_columns(d, r.cols);
            // The coded rows and the numeric column list are compared too, so that the row coding
            // done on the team is checked as well.
            d.add_all(r.X_codes_flat).add_all(r.num_col_indices);
            return d.str();
        });
    }
}

}  // namespace
