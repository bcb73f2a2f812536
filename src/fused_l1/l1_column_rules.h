// Column rules shared by the fused paths' preparations: names, bin labels and
// the distinct-value count the bin-count choice needs (the bin-key bound is
// preparation's check_bin_keys_fit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/prepare_columns.h"

namespace tanvor {

// A saturating product and sum, so an absurd shape asks the memory guard for
// "too much" instead of wrapping around to a small request.
std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// name=[lo,hi] with three decimals, whatever the process locale.
std::string bin_label(const std::string& name, double lo, double hi);

// The most distinct values choose_nb_cpp can tell apart for this B.
std::int64_t distinct_count_cap(std::int32_t B);
// Number of distinct finite values, counted up to cap.
std::int64_t distinct_finite_capped(const std::vector<double>& values, std::int64_t cap);

// 0.0, 1.0, ..., nb.
std::vector<double> identity_edges(std::int32_t nb);

// Exactly p names are used as given; otherwise the list is cut or padded to p
// and every empty name j becomes "col<j>".
std::vector<std::string> l1_column_names(std::vector<std::string> names, std::int32_t p);

}  // namespace tanvor
