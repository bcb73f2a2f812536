#include "mining/eucs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tanvor {

bool eucs_switch_on() {
    const char* value = std::getenv("TANVOR_EUCS_ENABLE");
    if (value == nullptr) value = std::getenv("TANVOR_EUCS_ENABLED");
    return env_switch_value_on(value);
}

namespace {

// 2^k times x, exactly when the product is representable: by a constant
// built from its bits where both 2^k and 2^-k are normal, else by ldexp.
double times_pow2(double x, int k) {
    if (k < -1022 || k > 1023) return std::ldexp(x, k);
    const std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
    double p;
    std::memcpy(&p, &bits, sizeof p);
    return x * p;
}

}  // namespace

double sum_of_repeated_additions(double c, std::uint64_t n) {
    if (n == 0) return 0.0;
    // Zero stays +0.0 and a non-finite value stays itself from the first
    // addition on; a negative run mirrors the positive one (rounding to
    // nearest is symmetric and no partial sum is zero).
    if (c == 0.0 || !std::isfinite(c)) return 0.0 + c;
    if (c < 0.0) return -sum_of_repeated_additions(-c, n);
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
    constexpr std::uint64_t kTop = std::uint64_t{1} << 53;  // units of u in s's binade and the next's start
    double s = c;                                           // the first addition is exact
    --n;
    // From here s >= c > 0: in s's binade the sum is `units` units u, and
    // the exact s + c is units + c/u, rounded to a whole number of units.
    while (n > 0 && std::isfinite(s)) {
        std::uint64_t bits;
        std::memcpy(&bits, &s, sizeof bits);
        const int field = static_cast<int>(bits >> 52);  // s > 0: no sign bit
        // A subnormal sum counts units of 2^-1074, as the lowest binade does.
        const int e = field == 0 ? -1022 : field - 1023;
        const std::uint64_t units = field == 0 ? bits : (bits & kFraction) | (std::uint64_t{1} << 52);
        const int shift = 52 - e;                     // u = 2^-shift
        const double c_units = times_pow2(c, shift);  // at most units, so below 2^53 and exact
        const std::uint64_t q = static_cast<std::uint64_t>(c_units);
        const double frac = c_units - static_cast<double>(q);
        if (frac == 0.5 && (units & 1) != 0) {
            // A tie rounds to the even neighbour: the first addition makes the
            // sum even, after which every one moves it by the same even step.
            s += c;
            --n;
            continue;
        }
        const std::uint64_t step = frac < 0.5 ? q : frac > 0.5 ? q + 1 : q + (q & 1);
        if (step == 0) return s;  // every further addition rounds back to s
        // Additions j = 1.. whose exact sums stay below the next binade:
        // units + (j - 1) step + q + frac < 2^53.
        const std::uint64_t room = units + q < kTop ? kTop - units - q : 0;
        const std::uint64_t run = room == 0 ? 0 : std::min(n, (room - 1) / step + 1);
        if (run > 0) {
            s = times_pow2(static_cast<double>(units + run * step), -shift);
            n -= run;
        }
        if (n > 0) {
            s += c;
            --n;
        }
    }
    return s;
}

void pair_counts_to_utilities(const double* rank_util, std::int32_t lo, std::int32_t hi, std::int32_t m,
                              double* pair_cells) {
    for (std::int32_t a = lo; a < hi; ++a) {
        double* cells = pair_cells + (eucs_cell(a, a + 1, m) - (a + 1));
        for (std::int32_t b = a + 1; b < m; ++b) {
            const double count = cells[b];
            if (count > 0.0)
                cells[b] = sum_of_repeated_additions(rank_util[a] + rank_util[b], static_cast<std::uint64_t>(count));
        }
    }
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
    limits.max_cells = env_size("TANVOR_EUCS_MAX_CELLS", kEucsMaxCellsDefault);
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

}  // namespace tanvor
