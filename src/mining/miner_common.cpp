/*
 * Computes a population's gain against all labelled rows and builds the label summary the miners
 * count by. summarize_labels maps each label to a dense class, recording a class per transaction
 * and per-class totals. ig_against_all reads those totals and subtracts a population's counts from
 * them to get the counts of the rows outside it.
 */
#include "mining/miner_common.h"

#include <limits>

#include "core/dense_classes.h"
#include "core/entropy.h"

namespace tanvor {

double ig_against_all(const std::int32_t* counts, std::int64_t s, const std::vector<std::int32_t>& totals,
                      std::int64_t n, double h_all, std::int32_t* rest) {
    const std::int64_t n_rest = n - s;
    // A population that covers all n rows has no rest to compare against, so the gain is NaN,
    // which every save gate rejects.
    if (n_rest == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t width = totals.size();
    double h_rest = 0.0;
    if (n_rest > 0) {
        for (std::size_t k = 0; k < width; ++k) rest[k] = totals[k] - counts[k];
        h_rest = entropy_nats_by_reciprocal(rest, width, n_rest);
    }
    const double h_child = s > 0 ? entropy_nats_by_reciprocal(counts, width, s) : 0.0;
    return information_gain_from_entropies(h_all, h_child, h_rest, s, n_rest, n);
}

LabelSummary summarize_labels(const std::vector<std::int32_t>& ytrain, std::size_t n_rows, std::int32_t n_cls) {
    LabelSummary s;
    const DenseClasses classes(ytrain.data(), ytrain.size(), n_cls);
    s.width = classes.n_classes();
    s.row_class.assign(n_rows, -1);
    s.totals.assign(s.width, 0);
    for (std::size_t t = 0; t < ytrain.size(); ++t) {
        const std::int64_t c = classes(ytrain[t]);
        // Labels outside [0, n_cls) get a negative class and are counted nowhere; labels past
        // n_rows still add to totals but have no transaction slot.
        if (c < 0) continue;
        if (t < n_rows) s.row_class[t] = static_cast<std::int32_t>(c);
        ++s.totals[c];
    }
    s.n = static_cast<std::int64_t>(ytrain.size());
    s.h_all = s.n >= 1 ? entropy_nats_by_reciprocal(s.totals.data(), s.width, s.n) : 0.0;
    return s;
}

}  // namespace tanvor
