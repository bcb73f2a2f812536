#include "core/measures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "core/dense_classes.h"

namespace tanvor {

namespace {

// Slot of every row's code, and the number of rows per slot. Codes in a
// narrow range map directly (slots in ascending code order); others through a
// hash table (slots in order of first appearance).
struct CodeSlots {
    std::vector<std::int64_t> slot_of_row;
    std::vector<double> rows_in_slot;
};

CodeSlots slot_codes(const std::int32_t* codes, std::size_t n, std::int64_t hash_size_hint) {
    CodeSlots out;
    out.slot_of_row.resize(n);
    if (n == 0) return out;
    const auto [lo_it, hi_it] = std::minmax_element(codes, codes + n);
    const std::int64_t lo = *lo_it;
    const std::int64_t span = static_cast<std::int64_t>(*hi_it) - lo + 1;
    if (span <= static_cast<std::int64_t>(n) + 64) {
        out.rows_in_slot.assign(static_cast<std::size_t>(span), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            out.slot_of_row[i] = codes[i] - lo;
            out.rows_in_slot[static_cast<std::size_t>(out.slot_of_row[i])] += 1.0;
        }
    } else {
        std::unordered_map<std::int32_t, std::int64_t> slot_of_code;
        slot_of_code.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(hash_size_hint, 0, n)));
        for (std::size_t i = 0; i < n; ++i) {
            const auto [it, added] = slot_of_code.emplace(codes[i], static_cast<std::int64_t>(out.rows_in_slot.size()));
            if (added) out.rows_in_slot.push_back(0.0);
            out.slot_of_row[i] = it->second;
            out.rows_in_slot[static_cast<std::size_t>(it->second)] += 1.0;
        }
    }
    return out;
}

// Calls f(slot, class, count) for every (slot, class) pair with a positive
// count over rows 0 .. n - 1, slots ascending and, within a slot, classes
// ascending. A dense table serves when it is small; otherwise the pairs are
// sorted, so memory stays linear in the row count.
template <class F>
void for_each_joint_count(const std::vector<std::int64_t>& slot_of_row, std::size_t n_slots,
                          const DenseClasses& classes, const std::int32_t* labels, F&& f) {
    const std::size_t n = slot_of_row.size();
    const std::size_t n_classes = classes.n_classes();
    if (n_classes == 0 || n_slots == 0) return;
    const std::size_t dense_cap = std::max<std::size_t>(4 * n, std::size_t{1} << 16);
    if (n_slots <= dense_cap / n_classes) {
        std::vector<double> joint(n_slots * n_classes, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t c = classes(labels[i]);
            if (c >= 0)
                joint[static_cast<std::size_t>(slot_of_row[i]) * n_classes + static_cast<std::size_t>(c)] += 1.0;
        }
        for (std::size_t s = 0; s < n_slots; ++s)
            for (std::size_t c = 0; c < n_classes; ++c)
                if (joint[s * n_classes + c] > 0) f(s, c, joint[s * n_classes + c]);
        return;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = classes(labels[i]);
        if (c >= 0) keys.emplace_back(slot_of_row[i], c);
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t a = 0; a < keys.size();) {
        std::size_t b = a + 1;
        while (b < keys.size() && keys[b] == keys[a]) ++b;
        f(static_cast<std::size_t>(keys[a].first), static_cast<std::size_t>(keys[a].second),
          static_cast<double>(b - a));
        a = b;
    }
}

// entropy_vec over classes already built from the labels.
double label_entropy(const std::vector<std::int32_t>& labels, const DenseClasses& classes) {
    if (labels.empty()) return 0.0;
    std::vector<double> counts(classes.n_classes(), 0.0);
    for (std::int32_t label : labels) {
        const std::int64_t c = classes(label);
        if (c >= 0) counts[c] += 1.0;
    }
    return entropy_nats_dividing(counts.data(), counts.size(), static_cast<double>(labels.size()));
}

}  // namespace

double entropy_vec(const std::vector<std::int32_t>& labels, std::int32_t /*unused_n_classes*/) {
    return label_entropy(labels, DenseClasses(labels.data(), labels.size()));
}

double ig_col_cpp(const std::vector<std::int32_t>& codes, const std::vector<std::int32_t>& labels,
                  std::int32_t n_classes) {
    // One recoding serves the label entropy and the groups: classes of all
    // the labels keep their order among the first codes.size() of them.
    const DenseClasses classes(labels.data(), labels.size());
    const double h_y = label_entropy(labels, classes);
    const std::size_t n = codes.size();
    if (n == 0) return h_y;
    const CodeSlots slots = slot_codes(codes.data(), n, 2 * static_cast<std::int64_t>(n_classes));
    const double n_labels = static_cast<double>(labels.size());
    // The joint counts arrive grouped by slot, slots and classes ascending.
    ConditionalEntropy cond(n_labels);
    std::size_t open_slot = 0;
    bool open = false;
    for_each_joint_count(slots.slot_of_row, slots.rows_in_slot.size(), classes, labels.data(),
                         [&](std::size_t s, std::size_t /*c*/, double count) {
                             if (!open || s != open_slot) {
                                 cond.open_group(slots.rows_in_slot[s]);
                                 open_slot = s;
                                 open = true;
                             }
                             cond.add_class_count(count);
                         });
    return h_y - cond.total();
}

namespace {

// The sums of pearson_cpp once the means are known, for K columns a at once
// (column c read through at(c, i)) against one b. Each column's sums run in
// index order on their own, so splitting them over loops, or interleaving
// several columns in one, leaves every bit as it was; interleaved columns
// overlap the latency of their additions.
template <std::size_t K, class At>
void pearson_from_means(At at, const double* mean_a, const PearsonSide& b, double* r) {
    double sxx[K] = {};
    double sxy[K] = {};
    for (std::size_t i = 0; i < b.n; ++i) {
        const double db = b.values[i] - b.mean;
        for (std::size_t c = 0; c < K; ++c) {
            const double da = at(c, i) - mean_a[c];
            sxx[c] += da * da;
            sxy[c] += da * db;
        }
    }
    for (std::size_t c = 0; c < K; ++c) {
        if (sxx[c] == 0.0 || b.squares == 0.0) {
            r[c] = 0.0;
            continue;
        }
        const double rc = sxy[c] / std::sqrt(sxx[c] * b.squares);
        r[c] = std::isfinite(rc) ? rc : 0.0;
    }
}

// Mean of n codes: every partial sum is an integer below 2^8 x 2^31, which a
// double holds exactly, so the integer sum is the double sum of pearson_cpp.
double code_mean(const std::uint8_t* codes, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += codes[i];
    return static_cast<double>(sum) / static_cast<double>(n);
}

template <std::size_t K>
void pearson_code_group(const std::uint8_t* const* codes, const PearsonSide& side, double* r) {
    double mean[K];
    for (std::size_t c = 0; c < K; ++c) mean[c] = code_mean(codes[c], side.n);
    pearson_from_means<K>([&](std::size_t c, std::size_t i) { return static_cast<double>(codes[c][i]); }, mean, side,
                          r);
}

}  // namespace

PearsonSide pearson_side(const std::vector<double>& b, std::size_t n) {
    PearsonSide side;
    side.values = b.data();
    side.n = n;
    if (n == 0) return side;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += b[i];
    side.mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = b[i] - side.mean;
        squares += d * d;
    }
    side.squares = squares;
    return side;
}

double pearson_cpp(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = a.size();
    if (n == 0) return 0.0;
    double sum_a = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum_a += a[i];
    const double mean_a = sum_a / static_cast<double>(n);
    double r = 0.0;
    pearson_from_means<1>([&](std::size_t, std::size_t i) { return a[i]; }, &mean_a, pearson_side(b, n), &r);
    return r;
}

void pearson_codes(const std::uint8_t* const* codes, std::size_t n_columns, const PearsonSide& side, double* r) {
    if (side.n == 0) {
        std::fill(r, r + n_columns, 0.0);
        return;
    }
    constexpr std::size_t kGroup = 4;
    std::size_t c = 0;
    for (; c + kGroup <= n_columns; c += kGroup) pearson_code_group<kGroup>(codes + c, side, r + c);
    for (; c < n_columns; ++c) pearson_code_group<1>(codes + c, side, r + c);
}

double nmi_binary_cpp(const std::vector<std::int32_t>& feature, const std::vector<std::int32_t>& labels,
                      std::int32_t /*unused_n_classes*/) {
    const std::size_t n = feature.size();
    if (n == 0) return 0.0;
    const CodeSlots values = slot_codes(feature.data(), n, 0);
    std::size_t n_distinct = 0;
    for (double rows : values.rows_in_slot) n_distinct += rows > 0 ? 1 : 0;
    if (n_distinct < 2) return 0.0;
    const double dn = static_cast<double>(n);

    const double h_x = entropy_nats_skip_tiny(values.rows_in_slot, dn);

    // The label counts run over the whole label vector, the divisor is the
    // feature's length.
    const DenseClasses classes(labels.data(), labels.size());
    std::vector<double> class_rows(classes.n_classes(), 0.0);
    for (std::int32_t label : labels) {
        const std::int64_t c = classes(label);
        if (c >= 0) class_rows[c] += 1.0;
    }
    const double h_y = entropy_nats_skip_tiny(class_rows, dn);
    if (h_x == 0.0 || h_y == 0.0) return 0.0;

    double mi = 0.0;
    for_each_joint_count(values.slot_of_row, values.rows_in_slot.size(), classes, labels.data(),
                         [&](std::size_t s, std::size_t c, double joint) {
                             const double p_joint = joint / dn;
                             const double p_class = class_rows[c] / dn;
                             const double p_value = values.rows_in_slot[s] / dn;
                             const double ratio = p_joint / (p_class * p_value);
                             if (ratio > 1e-15) mi += p_joint * std::log(ratio);
                         });

    if (h_x * h_y < 0) return 0.0;
    const double s = std::sqrt(h_x * h_y);
    if (std::fabs(s) < 1e-15) return 0.0;
    double r = mi / s;
    if (!std::isfinite(r)) r = 0.0;
    if (r >= 1.0) return 1.0;
    if (r <= 0.0) return 0.0;
    return r;
}

}  // namespace tanvor
