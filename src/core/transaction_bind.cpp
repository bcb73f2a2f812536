/*
 * Exposes TransactionDataCpp to Python with an empty constructor, a constructor from lists of
 * (item, utility) pairs, read-only fields and two converted views. The transactions become per-row
 * lists of (item, utility) tuples and the item map becomes a dict keyed by int. Both views build
 * fresh Python objects on every read, so each access costs a full pass over the record.
 */
#include <pybind11/stl.h>

#include "binding/native_class.h"
#include "core/transaction_data.h"
#include "module/bindings.h"

using tanvor::TransactionDataCpp;

namespace {

// Each tuple's utility comes from utility_at. A compact prepared record with no per-row utilities
// therefore still reports item_iu: row {3, 5} with item_iu[2] = 0.4 yields (3, 0.4). A -1
// placeholder row there yields (-1, 0.0).
py::list transactions_to_python(const TransactionDataCpp& td) {
    // The outer list is presized to the row count and filled by index, so rows keep record order.
    py::list rows(td.transactions.size());
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        const auto& items = td.transactions[r];
        py::list row(items.size());
        for (std::size_t p = 0; p < items.size(); ++p) row[p] = py::make_tuple(items[p], td.utility_at(r, p, items[p]));
        rows[r] = std::move(row);
    }
    return rows;
}

// Key order follows the unordered_map's iteration, so the dict is not sorted by item id.
py::dict item_map_to_python(const TransactionDataCpp& td) {
    py::dict out;
    for (const auto& [item, label] : td.item_map) out[py::int_(item)] = py::str(label);
    return out;
}

}  // namespace

// The list constructor's n_items and item_col default to 0 and empty. Then the item count is the
// largest id seen, and each item is its own column.
void bind_transaction(py::module_& m) {
    native_class<TransactionDataCpp>(m, "TransactionDataCpp",
                                     "Native counterpart of the Python package's _TransactionData: holds all "
                                     "training-time artefacts (transactions, item utilities, bins and edges).")
        .def(py::init<>())
        .def(py::init(&tanvor::make_transaction_data_from_transactions), py::arg("transactions"),
             py::arg("n_items") = 0, py::arg("item_col") = std::vector<std::int32_t>{},
             "Build TransactionDataCpp directly from [[(item, utility), ...], ...].")
        .def_property_readonly("transactions", &transactions_to_python,
                               "The raw transaction list as [(item_id, utility), ...] per row.")
        .def_readonly("RIU", &TransactionDataCpp::RIU, "Real item utilities per item (0-indexed).")
        .def_readonly("item_iu", &TransactionDataCpp::item_iu,
                      "Normalized instantaneous utility per item/bin (0-indexed).")
        .def_property_readonly("item_map", &item_map_to_python, "dict {item_id (int) -> label (str)}")
        .def_readonly("item_twu", &TransactionDataCpp::item_twu, "Transaction-Weighted Utility per item (0-indexed).")
        .def_readonly("item_col", &TransactionDataCpp::item_col,
                      "Original source column for each item (0-indexed by item ID - 1).")
        .def_readonly("nb_col", &TransactionDataCpp::nb_col, "Number of bins / categories per column.")
        .def_readonly("all_edges", &TransactionDataCpp::all_edges, "Bin edges per column.")
        .def_readonly("col_min", &TransactionDataCpp::col_min, "Per-column minimum for MinMax scaling.")
        .def_readonly("col_range", &TransactionDataCpp::col_range, "Per-column range for MinMax scaling.")
        .def_readonly("is_cat_v", &TransactionDataCpp::is_cat_v, "Boolean mask: True for categorical columns.")
        .def_readonly("is_int_v", &TransactionDataCpp::is_int_v, "Boolean mask: True for integer columns.")
        .def_readonly("is_precoded_v", &TransactionDataCpp::is_precoded_v,
                      "Boolean mask: True for pre-coded adaptive-binning columns.")
        .def_readonly("cat_categories", &TransactionDataCpp::cat_categories,
                      "Sorted category labels per categorical column.")
        .def_readonly("bn2id", &TransactionDataCpp::bn2id, "Bin-key to item-ID mapping (bkey = bi*stride+j).")
        .def_readonly("bkey_stride", &TransactionDataCpp::bkey_stride,
                      "Stride used in bin-key encoding: bkey(bi, j) = bi * stride + j.")
        .def("riu_thresh", &TransactionDataCpp::riu_thresh, py::arg("k"), "Return the k-th largest RIU value.")
        .def("memory_usage_bytes", &TransactionDataCpp::memory_usage_bytes,
             "Estimate the memory footprint of this object in bytes.");
}
