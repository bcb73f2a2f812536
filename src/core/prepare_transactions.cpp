#include "core/prepare_transactions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/column_coder.h"
#include "core/memory_guard.h"
#include "core/prepare_columns.h"
#include "core/size_arithmetic.h"

namespace tanvor {

namespace {

constexpr std::int64_t kStripeRows = 100000;
constexpr std::int64_t kBlockRows = 256;

struct Labels {
    std::vector<std::int32_t> values;
    std::int32_t n_distinct = 0;
};

// A label is the low 32 bits of the int64 read as a signed value, so 2^32 + 1
// reads as 1 and 2^31 as a negative label.
Labels narrow_labels(const LabelView& y, std::int64_t n) {
    constexpr std::int32_t kDenseLabels = 1 << 16;
    Labels out;
    out.values.resize(static_cast<std::size_t>(n));
    std::vector<char> seen_small(kDenseLabels, 0);
    std::unordered_set<std::int32_t> seen_large;
    std::int64_t n_small = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const auto label = narrow_label(y.data[i]);
        if (label < 0) throw std::invalid_argument("y contains negative label at index " + std::to_string(i));
        out.values[i] = label;
        if (label < kDenseLabels) {
            n_small += !seen_small[label];
            seen_small[label] = 1;
        } else {
            seen_large.insert(label);
        }
    }
    out.n_distinct = static_cast<std::int32_t>(n_small + static_cast<std::int64_t>(seen_large.size()));
    return out;
}

// Encodes the rows stripe by stripe, so that the codes of at most 100,000
// rows are held at once, and accumulates item_twu and RIU.
void encode_rows(const RowMajorView<double>& X, const std::vector<ColDesc>& descs,
                 const std::vector<std::vector<std::string>>& cat_raw_strs,
                 const std::vector<std::vector<bool>>& cat_raw_valid, TransactionDataCpp& td) {
    const std::int64_t n = X.rows;
    const auto n_u = static_cast<std::uint64_t>(n);
    const auto d = static_cast<std::uint64_t>(descs.size());
    ensure_native_memory_available(saturating_add_size_t(saturating_mul_size_t(4 * n_u, d), 32 * n_u),
                                   "compact transaction output", kMemoryGuardFraction);
    const std::size_t n_items = td.item_iu.size();
    td.transactions.reserve(static_cast<std::size_t>(n));
    td.item_twu.assign(n_items, 0.0);
    td.RIU.assign(n_items, 0.0);

    std::vector<std::int32_t> codes;
    std::vector<std::int32_t> ids;
    ids.reserve(descs.size());
    for (std::int64_t s = 0; s < n; s += kStripeRows) {
        const std::int64_t rows = std::min(s + kStripeRows, n) - s;
        const std::uint64_t cells =
            checked_mul_size_t(static_cast<std::uint64_t>(rows), d, "prepare_transactions stripe_codes");
        ensure_native_memory_available(saturating_mul_size_t(4, cells), "prepare_transactions stripe buffer",
                                       kMemoryGuardFraction);
        codes.assign(cells, -1);
        // Blocks of rows small enough that their slice of X stays in cache
        // while every descriptor codes it.
        for (std::int64_t b = 0; b < rows; b += kBlockRows) {
            const std::int64_t block = std::min(kBlockRows, rows - b);
            for (std::size_t t = 0; t < descs.size(); ++t) {
                const ColDesc& desc = descs[t];
                const auto j = static_cast<std::size_t>(desc.col);
                std::int32_t* out = codes.data() + static_cast<std::size_t>(b) * descs.size() + t;
                desc.coder.code_rows(X.data + (s + b) * X.cols + desc.col, X.cols, s + b, block,
                                     input_column(cat_raw_strs, j), input_column(cat_raw_valid, j),
                                     [&](std::int64_t k, std::int32_t code) { out[k * descs.size()] = code; });
            }
        }

        for (std::int64_t r = 0; r < rows; ++r) {
            ids.clear();
            double total = 0.0;
            for (std::size_t t = 0; t < descs.size(); ++t) {
                const std::int32_t code = codes[static_cast<std::size_t>(r) * descs.size() + t];
                const ColDesc& desc = descs[t];
                if (code < 0 || static_cast<std::size_t>(code) >= desc.bin_item.size()) continue;
                const std::int32_t id = desc.bin_item[code];
                if (id <= 0 || static_cast<std::size_t>(id) > n_items) continue;
                ids.push_back(id);
                total += td.item_iu[id - 1];
            }
            // Descriptors follow column order and ids grow with the column,
            // so the ids are already ascending.
            if (!(total > 0.0)) {
                td.transactions.push_back({-1});
                continue;
            }
            for (std::int32_t id : ids) {
                td.item_twu[id - 1] += total;
                td.RIU[id - 1] += td.item_iu[id - 1];
            }
            td.transactions.emplace_back(ids.begin(), ids.end());
        }
    }
}

}  // namespace

void validate_same_size(std::uint64_t a, std::uint64_t b, const char* name_a, const char* name_b) {
    if (a == b) return;
    throw std::invalid_argument(std::string(name_a) + " and " + name_b + " size mismatch: " + std::to_string(a) +
                                " vs " + std::to_string(b));
}

TransactionDataCpp prepare_transactions_cpp(const RowMajorView<double>& X, const LabelView& y, std::int32_t B,
                                            std::vector<std::string> col_names, const FlagView& is_cat,
                                            const FlagView& is_int, std::vector<bool> is_precoded,
                                            std::vector<std::vector<std::string>> cat_raw_strs,
                                            std::vector<std::vector<bool>> cat_raw_valid,
                                            const std::vector<std::int32_t>* eu_pair_left,
                                            const std::vector<std::int32_t>* eu_pair_right) {
    if (X.rows < 1) throw std::invalid_argument("X must have at least one row");
    if (X.cols < 1) throw std::invalid_argument("X must have at least one column");
    // Row and column counts, item ids and bin keys are 32-bit in the record.
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    if (X.rows > kMax32 || X.cols > kMax32)
        throw std::invalid_argument("X must have at most 2147483647 rows and columns");
    const std::int64_t n = X.rows;
    const std::int64_t p = X.cols;
    validate_same_size(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(y.size), "X.shape[0]", "y.shape[0]");
    if (B != -1 && (B < 2 || B > 100))
        throw std::invalid_argument("B must be -1 (auto) or in range [2, 100], got " + std::to_string(B));
    const auto n_u = static_cast<std::uint64_t>(n);
    ensure_native_memory_available(saturating_add_size_t(saturating_mul_size_t(8 * n_u, static_cast<std::uint64_t>(p)),
                                                         32 * n_u),
                                   "prepare_transactions_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")",
                                   kMemoryGuardFraction);

    const Labels labels = narrow_labels(y, n);
    if (labels.n_distinct < 2)
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(labels.n_distinct));

    PreparedColumns stage = prepare_columns({X, labels.values, labels.n_distinct, B, col_names, is_cat, is_int,
                                             is_precoded, cat_raw_strs, cat_raw_valid, eu_pair_left, eu_pair_right});
    TransactionDataCpp td = std::move(stage.record);
    encode_rows(X, stage.descs, cat_raw_strs, cat_raw_valid, td);
    td.n_rows = static_cast<std::int32_t>(n);
    td.n_cols = static_cast<std::int32_t>(p);
    return td;
}

}  // namespace tanvor
