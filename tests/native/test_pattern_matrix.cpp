#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/csr.h"
#include "core/memory_guard.h"
#include "core/team.h"
#include "matrix/pattern_matrix.h"
#include "test_support.h"

namespace {

using tanvor::CooArrays;
using tanvor::PatternEntry;
using tanvor::TransactionDataCpp;
using Rows = std::vector<std::vector<std::int32_t>>;

PatternEntry pattern(std::vector<std::int32_t> items) {
    PatternEntry e;
    e.items = std::move(items);
    return e;
}

std::set<std::pair<std::int32_t, std::int32_t>> entries(const CooArrays& coo) {
    std::set<std::pair<std::int32_t, std::int32_t>> out;
    for (std::size_t k = 0; k < coo.rows.size(); ++k) out.emplace(coo.rows[k], coo.cols[k]);
    return out;
}

TEST(PatternMatrix, RowsAndPatternsBeyondTheGivenOnes) {
    const Rows rows{{1, 2}, {2}, {1, 2}};
    const std::vector<PatternEntry> patterns{pattern({2}), pattern({})};
    // Only the first two transactions count; a fourth row is empty.
    const CooArrays two = tanvor::build_matrix_cpp(rows, patterns, 2);
    EXPECT_EQ(entries(two), (std::set<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
    const CooArrays four = tanvor::build_matrix_cpp(rows, patterns, 4);
    EXPECT_EQ(four.rows, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2, 3}));  // pattern-major
    EXPECT_EQ(four.cols, (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 1}));
    EXPECT_TRUE(tanvor::build_matrix_cpp(rows, patterns, 0).rows.empty());
    EXPECT_TRUE(tanvor::build_matrix_cpp(rows, {}, 3).rows.empty());
}

// Ids in different words of a two-word bitmap, and ids far past every row.
TEST(PatternMatrix, MultiWordBitmaps) {
    const Rows rows{{3, 64, 100}, {3, 100}, {64}};
    const std::vector<PatternEntry> patterns{pattern({3, 100}), pattern({64, 3}), pattern({100, 5000})};
    const CooArrays coo = tanvor::build_matrix_cpp(rows, patterns, 3);
    EXPECT_EQ(entries(coo), (std::set<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {1, 0}, {0, 1}}));
}

// Pattern-major brute force: a pattern hits a row holding every id > 0 it
// lists; id 0 is in no row, negative ids ask for nothing.
CooArrays reference_coo(const Rows& rows, const std::vector<PatternEntry>& patterns, std::int32_t n_rows) {
    CooArrays coo;
    for (std::size_t j = 0; j < patterns.size(); ++j)
        for (std::int32_t i = 0; i < n_rows; ++i) {
            const auto& row = rows[i];
            bool all = true;
            for (std::int32_t id : patterns[j].items)
                if (id >= 0) all = all && id != 0 && std::find(row.begin(), row.end(), id) != row.end();
            if (all) {
                coo.rows.push_back(i);
                coo.cols.push_back(static_cast<std::int32_t>(j));
            }
        }
    return coo;
}

struct ThreadCase {
    std::int32_t n_rows;
    std::int32_t n_patterns;
    std::int32_t n_items;  // beyond 20 the items are rare: row lists
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << c.n_rows << " rows x " << c.n_patterns << " patterns, " << c.n_items << " items";
}

class ThreadCounts : public ::testing::TestWithParam<ThreadCase> {};

// Every output is the reference at 1, 2 and 8 threads, on both sides of the
// serial limit: COO in pattern-major order, CSR from the same entries. Rows
// hold unsorted and repeated ids, [-1] rows, common items (bitmaps) and
// rare ones (row lists); patterns include the empty list, id 0, negative
// ids and ids beyond every row, up to the largest int32.
TEST_P(ThreadCounts, OutputsEqualTheReference) {
    const ThreadCase c = GetParam();
    std::srand(static_cast<unsigned>(c.n_rows + c.n_patterns));
    const auto draw = [&] { return std::rand() % 2 ? 1 + std::rand() % 20 : 1 + std::rand() % c.n_items; };
    Rows rows(static_cast<std::size_t>(c.n_rows));
    for (auto& r : rows) {
        const int len = std::rand() % 12;
        for (int k = 0; k < len; ++k) r.push_back(draw());
        if (r.empty()) r.push_back(-1);
    }
    std::vector<PatternEntry> patterns{pattern({}),
                                       pattern({0, 3}),
                                       pattern({-2}),
                                       pattern({-1, 5}),
                                       pattern({c.n_items + 7, 1}),
                                       pattern({2, std::numeric_limits<std::int32_t>::max()})};
    while (static_cast<std::int32_t>(patterns.size()) < c.n_patterns) {
        std::vector<std::int32_t> items(static_cast<std::size_t>(1 + std::rand() % 4));
        for (auto& id : items) id = draw();
        patterns.push_back(pattern(items));
    }
    const CooArrays expected = reference_coo(rows, patterns, c.n_rows);
    const tanvor::CsrArrays expected_csr =
        tanvor::coo_to_csr(expected.rows, expected.cols, c.n_rows, static_cast<std::int64_t>(patterns.size()));
    for (int threads : {1, 2, 8}) {
        ThreadCount tc(threads);
        const CooArrays coo = tanvor::build_matrix_cpp(rows, patterns, c.n_rows);
        EXPECT_EQ(coo.rows, expected.rows) << threads << " threads";
        EXPECT_EQ(coo.cols, expected.cols) << threads << " threads";
        const tanvor::CsrArrays csr = tanvor::build_matrix_csr_cpp(rows, patterns, c.n_rows);
        EXPECT_EQ(csr.indptr, expected_csr.indptr) << threads << " threads";
        EXPECT_EQ(csr.indices, expected_csr.indices) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(PatternMatrix, ThreadCounts,
                         ::testing::Values(ThreadCase{1000, 100, 150},   // 100000 cells: serial
                                           ThreadCase{1001, 100, 150},   // 100100 cells: parallel
                                           ThreadCase{1025, 120, 3000},  // rare items, a partial last word
                                           ThreadCase{63, 2000, 40},     // one word of rows, many patterns
                                           ThreadCase{200, 600, 40},     // fewer row blocks than threads
                                           ThreadCase{5000, 60, 20000}));

#if !defined(__SANITIZE_ADDRESS__)
std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * 4096;
}

// An output that cannot be allocated must not take the process down: the
// failure reaches the caller, with the guard's budget out of the way.
TEST(PatternMatrix, AllocationFailureReachesCaller) {
    ThreadCount tc(4);
    // 10^5 rows x 1000 patterns, every cell a hit: 800 MB of COO, 400 MB of
    // CSR indices, far beyond the lowered address-space limit.
    const Rows rows(100000, std::vector<std::int32_t>{1});
    const std::vector<PatternEntry> patterns(1000, pattern({1}));
    ScopedEnv env;
    env.set("TANVOR_MAX_NATIVE_BYTES", "1000000000000000000");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit lowered = old;
    lowered.rlim_cur = mapped_bytes() + (std::uint64_t{256} << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    int caught = 0;
    try {
        tanvor::build_matrix_cpp(rows, patterns, 100000);
    } catch (const std::bad_alloc&) {
        ++caught;
    }
    try {
        tanvor::build_matrix_csr_cpp(rows, patterns, 100000);
    } catch (const std::bad_alloc&) {
        ++caught;
    }
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(caught, 2);
}
#else
TEST(PatternMatrix, AllocationFailureReachesCaller) {
    GTEST_SKIP() << "the address-space limit cannot be lowered under AddressSanitizer";
}
#endif

// A record with one column of each kind, built as preparation would.
TransactionDataCpp coding_record() {
    TransactionDataCpp td;
    // col 0 continuous on [10, 20] scaled, edges 0, 0.5, 1 (two bins);
    // col 1 integer, edges 0, 2, 4, 6 (three bins); col 2 pre-coded, five bins;
    // col 3 categorical {"blue", "red"}.
    td.nb_col = {2, 3, 5, 2};
    td.all_edges = {{0.0, 0.5, 1.0}, {0.0, 2.0, 4.0, 6.0}, {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}, {0.0, 1.0}};
    td.col_min = {10.0, 0.0, 0.0, 0.0};
    td.col_range = {10.0, 1.0, 1.0, 1.0};
    td.is_cat_v = {false, false, false, true};
    td.is_int_v = {false, true, false, false};
    td.is_precoded_v = {false, false, true, false};
    td.cat_categories = {{}, {}, {}, {"blue", "red"}};
    // Item id = 100 * (column + 1) + bin, so a hit names its column and bin.
    for (std::int32_t j = 0; j < 4; ++j)
        for (std::int32_t b = 1; b <= td.nb_col[j]; ++b)
            td.bn2id[tanvor::bin_key(b, j, td.bkey_stride)] = 100 * (j + 1) + b;
    return td;
}

// The 1-based bin of x in column j, or 0 for no item, read back through one
// single-item pattern per possible item.
std::int32_t coded_bin(const TransactionDataCpp& td, std::int32_t j, double x, const std::string& category = "",
                       bool present = true, bool with_categories = true) {
    std::vector<double> row{15.0, 1.0, 1.0, 0.0};
    row[j] = x;
    std::vector<std::vector<std::string>> strs;
    std::vector<std::vector<bool>> valid;
    if (with_categories) {
        strs = {{}, {}, {}, {category}};
        valid = {{}, {}, {}, {present}};
    }
    std::vector<PatternEntry> patterns;
    for (std::int32_t b = 1; b <= td.nb_col[j]; ++b) patterns.push_back(pattern({100 * (j + 1) + b}));
    const CooArrays coo = tanvor::build_test_matrix_cpp(row.data(), 1, 4, td, strs, valid, patterns);
    if (coo.cols.empty()) return 0;
    EXPECT_EQ(coo.cols.size(), 1u);
    return coo.cols[0] + 1;
}

struct CodingCase {
    std::int32_t column;
    double x;
    std::int32_t bin;  // 0: no item
};

void PrintTo(const CodingCase& c, std::ostream* os) { *os << "column " << c.column << " value " << c.x; }

class TestRowCoding : public ::testing::TestWithParam<CodingCase> {};

TEST_P(TestRowCoding, FirstApplicableRuleDecides) {
    const CodingCase& c = GetParam();
    EXPECT_EQ(coded_bin(coding_record(), c.column, c.x), c.bin) << "column " << c.column << " value " << c.x;
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(PatternMatrix, TestRowCoding,
                         ::testing::Values(
                             // Continuous: scaled 0.49, 0.5 (an edge goes to the upper bin), 7, below 0.
                             CodingCase{0, 14.9, 1}, CodingCase{0, 15.0, 2}, CodingCase{0, 80.0, 2},
                             CodingCase{0, -100.0, 1}, CodingCase{0, std::nan(""), 0}, CodingCase{0, kInf, 0},
                             CodingCase{0, -kInf, 0},
                             // Integer: raw values against the interior edges 2 and 4.
                             CodingCase{1, 1.99, 1}, CodingCase{1, 2.0, 2}, CodingCase{1, 4.0, 3},
                             CodingCase{1, 1e300, 3},
                             // Pre-coded: truncation, clamped; values past the 32-bit range saturate.
                             CodingCase{2, 2.7, 3}, CodingCase{2, -3.0, 1}, CodingCase{2, -0.5, 1},
                             CodingCase{2, 99.0, 5}, CodingCase{2, 4.99, 5}, CodingCase{2, 1e12, 5},
                             CodingCase{2, -1e12, 1}, CodingCase{2, std::nan(""), 0}, CodingCase{2, -kInf, 0}));

TEST(PatternMatrix, CategoryCodingAddsNothingUnlessKnownAndPresent) {
    const TransactionDataCpp td = coding_record();
    EXPECT_EQ(coded_bin(td, 3, 0.0, "blue"), 1);
    EXPECT_EQ(coded_bin(td, 3, 0.0, "red"), 2);
    // The numeric placeholder in X_raw is never coded for a categorical column.
    EXPECT_EQ(coded_bin(td, 3, 1.0, "green"), 0);
    EXPECT_EQ(coded_bin(td, 3, 1.0, "red", false), 0);
    EXPECT_EQ(coded_bin(td, 3, 1.0, "red", true, false), 0);
}

TEST(PatternMatrix, TestColumnsBeyondTheRecordAddNothing) {
    const TransactionDataCpp td = coding_record();
    const std::vector<double> wide{15.0, 1.0, 1.0, 0.0, 15.0, 15.0};
    const std::vector<PatternEntry> patterns{pattern({102}), pattern({201})};
    const CooArrays coo = tanvor::build_test_matrix_cpp(wide.data(), 1, 6, td, {}, {}, patterns);
    EXPECT_EQ(coo.cols, (std::vector<std::int32_t>{0, 1}));
    // Two columns only: the integer column still codes, nothing else exists.
    const std::vector<double> narrow{15.0, 1.0};
    const CooArrays two = tanvor::build_test_matrix_cpp(narrow.data(), 1, 2, td, {}, {}, patterns);
    EXPECT_EQ(two.cols, (std::vector<std::int32_t>{0, 1}));
    // No columns at all: every row is [-1], hit only by an empty pattern.
    const CooArrays none =
        tanvor::build_test_matrix_cpp(narrow.data(), 2, 0, td, {}, {}, {pattern({102}), pattern({})});
    EXPECT_EQ(none.cols, (std::vector<std::int32_t>{1, 1}));
}

// A pre-coded column with more bins than a bin table holds, beside one with
// a table: both matrices find the items of the first through the record.
TEST(PatternMatrix, TestRowsOfAColumnPastItsBinTable) {
    TransactionDataCpp td;
    const std::int32_t wide = (std::int32_t{1} << 21) + 5;
    td.bkey_stride = 2;
    td.nb_col = {wide, 4};
    td.is_cat_v = {false, false};
    td.is_int_v = {false, false};
    td.is_precoded_v = {true, true};
    td.bn2id[tanvor::bin_key(3, 0, td.bkey_stride)] = 11;
    td.bn2id[tanvor::bin_key(wide - 2, 0, td.bkey_stride)] = 12;
    td.bn2id[tanvor::bin_key(2, 1, td.bkey_stride)] = 21;
    td.bn2id[tanvor::bin_key(4, 1, td.bkey_stride)] = 22;
    // Bins (1-based): row 0 3 and 2; row 1 wide - 2 and 4 (clamped); row 2
    // none and 1, which has no item.
    const std::vector<double> X{2.0, 1.0, static_cast<double>(wide - 3), 7.0, std::nan(""), 0.0};
    const std::vector<PatternEntry> patterns{pattern({11}), pattern({12, 22}), pattern({21, 11}), pattern({22}),
                                             pattern({13})};
    const tanvor::CsrArrays csr = tanvor::build_test_matrix_csr_cpp(X.data(), 3, 2, td, {}, {}, patterns);
    EXPECT_EQ(csr.indptr, (std::vector<std::int32_t>{0, 2, 4, 4}));
    EXPECT_EQ(csr.indices, (tanvor::CsrIndices{0, 2, 1, 3}));
    const CooArrays coo = tanvor::build_test_matrix_cpp(X.data(), 3, 2, td, {}, {}, patterns);
    EXPECT_EQ(coo.rows, (std::vector<std::int32_t>{0, 1, 0, 1}));
    EXPECT_EQ(coo.cols, (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST(Csr, RowsBeforeColumnsAndSortedSlices) {
    const tanvor::CsrArrays csr = tanvor::coo_to_csr({1, 0, 1}, {2, 0, 0}, 2, 3);
    EXPECT_EQ(csr.indptr, (std::vector<std::int32_t>{0, 1, 3}));
    EXPECT_EQ(csr.indices, (tanvor::CsrIndices{0, 0, 2}));
    EXPECT_THROW(tanvor::coo_to_csr({0, 1}, {0}, 2, 2), std::invalid_argument);
    EXPECT_THROW(tanvor::coo_to_csr({0, 2}, {0, 0}, 2, 2), std::out_of_range);
    // A bad row index is reported even when a bad column comes earlier.
    try {
        tanvor::coo_to_csr({0, -1}, {5, 0}, 2, 2);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "COO row out of CSR bounds");
    }
    try {
        tanvor::coo_to_csr({0, 1}, {0, 2}, 2, 2);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "COO col out of CSR bounds");
    }
    EXPECT_THROW(tanvor::coo_to_csr({}, {}, -1, 0), std::invalid_argument);
    const tanvor::CsrArrays empty = tanvor::coo_to_csr({}, {}, 3, 0);
    EXPECT_EQ(empty.indptr, (std::vector<std::int32_t>{0, 0, 0, 0}));
}

// Index arrays change allocator at the mapping threshold: an array that
// grows across it, in either direction, keeps its entries.
TEST(Csr, IndicesAcrossTheMappedSize) {
    const std::size_t large = tanvor::kMappedArrayBytes / sizeof(std::int32_t) + 1;
    tanvor::CsrIndices grown;
    for (std::int32_t i = 0; i < 1000; ++i) grown.push_back(i);
    grown.resize(large, -7);
    EXPECT_EQ(grown[999], 999);
    EXPECT_EQ(grown[1000], -7);
    tanvor::CsrIndices copy(grown);
    EXPECT_EQ(copy, grown);
    copy.resize(1000);
    copy.shrink_to_fit();
    EXPECT_EQ(copy, tanvor::CsrIndices(grown.begin(), grown.begin() + 1000));
}

// More entries than the int32 indptr holds: OverflowError naming the count,
// but only after every row index has been checked.
TEST(Csr, EntryCountBeyondTheIndptrRange) {
    try {
        tanvor::detail::coo_to_csr_with_limit({0, 1, 1}, {0, 0, 1}, 2, 2, 2);
        ADD_FAILURE();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "COO has 3 entries, more than an int32 CSR indptr can address (2)");
    }
    EXPECT_THROW(tanvor::detail::coo_to_csr_with_limit({0, 1, 2}, {0, 0, 1}, 2, 2, 2), std::out_of_range);
    EXPECT_EQ(tanvor::detail::coo_to_csr_with_limit({1, 0}, {0, 1}, 2, 2, 2).indices, (tanvor::CsrIndices{1, 0}));
}

// Row r holds columns 0 .. r % 4 - 1, written by blocks of two rows: the
// arrays do not depend on the block count or the thread count, and the
// entry limit applies to the total.
tanvor::CsrArrays csr_in_blocks(std::int64_t n_blocks, bool parallel, std::uint64_t max_entries) {
    const std::int64_t n_rows = 10;
    const auto first_row = [&](std::int64_t b) { return n_rows * b / n_blocks; };
    return tanvor::write_csr_by_row_blocks(
        n_rows, n_blocks, first_row, tanvor::Team(parallel),
        [&](std::int64_t b, std::int32_t* row_counts) {
            for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r) row_counts[r] += r % 4;
        },
        [](std::uint64_t) {},
        [&](std::int64_t b, std::int32_t* cursor, std::int32_t* indices) {
            for (std::int64_t r = first_row(b); r < first_row(b + 1); ++r)
                for (std::int32_t c = 0; c < r % 4; ++c) indices[cursor[r]++] = c;
        },
        max_entries);
}

TEST(Csr, RowBlocksWrittenInParallel) {
    ThreadCount tc(4);
    const tanvor::CsrArrays one = csr_in_blocks(1, false, tanvor::kCsrMaxEntries);
    EXPECT_EQ(one.indptr, (std::vector<std::int32_t>{0, 0, 1, 3, 6, 6, 7, 9, 12, 12, 13}));
    EXPECT_EQ(one.indices, (tanvor::CsrIndices{0, 0, 1, 0, 1, 2, 0, 0, 1, 0, 1, 2, 0}));
    const tanvor::CsrArrays five = csr_in_blocks(5, true, tanvor::kCsrMaxEntries);
    EXPECT_EQ(five.indptr, one.indptr);
    EXPECT_EQ(five.indices, one.indices);
    // The count named is the running total at the first row past the limit,
    // here in a block before the last.
    const std::pair<std::uint64_t, const char*> limits[] = {
        {12, "COO has 13 entries, more than an int32 CSR indptr can address (12)"},
        {8, "COO has 9 entries, more than an int32 CSR indptr can address (8)"},
    };
    for (const auto& [limit, message] : limits) {
        try {
            csr_in_blocks(5, true, limit);
            ADD_FAILURE();
        } catch (const std::overflow_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
