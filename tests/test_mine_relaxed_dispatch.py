"""Relaxed two-item miners, the single-item miner and the dispatch by L.

The references below admit patterns by the miners' own gates but without any
pruning; with K at least the number of admissible patterns no pool fills, the
utility threshold stays at riu_thresh(K), and the results must agree as sets.
"""

import math

import numpy as np
import pytest

import _tanvor_core as tc
from mining_reference import random_reference


@pytest.fixture
def one_thread(set_threads):
    set_threads(1)


def key(p):
    return tuple(p.items)


def nan_gt(a, b):
    return a > b  # False whenever a NaN is involved, as in the miners


def relaxed_reference(ref, K, G, relaxed_cols):
    """(ordinary, relaxed) admissible patterns of the relaxed two-item miners
    when no pool fills: dicts items -> (utility, ig)."""
    relaxed_cols = set(relaxed_cols)
    relaxed = {i: ref.item_col[i - 1] in relaxed_cols for i in range(1, ref.n_items + 1)}
    thr = ref.riu_thresh(K)
    cands = ref.rank_order([i for i in range(1, ref.n_items + 1) if ref.twu[i] >= thr or relaxed[i]])
    ig = {i: ref.ig((i,)) for i in cands}
    util = {i: ref.utility((i,)) for i in cands}
    ordinary, pooled = {}, {}
    for i in cands:
        if relaxed[i]:
            if util[i] > 0:
                pooled[(i,)] = (util[i], ig[i])
        elif util[i] > 0 and util[i] >= thr and nan_gt(ig[i], G):
            ordinary[(i,)] = (util[i], ig[i])
    for ai, a in enumerate(cands):
        if relaxed[a]:
            if not util[a] > 0:
                continue
        elif not (nan_gt(ig[a], G) and util[a] > 0):
            continue  # the utility bound cannot fail while thr is the smallest RIU
        kept_covers = []
        for b in cands[ai + 1 :]:
            if ref.item_col[a - 1] == ref.item_col[b - 1]:
                continue
            if not (nan_gt(ig[b], G) or relaxed[b]):
                continue
            cover = ref.cover((a, b))
            if not cover:
                continue
            pair_ig = ref.ig((a, b))
            is_relaxed = relaxed[a] or relaxed[b]
            if not (nan_gt(pair_ig, G) or is_relaxed):
                continue
            if cover in kept_covers:
                continue
            kept_covers.append(cover)
            u = ref.utility((a, b))
            if is_relaxed:
                if u > 0:
                    pooled[(a, b)] = (u, pair_ig)
            elif u > 0 and u >= thr and nan_gt(pair_ig, G):
                ordinary[(a, b)] = (u, pair_ig)
    return ordinary, pooled


def assert_matches(result, expected):
    got = {key(p): (p.utility, p.ig) for p in result}
    assert set(got) == set(expected)
    for k, (u, g) in expected.items():
        assert got[k][0] == pytest.approx(u)
        assert (math.isnan(g) and math.isnan(got[k][1])) or got[k][1] == pytest.approx(g)


def ig_non_increasing(result):
    gains = [p.ig for p in result if not math.isnan(p.ig)]
    assert gains == sorted(gains, reverse=True)
    # NaN gains come after every number
    seen_nan = False
    for p in result:
        if math.isnan(p.ig):
            seen_nan = True
        else:
            assert not seen_nan


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("G", [0.0, 0.01])
def test_relaxed_pools_against_reference(seed, G):
    ref = random_reference(np.random.default_rng(seed), n_rows=40, n_cols=4)
    td, y = ref.record(), np.array(ref.labels)
    K = 10_000
    ordinary, pooled = relaxed_reference(ref, K, G, [0])
    res = tc.mine_patterns_l2_augmented_patterns(td, y, 2, K, G, [0], relaxed_quota=5000)
    assert_matches(res.patterns, ordinary)
    assert_matches(res.relaxed_patterns, pooled)
    assert all(ref.item_col[i - 1] != 0 for p in res.patterns for i in p.items)

    v2 = tc.mine_patterns_l2_augmented_patterns_v2(td, y, 2, K, G, [0])
    assert_matches(v2, {**ordinary, **pooled})
    ig_non_increasing(v2)
    assert [key(p) for p in tc.mine_patterns_relaxed(td, y, 2, K, 2, G, [0])] == [key(p) for p in v2]


@pytest.mark.parametrize(
    "K,quota,lengths", [(5, 2, (3, 2)), (5, 9, (1, 4)), (1, 1, (0, 1)), (1, 0, (1, 0)), (5, 0, (5, 0))]
)
def test_quota_is_carved_out_of_K(K, quota, lengths):
    ref = random_reference(np.random.default_rng(11), n_rows=60, n_cols=5)
    ordinary, pooled = relaxed_reference(ref, 10_000, 0.0, [0])
    assert len(ordinary) >= K and len(pooled) >= K  # enough for every capacity to show
    res = tc.mine_patterns_l2_augmented_patterns(ref.record(), np.array(ref.labels), 2, K, 0.0, [0], quota)
    assert (len(res.patterns), len(res.relaxed_patterns)) == lengths
    assert all(ref.item_col[i - 1] != 0 for p in res.patterns for i in p.items)
    assert all(any(ref.item_col[i - 1] == 0 for i in p.items) for p in res.relaxed_patterns)
    # The relaxed pool holds the highest gains of its admissible patterns.
    best = sorted((g for _, g in pooled.values() if not math.isnan(g)), reverse=True)
    got = sorted((p.ig for p in res.relaxed_patterns), reverse=True)
    if got and not any(math.isnan(g) for g in got):
        assert got == pytest.approx(best[: len(got)])


def test_relaxed_item_below_the_seed_needs_a_quota():
    # Item 3 (column 2) has the smallest utility and no gain: every row has it
    # with a label mix equal to the whole population's.
    rows = [[(1, 50.0), (3, 0.5)], [(2, 40.0), (3, 0.5)], [(1, 30.0), (3, 0.5)], [(2, 20.0)]]
    td = tc.TransactionDataCpp(rows, 3, [0, 1, 2])
    y = np.array([0, 1, 1, 0])
    with_quota = tc.mine_patterns_l2_augmented_patterns(td, y, 2, 2, 0.0, [2], relaxed_quota=1)
    assert [3] in [p.items for p in with_quota.relaxed_patterns]
    without = tc.mine_patterns_l2_augmented_patterns(td, y, 2, 2, 0.0, [2], relaxed_quota=0)
    assert all(3 not in p.items for p in without.patterns + without.relaxed_patterns)


@pytest.mark.parametrize("seed", range(4))
def test_v2_without_relaxed_columns_matches_the_two_item_path(seed, one_thread):
    ref = random_reference(np.random.default_rng(100 + seed), n_rows=50, n_cols=4, p_missing=0.3)
    td, y = ref.record(), np.array(ref.labels)
    for K in (3, 8):
        v2 = tc.mine_patterns_l2_augmented_patterns_v2(td, y, 2, K, 0.0, [])
        plain = tc.mine_patterns_l2(td, y, 2, K, 0.0)
        assert {key(p) for p in v2} == {key(p) for p in plain}
        ig_non_increasing(v2)


@pytest.mark.parametrize("L", [1, 3, -1])
def test_relaxed_recursive_driver(L):
    ref = random_reference(np.random.default_rng(5), n_rows=40, n_cols=4)
    td, y = ref.record(), np.array(ref.labels)
    res = tc.mine_patterns_relaxed(td, y, 2, 6, L, 0.0, [1])
    assert len(res) <= 6
    ig_non_increasing(res)
    # Without relaxed columns it is the generic miner's heap, unsorted.
    plain = tc.mine_patterns_relaxed(td, y, 2, 6, L, 0.0, [])
    generic = tc.mine_patterns_generic(td, y, 2, 6, L, 0.0)
    assert [key(p) for p in plain] == [key(p) for p in generic]


def l1_reference(ref, K, G):
    thr = ref.riu_thresh(K)
    n = len(ref.labels)
    eligible = []
    for i in range(1, ref.n_items + 1):
        s = len(ref.cover1[i])
        # The seed is never back-filled: an item below it stays out even when
        # items above it fail their gain.
        if ref.twu[i] < thr or ref.riu[i] < thr or ref.riu[i] <= 0 or s in (0, n):
            continue
        g = ref.ig((i,))
        if g > G:
            eligible.append((ref.riu[i], i))
    return {(i,) for _, i in sorted(eligible, reverse=True)[:K]}


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("K,G", [(1, 0.0), (4, 0.0), (50, 0.0), (4, 0.02)])
def test_single_item_miner_against_reference(seed, K, G):
    ref = random_reference(np.random.default_rng(200 + seed), n_rows=40, n_cols=5)
    res = tc.mine_patterns(ref.record(), np.array(ref.labels), 2, K, 1, G)
    assert {key(p) for p in res} == l1_reference(ref, K, G)
    for p in res:
        assert p.utility == ref.riu[p.items[0]]


def test_single_item_miner_skips_items_in_every_row():
    td = tc.TransactionDataCpp([[(1, 5.0), (2, 1.0)], [(1, 5.0)], [(1, 5.0), (2, 1.0)]], 2, [0, 1])
    res = tc.mine_patterns(td, np.array([0, 1, 1]), 2, 5, 1, 0.0)
    assert [p.items for p in res] == [[2]]


@pytest.mark.parametrize("L,other", [(2, "l2"), (3, "l3"), (4, "generic"), (-1, "generic")])
def test_dispatch_by_length(L, other, one_thread):
    ref = random_reference(np.random.default_rng(9), n_rows=40, n_cols=5)
    td, y = ref.record(), np.array(ref.labels)
    got = tc.mine_patterns(td, y, 2, 7, L, 0.0)
    if other == "l2":
        want = tc.mine_patterns_l2(td, y, 2, 7, 0.0)
    elif other == "l3":
        want = tc.mine_patterns_l3(td, y, 2, 7, 0.0)
    else:
        want = tc.mine_patterns_generic(td, y, 2, 7, L, 0.0)
    assert [(key(p), p.utility) for p in got] == [(key(p), p.utility) for p in want]


@pytest.fixture(scope="module")
def small():
    return tc.TransactionDataCpp([[(1, 1.0), (2, 2.0)], [(2, 1.0)]], 2, [0, 1]), np.array([0, 1])


CALLS = {
    "mine_patterns": lambda td, y, K, L, G, n_cls, q: tc.mine_patterns(td, y, n_cls, K, L, G),
    "mine_patterns_generic": lambda td, y, K, L, G, n_cls, q: tc.mine_patterns_generic(td, y, n_cls, K, L, G),
    "mine_patterns_relaxed": lambda td, y, K, L, G, n_cls, q: tc.mine_patterns_relaxed(td, y, n_cls, K, L, G, [0]),
    "mine_patterns_l2": lambda td, y, K, L, G, n_cls, q: tc.mine_patterns_l2(td, y, n_cls, K, G),
    "mine_patterns_l3": lambda td, y, K, L, G, n_cls, q: tc.mine_patterns_l3(td, y, n_cls, K, G),
    "mine_patterns_l2_augmented_patterns": lambda td, y, K, L, G, n_cls, q: tc.mine_patterns_l2_augmented_patterns(
        td, y, n_cls, K, G, [0], q
    ),
    "mine_patterns_l2_augmented_patterns_v2": (
        lambda td, y, K, L, G, n_cls, q: tc.mine_patterns_l2_augmented_patterns_v2(td, y, n_cls, K, G, [0])
    ),
}
GENERAL = ["mine_patterns", "mine_patterns_generic", "mine_patterns_relaxed"]
TWO_ITEM = [
    "mine_patterns_l2",
    "mine_patterns_l3",
    "mine_patterns_l2_augmented_patterns",
    "mine_patterns_l2_augmented_patterns_v2",
]


@pytest.mark.parametrize(
    "names,K,L,G,n_cls,q,message",
    [
        (GENERAL, 0, 2, 0.0, 2, 0, r"^K \(topK\) must be > 0, got 0$"),
        (GENERAL, 0, 0, -1.0, 1, 0, r"^K \(topK\) must be > 0, got 0$"),
        (GENERAL, 5, 0, 0.0, 2, 0, r"^L must be -1 or >= 1, got 0$"),
        (GENERAL, 5, -2, -1.0, 1, 0, r"^L must be -1 or >= 1, got -2$"),
        (GENERAL, 5, 2, -0.5, 2, 0, r"^G must be >= 0, got -0.500000$"),
        (GENERAL, 5, 2, 0.0, 1, 0, r"^n_cls must be >= 2, got 1$"),
        (TWO_ITEM, 0, 2, 0.0, 1, -1, r"^K must be > 0, got 0$"),
        (TWO_ITEM, 5, 2, -0.5, 1, -1, r"^n_cls must be >= 2, got 1$"),
        (["mine_patterns_l2_augmented_patterns"], 5, 2, 0.0, 2, -1, r"^relaxed_quota must be >= 0, got -1$"),
    ],
)
def test_validation_in_order(small, names, K, L, G, n_cls, q, message):
    td, y = small
    for name in names:
        with pytest.raises(ValueError, match=message):
            CALLS[name](td, y, K, L, G, n_cls, q)


@pytest.mark.parametrize("name", list(CALLS))
def test_accepted_edges_and_types(small, name):
    td, y = small
    CALLS[name](td, y, 1, -1, -0.0, 2, 0)
    CALLS[name](td, np.array([0.9, 1.7]), 1, 7, float("nan"), 2, 0)
    with pytest.raises(ValueError, match="ytrain"):
        CALLS[name](td, np.zeros((2, 1), dtype=np.int64), 1, 2, 0.0, 2, 0)
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        CALLS[name](object(), y, 1, 2, 0.0, 2, 0)


def test_keyword_names_and_defaults(small):
    td, y = small
    tc.mine_patterns(td=td, ytrain=y, n_cls=2, K=3, L=2, G=0.0, timeout_s=0.0)
    tc.mine_patterns_l2_augmented_patterns(td=td, ytrain=y, n_cls=2, K=3, G=0.0, relaxed_cols=[0])
    tc.mine_patterns_l2_augmented_patterns_v2(td=td, ytrain=y, n_cls=2, K=3, G=0.0, relaxed_cols=[0], timeout_s=1.0)
    tc.mine_patterns_relaxed(td=td, ytrain=y, n_cls=2, K=3, L=1, G=0.0, relaxed_cols=[0])
    with pytest.raises(TypeError, match=r"^mine_patterns_relaxed\(\): incompatible function arguments"):
        tc.mine_patterns_relaxed(td, y, 2, 3, 1, 0.0, ["a"])


def test_deadline_during_scan_returns_nothing():
    ref = random_reference(np.random.default_rng(3), n_rows=2000, n_cols=4)
    td, y = ref.record(), np.array(ref.labels)
    # A deadline already passed is seen at the 256th transaction.
    res = tc.mine_patterns_l2_augmented_patterns(td, y, 2, 5, 0.0, [0], 2, timeout_s=1e-9)
    assert res.patterns == [] and res.relaxed_patterns == []
    assert tc.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 5, 0.0, [0], timeout_s=1e-9) == []
    assert tc.mine_patterns(td, y, 2, 5, 1, 0.0, timeout_s=1e-9) == []
    assert len(tc.mine_patterns(td, y, 2, 5, 1, 0.0, timeout_s=float("inf"))) == 5
