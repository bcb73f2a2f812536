/*
 * Keeps the recursive miner's utility lists and turns class counts into information gains. A list
 * is filled row by row with add (rows in increasing tid, sums kept as it goes) and then sealed
 * into parallel tid, iu and ru arrays, or sealed at once from arrays the caller built. compute_ig
 * counts the classes of the list's rows and of its parent's rows (or of every label) and hands
 * them to information_gain_of_child, which shares gain_from_counts with the counts-based entry
 * points.
 */
#include "mining/utility_list.h"

#include <limits>
#include <utility>

namespace tanvor {

namespace {

// `rest` has room for the parent's classes.
double gain_from_counts(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                        const std::vector<std::int32_t>& parent_counts, std::int32_t n_parent, std::int32_t* rest) {
    // The parent rows outside the child; for example, parent counts {3, 2} over 5 rows and child
    // counts {2} over 2 rows give n_rest 3 and rest {1, 2}.
    const std::int32_t n_rest = n_parent - n_child;
    for (std::size_t k = 0; k < parent_counts.size(); ++k) {
        // A child vector shorter than the parent's counts zero in the classes it lacks.
        const std::int32_t c = k < child_counts.size() ? child_counts[k] : 0;
        rest[k] = parent_counts[k] - c;
    }
    const double h_parent = entropy_nats_by_reciprocal(parent_counts.data(), parent_counts.size(), n_parent);
    // An empty side adds entropy 0 instead of being computed over zero rows.
    const double h_child =
        n_child > 0 ? entropy_nats_by_reciprocal(child_counts.data(), child_counts.size(), n_child) : 0.0;
    const double h_rest = n_rest > 0 ? entropy_nats_by_reciprocal(rest, parent_counts.size(), n_rest) : 0.0;
    return information_gain_from_entropies(h_parent, h_child, h_rest, n_child, n_rest, n_parent);
}

}  // namespace

void add_class_counts(const std::vector<std::int32_t>& row_ids, const std::vector<std::int32_t>& labels,
                      std::vector<std::int32_t>& counts) {
    const std::size_t n_labels = labels.size();
    const std::int64_t n_cls = static_cast<std::int64_t>(counts.size());
    for (std::int32_t tid : row_ids) {
        // Row ids outside the label vector, and labels outside [0, counts.size()), are skipped
        // rather than indexed.
        if (tid < 0 || static_cast<std::size_t>(tid) >= n_labels) continue;
        const std::int32_t y = labels[tid];
        if (y >= 0 && y < n_cls) ++counts[y];
    }
}

double information_gain_of_child(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                                 const std::vector<std::int32_t>& parent_counts, std::int32_t n_parent) {
    // This form does not check n_child <= n_parent, unlike the one taking `rest`.
    if (n_child == 0 || n_parent == 0) return 0.0;
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    std::vector<std::int32_t> rest(parent_counts.size());
    return gain_from_counts(child_counts, n_child, parent_counts, n_parent, rest.data());
}

double information_gain_from_child_parent_counts(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                                                 const std::vector<std::int32_t>& parent_counts, std::int32_t n_parent,
                                                 std::int32_t* rest) {
    // Any count outside 1 <= n_child <= n_parent gives 0.0 before `rest` is touched.
    if (n_parent < n_child || n_child < 1 || n_parent < 1) return 0.0;
    if (n_child == n_parent) return std::numeric_limits<double>::quiet_NaN();
    return gain_from_counts(child_counts, n_child, parent_counts, n_parent, rest);
}

double information_gain_from_child_parent_counts(const std::vector<std::int32_t>& child_counts, std::int32_t n_child,
                                                 const std::vector<std::int32_t>& parent_counts,
                                                 std::int32_t n_parent) {
    // Allocates `rest` on every call; loops use the overload that takes it.
    std::vector<std::int32_t> rest(parent_counts.size());
    return information_gain_from_child_parent_counts(child_counts, n_child, parent_counts, n_parent, rest.data());
}

void UL::add(std::int32_t tid, double row_iu, double row_ru) {
    els.push_back(El{tid, row_iu, row_ru});
    sum_iu += row_iu;
    sum_ru += row_ru;
}

void UL::seal() {
    // A second call does nothing, so the arrays keep what the first call copied.
    if (sealed) return;
    const std::size_t n = els.size();
    tids.resize(n);
    iu.resize(n);
    ru.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        tids[i] = els[i].tid;
        iu[i] = els[i].iu;
        ru[i] = els[i].ru;
    }
    sealed = true;
}

void UL::seal_from_arrays(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_iu,
                          std::vector<double>&& new_ru) {
    tids = std::move(new_tids);
    iu = std::move(new_iu);
    ru = std::move(new_ru);
    // Sums are recomputed front to back from the arrays, replacing any left by add.
    sum_iu = 0.0;
    for (double v : iu) sum_iu += v;
    sum_ru = 0.0;
    for (double v : ru) sum_ru += v;
    std::vector<El> rebuilt(tids.size());
    for (std::size_t i = 0; i < tids.size(); ++i) rebuilt[i] = El{tids[i], iu[i], ru[i]};
    els = std::move(rebuilt);
    sealed = true;
}

void UL::seal_summed(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_iu, std::vector<double>&& new_ru,
                     double new_sum_iu, double new_sum_ru) {
    tids = std::move(new_tids);
    iu = std::move(new_iu);
    ru = std::move(new_ru);
    sum_iu = new_sum_iu;
    sum_ru = new_sum_ru;
    // Swapping with an empty vector frees the element storage, so els holds no rows after this.
    std::vector<El>().swap(els);
    sealed = true;
}

void UL::compute_ig(const UL* parent, const std::vector<std::int32_t>& labels, std::int32_t n_cls) {
    if (tids.empty()) {
        ig = 0.0;
        return;
    }
    // A non-positive n_cls leaves both count vectors empty.
    const std::size_t k = n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0;
    std::vector<std::int32_t> parent_counts(k, 0);
    std::int32_t n_parent = 0;
    if (parent != nullptr) {
        add_class_counts(parent->tids, labels, parent_counts);
        n_parent = static_cast<std::int32_t>(parent->tids.size());
    } else {
        // Without a parent, n_parent counts every label, so rows with a label outside [0, n_cls)
        // count in n_parent but in no class.
        for (std::int32_t y : labels)
            if (y >= 0 && y < n_cls) ++parent_counts[y];
        n_parent = static_cast<std::int32_t>(labels.size());
    }
    std::vector<std::int32_t> child_counts(k, 0);
    add_class_counts(tids, labels, child_counts);
    ig = information_gain_of_child(child_counts, static_cast<std::int32_t>(tids.size()), parent_counts, n_parent);
}

}  // namespace tanvor
