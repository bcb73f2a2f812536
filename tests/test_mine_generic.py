import math

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import as_tuples
from mining_reference import Reference, random_reference


# ---------------------------------------------------------------------------
# Brute-force oracle


def assert_valid(ref, result, K, L, G):
    assert len(result) <= K
    seen = set()
    for p in result:
        items = tuple(p.items)
        assert items not in seen
        seen.add(items)
        assert L == -1 or len(items) <= L
        assert list(items) == ref.rank_order(items)
        assert len({ref.item_col[i - 1] for i in items}) == len(items)
        assert p.utility == pytest.approx(ref.utility(items), rel=1e-12)
        assert p.ig > G
        assert p.ig == pytest.approx(ref.ig(items), rel=1e-9, abs=1e-12)


def reachable(ref, pattern, G, memo):
    """Whether the search forms and keeps `pattern` (rank order): both lists
    it is joined from are kept and pass the gain gate (a NaN gain passes), the
    pattern passes it too, and no kept sibling of lower partner rank has the
    same rows (that would make this one a duplicate). Utility bounds are left
    out: they only cut what cannot reach the pool."""
    if len(pattern) == 1:
        return True
    if pattern in memo:
        return memo[pattern]
    x, y = pattern[:-1], pattern[:-2] + pattern[-1:]
    ok = reachable(ref, x, G, memo) and reachable(ref, y, G, memo)
    ok = ok and not (G >= ref.ig(x)) and not (G >= ref.ig(y)) and not (G >= ref.ig(pattern))
    if ok:
        rows = ref.cover(pattern)
        cols = {ref.item_col[i - 1] for i in x}
        lo, hi = (ref.twu[pattern[-2]], pattern[-2]), (ref.twu[pattern[-1]], pattern[-1])
        for other in range(1, ref.n_items + 1):
            sibling = x + (other,)
            if not (lo < (ref.twu[other], other) < hi) or ref.item_col[other - 1] in cols:
                continue
            if ref.cover(sibling) == rows and reachable(ref, sibling, G, memo):
                ok = False
                break
    memo[pattern] = ok
    return ok


def seeded_threshold(ref, cands, K, L, G, thr):
    """Run seeding: stretches of two or more consecutive candidate ranks that
    some row holds. With a length limit a stretch is offered when it is that
    short, of distinct columns, and its items and prefixes all pass the gain
    gate. Without one every stretch is offered, and so is the utility of each
    stretch of four or more less that of one, two or three of its inner
    candidates, and each candidate's utility. The K-th largest offer raises
    the threshold."""
    ordered = ref.rank_order(cands)
    single = [ref.utility((i,)) for i in ordered]
    offers = []

    def offer(u):
        if u >= thr:
            offers.append(u)

    for s in range(len(ordered)):
        for e in range(s + 1, len(ordered)):
            run = tuple(ordered[s : e + 1])
            if not ref.cover(run):
                break
            u = ref.utility(run)
            if L == -1:
                offer(u)
                if u >= thr and len(run) >= 4:
                    for a in range(s + 1, e - 1):
                        offer(u - single[a])
                        for b in range(a + 1, e - 1):
                            offer(u - single[a] - single[b])
                            for c in range(b + 1, e - 2):
                                offer(u - single[a] - single[b] - single[c])
            elif len(run) <= L and len({ref.item_col[i - 1] for i in run}) == len(run):
                if all(ref.ig((i,)) > G for i in run) and all(ref.ig(run[:j]) > G for j in range(2, len(run) + 1)):
                    offer(u)
    if L == -1:
        for u in single:
            offer(u)
    if len(offers) >= K:
        kth = sorted(offers, reverse=True)[K - 1]
        if kth > thr:
            return kth
    return thr


def expected_top_k(ref, K, L, G):
    """The top K of the patterns the search can keep and save (utility > 0,
    gain > G) whose utility reaches the starting threshold; None when a tie at
    the K-th place leaves the choice to the order of the search."""
    thr = ref.riu_thresh(K)
    cands = [i for i in range(1, ref.n_items + 1) if ref.twu[i] >= thr]
    memo = {}
    saved = {}
    for p in ref.patterns(cands, 99 if L == -1 else L):
        u, g = ref.utility(p), ref.ig(p)
        if u > 0 and g > G and reachable(ref, p, G, memo):
            saved[p] = u
    floor = seeded_threshold(ref, cands, K, L, G, thr) if L != 1 and cands else thr
    pool = sorted(((u, p) for p, u in saved.items() if u >= floor), reverse=True)
    if len(pool) > K and pool[K - 1][0] == pool[K][0]:
        return None
    return sorted((list(p), u) for u, p in pool[:K])


def matches_brute_force(ref, K, L, G):
    """Mines the reference's record; True when the list was compared with the
    brute force, False when a tie at the K-th place leaves it undetermined."""
    result = tc.mine_patterns_generic(ref.record(), np.array(ref.labels), ref.n_cls, K, L, G)
    assert_valid(ref, result, K, L, G)
    expected = expected_top_k(ref, K, L, G)
    if expected is None:
        return False
    assert sorted((list(p.items), p.utility) for p in result) == expected
    return True


@pytest.mark.parametrize("L", [1, 2, 3, 4, -1])
@pytest.mark.parametrize("K", [1, 3, 1000])
def test_generic_miner_against_brute_force(K, L):
    G = 0.0
    compared = 0
    for seed in range(12):
        rng = np.random.default_rng(1000 + seed)
        ref = random_reference(rng, n_rows=30, n_cols=4 + seed % 2, n_cls=2 + seed % 2)
        if seed % 3 == 2:  # labels for only the first rows: the rest are unlabelled
            ref.labels = ref.labels[:-4]
            ref.all_rows = frozenset(range(len(ref.labels)))
        compared += matches_brute_force(ref, K, L, G)
    assert compared >= 8, "too few cases without a tie at the K-th place"


def spread_over_rows(ref, rng, n_rows):
    """The reference's rows among empty ones, labelled at random."""
    at = np.sort(rng.choice(n_rows, size=len(ref.rows), replace=False))
    rows = [[] for _ in range(n_rows)]
    for t, row in zip(at, ref.rows):
        rows[t] = row
    labels = rng.integers(0, ref.n_cls, size=n_rows)
    labels[at] = ref.labels
    return Reference(rows, ref.n_items, ref.item_col, labels, ref.n_cls)


@pytest.mark.parametrize("layout", ["dense", "spread"])
@pytest.mark.parametrize("L", [3, -1])
@pytest.mark.parametrize("K", [2, 1000])
def test_generic_miner_against_brute_force_across_bitmap_words(K, L, layout):
    # The joins' row bitmaps have a 64-row word per 64 rows. 200 rows of two
    # bins per column give lists of many rows per word, of six bins fewer; 30
    # rows among 1,200 give lists too short to have a bitmap. A short label
    # vector leaves the last rows without a class.
    G = 0.0
    compared = 0
    for seed in range(8):
        rng = np.random.default_rng(2000 + seed)
        if layout == "dense":
            ref = random_reference(rng, n_rows=200, n_cols=4, max_bins=2 if seed % 2 else 6, p_missing=0.05)
        else:
            ref = spread_over_rows(random_reference(rng, n_rows=30, n_cols=4 + seed % 2), rng, 1200)
        if seed % 4 == 3:
            ref.labels = ref.labels[: len(ref.labels) * 2 // 3]
            ref.all_rows = frozenset(range(len(ref.labels)))
        compared += matches_brute_force(ref, K, L, G)
    assert compared >= 5, "too few cases without a tie at the K-th place"


# ---------------------------------------------------------------------------
# Small exact cases

Y6 = np.array([0, 0, 1, 1, 1, 1])


def dedup_record():
    # Items 1 and 2 are in every row, item 3 in the first three rows, each in
    # its own column. Rank order (TWU ascending, ties by id): 3, 1, 2.
    rows = [[(1, 1.0), (2, 2.0), (3, 5.0)]] * 3 + [[(1, 1.0), (2, 2.0)]] * 3
    return tc.TransactionDataCpp(rows, 3, [0, 1, 2])


@pytest.mark.parametrize("L", [2, 3, 4])
def test_equal_covers_keep_the_lower_partner_rank(L):
    # [3, 1] and [3, 2] cover the same rows: only [3, 1] survives, though
    # [3, 2] has the larger utility. Items 1, 2 and the pair [1, 2] cover
    # every row: gain NaN, never saved.
    got = sorted((p.items, p.utility) for p in tc.mine_patterns_generic(dedup_record(), Y6, 2, 10, L, 0.0))
    assert got == [([3], 15.0), ([3, 1], 18.0)]


def test_unlimited_length_seeding_is_unchecked():
    # With L = -1 seeding offers every run, also [3, 1, 2] (24) which the
    # search never forms: with K = 1 the threshold passes every pattern.
    assert tc.mine_patterns_generic(dedup_record(), Y6, 2, 1, -1, 0.0) == []
    assert [p.items for p in tc.mine_patterns_generic(dedup_record(), Y6, 2, 1, 2, 0.0)] == [[3, 1]]


def test_nan_gain_item_is_extended_but_not_saved():
    # Item 1 is in all four labelled rows (gain NaN); rows 4 and 5 carry no
    # label. Rank order 3, 1, 2: the join of 1 with 2 still happens.
    rows = [[(1, 1.0), (2, 2.0)], [(1, 1.0), (2, 2.0)], [(1, 1.0)], [(1, 1.0)], [(2, 100.0)], [(3, 1.0)]]
    td = tc.TransactionDataCpp(rows, 3, [0, 1, 2])
    y = np.array([0, 0, 1, 1])
    res = tc.mine_patterns_generic(td, y, 2, 10, 2, 0.0)
    assert sorted(p.items for p in res) == [[1, 2], [2], [3]]
    pair = next(p for p in res if p.items == [1, 2])
    assert pair.utility == 6.0 and pair.ig == pytest.approx(math.log(2))


def test_tie_at_the_last_slot_keeps_the_first_saved():
    # Items 1 and 2 both have utility 10; singles are saved from the highest
    # rank down, and item 2 has the higher TWU.
    rows = [[(1, 5.0)], [(1, 5.0)], [(2, 10.0), (3, 1.0)]]
    td = tc.TransactionDataCpp(rows, 3, [0, 1, 2])
    y = np.array([0, 0, 1])
    assert [p.items for p in tc.mine_patterns_generic(td, y, 2, 1, 1, 0.0)] == [[2]]
    assert sorted(p.items for p in tc.mine_patterns_generic(td, y, 2, 2, 1, 0.0)) == [[1], [2]]


def test_single_items_use_summed_projected_utility():
    # L = 1 saves single items only, by their summed utilities over rows.
    rows = [[(1, 2.0), (2, 1.0)], [(1, 3.0)], [(2, 4.0)], []]
    td = tc.TransactionDataCpp(rows, 2, [0, 1])
    res = tc.mine_patterns_generic(td, np.array([0, 0, 1, 0]), 2, 5, 1, 0.0)
    assert sorted((p.items, p.utility) for p in res) == [([1], 5.0), ([2], 5.0)]


def test_item_listed_twice_in_a_row():
    # Its list holds the row twice; joins pair repeated rows as a merge does.
    rows = [[(1, 1.0), (1, 2.0), (2, 3.0), (3, 1.0)], [(1, 1.0), (2, 1.0)], [(2, 2.0), (3, 4.0)], [(3, 1.0)]]
    td = tc.TransactionDataCpp(rows, 3, [0, 1, 2])
    y = np.array([0, 1, 0, 1])
    for L in (2, 3, -1):
        res = tc.mine_patterns_generic(td, y, 2, 10, L, 0.0)
        assert all(len(set(p.items)) == len(p.items) for p in res)
        single = {p.items[0]: p.utility for p in res if len(p.items) == 1}
        assert single.get(1, 4.0) == 4.0  # both entries of item 1 count


def test_empty_record_and_no_candidates():
    assert tc.mine_patterns_generic(tc.TransactionDataCpp(), np.array([0, 1]), 2, 5, -1, 0.0) == []
    td = tc.TransactionDataCpp([[(-1, 0.0)], [(-1, 0.0)]], 2)
    assert tc.mine_patterns_generic(td, np.array([0, 1]), 2, 5, 3, 0.0) == []


def records_without_rows():
    """Records that hold items but no rows: built from an empty list, and the
    record of each fused fit."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] > 0).astype(np.int64)
    z = np.zeros(3, np.uint8)
    return {
        "one item": tc.TransactionDataCpp([], 1),
        "three columns": tc.TransactionDataCpp([], 3, [0, 1, 2]),
        "fused fit": tc.prepare_and_mine_l1(X, y, 4, None, z, z, None).td,
        "adaptive fit": tc.prepare_and_mine_l1_adaptive(X, y, None, z, z, None, [2, 4], 0.0).td,
        "fixed-bin-count fit": tc.prepare_and_mine_l1_fixed_numeric(X, y, 4, None, z).td,
    }


# Every road into the recursive miner.
RECURSIVE_ROADS = {
    "generic L=-1": lambda td, y: tc.mine_patterns_generic(td, y, 2, 5, -1, 0.0),
    "generic L=3": lambda td, y: tc.mine_patterns_generic(td, y, 2, 5, 3, 0.0),
    "dispatch L=-1": lambda td, y: tc.mine_patterns(td, y, 2, 5, -1, 0.0),
    "dispatch L=4": lambda td, y: tc.mine_patterns(td, y, 2, 5, 4, 0.0),
    "relaxed L=1": lambda td, y: tc.mine_patterns_relaxed(td, y, 2, 5, 1, 0.0, [0]),
    "relaxed L=3": lambda td, y: tc.mine_patterns_relaxed(td, y, 2, 5, 3, 0.0, []),
    "relaxed L=-1": lambda td, y: tc.mine_patterns_relaxed(td, y, 2, 5, -1, 0.0, [0, 1]),
}


@pytest.mark.parametrize("road", sorted(RECURSIVE_ROADS))
def test_record_without_rows_gives_nothing(road):
    # Every candidate's list is empty, so no row bitmap has a word to hold.
    for name, td in records_without_rows().items():
        assert len(td.transactions) == 0 and len(td.item_twu) > 0, name
        assert RECURSIVE_ROADS[road](td, np.array([0, 1])) == [], name


def test_huge_class_count_and_capacity_change_nothing():
    ref = random_reference(np.random.default_rng(7), n_rows=40, n_cols=4)
    td, y = ref.record(), np.array(ref.labels)
    base = as_tuples(tc.mine_patterns_generic(td, y, 2, 1000, 3, 0.0))
    assert as_tuples(tc.mine_patterns_generic(td, y, 10**9, 1000, 3, 0.0)) == base
    assert as_tuples(tc.mine_patterns_generic(td, y, 2, 2**31 - 1, 3, 0.0)) == base


def test_float_and_out_of_range_labels():
    ref = random_reference(np.random.default_rng(3), n_rows=30, n_cols=4)
    td, y = ref.record(), np.array(ref.labels)
    base = as_tuples(tc.mine_patterns_generic(td, y, 2, 50, 2, 0.0))
    assert as_tuples(tc.mine_patterns_generic(td, y + 0.5, 2, 50, 2, 0.0)) == base
    # 2^32 + 1 narrows to 1.
    assert as_tuples(tc.mine_patterns_generic(td, y + (y == 1) * 2**32, 2, 50, 2, 0.0)) == base


# ---------------------------------------------------------------------------
# Timeouts


@pytest.fixture(scope="module")
def timed_case():
    ref = random_reference(np.random.default_rng(11), n_rows=400, n_cols=5, max_util=5000)
    td, y = ref.record(), np.array(ref.labels)
    return td, y, as_tuples(tc.mine_patterns_generic(td, y, 2, 100, 3, 0.0))


def test_deadline_in_the_scan_returns_nothing(timed_case):
    td, y, full = timed_case
    assert full
    assert tc.mine_patterns_generic(td, y, 2, 100, 3, 0.0, timeout_s=1e-9) == []


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, math.nan, math.inf, 1e300, 1e10, 3600.0])
def test_no_or_unbounded_deadline_gives_the_full_result(timed_case, timeout_s):
    td, y, full = timed_case
    assert as_tuples(tc.mine_patterns_generic(td, y, 2, 100, 3, 0.0, timeout_s)) == full


# ---------------------------------------------------------------------------
# Bounds within rounding of the threshold


def test_pattern_that_seeds_the_threshold_is_still_formed():
    # The run [1, 2] of row 1 seeds the threshold with 0.7 + 0.3; the join's
    # bound, 0.8 + 0.3 less row 0's 0.1, lands one ulp below it.
    td = tc.TransactionDataCpp([[(1, 0.1)], [(1, 0.7), (2, 0.3)], [(2, 0.2)]], 2, [0, 1])
    y = np.array([0, 1, 0])
    expected = as_tuples(tc.mine_patterns_l2(td, y, 2, 1, 0.0))
    assert [items for _, items, _ in expected] == [[1, 2]]
    for L in (2, 3, 4):
        assert as_tuples(tc.mine_patterns_generic(td, y, 2, 1, L, 0.0)) == expected


def real_valued_record(rng, sparse=False):
    """Decimal utilities, so sums taken in different orders round apart. A
    sparse record has rows of a few items out of many over some thousand
    rows, so that the joins meet lists of many rows per 64-row word of their
    row bitmaps, of few, and too short to have a bitmap."""
    if sparse:
        n_rows, n_items, most = int(rng.integers(1000, 2001)), int(rng.integers(20, 41)), 3
    else:
        n_rows, n_items = int(rng.integers(60, 201)), int(rng.integers(5, 11))
        most = n_items
    rows = []
    for _ in range(n_rows):
        items = sorted(rng.choice(np.arange(1, n_items + 1), size=int(rng.integers(1, most + 1)), replace=False))
        rows.append([(int(i), float(np.round(rng.random(), int(rng.integers(1, 4)))) + 0.01) for i in items])
    return tc.TransactionDataCpp(rows, n_items, list(range(n_items))), rng.integers(0, 2, size=n_rows)


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("eucs", [False, True])
@pytest.mark.parametrize("L, hot_path", [(2, tc.mine_patterns_l2), (3, tc.mine_patterns_l3)])
def test_generic_miner_matches_the_hot_paths_on_real_valued_utilities(monkeypatch, eucs, L, hot_path, sparse):
    # The hot paths neither seed from runs nor abandon joins, and sum every
    # pattern's utility in the same order as the recursive miner.
    if eucs:
        monkeypatch.setenv("TANVOR_EUCS_ENABLE", "1")
        monkeypatch.setenv("TANVOR_EUCS_MIN_ITEMS", "0")
        monkeypatch.setenv("TANVOR_EUCS_MAX_DENSITY", "1e9")
    else:
        monkeypatch.setenv("TANVOR_EUCS_ENABLE", "0")
    for seed in range(60 if sparse else 200):
        rng = np.random.default_rng(seed)
        td, y = real_valued_record(rng, sparse)
        K = int(rng.integers(1, 6))
        got = sorted((p.items, p.utility) for p in tc.mine_patterns_generic(td, y, 2, K, L, 0.0))
        assert got == sorted((p.items, p.utility) for p in hot_path(td, y, 2, K, 0.0)), seed


def test_run_of_three_seeds_the_threshold_as_the_joins_sum_it():
    # Row 2 holds the run [1, 2, 3]. Along the row its utility is
    # 0.8 + 0.4 + 0.7000000000000001 = 1.9000000000000004; the joins give
    # ((0.7000000000000001 + 0.4) + (0.7000000000000001 + 0.8)) - 0.7000000000000001
    # = 1.9, and a threshold seeded any higher would shut the run itself out.
    rows = [[(3, 0.7)], [(1, 0.3), (2, 0.1 + 0.2)], [(1, 0.7000000000000001), (2, 0.4), (3, 0.8)]]
    td = tc.TransactionDataCpp(rows, 3)
    y = np.array([0, 1, 0])
    expected = as_tuples(tc.mine_patterns_l3(td, y, 2, 1, 0.0))
    assert [items for _, items, _ in expected] == [[1, 2, 3]]
    for L in (3, 4, -1):
        assert as_tuples(tc.mine_patterns_generic(td, y, 2, 1, L, 0.0)) == expected


@pytest.mark.parametrize(
    "mine",
    [
        lambda td, y: tc.mine_patterns_generic(td, y, 2, 2, -1, 0.0),
        lambda td, y: tc.mine_patterns(td, y, 2, 2, -1, 0.0),
        lambda td, y: tc.mine_patterns_relaxed(td, y, 2, 2, -1, 0.0, []),
        lambda td, y: tc.mine_patterns_relaxed(td, y, 2, 2, -1, 0.0, [1]),
    ],
    ids=["generic", "dispatch", "relaxed", "relaxed-column-without-items"],
)
def test_seeded_threshold_leaves_no_room_where_sums_are_exact(mine):
    # The seeds are the run [1, 3] (5e13 + 2) and the items' utilities, 3e13 + 3
    # for item 3 and 3e13 + 1 for item 1: the threshold is 3e13 + 3, every sum
    # is exact, and item 1 stays below it.
    td = tc.TransactionDataCpp([[(3, 1e13 + 2)], [(1, 3e13 + 1), (3, 2e13 + 1)]], 3)
    assert [p.items for p in mine(td, np.array([1, 0]))] == [[1, 3]]


def exact_integer_reference(rng):
    """Integer utilities of about 1e13 whose total stays below 2^50, so every
    sum the miner forms is exact, while 4 eps (rows + items + length) of a
    pattern's utility would span several units. Rows share a few item sets,
    so runs of consecutive ranks and near-equal utilities are common."""
    n_cols = int(rng.integers(3, 6))
    bins = rng.integers(1, 3, size=n_cols)
    item_col, first = [], []
    for j, b in enumerate(bins):
        first.append(len(item_col) + 1)
        item_col.extend([j] * int(b))
    item_sets = [
        [first[j] + int(rng.integers(0, bins[j])) for j in range(n_cols) if rng.random() < 0.8] for _ in range(5)
    ]
    rows = [[(i, 1e13 + int(rng.integers(0, 3))) for i in item_sets[int(rng.integers(0, 5))]] for _ in range(20)]
    return Reference(rows, len(item_col), item_col, rng.integers(0, 2, size=20), 2)


@pytest.mark.parametrize("L", [-1, 3, 4])
def test_seeded_threshold_is_exact_on_exact_integer_utilities(L):
    compared = 0
    for seed in range(300):
        rng = np.random.default_rng(seed)
        ref = exact_integer_reference(rng)
        td, y = ref.record(), np.array(ref.labels)
        K = int(rng.integers(1, 12))
        expected = expected_top_k(ref, K, L, 0.0)
        if expected is None:
            continue
        compared += 1
        # Every entry point that runs the recursive miner at this L.
        results = [tc.mine_patterns_generic(td, y, 2, K, L, 0.0), tc.mine_patterns_relaxed(td, y, 2, K, L, 0.0, [])]
        if L != 3:
            results.append(tc.mine_patterns(td, y, 2, K, L, 0.0))
        for result in results:
            assert sorted((list(p.items), p.utility) for p in result) == expected, seed
    assert compared >= 250, "too few cases without a tie at the K-th place"


def test_bound_from_a_run_with_a_gap_keeps_room_for_rounding():
    # Without a length limit the run [6, 1, 4, 8] of row 0 less item 1 bounds
    # [6, 4, 8] from below: 2.6 - 1.8 = 0.8 in floating point, where exactly
    # it is 0.7999999999999999, item 5's utility. That bound is the 11th
    # largest seed; taken as computed it would shut out item 5.
    rows = [
        [(1, 0.6), (4, 0.1 + 0.2), (6, 0.7999999999999999), (8, 0.9)],
        [(2, 0.75), (4, 1.0), (6, 0.45999999999999996), (8, 0.7)],
        [(1, 0.1 + 0.2), (4, 0.9), (5, 0.7999999999999999), (8, 1.0)],
        [(1, 0.9), (4, 0.4), (7, 0.7), (8, 0.86)],
    ]
    td = tc.TransactionDataCpp(rows, 8, [0, 0, 0, 1, 2, 2, 2, 3])
    assert [5] in [p.items for p in tc.mine_patterns_generic(td, np.array([0, 2, 1, 1]), 3, 11, -1, 0.05)]


# ---------------------------------------------------------------------------
# EUCS table: results are the same whether it is built or not


def eucs_case(seed):
    # 10 columns of 4 bins (40 items, so more than 32 candidates) with about
    # half the columns present per row: candidate density near 0.12.
    return random_reference(np.random.default_rng(seed), n_rows=200, n_cols=10, max_bins=4, p_missing=0.5)


@pytest.mark.parametrize("L", [2, 3, -1])
@pytest.mark.parametrize("seed", [21, 22])
def test_eucs_table_does_not_change_results(monkeypatch, L, seed):
    ref = eucs_case(seed)
    td, y = ref.record(), np.array(ref.labels)
    for name in ("TANVOR_EUCS_ENABLE", "TANVOR_EUCS_ENABLED", "TANVOR_EUCS_MIN_ITEMS", "TANVOR_EUCS_MAX_DENSITY"):
        monkeypatch.delenv(name, raising=False)
    default = as_tuples(tc.mine_patterns_generic(td, y, 2, 60, L, 0.0))
    monkeypatch.setenv("TANVOR_EUCS_ENABLE", "0")
    off = as_tuples(tc.mine_patterns_generic(td, y, 2, 60, L, 0.0))
    monkeypatch.setenv("TANVOR_EUCS_ENABLE", "1")
    monkeypatch.setenv("TANVOR_EUCS_MIN_ITEMS", "0")
    monkeypatch.setenv("TANVOR_EUCS_MAX_DENSITY", "1e9")
    forced = as_tuples(tc.mine_patterns_generic(td, y, 2, 60, L, 0.0))
    assert default and default == off and forced == off


# ---------------------------------------------------------------------------
# Argument checks


@pytest.fixture(scope="module")
def small_td():
    return dedup_record()


@pytest.mark.parametrize(
    "K,L,G,n_cls,message",
    [
        (0, 2, 0.0, 2, r"^K \(topK\) must be > 0, got 0$"),
        (-3, 0, -1.0, 1, r"^K \(topK\) must be > 0, got -3$"),
        (5, 0, -1.0, 1, r"^L must be -1 or >= 1, got 0$"),
        (5, -2, 0.0, 2, r"^L must be -1 or >= 1, got -2$"),
        (5, 2, -0.5, 1, r"^G must be >= 0, got -0\.500000$"),
        (5, 2, -1e-7, 2, r"^G must be >= 0, got -0\.000000$"),
        (5, 2, -math.inf, 2, r"^G must be >= 0, got -inf$"),
        (5, 2, 0.0, 1, r"^n_cls must be >= 2, got 1$"),
        (5, -1, 0.0, -7, r"^n_cls must be >= 2, got -7$"),
    ],
)
def test_parameter_messages_in_order(small_td, K, L, G, n_cls, message):
    with pytest.raises(ValueError, match=message):
        tc.mine_patterns_generic(small_td, Y6, n_cls, K, L, G)


@pytest.mark.parametrize("L,G", [(-1, 0.0), (7, 0.0), (2, -0.0), (2, math.nan)])
def test_accepted_parameters(small_td, L, G):
    assert isinstance(tc.mine_patterns_generic(small_td, Y6, 2, 5, L, G), list)


def test_ytrain_must_be_one_dimensional(small_td):
    with pytest.raises(ValueError, match=r"^ytrain must be 1-D, got 2-D$"):
        tc.mine_patterns_generic(small_td, Y6.reshape(2, 3), 2, 0, 0, -1.0)


def test_argument_types_and_defaults(small_td):
    with pytest.raises(TypeError, match=r"^mine_patterns_generic\(\): incompatible function arguments"):
        tc.mine_patterns_generic(None, Y6, 2, 5, 2, 0.0)
    res = tc.mine_patterns_generic(td=small_td, ytrain=list(Y6), n_cls=2, K=5, L=2, G=0.0)
    assert sorted(p.items for p in res) == [[3], [3, 1]]
    assert tc.mine_patterns_generic.__doc__.strip().splitlines()[-1] == (
        "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks."
    )
