// Column rules shared by the fused paths' preparations: names, bin labels,
// bin-key bounds and the distinct-value count the bin-count choice needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tanvor {

// A saturating product and sum, so an absurd shape asks the memory guard for
// "too much" instead of wrapping around to a small request.
std::uint64_t saturating_bytes(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// name=[lo,hi] with three decimals, whatever the process locale.
std::string bin_label(const std::string& name, double lo, double hi);

// Throws std::invalid_argument naming the column when its largest bin key
// n_bins x stride + j leaves the positive int32 range; checked in 64 bits
// before the column creates any item.
void check_bin_keys_fit(std::int64_t n_bins, std::int32_t j, std::int32_t stride, const std::string& name);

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
