#include "mining/eucs.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace tanvor {

bool eucs_switch_on() {
    const char* value = std::getenv("TANVOR_EUCS_ENABLE");
    if (value == nullptr) value = std::getenv("TANVOR_EUCS_ENABLED");
    return env_switch_value_on(value);
}

std::int32_t eucs_min_items() {
    const char* value = env_value("TANVOR_EUCS_MIN_ITEMS");
    if (value == nullptr) return kEucsMinItemsDefault;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (errno == ERANGE || end == value || *end != '\0' || parsed < 0) return kEucsMinItemsDefault;
    if (parsed >= 2147483648L) return kEucsMinItemsDefault;
    return static_cast<std::int32_t>(parsed);
}

double eucs_max_density(double default_density) {
    const char* value = env_value("TANVOR_EUCS_MAX_DENSITY");
    if (value == nullptr) return default_density;
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    if (errno == ERANGE || end == value || *end != '\0' || parsed < 0.0) return default_density;
    return parsed;
}

EucsLimits read_eucs_limits(double default_density) {
    EucsLimits limits;
    limits.min_items = eucs_min_items();
    limits.max_cells = eucs_env_size("TANVOR_EUCS_MAX_CELLS", kEucsMaxCellsDefault);
    limits.max_density = eucs_max_density(default_density);
    return limits;
}

double eucs_candidate_density(const std::vector<std::vector<std::int32_t>>& transactions,
                              const std::vector<std::int32_t>& rank, std::int32_t m) {
    std::uint64_t entries = 0;
    std::uint64_t rows = 0;
    for (const auto& txn : transactions) {
        if (is_empty_row_marker(txn)) continue;
        std::uint64_t k = 0;
        for (const std::int32_t id : txn) k += is_candidate(rank, id) ? 1 : 0;
        entries += k;
        rows += k > 0 ? 1 : 0;
    }
    return eucs_density_from_counts(entries, rows, m);
}

bool eucs_should_build(std::int32_t m, double default_density, EucsDensityTest density_test,
                       const std::function<double()>& density) {
    if (m < 2 || !eucs_switch_on()) return false;
    const EucsLimits limits = read_eucs_limits(default_density);
    if (!(m > limits.min_items)) return false;
    if (eucs_cell_count(m) > limits.max_cells) return false;
    const double d = density();
    if (density_test == EucsDensityTest::AtMost) return d <= limits.max_density;
    return !(d > limits.max_density);
}

bool eucs_should_build(const std::vector<std::vector<std::int32_t>>& transactions,
                       const std::vector<std::int32_t>& rank, std::int32_t m, double default_density,
                       EucsDensityTest density_test) {
    return eucs_should_build(m, default_density, density_test,
                             [&] { return eucs_candidate_density(transactions, rank, m); });
}

bool l2_configure_eucs(std::int32_t m, const std::function<double()>& density, bool with_twu,
                       std::vector<double>& pair_twu, std::vector<double>& pair_util) {
    pair_twu.clear();
    pair_util.clear();
    if (!eucs_should_build(m, kEucsMaxDensityDefault, EucsDensityTest::NotAbove, density)) return false;
    const std::uint64_t cells = eucs_cell_count(m);
    if (with_twu) pair_twu.assign(cells, 0.0);
    pair_util.assign(cells, 0.0);
    return true;
}

namespace {

// A projected row's ranks and columns, into the caller's scratch, then the
// shared pair rule over every rank.
void update_row_cells(const ProjectedRow& row, const std::vector<std::int32_t>& rank,
                      const std::vector<std::int32_t>& item_col, std::int32_t m, double* pair_twu, double* pair_util,
                      std::vector<std::int32_t>& scratch_ranks, std::vector<std::int32_t>& scratch_cols) {
    const std::size_t n = row.size();
    if (scratch_ranks.size() < n) scratch_ranks.resize(n);
    if (scratch_cols.size() < n) scratch_cols.resize(n);
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t id = row[j].first;
        total += row[j].second;
        scratch_ranks[j] = id >= 0 && static_cast<std::size_t>(id) < rank.size() ? rank[id] : -1;
        scratch_cols[j] =
            !item_col.empty() && id >= 1 && static_cast<std::size_t>(id) <= item_col.size() ? item_col[id - 1] : -1;
    }
    update_pair_cells(
        scratch_ranks.data(), [&](std::int32_t j) { return scratch_cols[j]; },
        [&](std::int32_t j) { return row[j].second; }, static_cast<std::int32_t>(n), total, 0,
        std::numeric_limits<std::int32_t>::max(), m, pair_twu, pair_util);
}

}  // namespace

void l2_update_eucs_for_active(const ProjectedRow& row, const std::vector<std::int32_t>& rank,
                               const std::vector<std::int32_t>& item_col, std::int32_t m, std::vector<double>& pair_twu,
                               std::vector<double>& pair_util, std::vector<std::int32_t>& scratch_ranks,
                               std::vector<std::int32_t>& scratch_cols) {
    if (pair_twu.empty() || pair_util.empty()) return;
    update_row_cells(row, rank, item_col, m, pair_twu.data(), pair_util.data(), scratch_ranks, scratch_cols);
}

}  // namespace tanvor
