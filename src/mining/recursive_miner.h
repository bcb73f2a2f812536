// The generic recursive top-K high-utility itemset miner: any maximum length,
// information-gain gates, run seeding of the threshold, the EUCS pair table,
// and a separate IG-ranked pool for patterns with a relaxed root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/timeout.h"
#include "mining/candidates.h"
#include "mining/pattern_entry.h"
#include "mining/utility_bound.h"
#include "mining/utility_list.h"

namespace tanvor {

// Statistics of one run: candidates of consecutive ranks s..e held by a row.
struct LeafInfo {
    double utility = 0.0;
    std::int32_t support = 0;
    std::vector<std::int32_t> class_counts;  // empty until the first labelled row
};

// runs[e] maps start rank s to the run (s, e).
using RunTables = std::vector<std::unordered_map<std::int32_t, LeafInfo>>;

// The recursive miner's deadline, thrown from deep in the search and caught by
// its drivers, which return what the pools hold: a runtime error
// "mining_timeout" of a type of its own, so that no other error is mistaken
// for it.
class MiningTimeout : public std::runtime_error {
  public:
    MiningTimeout() : std::runtime_error("mining_timeout") {}
};

class THUIsl {
  public:
    std::int32_t K;
    std::int32_t L;  // -1: no limit (the search stops at 99 items)
    double G;        // strict lower bound on the saved patterns' IG
    double minutil = 0.0;
    std::vector<PatternEntry> heap;  // utility-ranked pool, threshold minutil
    bool eucs_on = false;
    std::int32_t n_cand = 0;
    std::vector<std::int32_t> eucs_row;  // by item id: candidate rank when the table was built, else -1
    std::vector<double> eucs;            // pair TWU table
    const std::vector<std::int32_t>* item_col = nullptr;
    const std::vector<double>* item_iu = nullptr;
    const std::vector<std::vector<double>>* trans_utils = nullptr;
    std::vector<std::int32_t> relaxed_cols;
    std::vector<PatternEntry> relaxed_heap;  // IG-ranked pool of relaxed-root patterns, threshold ig_floor
    double ig_floor = -std::numeric_limits<double>::infinity();
    TimeoutTicker timeout;  // the driver sets timeout.deadline

    THUIsl(std::int32_t k, std::int32_t l, double g) : K(k), L(l), G(g) {}

    // Fills both pools from the transactions. The optional vectors may be null.
    // Throws MiningTimeout when the deadline passes; the pools keep what was
    // saved before.
    void mine(const std::vector<std::vector<std::int32_t>>& transactions, const std::vector<double>& item_twu,
              const std::vector<std::int32_t>& labels, std::int32_t n_cls, const std::vector<std::int32_t>* item_col_in,
              const std::vector<double>* item_iu_in, const std::vector<std::vector<double>>* trans_utils_in);

    // Depth-first search over the extensions `uls` of `prefix` (candidate order);
    // parent is the prefix's own list, null at depth 0. mine() passes each
    // row's dense class as its label.
    void explore(std::vector<std::int32_t> prefix, const std::vector<const UL*>& uls,
                 const std::vector<std::int32_t>& labels, std::int32_t n_cls, std::int32_t depth, const UL* parent);

    // The list of prefix + [x, y] from those of prefix + [x], prefix + [y] and
    // prefix. With la_prune the join gives up (returns no rows) as soon as the
    // unmatched rows of px have pushed its remaining bound below minutil by
    // more than rounding.
    UL child_ul(const UL* parent, const UL& px, const UL& py, bool la_prune);

    void save(const std::vector<std::int32_t>& items, const UL& ul);
    void save_by_ig(const std::vector<std::int32_t>& items, const UL& ul);

    // Two items of one source column (both -1 included) never share a pattern.
    bool same_feature(std::int32_t a, std::int32_t b) const;
    bool candidate_conflicts_with_prefix(const std::vector<std::int32_t>& prefix, std::int32_t last,
                                         std::int32_t cand) const;
    bool is_relaxed(std::int32_t item) const;

  private:
    std::int32_t max_len() const { return L == -1 || L == 0 ? 99 : L; }
    void tick();

    // mine()'s steps: the call's labels, the EUCS table's set-up, the single
    // scan that builds the candidate lists, the runs and the table, and the
    // threshold seeded from the runs before the search.
    void take_labels(const std::vector<std::int32_t>& labels, std::size_t n_rows, std::int32_t n_cls);
    void configure_eucs(const std::vector<std::vector<std::int32_t>>& transactions, const Candidates& cand,
                        std::size_t n_items);
    void scan_rows(const std::vector<std::vector<std::int32_t>>& transactions, const std::vector<std::int32_t>& rank,
                   std::vector<UL>& uls, RunTables& runs);
    // The row's TWU added to the cell of every pair of its entries (ranks in
    // rank order, with their columns, or null without item_col) that the
    // table counts.
    void add_pair_twu(const std::int32_t* ranks, const std::int32_t* cols, std::size_t n, double row_tu);
    void seed_threshold(const Candidates& cand, const std::vector<UL>& uls, const RunTables& runs,
                        std::int32_t n_labels);

    // Gain against all labelled rows from the class totals of the call, which
    // every candidate and every join at depth 0 would otherwise recount; the
    // second form takes the population's class counts from child_counts_.
    double gain_against_all_rows(const UL& ul);
    double gain_against_all_rows_by_counts(std::size_t n_rows);

    // Row positions of the list being extended at one search depth, so that
    // a join walks only the partner's rows and looks each one up.
    struct RowIndex {
        const UL* list = nullptr;
        std::vector<std::int32_t> pos;  // by row id: first position in list, -1 when absent
    };
    void index_rows(std::size_t slot, const UL& ul);
    void unindex_rows(std::size_t slot);
    const RowIndex* find_index(const UL* ul) const;

    // Row bitmaps of a node's extension lists, n_words_ words each, so that
    // the early abandon finds px's rows that py lacks without matching any
    // row. A list that repeats a row, or has too few rows to be worth the
    // words (none at all among them, which a record without rows gives every
    // list), has none. The candidates' bitmaps are built from their rows when
    // a join first asks for them (most candidates of a small K never take
    // part in a join that can abandon), a kept child's is the AND of its two
    // lists', built when it is kept.
    struct ListBits {
        static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        static constexpr std::size_t kUnbuilt = static_cast<std::size_t>(-2);
        std::vector<std::uint64_t> words;
        std::vector<std::size_t> first_word;  // by list: where its bitmap starts in words, kNone or kUnbuilt
    };
    bool wants_bits(std::size_t n_rows) const { return n_rows > 0 && 2 * n_rows >= n_words_; }
    void plan_bits_of_rows(ListBits& bits, const std::vector<const UL*>& uls) const;
    void build_bits_of_rows(ListBits& bits, std::size_t list, const UL& ul) const;
    void add_bits_of_common_rows(ListBits& bits, const UL& child, const std::uint64_t* x_bits,
                                 const std::uint64_t* y_bits) const;
    // The bitmap of list `list` (ul), built first if it is wanted and not yet
    // built; null where it has none.
    const std::uint64_t* bits_of(ListBits& bits, std::size_t list, const UL& ul) const;

    // explore() with the bitmaps of the extension lists.
    void explore_node(std::vector<std::int32_t> prefix, const std::vector<const UL*>& uls, ListBits& bits,
                      const std::vector<std::int32_t>& labels, std::int32_t n_cls, std::int32_t depth,
                      const UL* parent);

    // child_ul with the bitmaps of px and py (null where a list has none) and,
    // with count_classes, the class counts of the child's rows by row_slot_
    // left in child_counts_.
    UL join(const UL* parent, const UL& px, const UL& py, bool la_prune, const std::uint64_t* x_bits,
            const std::uint64_t* y_bits, bool count_classes);
    // Both joins take the same rows and abandon on the same condition; each
    // leaves the rows it takes in join_scratch_[0, n_matches_). The lookup
    // returns false where it cannot decide and the merge must.
    bool join_by_lookup(const UL* parent, const UL& px, const UL& py, bool la_prune, const std::uint64_t* x_bits,
                        const std::uint64_t* y_bits, bool& abandoned);
    bool join_by_merge(const UL* parent, const UL& px, const UL& py, bool la_prune);
    bool abandons_by_bits(const UL& px, const std::int32_t* xpos, const std::uint64_t* x_bits,
                          const std::uint64_t* y_bits) const;
    // The lookup's common rows into join_scratch_; their number, or kNoLookup.
    std::size_t common_rows_by_walk(const UL& py, const std::int32_t* xpos, const std::int32_t* ppos, bool ordered);

    std::vector<RowIndex> row_index_;  // slot = search depth
    std::size_t n_rows_ = 0;
    std::size_t n_words_ = 0;  // of a row bitmap
    struct JoinMatch {
        std::size_t x, y, parent;  // positions of a common row in px, py and the parent
    };
    std::vector<JoinMatch> join_scratch_;  // only its first n_matches_ entries are the last join's
    std::size_t n_matches_ = 0;
    bool looked_up_ = false;               // the last join's rows came from the lookup
    std::vector<char> relaxed_item_;       // by item id, filled by mine()
    std::vector<std::int32_t> row_class_;  // by row: its class, -1 for none
    std::vector<std::int32_t> class_totals_;
    std::vector<std::int32_t> child_counts_;   // scratch
    std::vector<std::int32_t> rest_counts_;    // scratch
    std::vector<std::int32_t> count_scratch_;  // a join's four sets of class counts
    // By row: the class explore() counts the row in, or the spare slot after
    // the last class.
    std::vector<std::int32_t> row_slot_;
    double h_all_ = 0.0;
    std::int64_t n_labels_ = 0;
    RoundingSlack slack_{0};  // sized by mine()
    // No sum of the call rounds; the scan checks only when the length is unlimited.
    bool exact_sums_ = false;
};

}  // namespace tanvor
