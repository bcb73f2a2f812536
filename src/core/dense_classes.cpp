#include "core/dense_classes.h"

#include <algorithm>
#include <limits>

namespace tanvor {

namespace {

// A table by label value costs at most this many entries beyond the rows.
constexpr std::size_t kTableSlackEntries = 1024;

}  // namespace

namespace {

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
    const auto in_range = [&](std::int64_t label) { return label >= 0 && label <= max_label_; };
    std::int64_t largest = -1;
    for (std::size_t i = 0; i < n; ++i)
        if (in_range(labels[i]) && labels[i] > largest) largest = labels[i];
    if (largest < 0) return;

    const std::uint64_t table_size = static_cast<std::uint64_t>(largest) + 1;
    if (table_size <= static_cast<std::uint64_t>(n) + kTableSlackEntries &&
        table_size <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        class_of_value_.assign(static_cast<std::size_t>(table_size), -1);
        for (std::size_t i = 0; i < n; ++i)
            if (in_range(labels[i])) class_of_value_[static_cast<std::size_t>(labels[i])] = 0;
        std::int32_t next = 0;
        for (std::int32_t& c : class_of_value_)
            if (c == 0) c = next++;
        n_classes_ = static_cast<std::size_t>(next);
        return;
    }
    by_value_ = false;
    for (std::size_t i = 0; i < n; ++i)
        if (in_range(labels[i])) values_.push_back(labels[i]);
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
    n_classes_ = values_.size();
}

std::int64_t DenseClasses::class_among_values(std::int64_t label) const {
    const auto at = std::lower_bound(values_.begin(), values_.end(), label);
    return at != values_.end() && *at == label ? at - values_.begin() : -1;
}

}  // namespace tanvor
