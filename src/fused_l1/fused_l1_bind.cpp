/*
 * Exposes adaptive bin selection and three fused L=1 fits to Python through pybind11, together
 * with the classes of their results. Each entry point first checks X_num's shape and, for the
 * fits, the mining parameters. It then converts its arguments in a fixed order, which decides
 * which malformed argument is reported first. Finally it hands the core to call_without_gil with
 * an out-of-memory message. The fits go through fused_fit, which keeps float32 input as float32
 * and converts anything else to float64. Result records are handed out by reference into their
 * owning result, while code arrays and sparse arrays are copied into new NumPy arrays on each
 * call.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/arguments.h"
#include "binding/mining_params.h"
#include "binding/native_call.h"
#include "binding/native_class.h"
#include "binding/numpy_output.h"
#include "core/csr.h"
#include "core/input_views.h"
#include "fused_l1/adaptive_bins.h"
#include "fused_l1/l1_adaptive.h"
#include "fused_l1/l1_csr.h"
#include "fused_l1/l1_fit.h"
#include "fused_l1/l1_fixed_numeric.h"
#include "module/bindings.h"

using tanvor::AdaptiveBinResult;
using tanvor::ColAdaptResult;
using tanvor::L1FitResult;

namespace {

// Argument handling shared by the three fits and the bin selection: the
// float32/float64 dispatch of X_num and the label view the cores read. Their
// flag arrays are taken as StridedArray: the cores read them with their
// strides.

// An identity test of the dtype objects, not an equality test.
bool is_float32_array(const py::array& array) { return array.dtype().ptr() == py::dtype::of<float>().ptr(); }

// Reached only for float32 arrays. When ensure cannot produce a C-contiguous float32 array it
// returns an empty handle instead of raising, and that handle is turned into invalid_argument
// here.
py::array_t<float, py::array::c_style> ensure_float32_c(const py::array& array) {
    auto out = py::array_t<float, py::array::c_style>::ensure(array);
    if (!out) throw std::invalid_argument("X_num float32 input must be C-contiguous");
    return out;
}

// Used for every array whose dtype object is not pybind11's float32 one, integer arrays included.
// An empty handle from the conversion is likewise turned into invalid_argument.
py::array_t<double, py::array::c_style> ensure_float64_c(const py::array& array) {
    auto out = ContiguousArray<double>::ensure(array);
    if (!out) throw std::invalid_argument("X_num must be convertible to a C-contiguous float64 array");
    return out;
}

// The cores read one label per row: a shorter y is refused here, after the
// 1-D view so that a y of the wrong rank still reports pybind11's error.
tanvor::LabelView label_view(const ContiguousArray<std::int64_t>& y, std::int64_t n_rows) {
    const auto view = y.unchecked<1>();
    // Only a shorter y fails; a longer y is accepted as it is.
    if (view.shape(0) < n_rows)
        throw std::invalid_argument("y length " + std::to_string(view.shape(0)) + " is shorter than the " +
                                    std::to_string(n_rows) + " rows of X_num");
    // The view keeps y's own length, not n_rows. With 8 rows and 10 labels it spans all 10 labels.
    return tanvor::LabelView{y.data(), view.shape(0)};
}

template <class T>
tanvor::RowMajorView<T> matrix_view(const py::array_t<T, py::array::c_style>& X) {
    // Every caller has passed X_num through validate_2d_shape, so shape(1) exists. The view
    // borrows X's buffer, which must outlive it.
    return tanvor::RowMajorView<T>{X.data(), X.shape(0), X.shape(1)};
}

std::vector<std::int32_t> candidate_counts(const py::list& candidates) {
    std::vector<std::int32_t> out;
    out.reserve(candidates.size());
    // Each item goes through pybind11's int32 cast, which raises for an item that is not an
    // integer or is out of range. Duplicates and counts below 1 pass; bins_of_count treats a count
    // below 1 as one bin.
    for (const py::handle item : candidates) out.push_back(item.cast<std::int32_t>());
    if (out.empty()) throw std::invalid_argument("candidates must be non-empty");
    return out;
}

// Records in a list refer into the owning result and keep it alive.
template <class Record>
py::list records_of(const std::vector<Record>& records, py::handle owner) {
    py::list out(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        out[i] = py::cast(&records[i], py::return_value_policy::reference_internal, owner);
    return out;
}

// The float dispatch of the fused functions: float32 input runs the float32
// core without widening the matrix, anything else is converted to float64.
// The converted array outlives the core call.
template <class MakeInput, class Core>
L1FitResult fused_fit(const py::array& X_num, const char* oom_text, MakeInput& make_input, Core core) {
    if (is_float32_array(X_num)) {
        const auto X = ensure_float32_c(X_num);
        // make_input runs exactly once, in whichever branch is taken. The fits' versions move
        // their arguments out, so a second call would see them emptied.
        auto input = make_input(X);
        // All of make_input's Python-facing work (views, conversions) happens before
        // call_without_gil. The core then receives the input by move.
        return call_without_gil(oom_text, [&] { return core(std::move(input)); });
    }
    const auto X = ensure_float64_c(X_num);
    auto input = make_input(X);
    return call_without_gil(oom_text, [&] { return core(std::move(input)); });
}

void bind_result_classes(py::module_& m) {
    native_class<ColAdaptResult>(m, "ColAdaptResult",
                                 "Per-column result of the native adaptive B (bin-count) selection.")
        .def_readonly("chosen_b", &ColAdaptResult::chosen_b, "Bin count chosen by the elbow rule.")
        .def_readonly("edges", &ColAdaptResult::edges, "Bin edges on raw values, ascending.")
        .def_readonly("ig_scores", &ColAdaptResult::ig_scores, "Elbow-rule score of each candidate examined.");

    // cols is a property built with records_of rather than def_readonly, so each access returns
    // records that refer into this result instead of converted copies.
    native_class<AdaptiveBinResult>(m, "AdaptiveBinResult",
                                    "Result of select_adaptive_bins(): per-column metadata + pre-coded X.")
        .def_property_readonly(
            "cols", [](py::object self) { return records_of(self.cast<const AdaptiveBinResult&>().cols, self); },
            "One ColAdaptResult per numeric column.")
        .def_readonly("n_rows", &AdaptiveBinResult::n_rows, "Rows of the code matrix.")
        .def_readonly("n_num_cols", &AdaptiveBinResult::n_num_cols, "Numeric columns.")
        .def_readonly("num_col_indices", &AdaptiveBinResult::num_col_indices,
                      "Input column index of each numeric column.")
        .def(
            "get_X_codes",
            [](const AdaptiveBinResult& r) {
                // Each call copies X_codes_flat into a fresh int32 array shaped n_rows by
                // n_num_cols.
                return copy_to_int32_array(
                    r.X_codes_flat, {static_cast<py::ssize_t>(r.n_rows), static_cast<py::ssize_t>(r.n_num_cols)});
            },
            "Return pre-coded X as a (n_rows, n_num_cols) int32 array; -1 means missing.")
        .def(
            "get_X_codes_col",
            [](const AdaptiveBinResult& r, std::int64_t ci) {
                // ci is checked against n_num_cols before any read, and a negative ci is refused
                // too.
                if (ci < 0 || ci >= r.n_num_cols) throw std::out_of_range("ci out of range in get_X_codes_col");
                py::array_t<std::int32_t> out(static_cast<py::ssize_t>(r.n_rows));
                std::int32_t* dst = out.mutable_data();
                // Gathers one column of the row-major matrix. With n_num_cols 5 and ci 2 it reads
                // flat indices 2, 7, 12 and so on. Because i is int64, the product is computed in
                // 64 bits.
                for (std::int64_t i = 0; i < r.n_rows; ++i)
                    dst[i] = r.X_codes_flat[static_cast<std::size_t>(i * r.n_num_cols + ci)];
                return out;
            },
            py::arg("ci"), "Return one pre-coded int32 column; -1 means missing.");

    // patterns and adaptive_cols go through records_of like cols above, while td and the plain
    // vectors use def_readonly.
    native_class<L1FitResult>(m, "L1FitResult", "Result of the fused L=1 hot path: td, patterns, and COO arrays.")
        .def_readonly("td", &L1FitResult::td,
                      "TransactionDataCpp built by the fit: bins, item catalogue (item_map, item_col, item_iu, bn2id) "
                      "and RIU; it holds no transactions.")
        .def_property_readonly(
            "patterns", [](py::object self) { return records_of(self.cast<const L1FitResult&>().patterns, self); },
            "Kept single-item PatternEntry list, utility descending, ties by item id ascending.")
        .def_property_readonly(
            "adaptive_cols",
            [](py::object self) { return records_of(self.cast<const L1FitResult&>().adaptive_cols, self); },
            "ColAdaptResult of each adaptive column (adaptive path only, else empty).")
        .def_readonly("adaptive_num_col_indices", &L1FitResult::adaptive_num_col_indices,
                      "Source column of each adaptive column (adaptive path only, else empty).")
        .def_readonly("original_feature_names", &L1FitResult::original_feature_names,
                      "Scored original features (with compute_original_scores, else empty).")
        .def_readonly("original_feature_scores", &L1FitResult::original_feature_scores,
                      "Information gain of each original feature, parallel to original_feature_names.")
        .def(
            "get_coo",
            [](const L1FitResult& r) {
                // Both COO vectors are copied into new int32 arrays on each call.
                return py::make_tuple(copy_to_int32_array(r.coo_rows), copy_to_int32_array(r.coo_cols));
            },
            "Return (rows, cols) COO arrays for the sparse training matrix.")
        .def(
            "get_csr",
            [](const L1FitResult& r, std::int64_t n_rows, std::int64_t n_cols) {
                // Negative sizes are refused before fused_coo_to_csr receives them.
                if (n_rows < 0 || n_cols < 0) throw std::invalid_argument("n_rows and n_cols must be non-negative");
                // Row ids are int32, so a larger n_rows only adds empty rows, at
                // four bytes each: refuse it before it sizes indptr.
                if (n_rows > std::numeric_limits<std::int32_t>::max())
                    throw std::invalid_argument("n_rows must be at most 2147483647, got " + std::to_string(n_rows));
                // The stored COO is read, not consumed: get_coo() still returns it.
                tanvor::CsrArrays csr = tanvor::fused_coo_to_csr(r.coo_rows, r.coo_cols, n_rows, n_cols);
                // indptr and indices belong to this call's csr, so they are moved into the
                // returned arrays rather than copied.
                return py::make_tuple(move_to_int32_array(std::move(csr.indptr)),
                                      move_to_int32_array(std::move(csr.indices)));
            },
            py::arg("n_rows"), py::arg("n_cols"),
            "Return (indptr, indices) CSR structure directly, avoiding Python COO arrays.");
}

// X_num arrives already as ContiguousArray<double>, so unlike the fits this entry has no float32
// path. The steps run as shape, names, candidates, labels, then flags, and that order decides
// which error a call with several malformed arguments reports.
AdaptiveBinResult select_adaptive_bins(const ContiguousArray<double>& X_num, const ContiguousArray<std::int64_t>& y,
                                       std::int32_t n_cls, const py::object& col_names,
                                       const StridedArray<std::uint8_t>& is_cat, const py::list& candidates,
                                       double ratio, double adaptive_binning_sample_frac,
                                       std::uint64_t adaptive_binning_sample_random_state) {
    validate_2d_shape(X_num, "X_num");
    column_names(col_names);  // accepted for the signature; the names are not used
    const std::vector<std::int32_t> counts = candidate_counts(candidates);
    // y must cover X_num's rows. n_cls is passed on unchecked; per the header, a negative value is
    // left for the elbow rule to refuse.
    const tanvor::LabelView labels = label_view(y, X_num.shape(0));
    const tanvor::FlagView cat_flags = flag_view(is_cat);
    // This view points into X_num's own buffer, which stays valid because X_num is an argument
    // held until this function returns.
    const tanvor::RowMajorView<double> X{X_num.data(), X_num.shape(0), X_num.shape(1)};
    return call_without_gil("TANVOR native OOM during adaptive bin selection", [&] {
        return tanvor::select_adaptive_bins_cpp(X, labels, n_cls, cat_flags, counts, ratio,
                                                adaptive_binning_sample_frac, adaptive_binning_sample_random_state);
    });
}

// What the plain and adaptive fits read alike, converted while the lock is
// held; the flag views are filled by the caller, after the labels.
struct FitArgs {
    std::vector<std::string> names;
    // Both categorical vectors are filled by extract_cat_data and later moved into the fit input
    // by fit_input.
    std::vector<std::vector<std::string>> cat_raw_strs;
    std::vector<std::vector<bool>> cat_raw_valid;
    tanvor::FlagView cat_flags;
    tanvor::FlagView int_flags;
};

FitArgs read_fit_args(std::int64_t n, std::int64_t p, const py::object& col_names,
                      const StridedArray<std::uint8_t>& is_cat, const py::object& X_cat_raw) {
    FitArgs args;
    args.names = column_names(col_names);
    // extract_cat_data reads is_cat as a ContiguousArray, whereas the core later reads the same
    // flags through flag_view with their strides.
    extract_cat_data(X_cat_raw, ContiguousArray<std::uint8_t>(is_cat), static_cast<std::int32_t>(n),
                     static_cast<std::int32_t>(p), args.cat_raw_strs, args.cat_raw_valid);
    return args;
}

// Builds the core input for whichever element type View holds. args is consumed: its names and
// categorical vectors are moved, and its flag views are copied.
template <class View>
auto fit_input(View X, const tanvor::LabelView& labels, FitArgs&& args, std::int32_t K, double G, double timeout_s,
               bool compute_original_scores) {
    tanvor::L1FitInput<typename View::value_type> input;
    input.X = matrix_view(X);
    input.y = labels;
    input.col_names = std::move(args.names);
    input.is_cat = args.cat_flags;
    input.is_int = args.int_flags;
    input.cat_raw_strs = std::move(args.cat_raw_strs);
    input.cat_raw_valid = std::move(args.cat_raw_valid);
    input.K = K;
    input.G = G;
    input.timeout_s = timeout_s;
    input.compute_original_scores = compute_original_scores;
    return input;
}

L1FitResult prepare_and_mine_l1(const py::array& X_num, const ContiguousArray<std::int64_t>& y, std::int32_t B,
                                const py::object& col_names, const StridedArray<std::uint8_t>& is_cat,
                                const StridedArray<std::uint8_t>& is_int, const py::object& X_cat_raw,
                                const py::object& is_precoded, std::int32_t K, double G, double timeout_s,
                                bool compute_original_scores) {
    // Order of steps: shape and mining parameters, then the catalogue arguments, is_precoded, y
    // and finally the flags. A call with several malformed arguments reports the earliest of them
    // in this order.
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    const std::int64_t n = X_num.shape(0);
    const std::int64_t p = X_num.shape(1);
    FitArgs args = read_fit_args(n, p, col_names, is_cat, X_cat_raw);
    // is_precoded defaults to None in the binding. It is read after the categorical data and
    // before y.
    std::vector<bool> precoded = precoded_flags(is_precoded, p, PrecodedLength::at_least);
    const tanvor::LabelView labels = label_view(y, n);
    // The flag views come last, so a malformed flag array is reported after y.
    args.cat_flags = flag_view(is_cat);
    args.int_flags = flag_view(is_int);

    // A generic lambda, so one definition serves both the float32 and the float64 array that
    // fused_fit may pass.
    auto make_input = [&](auto X) {
        auto input = fit_input(X, labels, std::move(args), K, G, timeout_s, compute_original_scores);
        // Only this plain fit sets B and is_precoded; fit_input itself never sets them.
        input.B = B;
        input.is_precoded = std::move(precoded);
        return input;
    };
    // The core lambda takes the input by value and moves it on, so the core receives the column
    // names and categorical data without a copy.
    return fused_fit(X_num, "TANVOR native OOM during fused prepare_and_mine_l1", make_input,
                     [](auto input) { return tanvor::prepare_and_mine_l1_cpp(std::move(input)); });
}

L1FitResult prepare_and_mine_l1_adaptive(const py::array& X_num, const ContiguousArray<std::int64_t>& y,
                                         const py::object& col_names, const StridedArray<std::uint8_t>& is_cat,
                                         const StridedArray<std::uint8_t>& is_int, const py::object& X_cat_raw,
                                         const py::list& candidates, double ratio, std::int32_t K, double G,
                                         double timeout_s, bool compute_original_scores,
                                         double adaptive_binning_sample_frac,
                                         std::uint64_t adaptive_binning_sample_random_state) {
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    const std::int64_t n = X_num.shape(0);
    const std::int64_t p = X_num.shape(1);
    FitArgs args = read_fit_args(n, p, col_names, is_cat, X_cat_raw);
    // Candidates are converted before y, so an empty or bad candidate list is reported before a
    // short y.
    const std::vector<std::int32_t> counts = candidate_counts(candidates);
    const tanvor::LabelView labels = label_view(y, n);  // whole: the class count reads every entry
    args.cat_flags = flag_view(is_cat);
    args.int_flags = flag_view(is_int);

    // No B or precoded flags are set here; the bin-choice arguments go to the core directly
    // instead.
    auto make_input = [&](auto X) {
        return fit_input(X, labels, std::move(args), K, G, timeout_s, compute_original_scores);
    };
    // The core lambda captures counts by reference. counts lives in this frame until fused_fit has
    // returned.
    return fused_fit(X_num, "TANVOR native OOM during fused adaptive prepare_and_mine_l1", make_input, [&](auto input) {
        return tanvor::prepare_and_mine_l1_adaptive_cpp(std::move(input), counts, ratio, adaptive_binning_sample_frac,
                                                        adaptive_binning_sample_random_state);
    });
}

L1FitResult prepare_and_mine_l1_fixed_numeric(const py::array& X_num, const ContiguousArray<std::int64_t>& y,
                                              std::int32_t B, const py::object& col_names,
                                              const StridedArray<std::uint8_t>& is_int, std::int32_t K, double G,
                                              double timeout_s, bool compute_original_scores) {
    // This path takes no is_cat or X_cat_raw, and its input gets no categorical data.
    validate_2d_shape(X_num, "X_num");
    validate_mining_params(K, 1, G);
    // Names are read before X_num is converted, unlike B, y and is_int, which make_input checks
    // afterwards.
    std::vector<std::string> names = column_names(col_names);

    // After the conversion of X_num, as the core would: B first, then y and
    // is_int, whose views raise the errors of a malformed array.
    auto make_input = [&](auto X) {
        tanvor::check_fixed_bin_count(B);
        tanvor::L1FixedNumericInput<typename decltype(X)::value_type> input;
        input.X = matrix_view(X);
        // X_num.shape(0) equals the converted X's row count, because the conversion keeps the
        // shape.
        input.y = label_view(y, X_num.shape(0));
        input.B = B;
        input.col_names = std::move(names);
        input.is_int = flag_view(is_int);
        input.K = K;
        input.G = G;
        input.timeout_s = timeout_s;
        input.compute_original_scores = compute_original_scores;
        return input;
    };
    return fused_fit(X_num, "TANVOR native OOM during fixed numeric prepare_and_mine_l1", make_input,
                     [](auto input) { return tanvor::prepare_and_mine_l1_fixed_numeric_cpp(input); });
}

}  // namespace

void bind_prepare_mine_l1(py::module_& m) {
    // The result classes are registered before the functions that return them.
    bind_result_classes(m);
    // A sample fraction of 1.0 and a random state of 42 are the defaults of both adaptive entry
    // points.
    m.def("select_adaptive_bins", &select_adaptive_bins, py::arg("X_num"), py::arg("y"), py::arg("n_cls"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("candidates"), py::arg("ratio"),
          py::arg("adaptive_binning_sample_frac") = 1.0, py::arg("adaptive_binning_sample_random_state") = 42,
          "Native adaptive B selection: chooses a bin count per numeric column on a stratified sample and returns "
          "an AdaptiveBinResult with per-column metadata (chosen_b, edges, ig_scores) and the pre-coded X matrix.");
    // is_precoded defaults to None, and K defaults to 200 as in the other fits.
    m.def("prepare_and_mine_l1", &prepare_and_mine_l1, py::arg("X_num"), py::arg("y"), py::arg("B"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded") = py::none(), py::arg("K") = 200, py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false,
          "Fused L=1 hot path: Phase-1 column stats + a single fused scan (no TransList) + IG + top-K heap + "
          "direct COO build.\n\nReturns an L1FitResult with td (Phase-1 artefacts; td.transactions empty), "
          "patterns (PatternEntry list), and COO rows/cols accessible via get_coo().");
    m.def("prepare_and_mine_l1_adaptive", &prepare_and_mine_l1_adaptive, py::arg("X_num"), py::arg("y"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"), py::arg("candidates"),
          py::arg("ratio"), py::arg("K") = 200, py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, py::arg("adaptive_binning_sample_frac") = 1.0,
          py::arg("adaptive_binning_sample_random_state") = 42,
          "Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1\n"
          "without materialising X_codes_flat or a Python pre-binned DataFrame.\n\n"
          "The numeric columns are recorded in td as pre-coded columns: test rows given to build_test_matrix must "
          "carry them as codes against the edges in adaptive_cols, with NaN (not -1) for a missing value, because "
          "a code of -1 is placed in the first bin.");
    // Unlike the other two fits, this one takes no is_cat or X_cat_raw.
    m.def("prepare_and_mine_l1_fixed_numeric", &prepare_and_mine_l1_fixed_numeric, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("col_names"), py::arg("is_int"), py::arg("K") = 200, py::arg("G") = 0.0,
          py::arg("timeout_s") = 0.0, py::arg("compute_original_scores") = false,
          "Fast fixed-B dense numeric L=1 hot path.");
}
