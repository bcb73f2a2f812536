#include "fused_l1/l1_fixed_numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bin_code.h"
#include "core/column_coder.h"
#include "core/column_rules.h"
#include "core/deadline.h"
#include "core/item_catalogue.h"
#include "core/parallel.h"
#include "core/prepare_columns.h"
#include "core/team.h"
#include "core/thread_slots.h"
#include "core/timeout.h"
#include "fused_l1/l1_scoring.h"
#include "fused_l1/l1_steps.h"

namespace tanvor {

namespace {

// Below this many columns the column loop runs on the calling thread (rows:
// rows_pay_for_team).
constexpr std::int64_t kParallelMinColumns = 2;
// Bin counts above this are chosen by sorting a copy of a column, which the
// room of a worker does not hold: such columns are left to the calling thread.
constexpr std::int32_t kTeamBinCount = 100;

struct FixedNumColDesc {
    std::int32_t col = 0;
    std::int32_t nb = 0;  // edges - 1; 0 while unprepared
    bool is_int = false;  // binned on raw values
    bool valid = false;   // prepared, with at least one bin
    std::vector<double> edges;
    std::vector<double> weights;
    double col_min = 0.0;
    double col_range = 1.0;
    double corr = 0.0;                   // 0.0 when not finite
    std::vector<std::int32_t> bin_item;  // 0 = no item
    ColumnCoder coder;                   // columns with an item
    bool codes_stored = false;           // its rows' codes are in the fit's stored codes
    double orig_score = 0.0;
};

// One thread's room for the column loop, reserved on the calling thread.
struct ColumnRoom {
    ColumnTile tile;
    QuantileRoom quantile;
    std::vector<std::int32_t> masked;  // the codes of the finite values
    CodeGainRoom gain;
    bool may_grow() const { return quantile.may_grow(); }
};

template <class T>
class FixedNumericFit {
  public:
    explicit FixedNumericFit(const L1FixedNumericInput<T>& input) : in_(input) {}

    L1FitResult run();

  private:
    double x(std::int64_t i, std::int64_t j) const { return static_cast<double>(in_.X.at(i, j)); }
    // Row i's bin in column d, or -1 for none: the byte the column stage
    // stored, or the coder's for a column of too many bins for a byte.
    std::int32_t code_of(const FixedNumColDesc& d, std::int64_t i) const {
        if (!d.codes_stored) return d.coder.code(x(i, d.col));
        const std::uint8_t code =
            stored_codes_[static_cast<std::size_t>(d.col) * static_cast<std::size_t>(n_) + static_cast<std::size_t>(i)];
        return code == kNoStoredCode ? -1 : code;
    }

    // Column j from its values and scaling; false when it needs more room
    // than a worker was given.
    bool prepare_column(std::int32_t j, const std::vector<double>& column, const ColumnScale& scale, ColumnRoom& room);
    // Columns first .. first + width - 1, read in one pass, watching the
    // team's deadline when one is given; a column that needs more room than a
    // worker was given is handed back to `returns`.
    void prepare_tile(std::int32_t first, std::int32_t width, ColumnRoom& room, Team* watch, WorkerReturns& returns);
    void prepare_columns();
    void assemble();
    void count_items();
    void build_matrix();

    const L1FixedNumericInput<T>& in_;
    std::int64_t n_ = 0;
    std::int32_t p_ = 0;
    Deadline deadline_;
    std::vector<std::string> names_;
    L1Labels labels_;
    std::vector<double> labels_d_;
    PearsonSide label_side_;
    std::vector<FixedNumColDesc> descs_;
    // n bytes per column: each row's bin, kNoStoredCode for none, written by
    // the column stage so that the row passes do not code X again.
    std::vector<std::uint8_t> stored_codes_;
    std::vector<std::int32_t> active_;  // columns with at least one item, ascending
    std::int32_t n_items_ = 0;
    L1ItemCounts items_;
    L1FitResult result_;
};

template <class T>
bool FixedNumericFit<T>::prepare_column(std::int32_t j, const std::vector<double>& column, const ColumnScale& scale,
                                        ColumnRoom& room) {
    FixedNumColDesc& d = descs_[j];
    d.col = j;
    d.is_int = in_.is_int.set(j);
    const bool grow = room.may_grow();
    if (in_.B > kTeamBinCount && !grow) return false;
    const std::size_t n = static_cast<std::size_t>(n_);
    if (!fit_reserved(room.quantile.values, n, grow)) return false;
    // This fit's minimum search starts at the largest double and reads a
    // minimum still there as no finite value, so a column whose finite values
    // all equal the largest double stays unprepared (the other paths prepare
    // it).
    if (!scale.any_finite || scale.col_min == std::numeric_limits<double>::max()) return true;
    // Integer columns are binned on raw values and keep the identity scaling.
    d.col_min = d.is_int ? 0.0 : scale.col_min;
    d.col_range = d.is_int ? 1.0 : scale.col_range;

    std::vector<double>& values = room.quantile.values;
    for (std::size_t i = 0; i < n; ++i) values[i] = binning_value(column[i], d.is_int, scale, false);
    const std::int64_t n_unique = distinct_values_capped(values, distinct_count_cap(in_.B));
    if (n_unique < 1) return true;

    double corr = 0.0;
    if (!quantile_bins(room.quantile, n_unique, labels_.cls, static_cast<std::int32_t>(labels_.class_counts.size()),
                       in_.B, labels_d_, label_side_, corr))
        return false;
    const std::vector<std::int32_t>& codes = room.quantile.coding.codes;
    if (in_.compute_original_scores) {
        if (!fit_reserved(room.masked, codes.size(), grow)) return false;
        for (std::size_t i = 0; i < codes.size(); ++i) room.masked[i] = std::isfinite(values[i]) ? codes[i] : -1;
        if (!l1_ig_multicodes(room.masked, labels_, room.gain, grow, d.orig_score)) return false;
    }
    const std::vector<double>& edges = room.quantile.coding.edges;
    const std::vector<double>& weights = room.quantile.weights;
    if (!fit_reserved(d.edges, edges.size(), grow)) return false;
    std::copy(edges.begin(), edges.end(), d.edges.begin());
    d.nb = static_cast<std::int32_t>(room.quantile.n_bins());
    if (d.nb < 1) return true;

    if (!fit_reserved(d.weights, weights.size(), grow)) return false;
    std::copy(weights.begin(), weights.end(), d.weights.begin());
    d.corr = std::isfinite(corr) ? corr : 0.0;
    d.valid = true;
    // Each row's code as the column's coder gives it: a finite binning value
    // keeps the bin it was given (the same edges and scaling), a finite value
    // whose scaling overflowed takes the edge rule's, any other value none.
    d.codes_stored = d.nb < kNoStoredCode;
    if (d.codes_stored) {
        std::uint8_t* stored = stored_codes_.data() + static_cast<std::size_t>(j) * n;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(column[i])) {
                stored[i] = kNoStoredCode;
                continue;
            }
            const std::int32_t code = std::isfinite(values[i])
                                          ? codes[i]
                                          : clamped_edge_bin_code(d.edges.data(), d.edges.size(), d.nb, values[i]);
            stored[i] = static_cast<std::uint8_t>(code);
        }
    }
    return true;
}

// The column loop. Every buffer a worker fills is reserved here; a column
// that needs more, and the timeout, are left to this thread.
template <class T>
void FixedNumericFit<T>::prepare_columns() {
    descs_.assign(static_cast<std::size_t>(p_), FixedNumColDesc{});
    if (p_ == 0) return;
    stored_codes_.resize(static_cast<std::size_t>(n_) * static_cast<std::size_t>(p_));
    Team team(p_ >= kParallelMinColumns, deadline_);
    const std::int32_t B = in_.B <= kTeamBinCount ? in_.B : 2;
    if (team.parallel())
        for (FixedNumColDesc& d : descs_) {
            d.edges.reserve(most_quantile_edges(B));
            d.weights.reserve(most_quantile_edges(B) - 1);
        }
    // Each thread gets a tile while the columns last.
    const auto width = static_cast<std::int32_t>(column_tile_width(n_, p_, team.pieces(p_)));
    const std::int64_t n_tiles = (p_ + width - 1) / width;
    ThreadSlots<ColumnRoom> rooms(team, n_tiles);
    const std::size_t n = static_cast<std::size_t>(n_);
    const std::size_t k_cls = labels_.class_counts.size();
    if (team.parallel())
        for (ColumnRoom& room : rooms) {
            room.tile.reserve(width, n_);
            room.quantile.reserve(n, B, k_cls, nullptr);
            if (!in_.compute_original_scores) continue;
            room.masked.reserve(n);
            // The gain's table, unless it would outgrow a few entries per row.
            const std::size_t codes = most_quantile_edges(B) - 1;
            if (codes * k_cls <= std::max<std::size_t>(std::size_t{1} << 16, 4 * n)) room.gain.reserve(codes, k_cls);
        }
    WorkerReturns returns(p_);
    team.run(n_tiles, Schedule::Dynamic, 1, [&](std::int64_t t) {
        const auto first = static_cast<std::int32_t>(t * width);
        prepare_tile(first, std::min(width, p_ - first), rooms.local(), &team, returns);
    });
    if (team.timed_out()) check_timeout_deadline(deadline_, "fixed-B L1 column preparation");
    ColumnRoom& own = rooms[0];
    own.quantile.quantile.may_grow = true;
    // A handed-back column is read again alone.
    returns.for_each_handed_back(
        [&](std::int64_t j) { prepare_tile(static_cast<std::int32_t>(j), 1, own, nullptr, returns); });
}

template <class T>
void FixedNumericFit<T>::prepare_tile(std::int32_t first, std::int32_t width, ColumnRoom& room, Team* watch,
                                      WorkerReturns& returns) {
    if (!room.tile.read(in_.X, first, width, room.may_grow())) {
        for (std::int32_t j = first; j < first + width; ++j) returns.hand_back(j);
        return;
    }
    for (std::int32_t c = 0; c < width; ++c) {
        // Read at the start of each column, on every thread; the first to see
        // it passed stops the others.
        if (watch != nullptr && watch->deadline_passed_now()) return;
        if (!prepare_column(first + c, room.tile.column(c), room.tile.scale(c), room)) returns.hand_back(first + c);
    }
}

template <class T>
void FixedNumericFit<T>::assemble() {
    TransactionDataCpp& td = result_.td;
    ItemCatalogue catalogue(td, n_, p_);
    catalogue.reserve_columns();

    // Every bin's utility is known before any item is made, so the
    // catalogue is sized once.
    std::size_t n_items = 0;
    for (const FixedNumColDesc& d : descs_)
        if (d.valid && d.nb > 0)
            for (std::int32_t b = 1; b <= d.nb; ++b)
                n_items += numeric_bin_utility(d.weights, b, d.corr, std::fabs(d.corr)) > 0.0;
    catalogue.reserve_items(n_items);

    for (std::int32_t j = 0; j < p_; ++j) {
        const std::size_t s = static_cast<std::size_t>(j);
        FixedNumColDesc& d = descs_[s];
        td.is_int_v[s] = d.is_int;
        catalogue.add_column(d.nb, d.edges.empty() ? std::vector<double>{0.0, 1.0} : d.edges, d.weights, d.corr);
        td.col_min[s] = d.col_min;
        td.col_range[s] = d.col_range;
        if (!d.valid || d.nb <= 0) continue;

        const std::string& name = names_[s];
        if (in_.compute_original_scores) {
            result_.original_feature_names.push_back(name);
            result_.original_feature_scores.push_back(d.orig_score);
        }
        check_bin_keys_fit(d.nb, j, td.bkey_stride, name);
        // Labels show a bin's bounds in the column's own units (integer
        // columns keep 0 and 1 as their scaling).
        d.bin_item = catalogue.add_numeric_items(j, d.weights, d.corr, std::fabs(d.corr), [&](std::int64_t b) {
            return bin_label(name, d.edges[b - 1] * d.col_range + d.col_min, d.edges[b] * d.col_range + d.col_min);
        });
        if (std::none_of(d.bin_item.begin(), d.bin_item.end(), [](std::int32_t id) { return id > 0; })) continue;
        d.coder = record_column_coder(td, s);
        active_.push_back(j);
    }

    catalogue.normalise_utilities(UtilityRounding::Exact);
    n_items_ = catalogue.n_items();
    td.RIU.assign(static_cast<std::size_t>(n_items_), 0.0);
    td.item_twu.assign(static_cast<std::size_t>(n_items_), 0.0);
}

// Every active column's items are its own, so the columns are split into
// contiguous blocks, one per thread that gets work, and each block's counts
// go straight into the one table: no count has two writers, the counts are
// exact whatever the split, and the table is held once at any thread count.
// A block reads its columns' stored codes row by row, one stream per column.
template <class T>
void FixedNumericFit<T>::count_items() {
    const std::size_t n_items = static_cast<std::size_t>(n_items_);
    const std::size_t k_cls = labels_.class_counts.size();  // classes present
    items_.support.assign(n_items, 0);
    items_.class_counts.assign(n_items * k_cls, 0);
    std::vector<const FixedNumColDesc*> columns;
    columns.reserve(active_.size());
    for (std::int32_t j : active_) columns.push_back(&descs_[j]);

    const auto n_columns = static_cast<std::int64_t>(columns.size());
    const Team team(rows_pay_for_team(n_) && n_columns >= 2);
    const std::int64_t n_blocks = team.pieces(n_columns);
    std::int32_t* support = items_.support.data();
    std::int32_t* class_counts = items_.class_counts.data();
    team.run(n_blocks, Schedule::Static, 1, [&](std::int64_t b) {
        const std::int64_t first = b * n_columns / n_blocks;
        const std::int64_t last = (b + 1) * n_columns / n_blocks;
        for (std::int64_t i = 0; i < n_; ++i) {
            const std::int32_t cls = labels_.cls[i];
            for (std::int64_t c = first; c < last; ++c) {
                const FixedNumColDesc* d = columns[c];
                const std::int32_t code = code_of(*d, i);
                if (code < 0) continue;
                const std::int32_t id = d->bin_item[code];
                if (id == 0) continue;
                const std::size_t t = static_cast<std::size_t>(id - 1);
                ++support[t];
                if (cls >= 0) ++class_counts[t * k_cls + static_cast<std::size_t>(cls)];
            }
        }
    });

    TransactionDataCpp& td = result_.td;
    td.RIU = item_utility_sums(td.item_iu, items_.support);
    td.item_twu = td.RIU;
    items_.riu = td.RIU;
}

template <class T>
void FixedNumericFit<T>::build_matrix() {
    std::vector<std::int32_t> rank(static_cast<std::size_t>(n_items_), -1);
    // The kept items' supports are exactly the matrix's entry count.
    std::size_t entries = 0;
    for (std::size_t k = 0; k < result_.patterns.size(); ++k) {
        const std::size_t t = static_cast<std::size_t>(result_.patterns[k].items[0] - 1);
        rank[t] = static_cast<std::int32_t>(k);
        entries += static_cast<std::size_t>(items_.support[t]);
    }
    if (entries == 0) return;
    // Only columns holding a kept item can add entries; skipping the others
    // leaves the row-major order unchanged.
    std::vector<std::int32_t> kept_cols;
    for (std::int32_t j : active_)
        for (std::int32_t id : descs_[j].bin_item)
            if (id > 0 && rank[id - 1] >= 0) {
                kept_cols.push_back(j);
                break;
            }
    // Blocks of rows, counted on all threads and then written at their
    // places: the entries come out row by row, as one pass writes them.
    const Team team(rows_pay_for_team(n_));
    const std::int64_t n_blocks = team.pieces(n_);
    auto for_each_entry = [&](std::int64_t b, auto&& emit) {
        for (std::int64_t i = b * n_ / n_blocks; i < (b + 1) * n_ / n_blocks; ++i)
            for (std::int32_t j : kept_cols) {
                const FixedNumColDesc& d = descs_[j];
                const std::int32_t code = code_of(d, i);
                if (code < 0) continue;
                const std::int32_t id = d.bin_item[code];
                if (id == 0) continue;
                const std::int32_t r = rank[id - 1];
                if (r >= 0) emit(i, r);
            }
    };
    // One block starts at 0 and holds every entry: it is written in one pass.
    std::vector<std::int64_t> block_first{0, static_cast<std::int64_t>(entries)};
    if (n_blocks >= 2) {
        block_first.assign(static_cast<std::size_t>(n_blocks) + 1, 0);
        team.run(n_blocks, Schedule::Static, 1, [&](std::int64_t b) {
            std::int64_t count = 0;
            for_each_entry(b, [&](std::int64_t, std::int32_t) { ++count; });
            block_first[static_cast<std::size_t>(b) + 1] = count;
        });
        for (std::size_t b = 0; b < static_cast<std::size_t>(n_blocks); ++b) block_first[b + 1] += block_first[b];
    }
    // The count is the kept items' supports.
    const auto total = static_cast<std::size_t>(block_first.back());
    result_.coo_rows.resize(total);
    result_.coo_cols.resize(total);
    std::int32_t* rows = result_.coo_rows.data();
    std::int32_t* cols = result_.coo_cols.data();
    team.run(n_blocks, Schedule::Static, 1, [&](std::int64_t b) {
        std::int64_t at = block_first[static_cast<std::size_t>(b)];
        for_each_entry(b, [&](std::int64_t i, std::int32_t r) {
            rows[at] = static_cast<std::int32_t>(i);
            cols[at] = r;
            ++at;
        });
    });
}

template <class T>
L1FitResult FixedNumericFit<T>::run() {
    n_ = in_.X.rows;
    p_ = static_cast<std::int32_t>(in_.X.cols);
    deadline_ = deadline_after(in_.timeout_s);
    check_fixed_bin_count(in_.B);
    names_ = item_column_names(in_.col_names, p_, NameRule::FillEmpty);
    labels_ = make_l1_labels(in_.y, n_);
    labels_d_.assign(labels_.raw.begin(), labels_.raw.end());
    label_side_ = pearson_side(labels_d_, labels_d_.size());

    prepare_columns();
    assemble();
    count_items();
    result_.patterns = select_l1_patterns(items_, labels_.class_counts, static_cast<std::int32_t>(n_), in_.K, in_.G);
    build_matrix();
    return std::move(result_);
}

template <class T>
L1FitResult prepare_and_mine_l1_fixed_numeric_cpp_impl(const L1FixedNumericInput<T>& input) {
    return FixedNumericFit<T>(input).run();
}

}  // namespace

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FixedNumericInput<double>& input) {
    return prepare_and_mine_l1_fixed_numeric_cpp_impl(input);
}

L1FitResult prepare_and_mine_l1_fixed_numeric_cpp(const L1FixedNumericInput<float>& input) {
    return prepare_and_mine_l1_fixed_numeric_cpp_impl(input);
}

}  // namespace tanvor
