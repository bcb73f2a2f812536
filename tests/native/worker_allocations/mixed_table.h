// A table of every column kind for the fused fits, the matrix builders and the
// pair kernels: continuous columns with missing and infinite values, integer,
// pre-coded and categorical columns, all tied to a three-class label with
// noise so that every kind gives items and gains.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/input_views.h"

struct MixedTable {
    std::int64_t n = 0;
    std::int64_t p = 0;
    std::vector<double> X;  // row-major
    std::vector<std::int64_t> y;
    std::vector<std::uint8_t> is_cat, is_int;
    std::vector<bool> is_precoded;
    std::vector<std::vector<std::string>> cat_strs;
    std::vector<std::vector<bool>> cat_valid;
    std::vector<std::string> names;

    tanvor::RowMajorView<double> view() const { return {X.data(), n, p}; }
    tanvor::LabelView labels() const { return {y.data(), n}; }
    tanvor::FlagView cat_flags() const { return {is_cat.data(), p, 1}; }
    tanvor::FlagView int_flags() const { return {is_int.data(), p, 1}; }
};

// Column j % 4 picks the kind: continuous, integer, pre-coded, categorical;
// only_numeric makes every column continuous.
inline MixedTable mixed_table(std::int64_t n, std::int64_t p, bool only_numeric = false) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    MixedTable t;
    t.n = n;
    t.p = p;
    const auto pu = static_cast<std::size_t>(p);
    for (std::int64_t i = 0; i < n; ++i) t.y.push_back(static_cast<std::int64_t>(rng() % 3));
    t.X.assign(static_cast<std::size_t>(n) * pu, 0.0);
    t.is_cat.assign(pu, 0);
    t.is_int.assign(pu, 0);
    t.is_precoded.assign(pu, false);
    t.cat_strs.assign(pu, {});
    t.cat_valid.assign(pu, {});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static const char* const kColours[] = {"red", "green", "blue", "grey"};
    for (std::size_t j = 0; j < pu; ++j) {
        const int kind = only_numeric ? 0 : static_cast<int>(j % 4);
        t.names.push_back("c" + std::to_string(j));
        t.is_int[j] = kind == 1;
        t.is_precoded[j] = kind == 2;
        t.is_cat[j] = kind == 3;
        const double sign = j % 2 == 0 ? 1.0 : -1.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double label = static_cast<double>(t.y[static_cast<std::size_t>(i)]);
            double& x = t.X[static_cast<std::size_t>(i) * pu + j];
            const double u = unit(rng);
            switch (kind) {
                case 0:
                    x = u < 0.03   ? nan
                        : u < 0.04 ? std::numeric_limits<double>::infinity()
                                   : sign * label * 2.0 + noise(rng) * 3.0;
                    break;
                case 1:
                    x = u < 0.03 ? nan : std::floor(sign * label * 2.0 + noise(rng) * 4.0);
                    break;
                case 2:
                    x = u < 0.03 ? nan : std::floor(label + unit(rng) * 3.0);
                    break;
                default:
                    t.cat_strs[j].push_back(kColours[(static_cast<std::size_t>(label) + rng() % 2) % 4]);
                    t.cat_valid[j].push_back(u >= 0.05);
                    break;
            }
        }
    }
    return t;
}
