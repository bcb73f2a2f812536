"""The two- and three-item hot paths against a brute-force reference.

The reference follows the paths' own gates (which comparisons let a NaN gain
through, which population a gain is measured against) but prunes nothing by
utility bounds; on records with distinct utilities and no equal-cover siblings
the bounds, the EUCS table and the per-thread thresholds can only drop patterns
that could not reach the top K, so the results must agree as sets.
"""

import math

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import run_with_address_space_limit
from mining_reference import Reference, entropy, info_gain

MINERS = {2: tc.mine_patterns_l2, 3: tc.mine_patterns_l3}

# The fewest rows whose scan runs on a team (kParallelMinRows of the native core).
TEAM_MIN_ROWS = 4097


EUCS_MODES = {
    "default": {},
    # Built whatever the density and candidate count.
    "forced": {"TANVOR_EUCS_MIN_ITEMS": "0", "TANVOR_EUCS_MAX_DENSITY": "inf"},
    "off": {"TANVOR_EUCS_ENABLE": "0"},
}


@pytest.fixture
def eucs_env(monkeypatch):
    def apply(mode):
        for name in ("TANVOR_EUCS_ENABLE", "TANVOR_EUCS_ENABLED", "TANVOR_EUCS_MIN_ITEMS", "TANVOR_EUCS_MAX_DENSITY"):
            monkeypatch.delenv(name, raising=False)
        for name, value in EUCS_MODES[mode].items():
            monkeypatch.setenv(name, value)

    return apply


# --------------------------------------------------------------------------
# Reference


def class_counts(rows, labels, n_cls):
    c = [0] * n_cls
    for t in rows:
        if t < len(labels) and 0 <= labels[t] < n_cls:
            c[labels[t]] += 1
    return c


def counts_gain(child, n_child, parent, n_parent):
    """The shared counts rule: 0 unless 1 <= n_child <= n_parent, NaN when equal."""
    if n_parent < n_child or n_child < 1 or n_parent < 1:
        return 0.0
    if n_child == n_parent:
        return math.nan
    rest = [p - c for p, c in zip(parent, child)]
    n_rest = n_parent - n_child
    h_rest = entropy(rest, n_rest) if n_rest > 0 else 0.0
    return entropy(parent, n_parent) - ((n_child / n_parent) * entropy(child, n_child) + (n_rest / n_parent) * h_rest)


def hot_path_patterns(ref, K, G, max_len):
    """Every pattern the path can output, {items: (utility, ig)}, with the
    utility floor riu_thresh(K) and the threshold never rising above it; and
    whether cover de-duplication dropped anything."""
    thr = ref.riu_thresh(K)
    cands = ref.rank_order([i for i in range(1, ref.n_items + 1) if ref.twu[i] >= thr])
    n = len(ref.labels)
    l3 = max_len == 3
    all_counts = class_counts(range(n), ref.labels, ref.n_cls)

    def gain_all(rows):
        if l3:
            return counts_gain(class_counts(rows, ref.labels, ref.n_cls), len(rows), all_counts, n)
        return info_gain(rows, ref.all_rows, ref.labels, ref.n_cls)

    def col(i):
        return ref.item_col[i - 1]

    gain = {i: gain_all(ref.cover1[i]) for i in cands}
    out, deduplicated = {}, False
    for i in cands:
        u = ref.utility((i,))
        if u > 0 and u >= thr and gain[i] > G:
            out[(i,)] = (u, gain[i])
    for ai, a in enumerate(cands[:-1]):
        if G >= gain[a] or ref.utility((a,)) <= 0:
            continue
        pairs = []
        for b in cands[ai + 1 :]:
            if col(a) == col(b) or G >= gain[b]:
                continue
            rows = ref.cover1[a] & ref.cover1[b]
            if not rows or (not l3 and len(rows) == n):
                continue
            ig = gain_all(rows)
            if (l3 and G >= ig) or (not l3 and not ig > G):
                continue
            if any(rows == p[1] for p in pairs):
                deduplicated = True
                continue
            pairs.append((b, rows, ref.utility((a, b)), ig))
        for b, _, u, ig in pairs:
            if u > 0 and u >= thr and ig > G:
                out[(a, b)] = (u, ig)
        if not l3:
            continue
        a_rows = ref.cover1[a]
        a_counts = class_counts(a_rows, ref.labels, ref.n_cls)
        for y, (b, ab_rows, ab_u, ab_ig) in enumerate(pairs[:-1]):
            if G >= ab_ig or ab_u <= 0:
                continue
            kept = []
            for c, ac_rows, _, ac_ig in pairs[y + 1 :]:
                if col(c) in (col(a), col(b)) or G >= ac_ig:
                    continue
                rows = ab_rows & ac_rows
                u = sum(sum(ref.util[t][i] for i in (a, b, c)) for t in rows)
                cc = class_counts(rows, ref.labels, ref.n_cls)
                ig = counts_gain(cc, sum(cc), a_counts, len(a_rows))
                if u <= 0 or thr > u or G >= ig or not rows:
                    continue
                if any(rows == k for k in kept):
                    deduplicated = True
                    continue
                kept.append(rows)
                if ig > G:
                    out[(a, b, c)] = (u, ig)
    return out, deduplicated


def top_k(patterns, K):
    ranked = sorted(patterns.items(), key=lambda kv: -kv[1][0])
    if len(ranked) > K:
        assert ranked[K - 1][1][0] != ranked[K][1][0], "tie at the K-th utility: pick another seed"
    return dict(ranked[:K])


def as_dict(result):
    out = {}
    for p in result:
        key = tuple(p.items)
        assert key not in out, f"pattern {key} returned twice"
        out[key] = (p.utility, p.ig)
    return out


def assert_same_patterns(result, expected):
    got = as_dict(result)
    assert set(got) == set(expected)
    for key, (u, ig) in expected.items():
        assert got[key][0] == u, key
        if math.isnan(ig):
            assert math.isnan(got[key][1]), key
        else:
            assert got[key][1] == pytest.approx(ig, rel=1e-12, abs=1e-15), key


def random_record(seed, n_items, n_rows=300, density=0.5, n_cls=2, label_mode="plain"):
    """Items in columns of their own, present independently, with integer
    utilities up to 10^9 so that sums are exact and practically never tie."""
    rng = np.random.default_rng(seed)
    present = rng.random((n_rows, n_items)) < density
    utils = rng.integers(1, 10**9, size=(n_rows, n_items))
    rows = [[(j + 1, float(utils[t, j])) for j in range(n_items) if present[t, j]] for t in range(n_rows)]
    labels = rng.integers(0, n_cls, size=n_rows)
    if label_mode == "out_of_range":
        labels[rng.random(n_rows) < 0.2] = n_cls
        labels[rng.random(n_rows) < 0.1] = -1
    elif label_mode == "short":
        labels = labels[: n_rows - n_rows // 5]
    return Reference(rows, n_items, list(range(n_items)), labels, n_cls)


_REFERENCE_CACHE = {}


def reference_top_k(key, ref, K, G, max_len):
    full_key = (key, K, G, max_len)
    if full_key not in _REFERENCE_CACHE:
        patterns, deduplicated = hot_path_patterns(ref, K, G, max_len)
        assert not deduplicated, "equal-cover siblings: pick another seed"
        _REFERENCE_CACHE[full_key] = top_k(patterns, K)
    return _REFERENCE_CACHE[full_key]


_RECORDS = {}


def record_for(n_items, seed=7, **kw):
    key = (n_items, seed, tuple(sorted(kw.items())))
    if key not in _RECORDS:
        ref = random_record(seed, n_items, **kw)
        _RECORDS[key] = (ref, ref.record())
    return key, _RECORDS[key]


# --------------------------------------------------------------------------
# Agreement with the reference


# 64 candidates run the pair phase on the calling thread, 65 on a team; the
# three-item phases switch between 32 and 33.
@pytest.mark.parametrize(
    "max_len,n_items", [(2, 64), (2, 65), (3, 32), (3, 33)], ids=["l2-64", "l2-65", "l3-32", "l3-33"]
)
@pytest.mark.parametrize("K", [1, 5, 10_000])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("eucs", sorted(EUCS_MODES))
def test_matches_reference_on_both_sides_of_parallel_threshold(
    max_len, n_items, K, threads, eucs, set_threads, eucs_env
):
    key, (ref, td) = record_for(n_items)
    G = 1e-9
    expected = reference_top_k(key, ref, K, G, max_len)
    if K == 10_000:
        assert len(ref.rank_order([i for i in range(1, n_items + 1) if ref.twu[i] >= ref.riu_thresh(K)])) == n_items
    eucs_env(eucs)
    set_threads(threads)
    assert_same_patterns(MINERS[max_len](td, ref.labels, 2, K, G), expected)


# Dense rows: triplets outweigh pairs, so they compete for the first slots.
@pytest.mark.parametrize("K", [5, 60])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("eucs", sorted(EUCS_MODES))
def test_l3_dense_record_where_triplets_lead(K, threads, eucs, set_threads, eucs_env):
    key, (ref, td) = record_for(33, seed=13, density=0.8)
    expected = reference_top_k(key, ref, K, 1e-9, 3)
    assert any(len(k) == 3 for k in expected)
    eucs_env(eucs)
    set_threads(threads)
    assert_same_patterns(tc.mine_patterns_l3(td, ref.labels, 2, K, 1e-9), expected)


@pytest.mark.parametrize("max_len", [2, 3])
@pytest.mark.parametrize("label_mode", ["out_of_range", "short"])
@pytest.mark.parametrize("n_cls,G", [(2, 1e-9), (3, 0.004)])
@pytest.mark.parametrize("K", [7, 10_000])
def test_labels_outside_classes_and_short_ytrain(max_len, label_mode, n_cls, G, K):
    key, (ref, td) = record_for(14, seed=11, n_rows=120, n_cls=n_cls, label_mode=label_mode)
    expected = reference_top_k(key, ref, K, G, max_len)
    assert_same_patterns(MINERS[max_len](td, np.asarray(ref.labels), n_cls, K, G), expected)


@pytest.mark.parametrize("K", [5, 10_000])
def test_l2_agrees_with_generic_miner(K):
    _, (ref, td) = record_for(65)
    hot = as_dict(tc.mine_patterns_l2(td, ref.labels, 2, K, 1e-9))
    generic = as_dict(tc.mine_patterns_generic(td, ref.labels, 2, K, 2, 1e-9))
    assert set(hot) == set(generic)
    for key, (u, ig) in hot.items():
        assert generic[key][0] == u
        assert generic[key][1] == pytest.approx(ig, rel=1e-12)


# --------------------------------------------------------------------------
# Hand cases

# Ranks by TWU: item 2 (9), item 3 (12), item 1 (13). Item 2's gain is 0, so
# it is never extended; the pair (3, 1) has utility 7.
SMALL_ROWS = [[(1, 5.0), (2, 1.0)], [(1, 5.0), (3, 2.0)], [(2, 1.0), (3, 2.0)], [(3, 2.0)]]
SMALL_LABELS = [0, 0, 1, 1]


@pytest.mark.parametrize("max_len", [2, 3])
@pytest.mark.parametrize(
    "K,expected",
    [
        # The pair replaces the root [3] and is sifted up above [1].
        (2, [([3, 1], 7.0), ([1], 10.0)]),
        (3, [([3], 6.0), ([1], 10.0), ([3, 1], 7.0)]),
        (1, [([1], 10.0)]),
    ],
)
def test_exact_heap_order_of_small_case(max_len, K, expected):
    td = tc.TransactionDataCpp(SMALL_ROWS)
    got = [(p.items, p.utility) for p in MINERS[max_len](td, SMALL_LABELS, 2, K, 0.0)]
    assert got == expected


@pytest.mark.parametrize("max_len", [2, 3])
def test_item_in_every_row_is_never_a_single_but_still_pairs(max_len):
    rows = [[(1, 1.0), (2, 2.0)], [(1, 1.0), (3, 3.0)], [(1, 1.0), (2, 2.0), (3, 3.0)], [(1, 1.0)]]
    labels = [0, 1, 0, 1]
    td = tc.TransactionDataCpp(rows)
    got = as_dict(MINERS[max_len](td, labels, 2, 100, 0.0))
    assert (1,) not in got
    assert any(1 in key and len(key) == 2 for key in got)
    ref = Reference(rows, 3, [0, 1, 2], labels, 2)
    expected, _ = hot_path_patterns(ref, 100, 0.0, max_len)
    assert_same_patterns(MINERS[max_len](td, labels, 2, 100, 0.0), expected)


@pytest.mark.parametrize("max_len", [2, 3])
def test_equal_row_siblings_keep_the_lower_rank_partner(max_len, eucs_env):
    # Items 2 and 3 always occur together (equal TWU, so 2 ranks first); item
    # 1 ranks lowest. (1, 2) and (1, 3) cover rows {1, 2}; (1, 3) has the
    # higher utility but is a duplicate.
    rows = [[(1, 1.0)], [(1, 1.0), (2, 5.0), (3, 50.0)], [(1, 1.0), (2, 5.0), (3, 50.0)],
            [(2, 5.0), (3, 50.0)], [(2, 5.0), (3, 50.0)], [(4, 1.0)]]
    labels = [1, 0, 0, 0, 1, 1]
    td = tc.TransactionDataCpp(rows)
    eucs_env("off")
    got = as_dict(MINERS[max_len](td, labels, 2, 100, 0.0))
    assert (1, 2) in got and (1, 3) not in got
    # Without item 2 the pair (1, 3) is no longer a duplicate.
    rows_without_2 = [[p for p in r if p[0] != 2] for r in rows]
    got = as_dict(MINERS[max_len](tc.TransactionDataCpp(rows_without_2, n_items=4), labels, 2, 100, 0.0))
    assert (1, 3) in got


@pytest.mark.parametrize("max_len", [2, 3])
@pytest.mark.parametrize("eucs", ["forced", "off"])
def test_items_of_one_column_never_pair(max_len, eucs, eucs_env):
    ref = random_record(3, 12, n_rows=80, density=0.7)
    item_col = [j // 2 for j in range(12)]  # items 2j+1 and 2j+2 share a column
    td = tc.TransactionDataCpp(ref.rows, 12, item_col)
    eucs_env(eucs)
    got = as_dict(MINERS[max_len](td, ref.labels, 2, 10_000, 1e-9))
    assert any(len(k) == max_len for k in got)
    for key in got:
        cols = [item_col[i - 1] for i in key]
        assert len(set(cols)) == len(cols), key
    same_col_ref = Reference(ref.rows, 12, item_col, ref.labels, 2)
    expected, _ = hot_path_patterns(same_col_ref, 10_000, 1e-9, max_len)
    assert_same_patterns(MINERS[max_len](td, ref.labels, 2, 10_000, 1e-9), expected)


def test_triplets_with_equal_rows_keep_the_first(eucs_env):
    # Ranks 1 < 2 < 3 < 4 by TWU (extra rows raise the later items). Within
    # item 1's rows {0..3}: 2 covers {0,1,2}, 3 covers {0,1,3}, 4 covers {0,1};
    # (1,2,3) and (1,2,4) both cover {0,1}, and the second, richer one goes.
    rows = [
        [(1, 1.0), (2, 1.0), (3, 1.0), (4, 9.0)],
        [(1, 1.0), (2, 1.0), (3, 1.0), (4, 9.0)],
        [(1, 1.0), (2, 1.0)],
        [(1, 1.0), (3, 1.0)],
        [(2, 1.0), (5, 1.0)],
        [(3, 8.0), (5, 1.0)],
        [(4, 30.0)],
        [(5, 1.0)],
    ]
    labels = [0, 0, 0, 1, 0, 0, 0, 0]
    ref = Reference(rows, 5, list(range(5)), labels, 2)
    assert ref.rank_order([1, 2, 3, 4]) == [1, 2, 3, 4]
    eucs_env("off")
    got = as_dict(tc.mine_patterns_l3(ref.record(), labels, 2, 1000, 0.0))
    assert (1, 2, 3) in got and (1, 2, 4) not in got
    assert got[(1, 2, 3)][0] == 6.0
    expected, deduplicated = hot_path_patterns(ref, 1000, 0.0, 3)
    assert deduplicated
    assert_same_patterns(tc.mine_patterns_l3(ref.record(), labels, 2, 1000, 0.0), expected)


def test_phase_two_skipped_when_full_result_beats_every_bound():
    # Items 9 and 10 sit alone in rows of one class each and fill K = 2 with
    # utilities far above anything the other items can combine to.
    ref = random_record(5, 8, n_rows=60)
    rows = ref.rows + [[(9, 1e12)]] * 20 + [[(10, 2e12)]] * 20
    labels = list(ref.labels) + [0] * 20 + [1] * 20
    td = tc.TransactionDataCpp(rows)
    got = [(p.items, p.utility) for p in tc.mine_patterns_l3(td, labels, 2, 2, 1e-9)]
    assert got == [([9], 2e13), ([10], 4e13)]
    assert got == [(p.items, p.utility) for p in tc.mine_patterns_l2(td, labels, 2, 2, 1e-9)]


@pytest.mark.parametrize("max_len", [2, 3])
def test_item_twice_in_a_row_matches_its_partner_once_per_repetition(max_len):
    # Item 1 is twice in row 0, so its rows are [0, 0, 1], the row walked from
    # its end putting the utility 2 first; item 2 (lower TWU, first) has rows
    # [0, 1, 2]. The join pairs repetitions one to one: rows 0 and 1 once
    # each, utility (5 + 2) + (5 + 1).
    rows = [[(1, 1.0), (1, 2.0), (2, 5.0)], [(1, 1.0), (2, 5.0)], [(2, 5.0)], []]
    td = tc.TransactionDataCpp(rows)
    assert td.item_twu == [22.0, 19.0]
    got = as_dict(MINERS[max_len](td, [0, 0, 1, 1], 2, 10, 0.0))
    assert got[(2, 1)] == (13.0, pytest.approx(math.log(2.0)))


@pytest.mark.parametrize("max_len", [2, 3])
def test_one_and_two_candidates(max_len):
    one = tc.TransactionDataCpp([[(1, 2.0)], [(1, 3.0)], []])
    assert [p.items for p in MINERS[max_len](one, [0, 1, 1], 2, 5, 0.0)] == [[1]]
    two = tc.TransactionDataCpp([[(1, 2.0), (2, 1.0)], [(1, 3.0)], [(2, 1.0)], [], []])
    got = {tuple(p.items) for p in MINERS[max_len](two, [0, 0, 1, 1, 1], 2, 5, 0.0)}
    assert got == {(1,), (2,), (2, 1)}


# --------------------------------------------------------------------------
# Pair cache


@pytest.mark.parametrize(
    "cache_env",
    [
        {"TANVOR_L3_PAIR_CACHE_ENABLE": "off"},
        {"TANVOR_L3_PAIR_CACHE_ENABLE": "Disabled"},
        {"TANVOR_L3_PAIR_CACHE_MAX_TIDS": "0"},
        {"TANVOR_L3_PAIR_CACHE_MAX_TIDS": "-1"},  # 2^64 - 1 compares as negative: nothing cached
        {"TANVOR_L3_PAIR_CACHE_MAX_TIDS": "3000"},  # some lists refused
        {"TANVOR_L3_PAIR_CACHE_MAX_TIDS": "3e3"},  # does not parse: the default
    ],
)
@pytest.mark.parametrize("eucs", ["default", "off"])
@pytest.mark.parametrize("K", [40, 10_000])
def test_pair_cache_does_not_change_the_result(cache_env, eucs, K, monkeypatch, eucs_env, set_threads):
    _, (ref, td) = record_for(33)
    set_threads(1)
    eucs_env(eucs)
    for name in ("TANVOR_L3_PAIR_CACHE_ENABLE", "TANVOR_L3_PAIR_CACHE_MAX_TIDS"):
        monkeypatch.delenv(name, raising=False)

    def listed():
        return [(p.items, p.utility, p.ig) for p in tc.mine_patterns_l3(td, ref.labels, 2, K, 1e-9)]

    baseline = listed()
    assert any(len(items) == 3 for items, _, _ in baseline)
    for name, value in cache_env.items():
        monkeypatch.setenv(name, value)
    assert listed() == baseline


# --------------------------------------------------------------------------
# Timeouts


# The scan reads the clock at every 256th row, on a team too (from
# TEAM_MIN_ROWS rows), where the first thread to see the deadline stops them all.
@pytest.mark.parametrize("max_len", [2, 3])
@pytest.mark.parametrize("n_rows, threads", [(300, 1), (TEAM_MIN_ROWS, 1), (TEAM_MIN_ROWS, 4)])
def test_deadline_passed_during_scan_gives_empty_list(max_len, n_rows, threads, set_threads):
    _, (ref, td) = record_for(20, n_rows=n_rows)
    set_threads(threads)
    assert MINERS[max_len](td, ref.labels, 2, 50, 1e-9, timeout_s=1e-9) == []


@pytest.mark.parametrize("max_len", [2, 3])
@pytest.mark.parametrize("threads", [1, 4])
def test_deadline_passed_before_pairs_keeps_singles_only(max_len, threads, set_threads):
    # Fewer than 256 rows: the scan never reads the clock, the first item does.
    key, (ref, td) = record_for(40, n_rows=200)
    set_threads(threads)
    got = MINERS[max_len](td, ref.labels, 2, 10_000, 1e-9, timeout_s=1e-9)
    singles = {k: v for k, v in reference_top_k(key, ref, 10_000, 1e-9, max_len).items() if len(k) == 1}
    assert singles
    assert_same_patterns(got, singles)


@pytest.mark.parametrize("max_len", [2, 3])
@pytest.mark.parametrize("timeout_s", [0.0, -1.0, math.nan, math.inf, 1e300, 3600.0])
def test_timeouts_that_set_no_deadline_or_a_far_one(max_len, timeout_s):
    _, (ref, td) = record_for(20, n_rows=300)
    untimed = [(p.items, p.utility) for p in MINERS[max_len](td, ref.labels, 2, 50, 1e-9)]
    timed = [(p.items, p.utility) for p in MINERS[max_len](td, ref.labels, 2, 50, 1e-9, timeout_s=timeout_s)]
    assert timed == untimed and any(len(items) == 2 for items, _ in untimed)


# --------------------------------------------------------------------------
# Entry points


@pytest.mark.parametrize("name", ["mine_patterns_l2", "mine_patterns_l3"])
def test_argument_checks_in_order(name):
    f = getattr(tc, name)
    td = tc.TransactionDataCpp(SMALL_ROWS)
    with pytest.raises(ValueError, match=r"^K must be > 0, got 0$"):
        f(td, SMALL_LABELS, 1, 0, 0.0)
    with pytest.raises(ValueError, match=r"^n_cls must be >= 2, got 1$"):
        f(td, SMALL_LABELS, 1, 3, 0.0)
    with pytest.raises(ValueError, match=r"^ytrain must be 1-D, got 2-D$"):
        f(td, np.zeros((2, 2), dtype=np.int64), 1, 0, 0.0)
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        f(object(), SMALL_LABELS, 2, 3, 0.0)
    # G is not checked on these paths.
    assert f(td, SMALL_LABELS, 2, 3, -0.5)


@pytest.mark.parametrize("name", ["mine_patterns_l2", "mine_patterns_l3"])
def test_labels_are_cast_and_narrowed(name):
    f = getattr(tc, name)
    td = tc.TransactionDataCpp(SMALL_ROWS)
    want = [(p.items, p.utility, p.ig) for p in f(td, SMALL_LABELS, 2, 3, 0.0)]
    as_float = np.asarray(SMALL_LABELS, dtype=float) + 0.7
    wrapped = np.asarray(SMALL_LABELS, dtype=np.int64) + 2**32
    for labels in (as_float, wrapped):
        assert [(p.items, p.utility, p.ig) for p in f(td, labels, 2, 3, 0.0)] == want
    assert f.__doc__.splitlines()[0].startswith(name + "(td: ")
    assert "top-K HUI hot path; intended for regression tests/benchmarks." in f.__doc__


# --------------------------------------------------------------------------
# Thread counts


def _prepared_record(n_rows, seed):
    """A prepared record (utilities per item): 12 columns of 8 bins, about 96 items."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, 12))
    X[rng.random(X.shape) < 0.03] = np.nan
    y = (X[:, :3] @ rng.normal(size=3) + rng.normal(size=n_rows) > 0).astype(np.int64)
    flags = np.zeros(12, dtype=np.uint8)
    return tc.prepare_transactions(X, y, 8, None, flags, flags, None), y


def _listed_record(n_rows, n_items, seed):
    """A list-built record with per-row utilities that are not integers, rows in
    shuffled order, now and then an item twice and a [-1] row; labels shorter
    than the rows."""
    rng = np.random.default_rng(seed)
    scale = np.geomspace(0.01, 10.0, n_items)  # so that pairs of heavy items beat light singles
    rows = []
    for _ in range(n_rows):
        items = rng.permutation(np.flatnonzero(rng.random(n_items) < 0.25) + 1)
        row = [(int(i), float(rng.random() * scale[i - 1])) for i in items]
        if row and rng.random() < 0.05:
            row.append((row[0][0], float(rng.random())))
        rows.append([(-1, 0.0)] if rng.random() < 0.02 else row)
    item_col = [i // 2 if i < n_items // 2 else i for i in range(n_items)]
    return tc.TransactionDataCpp(rows, n_items, item_col), rng.integers(0, 2, size=n_rows - 40)


# The scan runs on a team from TEAM_MIN_ROWS rows; the pair phases from 65
# (two items) and 33 (three items) candidates.
THREAD_RECORDS = {
    "prepared-rows-below-team": lambda: _prepared_record(TEAM_MIN_ROWS - 1, 3),
    "prepared-rows-on-team": lambda: _prepared_record(TEAM_MIN_ROWS, 3),
    "listed-rows-on-team": lambda: _listed_record(TEAM_MIN_ROWS, 72, 5),
    "listed-60-items": lambda: _listed_record(500, 60, 6),
}
THREAD_MINERS = {
    "l2": lambda td, y, K: tc.mine_patterns_l2(td, y, 2, K, 0.0),
    "l3": lambda td, y, K: tc.mine_patterns_l3(td, y, 2, K, 0.0),
    "relaxed": lambda td, y, K: (lambda r: r.patterns + r.relaxed_patterns)(
        tc.mine_patterns_l2_augmented_patterns(td, y, 2, K, 0.0, [0, 3], 4)
    ),
}


def _bits(result):
    return [(tuple(p.items), p.utility.hex(), p.ig.hex()) for p in result]


# Every miner returns one thread's list at every thread count: the same
# patterns, ties at the K-th utility included, in the same order, with the
# same bits, run after run.
@pytest.mark.parametrize("record", sorted(THREAD_RECORDS))
@pytest.mark.parametrize("miner", sorted(THREAD_MINERS))
@pytest.mark.parametrize("eucs", ["forced", "off"])
def test_one_threads_list_at_2_3_and_8_threads(record, miner, eucs, set_threads, eucs_env):
    td, y = THREAD_RECORDS[record]()
    eucs_env(eucs)
    by_threads = {}
    for threads in (1, 2, 3, 8):
        set_threads(threads)
        for K in (15, 1000):
            first = _bits(THREAD_MINERS[miner](td, y, K))
            assert _bits(THREAD_MINERS[miner](td, y, K)) == first, (threads, K)
            by_threads[threads, K] = first
    assert any(len(items) == 2 for items, _, _ in by_threads[1, 1000])
    for K in (15, 1000):
        for threads in (2, 3, 8):
            assert by_threads[threads, K] == by_threads[1, K], (threads, K)


# Three-item path: a worker's threshold is lower than the one-thread run's, and
# cover de-duplication lets the first sibling that reaches the threshold hide
# the later ones with the same rows. A low triplet kept under a worker's
# threshold must not hide a better one that the one-thread run keeps.
L3_TABLE_MODES = {
    "table-and-cache-off": {"TANVOR_EUCS_ENABLE": "0", "TANVOR_L3_PAIR_CACHE_ENABLE": "0"},
    "table-and-cache-on": {"TANVOR_EUCS_MIN_ITEMS": "0", "TANVOR_EUCS_MAX_DENSITY": "inf"},
    # Most lists refused by the budget, so the second phase builds them again.
    "table-and-small-cache": {
        "TANVOR_EUCS_MIN_ITEMS": "0",
        "TANVOR_EUCS_MAX_DENSITY": "inf",
        "TANVOR_L3_PAIR_CACHE_MAX_TIDS": "20",
    },
}


@pytest.fixture
def l3_table_env(monkeypatch):
    def apply(mode):
        for name in ("TANVOR_EUCS_ENABLE", "TANVOR_EUCS_ENABLED", "TANVOR_EUCS_MIN_ITEMS", "TANVOR_EUCS_MAX_DENSITY",
                     "TANVOR_L3_PAIR_CACHE_ENABLE", "TANVOR_L3_PAIR_CACHE_MAX_TIDS"):
            monkeypatch.delenv(name, raising=False)
        for name, value in L3_TABLE_MODES[mode].items():
            monkeypatch.setenv(name, value)

    return apply


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_l3_low_triplet_under_a_worker_threshold_keeps_its_better_sibling(threads, set_threads, l3_table_env):
    # Items 1..4 share rows 0-1, items 5..7 rows 11-12; items 14..43 (one
    # column, never paired) only lift the candidates above the parallel
    # threshold. Within pair (1, 2) the triplets with 3 and with 4 have the
    # same rows: one thread reaches (1, 2) with the threshold 16 of (5, 6, 7),
    # so (1, 2, 3) at 14 fails it and (1, 2, 4) at 18 is kept.
    item_col = [0, 1, 2, 2, 3, 4, 5, 1, 2, 2, 3, 4, 5] + [6] * 30
    rows, labels = [], []
    for row, label, times in [
        ([(1, 3), (2, 3), (3, 1), (4, 3)], 1, 2),
        ([(1, 0.1), (3, 0.1)], 0, 1),
        ([(1, 0.1), (4, 0.1)], 0, 1),
        ([(2, 0.1), (8, 0.5)], 0, 1),
        ([(3, 0.1), (9, 0.6)], 0, 1),
        ([(4, 0.1), (10, 0.8)], 0, 1),
        ([(5, 3), (6, 3), (7, 2)], 1, 2),
        ([(5, 0.1), (7, 0.1)], 0, 1),
        ([(5, 0.1), (11, 4.4)], 0, 1),
        ([(6, 0.1), (12, 4.7)], 0, 1),
        ([(7, 0.1), (13, 4.6)], 0, 1),
        ([(f, 2.0) for f in range(14, 44)], 0, 1),
    ]:
        rows += [row] * times
        labels += [label] * times
    td = tc.TransactionDataCpp(rows, 43, item_col)
    l3_table_env("table-and-cache-off")
    set_threads(threads)
    for _ in range(3):
        assert [(p.items, p.utility) for p in tc.mine_patterns_l3(td, labels, 2, 1, 0.0)] == [([1, 2, 4], 18.0)]


def _sibling_blocks_record(seed):
    """Blocks of 3 to 5 items sharing two rows, so that a pair of a block has
    the same rows with each of its other items; a row per item with a private
    partner that is no candidate, which spreads the items' ranks; a few rows
    joining two items of a block; 30 items of one column in one row, which
    lift the candidates above the parallel threshold."""
    rng = np.random.default_rng(seed)
    rows, labels, item_col = [], [], []
    sizes = [int(rng.integers(3, 6)) for _ in range(int(rng.integers(2, 5)))]
    n_items = sum(sizes)
    first = 1
    for block, size in enumerate(sizes):
        items = list(range(first, first + size))
        first += size
        item_col += [10 * block + j for j in range(size)]
        shared = [(i, float(rng.integers(5, 40)) / 10) for i in items]
        rows += [shared, shared]
        labels += [1, 1]
        for i in items:
            n_items += 1
            rows.append([(i, 0.1), (n_items, float(rng.integers(3, 50)) / 10)])
            labels.append(0)
        for _ in range(int(rng.integers(0, 3))):
            i, j = rng.choice(items, size=2, replace=False)
            rows.append([(int(i), 0.1), (int(j), 0.1)])
            labels.append(0)
    item_col += list(range(1000, 1000 + n_items - sum(sizes))) + [999] * 30
    rows.append([(n_items + 1 + f, 2.0) for f in range(30)])
    labels.append(0)
    return tc.TransactionDataCpp(rows, n_items + 30, item_col), labels, int(rng.choice([1, 2]))


@pytest.mark.parametrize("mode", sorted(L3_TABLE_MODES))
def test_l3_one_threads_list_at_2_3_and_8_threads_with_equal_cover_siblings(mode, set_threads, l3_table_env):
    l3_table_env(mode)
    with_triplets = 0
    for seed in range(40):
        td, labels, K = _sibling_blocks_record(seed)
        by_threads = {}
        for threads in (1, 2, 3, 8):
            set_threads(threads)
            by_threads[threads] = _bits(tc.mine_patterns_l3(td, labels, 2, K, 0.0))
        with_triplets += any(len(items) == 3 for items, _, _ in by_threads[1])
        for threads in (2, 3, 8):
            assert by_threads[threads] == by_threads[1], (seed, threads)
    assert with_triplets >= 30


# In a child process, with the address space limited a few MiB above what the
# process holds: an allocation that fails inside a phase must reach Python as
# MemoryError, on a worker too, and leave the process running.
_OUT_OF_MEMORY_CHILD = """
import numpy as np
import _tanvor_core as tc

rng = np.random.default_rng(0)
rows = [[(int(i) + 1, float(u)) for i, u in zip(rng.choice(120, 10, replace=False), rng.random(10))]
        for _ in range(20000)]
# One rare item: riu_thresh(K) falls to its utility, so every pair and triplet
# reaches the threshold and the phases hold many.
rows.append([(121, 0.01)])
labels = np.append(rng.integers(0, 2, 20000), 0)
td = tc.TransactionDataCpp(rows, 121)
tc.openmp_set_num_threads(int(sys.argv[1]))
tc.mine_patterns_l3(td, labels, 2, 5, 0.0)  # every thread of the team has run once

outcomes = []
for headroom_mib in (4, 16, 64):
    limit_address_space(headroom_mib * 2**20)
    try:
        tc.mine_patterns_l3(td, labels, 2, 100000, 0.0)
        outcomes.append("ok")
    except MemoryError:
        outcomes.append("MemoryError")
    unlimit_address_space()
print(" ".join(outcomes))
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_l3_allocation_failure_in_a_phase_raises_memory_error(threads):
    outcomes = run_with_address_space_limit(_OUT_OF_MEMORY_CHILD, threads, timeout=600).split()
    assert len(outcomes) == 3 and set(outcomes) <= {"ok", "MemoryError"}, outcomes
    assert "MemoryError" in outcomes


# A prepared record has one utility per item and none below zero, so the
# two-item scan keeps only the pair utility table (every TWU cell is at least
# its utility cell). It must prune what the full table would: table on and
# off give the same patterns.
@pytest.mark.parametrize("record", ["prepared-rows-below-team", "prepared-rows-on-team"])
@pytest.mark.parametrize("miner", ["l2", "relaxed"])
@pytest.mark.parametrize("threads", [1, 8])
def test_pair_utility_table_prunes_what_the_full_table_would(record, miner, threads, set_threads, eucs_env):
    td, y = THREAD_RECORDS[record]()
    set_threads(threads)
    for K in (15, 200):
        by_mode = {}
        for mode in ("forced", "off"):
            eucs_env(mode)
            by_mode[mode] = _bits(THREAD_MINERS[miner](td, y, K))
        assert by_mode["forced"] == by_mode["off"], K
    assert any(len(items) == 2 for items, _, _ in by_mode["off"])


# --------------------------------------------------------------------------
# The two-item path with the pair table: one thread's list at every thread
# count, where a higher threshold turns the cover rule the other way


def _cover_rule_fixture():
    # Items 2 and 3 (one column) share rows 0 and 1 with item 1; (1, 2) is
    # worth 10 and comes first, (1, 3) is worth 14. One thread, its
    # threshold raised to 12 by (4, 5), prunes (1, 2) by its table cell and
    # keeps (1, 3); a worker that never saw (4, 5) must not let (1, 2) hide it.
    cols = [0, 1, 1, 2, 3, 2, 3] + [4] * 62
    rows = [[(1, 4), (2, 1), (3, 3)]] * 2 + [[(4, 3), (5, 3)]] * 2
    rows += [[(4, 0.1), (6, 5)], [(5, 0.1), (7, 5.5)], [(f, 1.0) for f in range(8, 70)]]
    return tc.TransactionDataCpp(rows, 69, cols), [1, 1, 1, 1, 0, 0, 0]


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_pair_pruned_by_its_table_cell_does_not_hide_a_better_pair_with_its_rows(threads, set_threads, eucs_env):
    td, y = _cover_rule_fixture()
    eucs_env("forced")
    set_threads(threads)
    for result in (tc.mine_patterns_l2(td, y, 2, 1, 0.0), tc.mine_patterns(td, y, 2, 1, 2, 0.0)):
        assert [(p.items, p.utility) for p in result] == [([1, 3], 14.0)]


def _near_copy_prepared_record(seed):
    """Column 1 copies column 0 but for missing values: their bins cover
    nearly the same rows with slightly different utilities, so many pairs
    share their rows with a partner of the copy."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(400, 16))
    X[:, 1] = X[:, 0]
    X[rng.random(X.shape) < 0.05] = np.nan
    y = (X[:, :3] @ rng.normal(size=3) + rng.normal(size=400) > 0).astype(np.int64)
    flags = np.zeros(16, dtype=np.uint8)
    return tc.prepare_transactions(X, y, 8, None, flags, flags, None), y


def _small_utility_record(seed):
    """Few rows, small integer utilities: pairs with equal rows abound."""
    rng = np.random.default_rng(seed)
    present = rng.random((40, 90)) < rng.uniform(0.1, 0.3)
    rows = [[(j + 1, float(rng.integers(1, 6))) for j in np.flatnonzero(present[t])] for t in range(40)]
    return tc.TransactionDataCpp(rows, 90, list(range(90))), rng.integers(0, 2, size=40)


def _shared_rows_record():
    """Item 1 ranks first and shares its five rows with 100 partners, each
    worth more than the one before: with the pair table, which of them one
    thread keeps depends on its threshold."""
    shared = [(1, 1000.0)] + [(2 + j, float(1 + j)) for j in range(100)]
    rows = [shared] * 5 + [[(2 + j, float(1 + j))] for j in range(100)]
    return tc.TransactionDataCpp(rows, 101), [1] * 5 + [0] * 100


COVER_RULE_RECORDS = {
    **{f"near-copy-{s}": (lambda s=s: _near_copy_prepared_record(s)) for s in (18, 22, 3)},
    **{f"small-utility-{s}": (lambda s=s: _small_utility_record(s)) for s in (0, 35, 47)},
    "shared-rows": _shared_rows_record,
}


@pytest.mark.parametrize("record", sorted(COVER_RULE_RECORDS))
@pytest.mark.parametrize("eucs", ["default", "forced"])
def test_l2_one_threads_list_at_2_3_and_8_threads_with_the_pair_table(record, eucs, set_threads, eucs_env):
    td, y = COVER_RULE_RECORDS[record]()
    assert len(td.item_twu) > 64  # the pair phase runs on a team
    eucs_env(eucs)
    for K in (1, 5, 50, 500):
        set_threads(1)
        one = _bits(tc.mine_patterns_l2(td, y, 2, K, 0.0))
        for threads in (2, 3, 8):
            set_threads(threads)
            assert _bits(tc.mine_patterns_l2(td, y, 2, K, 0.0)) == one, (threads, K)
            assert _bits(tc.mine_patterns(td, y, 2, K, 2, 0.0)) == one, (threads, K)


def test_l2_allocation_failure_on_a_team_is_a_memory_error():
    # Under an address-space limit a little above the process's size, the
    # pair phase on eight threads fails as MemoryError or succeeds; an
    # allocation that failed on a worker used to end the interpreter.
    script = """
import numpy as np, _tanvor_core as tc
rng = np.random.default_rng(0)
rows = [[(int(i) + 1, 1.0 + i % 7) for i in np.sort(rng.choice(600, 10, replace=False))] for _ in range(20000)]
rows[0].append((601, 1e-3))  # riu_thresh(K) tiny: nearly every pair reaches the heaps
y = rng.integers(0, 2, size=20000)
td = tc.TransactionDataCpp(rows, 601)
tc.openmp_set_num_threads(8)
tc.mine_patterns_l2(td, y, 2, 50, 0.0)  # the team is started before the limit
limit_address_space(int(sys.argv[1]) * 2**20)
try:
    print(len(tc.mine_patterns_l2(td, y, 2, 100000, 0.0)))
except MemoryError as e:
    print("MemoryError:", e)
"""
    outcomes = [run_with_address_space_limit(script, margin_mib) for margin_mib in (8, 32)]
    assert outcomes[0] == "MemoryError: TANVOR native OOM during L=2 pattern mining hotpath"
    assert outcomes[1] == "100000"
