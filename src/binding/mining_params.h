// Parameter checks shared by the mining and fused single-item bindings. They
// throw std::invalid_argument (Python ValueError) before any native work.
#pragma once

#include <cstdint>

// K >= 1, then L = -1 or L >= 1, then G >= 0 (a NaN G and -0.0 pass), in that
// order, each message ending with the offending value.
void validate_mining_params(std::int32_t K, std::int32_t L, double G);

// n_cls >= 2, checked after validate_mining_params.
void validate_n_cls(std::int32_t n_cls);

// The two- and three-item paths and the relaxed two-item ones: K with their
// own message, then n_cls; G is taken as given.
void validate_two_item_params(std::int32_t K, std::int32_t n_cls);
