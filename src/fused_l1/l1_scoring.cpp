/*
 * Builds the label tables of one fit, computes information gains from class count tables, and
 * picks the top-K single items. make_l1_labels produces the dense class indices and per-class
 * counts that every gain function reads. Each gain is the parent entropy over all rows minus the
 * row-weighted entropies of the children. select_l1_patterns seeds a threshold from the K-th
 * largest utility and visits items by descending utility. It scores those still at or above the
 * threshold with l1_ig_scratch, hands those whose gain exceeds G to l1_save's K-bounded heap, and
 * finally sorts the heap.
 */
#include "fused_l1/l1_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/dense_classes.h"
#include "core/entropy.h"
#include "core/team.h"
#include "core/topk_heap.h"

namespace tanvor {

L1Labels make_l1_labels(const LabelView& y, std::int64_t n) {
    L1Labels labels;
    // A negative n gives zero rows, so every table is empty and n_cls stays 1.
    const std::size_t rows = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    labels.raw.resize(rows);
    // largest starts at 0, so n_cls is at least 1 even when every label is negative; labels {-1,
    // 3} give n_cls 4.
    std::int32_t largest = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        labels.raw[i] = narrow_label(y.data[i]);
        largest = std::max(largest, labels.raw[i]);
    }
    labels.n_cls = static_cast<std::int64_t>(largest) + 1;

    // Each row's class index comes from classes; rows whose index is negative are left out of
    // class_counts below.
    const DenseClasses classes(labels.raw.data(), rows);
    labels.cls.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) labels.cls[i] = static_cast<std::int32_t>(classes(labels.raw[i]));
    labels.class_counts.assign(classes.n_classes(), 0);
    for (std::int32_t c : labels.cls)
        if (c >= 0) ++labels.class_counts[c];
    return labels;
}

// scratch must already hold class_counts.size() entries: it is written by index, never resized.
double l1_ig_scratch(const std::vector<std::int32_t>& class_counts, const std::int32_t* in_counts, std::int32_t support,
                     std::int32_t n, std::vector<std::int32_t>& scratch) {
    // An item on every row leaves no outside child, so NaN is returned before scratch is touched;
    // select_l1_patterns' `ig > G` test is false for NaN, so such an item is never saved.
    if (support == n) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t k_cls = class_counts.size();
    for (std::size_t k = 0; k < k_cls; ++k) scratch[k] = class_counts[k] - in_counts[k];
    const std::int32_t n_out = n - support;
    // Rounding can make an entropy slightly negative, so each is clamped at 0; an empty side
    // counts as entropy 0.
    const double h_parent = n > 0 ? std::max(0.0, entropy_nats_by_reciprocal(class_counts.data(), k_cls, n)) : 0.0;
    const double h_in = support > 0 ? std::max(0.0, entropy_nats_by_reciprocal(in_counts, k_cls, support)) : 0.0;
    const double h_out = n_out > 0 ? std::max(0.0, entropy_nats_by_reciprocal(scratch.data(), k_cls, n_out)) : 0.0;
    return information_gain_from_entropies(h_parent, h_in, h_out, support, n_out, n);
}

namespace {

double clamp_gain(double ig) { return (std::isnan(ig) || ig < 0.0) ? 0.0 : ig; }

}  // namespace

double l1_ig_binary_indicator(const L1Labels& labels, const std::vector<std::uint8_t>& indicator) {
    const std::int64_t n = static_cast<std::int64_t>(labels.cls.size());
    if (labels.n_cls < 2 || n == 0) return 0.0;
    const std::size_t k_cls = labels.class_counts.size();
    std::vector<std::int32_t> in(k_cls, 0);
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = labels.cls[i];
        // Rows with a negative class add to neither the inside counts nor j.
        if (indicator[i] != 0 && c >= 0) {
            ++in[c];
            ++j;
        }
    }
    // An indicator set on no row, or on all n rows, splits nothing and scores 0.
    if (j == 0 || j >= n) return 0.0;
    std::vector<std::int32_t> out(k_cls);
    for (std::size_t k = 0; k < k_cls; ++k) out[k] = labels.class_counts[k] - in[k];
    const double h_parent = std::max(0.0, entropy_nats_by_reciprocal(labels.class_counts.data(), k_cls, n));
    const double h_in = std::max(0.0, entropy_nats_by_reciprocal(in.data(), k_cls, j));
    const double h_out = std::max(0.0, entropy_nats_by_reciprocal(out.data(), k_cls, n - j));
    return clamp_gain(information_gain_from_entropies(h_parent, h_in, h_out, j, n - j, n));
}

// Uses a fresh room that may grow and drops the success flag.
double l1_ig_multicodes(const std::vector<std::int32_t>& codes, const L1Labels& labels) {
    CodeGainRoom room;
    double gain = 0.0;
    l1_ig_multicodes(codes, labels, room, true, gain);
    return gain;
}

bool l1_ig_multicodes(const std::vector<std::int32_t>& codes, const L1Labels& labels, CodeGainRoom& room, bool may_grow,
                      double& gain) {
    gain = 0.0;
    const std::int64_t n = static_cast<std::int64_t>(labels.cls.size());
    // No rows, a single class or no codes give gain 0 but still report success, since no room was
    // needed.
    if (n <= 0 || labels.n_cls < 2 || codes.empty()) return true;
    std::int32_t top = -1;
    for (std::int32_t c : codes) top = std::max(top, c);
    if (top < 0) return true;
    const std::size_t k_cls = labels.class_counts.size();
    // Codes index the tables directly, so their size follows the largest code: codes {0, 5, -1}
    // give 6 code rows, 4 of them empty.
    const std::size_t n_codes = static_cast<std::size_t>(top) + 1;
    // If either table cannot be fitted and growth is not allowed, false is returned with gain left
    // at 0.
    if (!fit_reserved(room.rows, n_codes, may_grow) || !fit_reserved(room.joint, n_codes * k_cls, may_grow))
        return false;
    std::vector<std::int64_t>& cnt = room.rows;
    std::vector<std::int32_t>& joint = room.joint;
    // The room is reused across calls, so counts from the previous call are cleared first.
    std::fill(cnt.begin(), cnt.end(), 0);
    std::fill(joint.begin(), joint.end(), 0);
    // codes is read alongside labels.cls, so it must not be longer than the label rows.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int32_t code = codes[i];
        const std::int32_t c = labels.cls[i];
        if (code < 0 || c < 0) continue;
        ++cnt[code];
        ++joint[static_cast<std::size_t>(code) * k_cls + static_cast<std::size_t>(c)];
    }
    const double h_parent = std::max(0.0, entropy_nats_by_reciprocal(labels.class_counts.data(), k_cls, n));
    double conditional = 0.0;
    // Conditional entropy is the sum over codes of (code rows / n) times that code's class
    // entropy. Example: n 4, code 0 with classes {2, 0} and code 1 with {0, 2}: both entropies are
    // 0, so the gain is the whole parent entropy, ln 2.
    for (std::size_t code = 0; code < n_codes; ++code) {
        if (cnt[code] <= 0) continue;
        // The weight divides by all n rows, including rows without a code, so those rows add
        // nothing to the conditional term.
        const double weight = static_cast<double>(cnt[code]) / static_cast<double>(n);
        conditional +=
            weight * std::max(0.0, entropy_nats_by_reciprocal(joint.data() + code * k_cls, k_cls, cnt[code]));
    }
    gain = clamp_gain(h_parent - conditional);
    return true;
}

std::string l1_dummy_name(const std::string& column_name, const std::string& category) {
    return column_name + "_" + category;
}

// The pattern holds the single item as given; select_l1_patterns passes 1-based item numbers.
void l1_save(std::vector<PatternEntry>& heap, double& threshold, std::int32_t K, std::int32_t item, double utility,
             double ig) {
    PatternEntry entry;
    entry.utility = utility;
    entry.items.push_back(item);
    entry.ig = ig;
    topk_offer(heap, threshold, static_cast<std::size_t>(K), std::move(entry), pattern_utility_key);
}

std::vector<double> item_utility_sums(const std::vector<double>& item_utility,
                                      const std::vector<std::int32_t>& support) {
    std::vector<double> sums(item_utility.size(), 0.0);
    std::int64_t rows = 0;
    for (std::int32_t s : support) rows += s;
    // Each item's sum is its own: the items are shared out once there are
    // rows enough to pay for a team.
    const auto n_items = static_cast<std::int64_t>(sums.size());
    // A team is used only for at least 2 items and a total support of at least 2^20 (1,048,576)
    // rows.
    const Team team(n_items >= 2 && rows >= (std::int64_t{1} << 20));
    team.run(n_items, Schedule::Dynamic, 4, [&](std::int64_t t) {
        double sum = 0.0;
        // support must have an entry for every item; a support of 0 leaves the sum at 0.0.
        for (std::int32_t r = 0; r < support[t]; ++r) sum += item_utility[t];
        sums[t] = sum;
    });
    return sums;
}

double l1_initial_threshold(const std::vector<double>& riu, std::int32_t K) {
    if (K < 1 || riu.empty()) return 0.0;
    std::vector<double> sorted = riu;
    // K - 1 is clamped to the last index. Example: riu {5, 3, 9}, K 2 gives pos 1, which is 5; K
    // 10 gives pos 2, which is 3.
    const std::size_t pos = std::min(static_cast<std::size_t>(K) - 1, sorted.size() - 1);
    // RIU entries are finite sums, so a plain descending order is total here.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(pos), sorted.end(),
                     [](double a, double b) { return a > b; });
    return sorted[pos];
}

std::vector<std::int32_t> riu_descending_order(const std::vector<double>& riu) {
    std::vector<std::int32_t> order(riu.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        const double ua = riu[a];
        const double ub = riu[b];
        if (ua != ub) return ua > ub;
        // Example: riu {2, 5, 2} gives order {1, 2, 0}.
        return a > b;
    });
    return order;
}

void sort_utility_descending(std::vector<PatternEntry>& patterns) {
    std::sort(patterns.begin(), patterns.end(), [](const PatternEntry& a, const PatternEntry& b) {
        if (a.utility != b.utility) return a.utility > b.utility;
        // Item lists compare lexicographically through std::vector's operator<.
        return a.items < b.items;
    });
}

std::vector<PatternEntry> select_l1_patterns(const L1ItemCounts& items, const std::vector<std::int32_t>& class_counts,
                                             std::int32_t n, std::int32_t K, double G) {
    const std::size_t k_cls = class_counts.size();
    double threshold = l1_initial_threshold(items.riu, K);
    std::vector<PatternEntry> heap;
    // Capped at the item count, with one extra slot.
    heap.reserve(std::min(static_cast<std::size_t>(K), items.riu.size()) + 1);
    std::vector<std::int32_t> scratch(k_cls);
    for (std::int32_t t : riu_descending_order(items.riu)) {
        const std::size_t s = static_cast<std::size_t>(t);
        const double u = items.riu[s];
        // The negated tests also reject NaN utilities. threshold can rise as l1_save fills the
        // heap, so later items face a higher bar.
        if (!(u > 0) || !(u >= threshold) || items.support[s] == 0) continue;
        const double ig =
            l1_ig_scratch(class_counts, items.class_counts.data() + s * k_cls, items.support[s], n, scratch);
        // Items are saved 1-based (t + 1).
        if (ig > G) l1_save(heap, threshold, K, t + 1, u, ig);
    }
    sort_utility_descending(heap);
    return heap;
}

}  // namespace tanvor
