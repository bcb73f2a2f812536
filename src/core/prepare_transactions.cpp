#include "core/prepare_transactions.h"

#include <algorithm>
#include <cstddef>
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

// Item id of a descriptor's 0-based bin or category, 0 when the bin has no
// item (or the code no bin).
std::int32_t item_of_code(const ColDesc& desc, std::int32_t code, std::size_t n_items) {
    if (code < 0 || static_cast<std::size_t>(code) >= desc.bin_item.size()) return 0;
    const std::int32_t id = desc.bin_item[code];
    return id <= 0 || static_cast<std::size_t>(id) > n_items ? 0 : id;
}

// Encodes the rows stripe by stripe, asking the memory guard for each
// stripe's codes, and accumulates item_twu and RIU. Rows are coded a block
// at a time, descriptor by descriptor, from the bins the column stage kept
// or by the coder, and each kept stripe is released once its rows are done.
void encode_rows(const RowMajorView<double>& X, std::vector<ColDesc>& descs,
                 const std::vector<std::vector<std::string>>& cat_raw_strs,
                 const std::vector<std::vector<bool>>& cat_raw_valid, TransactionDataCpp& td) {
    const std::int64_t n = X.rows;
    const auto n_u = static_cast<std::uint64_t>(n);
    const std::size_t d = descs.size();
    ensure_native_memory_available(saturating_add_size_t(saturating_mul_size_t(4 * n_u, d), 32 * n_u),
                                   "compact transaction output", kMemoryGuardFraction);
    const std::size_t n_items = td.item_iu.size();
    td.transactions.reserve(static_cast<std::size_t>(n));
    td.item_twu.assign(n_items, 0.0);
    td.RIU.assign(n_items, 0.0);

    constexpr std::size_t kByteBins = 256;
    std::vector<std::int32_t> kept_item(d * kByteBins, 0);
    for (std::size_t t = 0; t < d; ++t)
        for (std::size_t c = 0; c < kNoKeptBin; ++c)
            kept_item[t * kByteBins + c] = item_of_code(descs[t], static_cast<std::int32_t>(c), n_items);
    // block_items[t * kBlockRows + k]: the item of row k of the block in
    // descriptor t, 0 for none.
    std::vector<std::int32_t> block_items(d * kBlockRows);
    double totals[kBlockRows];
    // A row's ids (at most one per descriptor, written before they are
    // counted).
    std::vector<std::int32_t> ids(d);
    // Each item's sums beside its utility, by item id, so that a row's
    // updates of one item touch one place. Id 0 stands for no item, of
    // utility 0.0: totals start at +0.0 and add utilities of at least +0.0,
    // so adding 0.0 for a column without an item leaves them as skipping it
    // would.
    struct ItemSums {
        double twu = 0.0;
        double riu = 0.0;
        double utility = 0.0;
    };
    std::vector<ItemSums> sums(n_items + 1);
    for (std::size_t id = 1; id <= n_items; ++id) sums[id].utility = td.item_iu[id - 1];
    for (std::int64_t s = 0; s < n; s += kStripeRows) {
        const std::int64_t rows = std::min(s + kStripeRows, n) - s;
        const std::uint64_t cells =
            checked_mul_size_t(static_cast<std::uint64_t>(rows), d, "prepare_transactions stripe_codes");
        ensure_native_memory_available(saturating_mul_size_t(4, cells), "prepare_transactions stripe buffer",
                                       kMemoryGuardFraction);
        const auto stripe = static_cast<std::size_t>(s / kStripeRows);
        for (std::int64_t b = 0; b < rows; b += kBlockRows) {
            const std::int64_t block = std::min(kBlockRows, rows - b);
            for (std::size_t t = 0; t < d; ++t) {
                const ColDesc& desc = descs[t];
                std::int32_t* out = block_items.data() + t * kBlockRows;
                if (stripe < desc.kept_bins.size()) {
                    const std::uint8_t* bins = desc.kept_bins[stripe].data() + b;
                    const std::int32_t* item = kept_item.data() + t * kByteBins;
                    for (std::int64_t k = 0; k < block; ++k) out[k] = item[bins[k]];
                    continue;
                }
                const auto j = static_cast<std::size_t>(desc.col);
                desc.coder.code_rows(
                    X.data + (s + b) * X.cols + desc.col, X.cols, s + b, block, input_column(cat_raw_strs, j),
                    input_column(cat_raw_valid, j),
                    [&](std::int64_t k, std::int32_t code) { out[k] = item_of_code(desc, code, n_items); });
            }
            // Each row's total adds its items in descriptor order.
            std::fill(totals, totals + block, 0.0);
            for (std::size_t t = 0; t < d; ++t) {
                const std::int32_t* items = block_items.data() + t * kBlockRows;
                for (std::int64_t k = 0; k < block; ++k) totals[k] += sums[static_cast<std::size_t>(items[k])].utility;
            }
            for (std::int64_t k = 0; k < block; ++k) {
                const double total = totals[k];
                if (!(total > 0.0)) {
                    td.transactions.push_back({-1});
                    continue;
                }
                std::size_t n_ids = 0;
                for (std::size_t t = 0; t < d; ++t) {
                    const std::int32_t id = block_items[t * kBlockRows + k];
                    ids[n_ids] = id;
                    n_ids += id != 0;
                }
                // Descriptors follow column order and ids grow with the
                // column, so the ids are already ascending.
                for (std::size_t r = 0; r < n_ids; ++r) {
                    ItemSums& item = sums[static_cast<std::size_t>(ids[r])];
                    item.twu += total;
                    item.riu += item.utility;
                }
                td.transactions.emplace_back(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n_ids));
            }
        }
        for (ColDesc& desc : descs)
            if (stripe < desc.kept_bins.size()) std::vector<std::uint8_t>().swap(desc.kept_bins[stripe]);
    }
    for (std::size_t id = 1; id <= n_items; ++id) {
        td.item_twu[id - 1] = sums[id].twu;
        td.RIU[id - 1] = sums[id].riu;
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
    ensure_native_memory_available(
        saturating_add_size_t(saturating_mul_size_t(8 * n_u, static_cast<std::uint64_t>(p)), 32 * n_u),
        "prepare_transactions_cpp(n=" + std::to_string(n) + ", p=" + std::to_string(p) + ")", kMemoryGuardFraction);

    const Labels labels = narrow_labels(y, n);
    if (labels.n_distinct < 2)
        throw std::invalid_argument("y must contain at least 2 distinct classes, got " +
                                    std::to_string(labels.n_distinct));

    PreparedColumns stage = prepare_columns({X, labels.values, labels.n_distinct, B, col_names, is_cat, is_int,
                                             is_precoded, cat_raw_strs, cat_raw_valid, eu_pair_left, eu_pair_right});
    TransactionDataCpp td = std::move(stage.record);
    encode_rows(X, stage.descs, cat_raw_strs, cat_raw_valid, td);
    return td;
}

}  // namespace tanvor
