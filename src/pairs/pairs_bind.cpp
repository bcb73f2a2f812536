// Registration of the pair component, in the module's order, and its Python
// surface: each function converts and checks its arguments, hands the core
// plain views with the interpreter lock released, and builds the Python
// results. Allocation failures reach Python through pybind11's own
// translation. The cache keeps Python objects, so it lives here too.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.h"
#include "binding/native_class.h"
#include "core/input_views.h"
#include "module/bindings.h"
#include "pairs/interaction_selection.h"
#include "pairs/pair_aware_bins.h"
#include "pairs/pair_cache.h"
#include "pairs/pair_candidates.h"
#include "pairs/pair_operations.h"
#include "pairs/pair_transform.h"
#include "pairs/strict_topk_filters.h"

namespace {

using tanvor::RowMajorView;

// Reads X's buffer as shape(0) rows of shape(1) values each, so it relies on X being
// two-dimensional and laid out row by row; every caller either checks ndim or calls unchecked<2>()
// before this.
template <class T>
RowMajorView<T> row_major_view(const ContiguousArray<T>& X) {
    return RowMajorView<T>{X.data(), static_cast<std::int64_t>(X.shape(0)), static_cast<std::int64_t>(X.shape(1))};
}

// ---- Pair candidate scoring ----

py::dict pair_candidate_to_dict(const tanvor::PairCandidateRecord& rec, const std::vector<std::string>& names) {
    // Builds one candidate's Python record. A candidate with no bin edges reports
    // transform_bin_edges as None rather than an empty list. pair_missing_policy is the same fixed
    // text for every record.
    py::dict d;
    d["name"] = tanvor::pair_feature_name(rec, names);
    d["operation"] = tanvor::pair_op_text(rec.op).operation;
    // rec.left and rec.right index names directly; score_pairs has already checked that names
    // holds one entry per column of X.
    d["inputs"] = py::make_tuple(names[rec.left], names[rec.right]);
    d["formula"] = tanvor::pair_formula(rec, names);
    d["transform_ig"] = rec.transform_ig;
    if (rec.bin_edges.empty())
        d["transform_bin_edges"] = py::none();
    else
        d["transform_bin_edges"] = py::cast(rec.bin_edges);
    d["eligible_count"] = rec.eligible_count;
    d["eligible_rate"] = rec.eligible_rate;
    d["missing_pair_rate"] = rec.missing_pair_rate;
    d["reference_raw_value"] = rec.reference_raw_value;
    d["pair_missing_policy"] = "reference_value_for_unavailable_pair";
    return d;
}

// Keeps the order the core left in result.candidates, so the Python list follows the core's
// ranking when it sorted.
py::list pair_candidates_to_list(const tanvor::PairCandidateResult& result, const std::vector<std::string>& names) {
    py::list out;
    for (const auto& rec : result.candidates) out.append(pair_candidate_to_dict(rec, names));
    return out;
}

// Checks run in a fixed order: dimensions, row agreement, name count, name encoding.
// std::invalid_argument reaches Python as ValueError through pybind11's standard translation.
tanvor::PairCandidateResult score_pairs(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                        const std::vector<std::string>& col_names, std::int64_t top_k, bool sort) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    if (X.shape(0) != y.shape(0)) throw std::invalid_argument("X and y row counts do not match.");
    // The size is cast to py::ssize_t so the comparison stays signed. For example, 3 names against
    // a 4-column X raises here.
    if (static_cast<py::ssize_t>(col_names.size()) != X.shape(1))
        throw std::invalid_argument("col_names length does not match X columns.");
    require_utf8_column_names(col_names);

    const RowMajorView<double> x = row_major_view(X);
    const std::int64_t* labels = y.data();
    // Only the converted arrays, alive in the caller's frame, and the copied
    // names are read.
    py::gil_scoped_release release;
    // The lock stays released until the function exits. This works because the core returns a
    // plain C++ result, so no Python object is made without the lock; the dicts are built by the
    // caller once the lock is back.
    return tanvor::score_pair_candidates_cpp(x, labels, col_names, top_k, sort);
}

// Passes top_k -1 and sort false, so every candidate comes back in the order the core produces.
py::list score_pair_candidates(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                               const std::vector<std::string>& col_names) {
    return pair_candidates_to_list(score_pairs(X, y, col_names, -1, false), col_names);
}

// Sorted scoring with top_k passed through. The tuple pairs the materialized list with the core's
// total count, which can be larger than the list's length.
py::tuple score_pair_candidates_bounded(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                        const std::vector<std::string>& col_names, std::int64_t top_k) {
    const tanvor::PairCandidateResult result = score_pairs(X, y, col_names, top_k, true);
    return py::make_tuple(pair_candidates_to_list(result, col_names), result.total_candidate_count);
}

// ---- Pair feature transform ----

py::array_t<float> transform_pair_features(const ContiguousArray<double>& X,
                                           const ContiguousArray<std::int64_t>& left_indices,
                                           const ContiguousArray<std::int64_t>& right_indices,
                                           const ContiguousArray<std::int8_t>& op_codes,
                                           const ContiguousArray<double>& reference_values,
                                           const ContiguousArray<double>& means,
                                           const ContiguousArray<double>& scales) {
    // Only X's dimension is checked before the metadata; the six metadata arrays must each be
    // one-dimensional and all as long as left_indices.
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    const std::array<py::ssize_t, 6> ndims{left_indices.ndim(),     right_indices.ndim(), op_codes.ndim(),
                                           reference_values.ndim(), means.ndim(),         scales.ndim()};
    for (const py::ssize_t d : ndims)
        if (d != 1) throw std::invalid_argument("Pair transform metadata arrays must be 1D.");
    // m is the number of output columns, one per pair. m of 0 gives an array of shape (rows, 0),
    // and the index loop does not run.
    const py::ssize_t m = left_indices.shape(0);
    const std::array<py::ssize_t, 5> lengths{right_indices.shape(0), op_codes.shape(0), reference_values.shape(0),
                                             means.shape(0), scales.shape(0)};
    for (const py::ssize_t len : lengths)
        if (len != m) throw std::invalid_argument("Array lengths do not match.");
    const RowMajorView<double> x = row_major_view(X);
    const std::int64_t* left = left_indices.data();
    const std::int64_t* right = right_indices.data();
    const std::int8_t* ops = op_codes.data();
    // Every pair is validated before any work starts. For example, with x.cols 5, an index of 5 or
    // -1 raises std::out_of_range, which pybind11 turns into IndexError; a bad op code raises
    // ValueError.
    for (py::ssize_t k = 0; k < m; ++k) {
        if (left[k] < 0 || right[k] < 0 || left[k] >= x.cols || right[k] >= x.cols)
            throw std::out_of_range("Pair index out of bounds.");
        // Op codes are int8, so negative codes are possible and are rejected alongside codes at or
        // past kPairOpCount.
        if (ops[k] < 0 || ops[k] >= tanvor::kPairOpCount)
            throw std::invalid_argument("Unknown augmented pair op code.");
    }

    // The plan is built from raw pointers while the lock is still held, after every index and op
    // code has passed the checks above.
    const tanvor::PairTransformPlan plan =
        tanvor::plan_pair_transform(left, right, ops, reference_values.data(), means.data(), scales.data(), m);
    // The output is a new float32 array of rows by m. It is allocated and its pointer taken while
    // the lock is held, because both steps touch Python objects.
    py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(x.rows), m});
    float* out_data = out.mutable_data();
    {
        // The loop reads the converted X and writes only the new array.
        py::gil_scoped_release release;
        // The core writes through out_data only. The lock returns when the block closes, before
        // the array is handed back.
        tanvor::transform_pair_features_cpp(x, plan, out_data);
    }
    return out;
}

// ---- Interaction-information selection ----

py::list select_interaction_information_features(const ContiguousArray<double>& X,
                                                 const ContiguousArray<std::int64_t>& y,
                                                 const std::vector<std::string>& col_names,
                                                 std::int64_t aug_feature_size, const py::object& ii_partner_size) {
    // unchecked<N>() raises pybind11's own dimension message.
    const auto x_view = X.unchecked<2>();
    // The y row count and the name count are compared against X's shape here; the dimension checks
    // themselves come from unchecked<N>().
    const auto y_view = y.unchecked<1>();
    const std::int64_t n = x_view.shape(0);
    const std::int64_t p = x_view.shape(1);
    if (y_view.shape(0) != n) throw std::invalid_argument("X and y row counts do not match.");
    if (static_cast<std::int64_t>(col_names.size()) != p)
        throw std::invalid_argument("col_names length does not match X columns.");
    require_utf8_column_names(col_names);
    // The UTF-8 check runs before this early return. A non-positive aug_feature_size, zero rows or
    // zero columns gives an empty list without calling the core or converting ii_partner_size.
    if (aug_feature_size <= 0 || n == 0 || p == 0) return py::list();
    // None becomes -1 for the core. Any other object is cast to an integer, and pybind11 raises
    // its cast error if that fails.
    const std::int64_t partner_size = ii_partner_size.is_none() ? -1 : ii_partner_size.cast<std::int64_t>();

    const RowMajorView<double> x = row_major_view(X);
    const std::int64_t* labels = y.data();
    std::vector<tanvor::InteractionSelectionRecord> records;
    {
        // The core reads only the arrays' buffers, kept alive by the caller's
        // references, and the copied names.
        py::gil_scoped_release release;
        // records is assigned inside the block so the lock is held again before any dict is built
        // from it.
        records = tanvor::select_interaction_information_cpp(x, labels, col_names, aug_feature_size, partner_size);
    }

    py::list out;
    // rank starts at 0 and is pre-incremented, so records are ranked 1, 2, 3 in the order the core
    // returned them.
    std::int64_t rank = 0;
    for (const tanvor::InteractionSelectionRecord& rec : records) {
        py::dict d;
        d["name"] = col_names[rec.index];
        d["score"] = rec.score;
        // interaction_score repeats score, so both keys always carry the same value.
        d["interaction_score"] = rec.score;
        d["marginal_ig"] = rec.marginal_ig;
        // A negative best_partner marks a record with no partner and becomes None; otherwise it is
        // looked up by name.
        d["best_partner"] = rec.best_partner >= 0 ? py::object(py::str(col_names[rec.best_partner])) : py::none();
        d["mode"] = "interaction_information";
        d["rank"] = ++rank;
        out.append(std::move(d));
    }
    return out;
}

// ---- Pair-aware adaptive bins ----

py::dict pair_aware_result_to_dict(const std::vector<tanvor::PairAwareColumnResult>& results,
                                   const std::vector<std::string>& names) {
    // Builds three dicts keyed by column name. If two columns share a name, the later column's
    // entries overwrite the earlier ones in all three.
    py::dict chosen;
    py::dict scores;
    py::dict evidence;
    for (const tanvor::PairAwareColumnResult& r : results) {
        const std::string& name = names[r.column];
        py::dict column_scores;
        // Bin counts become Python int keys, mapping each candidate bin count to its score for
        // this column.
        for (const auto& [b, s] : r.scores) column_scores[py::int_(b)] = s;
        py::dict marginal_scores;
        for (const auto& [b, s] : r.marginal_scores) marginal_scores[py::int_(b)] = s;
        // A partner is named only when the column was scored pair-aware and the core gave a
        // non-negative partner. Otherwise best_partner and partner_bins are both None.
        const bool named_partner = r.has_partners && r.best_partner >= 0;

        py::dict ev;
        ev["mode"] = r.has_partners ? "pair_aware" : "marginal";
        ev["feature"] = name;
        ev["chosen_b"] = r.chosen_b;
        // at() means a chosen_b absent from scores raises std::out_of_range, which reaches Python
        // as IndexError.
        ev["score"] = r.scores.at(r.chosen_b);
        ev["best_score"] = r.best_score;
        ev["best_partner"] = named_partner ? py::object(py::str(names[r.best_partner])) : py::none();
        ev["partner_bins"] = named_partner ? py::object(py::int_(r.partner_bins)) : py::none();
        ev["marginal_scores"] = std::move(marginal_scores);

        chosen[py::str(name)] = r.chosen_b;
        scores[py::str(name)] = std::move(column_scores);
        evidence[py::str(name)] = std::move(ev);
    }
    py::dict out;
    out["chosen_b"] = std::move(chosen);
    out["scores"] = std::move(scores);
    out["evidence"] = std::move(evidence);
    return out;
}

// Empty X or empty candidate_bins returns an empty dict before col_names, y or name encoding are
// checked. A mismatch in those only raises on non-empty input.
py::dict select_pair_aware_adaptive_bins(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                         const std::vector<std::string>& col_names,
                                         const std::vector<std::int64_t>& candidate_bins,
                                         const std::vector<std::pair<std::int64_t, std::int64_t>>& pair_indices,
                                         double min_marginal_gain_ratio, double pair_aware_threshold_ratio,
                                         std::int64_t pair_aware_max_bins) {
    // unchecked<2>() raises pybind11's own dimension message.
    const auto x_view = X.unchecked<2>();
    const std::int64_t n = x_view.shape(0);
    const std::int64_t p = x_view.shape(1);
    if (n == 0 || p == 0 || candidate_bins.empty()) return py::dict();
    if (static_cast<std::int64_t>(col_names.size()) != p)
        throw std::invalid_argument("col_names length does not match X columns.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    if (y.shape(0) != n) throw std::invalid_argument("X and y row counts do not match.");
    require_utf8_column_names(col_names);

    const RowMajorView<double> x = row_major_view(X);
    const std::int64_t* labels = y.data();
    // The settings fields are filled positionally in the order of the three ratio and limit
    // arguments.
    const tanvor::PairAwareSettings settings{min_marginal_gain_ratio, pair_aware_threshold_ratio, pair_aware_max_bins};
    std::vector<tanvor::PairAwareColumnResult> results;
    {
        // The core reads only the arrays' buffers, kept alive by the caller's
        // references, and the lists pybind11 copied.
        py::gil_scoped_release release;
        // results is assigned inside the block so the dict conversion below runs with the lock
        // held.
        results = tanvor::select_pair_aware_bins_cpp(x, labels, candidate_bins, pair_indices, settings);
    }
    return pair_aware_result_to_dict(results, col_names);
}

// ---- Strict top-K filters ----

// Runs filter() with the lock released, then raises its structure fault or
// builds (scores, mask). The filter may read only native views of arrays
// alive in the caller's frame.
template <class Filter>
py::tuple run_strict_topk(Filter&& filter) {
    // result starts with no fault; filter() replaces it entirely.
    tanvor::StrictTopkResult result;
    {
        py::gil_scoped_release release;
        result = filter();
    }
    // Any fault discards the scores and mask, which mean nothing once scoring stopped, and raises
    // ValueError instead.
    switch (result.fault) {
        case tanvor::CscFault::invalid_indptr:
            throw std::invalid_argument("Invalid CSC indptr.");
        case tanvor::CscFault::invalid_row_index:
            throw std::invalid_argument("Invalid CSC row index.");
        case tanvor::CscFault::none:
            break;
    }
    // Built without a base object, each array copies its vector, so the returned arrays outlive
    // result.
    return py::make_tuple(py::array_t<double>(static_cast<py::ssize_t>(result.scores.size()), result.scores.data()),
                          py::array_t<std::uint8_t>(static_cast<py::ssize_t>(result.mask.size()), result.mask.data()));
}

// top_k below 0 or at least the column count keeps every column, and max_bins below 2 is raised to
// 2 by the core.
py::tuple strict_topk_filter_dense(const ContiguousArray<float>& X, const ContiguousArray<std::int64_t>& y,
                                   const ContiguousArray<std::uint8_t>& discrete_mask, std::int64_t top_k,
                                   std::int32_t max_bins) {
    // unchecked<N>() raises pybind11's own dimension message.
    const auto x_view = X.unchecked<2>();
    const auto y_view = y.unchecked<1>();
    const auto discrete_view = discrete_mask.unchecked<1>();
    // y must have one label per row, and discrete_mask one flag per column.
    if (y_view.shape(0) != x_view.shape(0)) throw std::invalid_argument("y length does not match n_rows.");
    if (discrete_view.shape(0) != x_view.shape(1))
        throw std::invalid_argument("discrete_mask length does not match n_cols.");

    const RowMajorView<float> x = row_major_view(X);
    const std::int64_t* labels = y.data();
    const std::uint8_t* discrete = discrete_mask.data();
    // The lambda captures the views by reference. It runs inside run_strict_topk while this frame,
    // and the arrays it points into, are still alive.
    return run_strict_topk([&] { return tanvor::strict_topk_filter_dense_cpp(x, labels, discrete, top_k, max_bins); });
}

py::tuple strict_topk_filter_csc(const ContiguousArray<float>& data, const ContiguousArray<std::int32_t>& indices,
                                 const ContiguousArray<std::int32_t>& indptr, std::int64_t n_rows, std::int64_t n_cols,
                                 const ContiguousArray<std::int64_t>& y,
                                 const ContiguousArray<std::uint8_t>& discrete_mask, std::int64_t top_k,
                                 std::int32_t max_bins) {
    // Negative sizes are rejected first, so the length comparisons below compare non-negative
    // counts.
    if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("n_rows and n_cols must be non-negative.");
    // unchecked<1>() raises pybind11's own dimension message.
    const auto data_view = data.unchecked<1>();
    const auto indices_view = indices.unchecked<1>();
    const auto indptr_view = indptr.unchecked<1>();
    const auto y_view = y.unchecked<1>();
    const auto discrete_view = discrete_mask.unchecked<1>();
    if (y_view.shape(0) != n_rows) throw std::invalid_argument("y length does not match n_rows.");
    if (discrete_view.shape(0) != n_cols) throw std::invalid_argument("discrete_mask length does not match n_cols.");
    // indptr needs one more entry than there are columns. For example, n_cols 3 needs 4 entries;
    // its contents are checked column by column during scoring.
    if (indptr_view.shape(0) - 1 != n_cols) throw std::invalid_argument("indptr length does not match n_cols + 1.");

    // The lengths of data and indices go into the view so the core can bound each column's slice
    // against them before reading.
    tanvor::CscView csc;
    csc.data = data.data();
    csc.n_data = data_view.shape(0);
    csc.indices = indices.data();
    csc.n_indices = indices_view.shape(0);
    csc.indptr = indptr.data();
    csc.n_rows = n_rows;
    csc.n_cols = n_cols;
    const std::int64_t* labels = y.data();
    const std::uint8_t* discrete = discrete_mask.data();
    // A malformed indptr or row index is found only when scoring reaches that column. It then
    // surfaces as ValueError from run_strict_topk.
    return run_strict_topk([&] { return tanvor::strict_topk_filter_csc_cpp(csc, labels, discrete, top_k, max_bins); });
}

// ---- Cache ----

tanvor::ArrayBytes array_bytes(const py::array& a) {
    // Records the buffer address, item size and shape for the key functions; strides and dtype are
    // not recorded.
    tanvor::ArrayBytes bytes;
    bytes.data = a.data();
    bytes.itemsize = a.itemsize();
    for (py::ssize_t d = 0; d < a.ndim(); ++d) bytes.shape.push_back(a.shape(d));
    return bytes;
}

// Only dimensions are checked before a key is built. Row counts and names are checked by the
// uncached function, which runs only on a miss.
void require_cacheable_arrays(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
}

// No lock of its own: the results and counters are touched only with the
// interpreter lock held. A miss computes with the lock released, so another
// thread may store under the same key meanwhile; the later store wins.
class AugmentedPairCache {
  public:
    py::list select_interaction_information_features(const ContiguousArray<double>& X,
                                                     const ContiguousArray<std::int64_t>& y,
                                                     const std::vector<std::string>& col_names,
                                                     std::int64_t aug_feature_size, const py::object& ii_partner_size) {
        require_cacheable_arrays(X, y);
        // None becomes nullopt, so the key can tell a missing partner size apart from every
        // integer.
        const std::optional<std::int64_t> partner =
            ii_partner_size.is_none() ? std::nullopt
                                      : std::optional<std::int64_t>(ii_partner_size.cast<std::int64_t>());
        const std::string key =
            tanvor::selection_cache_key(array_bytes(X), array_bytes(y), aug_feature_size, partner, col_names);
        // A hit hands back the very list object that was stored. Changes a caller makes to it are
        // seen by later hits on the same key.
        if (const py::object* hit = selections_.lookup(key)) return py::reinterpret_borrow<py::list>(*hit);
        // The :: prefix calls the free function of the same name; without it this would resolve to
        // the member and call itself.
        py::list result = ::select_interaction_information_features(X, y, col_names, aug_feature_size, ii_partner_size);
        selections_.store(key, result);
        return result;
    }

    py::tuple score_pair_candidates(const ContiguousArray<double>& X, const ContiguousArray<std::int64_t>& y,
                                    const std::vector<std::string>& col_names, std::int64_t top_k) {
        require_cacheable_arrays(X, y);
        // top_k is part of the key, so the same data scored with different top_k values is cached
        // separately.
        const std::string key = tanvor::scoring_cache_key(array_bytes(X), array_bytes(y), top_k, col_names);
        if (const py::object* hit = scorings_.lookup(key)) return py::reinterpret_borrow<py::tuple>(*hit);
        // The bounded scorer's (candidates, total) tuple is stored as is and returned unchanged on
        // later hits.
        py::tuple result = ::score_pair_candidates_bounded(X, y, col_names, top_k);
        scorings_.store(key, result);
        return result;
    }

    void clear() {
        // Released at the end of the call, once both parts are empty.
        const std::map<std::string, py::object> selections = selections_.take_all();
        const std::map<std::string, py::object> scorings = scorings_.take_all();
    }

    // Reports the request, hit and miss counters and the entry count of each store, read directly
    // from the KeyedResults.
    py::dict stats() const {
        py::dict d;
        d["select_requests"] = selections_.counters().requests;
        d["select_hits"] = selections_.counters().hits;
        d["select_misses"] = selections_.counters().misses;
        d["select_entries"] = static_cast<std::int64_t>(selections_.entries());
        d["score_requests"] = scorings_.counters().requests;
        d["score_hits"] = scorings_.counters().hits;
        d["score_misses"] = scorings_.counters().misses;
        d["score_entries"] = static_cast<std::int64_t>(scorings_.entries());
        return d;
    }

  private:
    // Holds interaction-selection lists under their selection keys; scorings_ holds the
    // (candidates, total) tuples under scoring keys.
    tanvor::KeyedResults<py::object> selections_;
    tanvor::KeyedResults<py::object> scorings_;
};

}  // namespace

void bind_augmented_pair(py::module_& m) {
    // Registers score_pair_candidates first, then the other entry points in the order the calls
    // below run.
    m.def("score_pair_candidates", &score_pair_candidates, py::arg("X"), py::arg("y"), py::arg("col_names"),
          "Score product/absolute-difference/sum/signed-difference pair candidates on observed source pairs with "
          "adaptive-binned IG.");
    // A default top_k of -1 lets Python callers omit it and get every candidate materialized.
    m.def("score_pair_candidates_bounded", &score_pair_candidates_bounded, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("top_k") = -1,
          "Score pair candidates natively and return (candidates, total_candidate_count). When top_k >= 0, every "
          "candidate is still scored exactly, but only the same sorted top-k candidates are materialized as Python "
          "dictionaries.");
    m.def("transform_pair_features", &transform_pair_features, py::arg("X"), py::arg("left_indices"),
          py::arg("right_indices"), py::arg("op_codes"), py::arg("reference_values"), py::arg("means"),
          py::arg("scales"),
          "Generate standardized augmented pair features natively; unavailable pairs use per-pair reference values.");
    // The default None for ii_partner_size maps to -1 in the core call.
    m.def("select_interaction_information_features", &select_interaction_information_features, py::arg("X"),
          py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
          "Select source features for augmented pair generation using native interaction-information scoring.");
    m.def("select_pair_aware_adaptive_bins", &select_pair_aware_adaptive_bins, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("candidate_bins"), py::arg("pair_indices"), py::arg("min_marginal_gain_ratio"),
          py::arg("pair_aware_threshold_ratio"), py::arg("pair_aware_max_bins"),
          "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores candidate bin counts "
          "per column by joint information against its known best-partner column(s) instead of purely marginal "
          "information against the target.");
    // The cache's two methods keep the same argument names and defaults as the free functions they
    // wrap, so callers can switch between them.
    native_class<AugmentedPairCache>(m, "AugmentedPairCache")
        .def(py::init<>())
        .def("select_interaction_information_features", &AugmentedPairCache::select_interaction_information_features,
             py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"),
             py::arg("ii_partner_size") = py::none(),
             "Dataset/fold-scoped native cache for interaction-information source selection.")
        .def("score_pair_candidates", &AugmentedPairCache::score_pair_candidates, py::arg("X"), py::arg("y"),
             py::arg("col_names"), py::arg("top_k") = -1,
             "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.")
        .def("clear", &AugmentedPairCache::clear)
        .def("stats", &AugmentedPairCache::stats);
    // The dense filter takes float32 X and int64 y, and returns float64 scores with a uint8 mask.
    m.def("strict_topk_filter_dense", &strict_topk_filter_dense, py::arg("X"), py::arg("y"), py::arg("discrete_mask"),
          py::arg("top_k"), py::arg("max_bins"),
          "Score dense downstream columns by IG and return scores plus a topK mask.");
    // The CSC filter takes n_rows and n_cols explicitly, because the three arrays alone do not
    // give the row count.
    m.def("strict_topk_filter_csc", &strict_topk_filter_csc, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("n_rows"), py::arg("n_cols"), py::arg("y"), py::arg("discrete_mask"), py::arg("top_k"),
          py::arg("max_bins"), "Score final downstream CSC columns by IG and return scores plus a topK mask.");
}
