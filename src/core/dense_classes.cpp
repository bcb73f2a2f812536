#include "core/dense_classes.h"

#include <algorithm>
#include <limits>

namespace tanvor {

namespace {

// A table by label value costs at most this many entries beyond the rows.
constexpr std::size_t kTableSlackEntries = 1024;

std::int64_t largest_below(std::int64_t upper) { return upper > 0 ? upper - 1 : -1; }

}  // namespace

DenseClasses::DenseClasses(const std::int32_t* labels, std::size_t n, std::int64_t upper)
    : max_label_(largest_below(upper)) {
    build(labels, n);
}

DenseClasses::DenseClasses(const std::int64_t* labels, std::size_t n, std::int64_t upper)
    : max_label_(largest_below(upper)) {
    build(labels, n);
}

DenseClasses::DenseClasses(const std::int32_t* labels, std::size_t n) { build(labels, n); }

DenseClasses::DenseClasses(const std::int64_t* labels, std::size_t n) { build(labels, n); }

template <class Label>
void DenseClasses::build(const Label* labels, std::size_t n) {
    if (n == 0) return;
    const auto in_range = [&](std::int64_t label) { return label >= 0 && label <= max_label_; };
    const std::uint64_t table_cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(n) + kTableSlackEntries,
                                                            std::numeric_limits<std::int32_t>::max());
    // Preparation recodes its labels at every measure, so the usual case, all
    // labels small and in range, takes two plain passes: the extremes, then
    // a mark per label in the table by value.
    Label lo = labels[0];
    Label hi = labels[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, labels[i]);
        hi = std::max(hi, labels[i]);
    }
    std::size_t i = 0;
    if (in_range(lo) && in_range(hi) && static_cast<std::uint64_t>(hi) < table_cap) {
        class_of_value_.assign(static_cast<std::size_t>(hi) + 1, -1);
        std::int32_t* marks = class_of_value_.data();
        for (; i < n; ++i) marks[static_cast<std::size_t>(labels[i])] = 0;
    } else {
        // The table grows to the largest label in range; one too large for it
        // sends every label to the sorted list instead.
        for (; i < n; ++i) {
            const std::int64_t label = labels[i];
            if (!in_range(label)) continue;
            if (static_cast<std::uint64_t>(label) >= table_cap) break;
            const auto slot = static_cast<std::size_t>(label);
            if (slot >= class_of_value_.size()) class_of_value_.resize(slot + 1, -1);
            class_of_value_[slot] = 0;
        }
    }
    if (i == n) {
        std::int32_t next = 0;
        for (std::int32_t& c : class_of_value_)
            if (c == 0) c = next++;
        n_classes_ = static_cast<std::size_t>(next);
        return;
    }
    by_value_ = false;
    std::vector<std::int32_t>().swap(class_of_value_);
    for (std::size_t k = 0; k < n; ++k)
        if (in_range(labels[k])) values_.push_back(labels[k]);
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    n_classes_ = values_.size();
}

std::int64_t DenseClasses::class_among_values(std::int64_t label) const {
    const auto at = std::lower_bound(values_.begin(), values_.end(), label);
    return at != values_.end() && *at == label ? at - values_.begin() : -1;
}

}  // namespace tanvor
