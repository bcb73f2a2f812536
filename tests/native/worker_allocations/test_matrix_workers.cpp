// The pattern matrix builders on teams: above kMatrixSerialMaxCells rows x
// patterns, the pattern index (its row blocks and listed hits) and the COO
// and CSR fills, for prepared records, raw transactions and test rows, and
// the COO to CSR conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/csr.h"
#include "core/prepare_transactions.h"
#include "core/team.h"
#include "matrix/pattern_index.h"
#include "matrix/pattern_matrix.h"
#include "mixed_table.h"
#include "worker_allocation_watch.h"

namespace {

using tanvor::PatternEntry;

struct MatrixCase {
    MixedTable table;
    tanvor::TransactionDataCpp td;
    // The record's rows, and in every 50th of them a rare item of its own
    // (ids past the record's), kept as a row list where the others are bitmaps.
    std::vector<std::vector<std::int32_t>> with_rare;
    std::vector<PatternEntry> patterns;
};

// Every item alone, pairs and triples of items of different columns, the
// rare items alone and with others, the empty pattern and an id no row holds.
const MatrixCase& matrix_case() {
    static const MatrixCase c = [] {
        MatrixCase m;
        m.table = mixed_table(5000, 8);
        const MixedTable& t = m.table;
        m.td = tanvor::prepare_transactions_cpp(t.view(), t.labels(), 8, {}, t.cat_flags(), t.int_flags(),
                                                t.is_precoded, t.cat_strs, t.cat_valid, nullptr, nullptr);
        const auto n_items = static_cast<std::int32_t>(m.td.item_twu.size());
        for (std::int32_t a = 1; a <= n_items; ++a) {
            m.patterns.push_back({1.0, {a}, 0.0});
            for (std::int32_t b = a + 7; b <= n_items; b += 11) {
                m.patterns.push_back({1.0, {a, b}, 0.0});
                if (b + 5 <= n_items) m.patterns.push_back({1.0, {b + 5, a, b}, 0.0});
            }
        }
        m.with_rare = m.td.transactions;
        for (std::size_t r = 0; r < m.with_rare.size(); r += 50)
            m.with_rare[r].push_back(n_items + 1 + static_cast<std::int32_t>(r / 50 % 3));
        for (std::int32_t rare = n_items + 1; rare <= n_items + 3; ++rare) {
            m.patterns.push_back({1.0, {rare}, 0.0});
            m.patterns.push_back({1.0, {rare, 1}, 0.0});
            m.patterns.push_back({1.0, {2, rare, n_items + 1}, 0.0});
        }
        m.patterns.push_back({1.0, {}, 0.0});
        m.patterns.push_back({1.0, {n_items + 40}, 0.0});
        return m;
    }();
    return c;
}

std::string digest(const tanvor::CooArrays& coo) { return Digest().add_all(coo.rows).add_all(coo.cols).str(); }
std::string digest(const tanvor::CsrArrays& csr) { return Digest().add_all(csr.indptr).add_all(csr.indices).str(); }

TEST(MatrixWorkers, BuildersAllocateNothing) {
    const MatrixCase& c = matrix_case();
    ASSERT_GT(static_cast<std::int64_t>(c.patterns.size()) * c.table.n, tanvor::kMatrixSerialMaxCells);
    const auto n_rows = static_cast<std::int32_t>(c.table.n);
    const auto& X = c.table.X;
    const auto p = c.table.p;
    tanvor::TransactionRows rows;
    rows.nested = &c.with_rare;
    rows.stored = c.table.n;
    const tanvor::PatternIndex ix =
        tanvor::build_pattern_index(rows, c.table.n, c.patterns, tanvor::Team(false), [](std::int64_t) {});
    ASSERT_NE(std::count(ix.kind.begin(), ix.kind.end(), tanvor::PatternKind::Listed), 0);
    ASSERT_NE(std::count(ix.kind.begin(), ix.kind.end(), tanvor::PatternKind::Bitmaps), 0);
    const std::vector<std::function<std::string()>> builders{
        [&] { return digest(tanvor::build_train_matrix_cpp(c.td, c.patterns)); },
        [&] { return digest(tanvor::build_train_matrix_csr_cpp(c.td, c.patterns)); },
        [&] {
            const tanvor::CooArrays coo = tanvor::build_train_matrix_cpp(c.td, c.patterns);
            return digest(tanvor::coo_to_csr(coo.rows, coo.cols, n_rows, static_cast<std::int64_t>(c.patterns.size())));
        },
        [&] { return digest(tanvor::build_matrix_cpp(c.with_rare, c.patterns, n_rows)); },
        [&] { return digest(tanvor::build_matrix_csr_cpp(c.with_rare, c.patterns, n_rows)); },
        [&] {
            return digest(tanvor::build_test_matrix_cpp(X.data(), n_rows, p, c.td, c.table.cat_strs, c.table.cat_valid,
                                                        c.patterns));
        },
        [&] {
            return digest(tanvor::build_test_matrix_csr_cpp(X.data(), n_rows, p, c.td, c.table.cat_strs,
                                                            c.table.cat_valid, c.patterns));
        },
    };
    for (std::size_t k = 0; k < builders.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "builder " << k);
        expect_workers_allocate_nothing(builders[k]);
    }
}

}  // namespace
