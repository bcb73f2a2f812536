// Registration of the pair component. Its computing functions take pybind11
// and NumPy types themselves and are bound directly, in the module's order.
#include "binding/native_class.h"
#include "module/bindings.h"
#include "pairs/interaction_selection.h"
#include "pairs/pair_aware_bins.h"
#include "pairs/pair_cache.h"
#include "pairs/pair_candidates.h"
#include "pairs/pair_measures.h"
#include "pairs/pair_transform.h"
#include "pairs/strict_topk_filters.h"

void bind_augmented_pair(py::module_& m) {
    m.def("score_pair_candidates", &score_pair_candidates, py::arg("X"), py::arg("y"), py::arg("col_names"),
          "Score product/absolute-difference/sum/signed-difference pair candidates on observed source pairs with "
          "adaptive-binned IG.");
    m.def("score_pair_candidates_bounded", &score_pair_candidates_bounded, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("top_k") = -1,
          "Score pair candidates natively and return (candidates, total_candidate_count). When top_k >= 0, every "
          "candidate is still scored exactly, but only the same sorted top-k candidates are materialized as Python "
          "dictionaries.");
    m.def("transform_pair_features", &transform_pair_features, py::arg("X"), py::arg("left_indices"),
          py::arg("right_indices"), py::arg("op_codes"), py::arg("reference_values"), py::arg("means"),
          py::arg("scales"),
          "Generate standardized augmented pair features natively; unavailable pairs use per-pair reference values.");
    m.def("select_interaction_information_features", &select_interaction_information_features, py::arg("X"),
          py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"), py::arg("ii_partner_size") = py::none(),
          "Select source features for augmented pair generation using native interaction-information scoring.");
    m.def("select_pair_aware_adaptive_bins", &select_pair_aware_adaptive_bins, py::arg("X"), py::arg("y"),
          py::arg("col_names"), py::arg("candidate_bins"), py::arg("pair_indices"), py::arg("min_marginal_gain_ratio"),
          py::arg("pair_aware_threshold_ratio"), py::arg("pair_aware_max_bins"),
          "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores candidate bin counts "
          "per column by joint information against its known best-partner column(s) instead of purely marginal "
          "information against the target.");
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
    m.def("strict_topk_filter_dense", &strict_topk_filter_dense, py::arg("X"), py::arg("y"), py::arg("discrete_mask"),
          py::arg("top_k"), py::arg("max_bins"),
          "Score dense downstream columns by IG and return scores plus a topK mask.");
    m.def("strict_topk_filter_csc", &strict_topk_filter_csc, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("n_rows"), py::arg("n_cols"), py::arg("y"), py::arg("discrete_mask"), py::arg("top_k"),
          py::arg("max_bins"), "Score final downstream CSC columns by IG and return scores plus a topK mask.");
}
