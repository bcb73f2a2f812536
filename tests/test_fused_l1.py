import math
import os
import time

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import as_tuples, make_pattern, run_child, run_with_address_space_limit
from mining_reference import entropy


def fit(X, y, B=4, names=None, is_cat=None, is_int=None, X_cat=None, **kw):
    X = np.asarray(X)
    p = X.shape[1]
    is_cat = np.zeros(p, np.uint8) if is_cat is None else np.asarray(is_cat, np.uint8)
    is_int = np.zeros(p, np.uint8) if is_int is None else np.asarray(is_int, np.uint8)
    return tc.prepare_and_mine_l1(X, np.asarray(y), B, names, is_cat, is_int, X_cat, **kw)


def item_gain(rows, y):
    """The miners' rule: all rows the parent, the item's rows the child."""
    n, support = len(y), len(rows)
    if support == n:
        return math.nan
    classes = sorted({int(v) for v in y if v >= 0})
    parent = [sum(1 for v in y if v == c) for c in classes]
    child = [sum(1 for r in rows if y[r] == c) for c in classes]
    rest = [a - b for a, b in zip(parent, child)]
    h_in = entropy(child, support) if support else 0.0
    h_out = entropy(rest, n - support)
    return entropy(parent, n) - (support / n * h_in + (n - support) / n * h_out)


def rows_per_item(X, res, X_cat=None):
    """Each item's training rows, found by coding X as test rows."""
    n_items = len(res.td.item_map)
    if n_items == 0:
        return []
    pats = [make_pattern([t + 1]) for t in range(n_items)]
    indptr, indices = tc.build_test_matrix_csr(np.asarray(X, dtype=float), res.td, X_cat, pats)
    rows = [[] for _ in range(n_items)]
    for r in range(len(indptr) - 1):
        for k in indices[indptr[r]:indptr[r + 1]]:
            rows[k].append(r)
    return rows


def reference_selection(res, rows, y, K, G):
    iu = res.td.item_iu
    riu = []
    for t, item_rows in enumerate(rows):
        s = 0.0
        for _ in item_rows:
            s += iu[t]
        riu.append(s)
    if not riu:
        return []
    thr = sorted(riu, reverse=True)[min(K - 1, len(riu) - 1)]
    kept = []
    for t in sorted(range(len(riu)), key=lambda t: (-riu[t], -t)):
        u = riu[t]
        if not (u > 0 and u >= thr and rows[t]) or len(kept) == K:
            continue
        ig = item_gain(rows[t], y)
        if ig > G:
            kept.append((u, [t + 1], ig))
    return sorted(kept, key=lambda e: (-e[0], e[1]))


def mixed_data(n, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, size=n)
    X = np.column_stack([
        y + rng.normal(scale=1.5, size=n),          # continuous
        rng.integers(0, 9, size=n) + (y == 2) * 3,  # integer
        (y + rng.integers(0, 2, size=n)) % 4,       # pre-coded
        np.zeros(n),                                # categorical (values in X_cat)
        -y + rng.normal(size=n),                    # negative correlation
    ]).astype(float)
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.03, 4] = np.inf
    cats = np.array(["red", "green", "blue", None], dtype=object)[(y + rng.integers(0, 3, size=n)) % 4]
    X_cat = [None, None, None, cats, None]
    return X, y, X_cat


def mixed_fit(X, y, X_cat, **kw):
    return fit(X, y, names=list("abcde"), is_cat=[0, 0, 0, 1, 0], is_int=[0, 1, 0, 0, 0], X_cat=X_cat,
               is_precoded=np.array([0, 0, 1, 0, 0]), **kw)


# ---- selection against a brute-force reference ------------------------------

@pytest.mark.parametrize("K", [1, 3, 7, 200])
def test_selection_and_coo_match_bruteforce_reference(K):
    X, y, X_cat = mixed_data(400, K)
    res = mixed_fit(X, y, X_cat, K=K)
    rows = rows_per_item(X, res, X_cat)
    assert as_tuples(res.patterns) == reference_selection(res, rows, list(y), K, 0.0)
    assert res.td.RIU == [sum(res.td.item_iu[t] for _ in r) for t, r in enumerate(rows)]
    assert res.td.item_twu == res.td.RIU
    # COO: pattern-major, ascending rows, exactly the item's rows.
    coo_rows, coo_cols = res.get_coo()
    expected_rows = [r for p in res.patterns for r in rows[p.items[0] - 1]]
    expected_cols = [k for k, p in enumerate(res.patterns) for _ in rows[p.items[0] - 1]]
    assert coo_rows.dtype == np.int32 and coo_cols.dtype == np.int32
    assert coo_rows.tolist() == expected_rows and coo_cols.tolist() == expected_cols


def test_train_and_test_matrices_agree_including_a_tiny_range_column():
    rng = np.random.default_rng(5)
    n = 300
    y = rng.integers(0, 2, size=n)
    X, _, X_cat = mixed_data(n, 5)
    X[:, 0] = (y + rng.random(n)) * 1e-18  # range about 2e-18
    X[:, 4] = 1.0 + (y + rng.random(n)) * 1e-17
    res = mixed_fit(X, y, X_cat, K=50)
    assert res.td.col_range[0] < 1e-15
    n_pat = len(res.patterns)
    assert n_pat > 0 and any(res.td.item_map[p.items[0]].startswith("a=") for p in res.patterns)
    train = res.get_csr(n, n_pat)
    test = tc.build_test_matrix_csr(X, res.td, X_cat, res.patterns)
    for a, b in zip(train, test):
        np.testing.assert_array_equal(a, b)


def test_float32_and_float64_inputs_agree():
    X, y, X_cat = mixed_data(300, 9)
    X32 = X.astype(np.float32)
    a = mixed_fit(X32, y, X_cat, K=20)
    b = mixed_fit(X32.astype(np.float64), y, X_cat, K=20)
    c = mixed_fit(np.asfortranarray(X32), y, X_cat, K=20)  # strided float32 is copied
    whole = np.nan_to_num(np.round(X), nan=0.0, posinf=0.0)
    d = mixed_fit(whole.astype(np.int64), y, X_cat, K=20)  # int64 goes the float64 way
    e = mixed_fit(whole, y, X_cat, K=20)
    assert as_tuples(a.patterns) == as_tuples(b.patterns) == as_tuples(c.patterns)
    assert a.td.all_edges == b.td.all_edges and a.td.item_map == b.td.item_map
    assert as_tuples(d.patterns) == as_tuples(e.patterns)
    for u, v in zip(a.get_coo(), b.get_coo()):
        np.testing.assert_array_equal(u, v)


# ---- column kinds ------------------------------------------------------------

def test_integer_column_keeps_real_min_and_range_and_three_decimal_labels():
    X = np.array([[3.0], [4.0], [5.0], [6.0], [7.0]])
    res = fit(X, [0, 0, 1, 1, 1], B=2, names=["age"], is_int=[1])
    assert res.td.all_edges == [[3.0, 5.0, 7.0]]
    assert res.td.item_map == {1: "age=[3.000,5.000]", 2: "age=[5.000,7.000]"}
    assert res.td.col_min == [3.0] and res.td.col_range == [4.0]
    assert res.td.item_col == [0, 0]
    assert res.td.item_iu[1] == 1.0 and 0 < res.td.item_iu[0] < 1


def test_continuous_column_labels_in_raw_units():
    X = np.array([[1.0], [2.0], [3.0], [4.0], [5.0], [6.0]])
    res = fit(X, [0, 0, 0, 1, 1, 1], B=2, names=["x"])
    assert res.td.col_min == [1.0] and res.td.col_range == [5.0]
    assert res.td.all_edges == [[0.0, 0.5, 1.0]]
    assert res.td.item_map == {1: "x=[1.000,3.500]", 2: "x=[3.500,6.000]"}
    assert res.td.item_iu == [0.5, 1.0]  # weights 0.5, 1.0 times r = 1, no rounding
    assert res.td.bn2id == {10000: 1, 20000: 2}


def test_negative_correlation_favours_low_bins():
    X = np.array([[1.0], [2.0], [3.0], [4.0], [5.0], [6.0]])
    res = fit(X, [1, 1, 1, 0, 0, 0], B=2, names=["x"])
    assert res.td.item_iu == [1.0, 0.5]


def test_precoded_column_bins_by_truncated_value():
    X = np.array([[0.0], [1.0], [2.7], [2.0], [-1.0], [np.nan], [3e10]])
    res = fit(X, [0, 0, 1, 1, 0, 1, 1], names=["code"], is_precoded=np.array([1]), is_cat=[1], is_int=[1])
    # 3e10 lies outside the int32 range: it does not raise the bin count and
    # codes into the last bin.
    assert res.td.nb_col == [3] and res.td.all_edges == [[0.0, 1.0, 2.0, 3.0]]
    assert res.td.is_precoded_v == [True] and res.td.is_cat_v == [False] and res.td.is_int_v == [False]
    assert sorted(res.td.item_map.values()) == ["code=[0.000,1.000]", "code=[1.000,2.000]", "code=[2.000,3.000]"]
    rows = rows_per_item(X, res)
    assert rows[2] == [2, 3, 6]


def test_categorical_column_sorted_categories_and_sign_factor():
    X = np.zeros((4, 1))
    X_cat = [np.array(["red", "red", "blue", "blue"], dtype=object)]
    res = fit(X, [1, 1, 0, 0], names=["color"], is_cat=[1], X_cat=X_cat)
    assert res.td.cat_categories == [["blue", "red"]]
    assert res.td.item_map == {1: "color=blue", 2: "color=red"}
    assert res.td.item_iu == [0.05, 1.0]  # blue's mean label is below the overall mean
    assert res.td.nb_col == [2] and res.td.all_edges == [[0.0, 1.0]]


def test_column_names_are_padded_not_replaced():
    X = np.column_stack([np.arange(10.0)] * 5)
    y = [0] * 5 + [1] * 5
    res = fit(X, y, B=2, names=["a", "", "c"])
    assert {lab.split("=")[0] for lab in res.td.item_map.values()} == {"a", "col1", "c", "col3", "col4"}
    res = fit(X[:, :2], y, B=2, names=["a", ""])
    assert {lab.split("=")[0] for lab in res.td.item_map.values()} == {"a", ""}


def test_constant_column_appends_statistics_but_no_items():
    X = np.column_stack([np.full(6, 2.0), np.arange(6.0)])
    res = fit(X, [0, 0, 0, 1, 1, 1], B=2)
    assert len(res.td.nb_col) == 2
    assert set(res.td.item_col) == {1}


def test_overflowed_last_edge_is_ignored_by_the_weights_of_every_path():
    # Edges interpolated between values near the double range overflow to a
    # NaN last edge; every path weighs the bins by the largest edge ignoring
    # it, so the other column's utilities keep their scale.
    y = np.arange(40) % 2
    big = np.where(y == 0, 9e307, 1e308)
    big[0] = -1e308
    X = np.column_stack([big, y + np.arange(40) * 0.01])
    is_int = np.array([1, 0], np.uint8)
    assert math.isnan(fit(X, y, B=2, is_int=is_int).td.all_edges[0][-1])
    plain = fit(X, y, B=2, is_int=is_int).td.item_iu
    fixed = tc.prepare_and_mine_l1_fixed_numeric(X, y, 2, None, is_int).td.item_iu
    prepared = tc.prepare_transactions(X, y, 2, None, np.zeros(2, np.uint8), is_int, None).item_iu
    assert plain == fixed
    assert prepared == [round(u, 6) for u in plain] == [1.0, 0.5, 1.0]


@pytest.mark.parametrize("B", [-1, 2, 5])
def test_items_and_gains_agree_with_preparation_and_mining(B):
    # The same column stage makes the same items; the single-item miner on the
    # prepared record and the fused scan give each item the same gain.
    X, y, X_cat = mixed_data(500, B + 20)
    flags = dict(is_cat=np.array([0, 0, 0, 1, 0], np.uint8), is_int=np.array([0, 1, 0, 0, 0], np.uint8))
    pre = np.array([0, 0, 1, 0, 0], np.uint8)
    td = tc.prepare_transactions(X, y, B, None, flags["is_cat"], flags["is_int"], X_cat, pre)
    res = tc.prepare_and_mine_l1(X, y, B, None, flags["is_cat"], flags["is_int"], X_cat, pre, K=1000)
    assert td.item_col == res.td.item_col and td.nb_col == res.td.nb_col
    assert td.item_iu == [round(u, 6) for u in res.td.item_iu]
    mined = {p.items[0]: p.ig for p in tc.mine_patterns(td, y, 3, 1000, 1, 0.0)}
    fused = {p.items[0]: p.ig for p in res.patterns}
    assert len(fused) > 5 and mined.keys() == fused.keys()
    assert mined == fused


def test_original_feature_scores_list_dummies_last():
    X = np.column_stack([np.zeros(6), np.arange(6.0)])
    X_cat = [np.array(["a", "b", None, "a", "b", "b"], dtype=object), None]
    res = fit(X, [0, 1, 0, 0, 1, 1], names=["c", "x"], is_cat=[1, 0], X_cat=X_cat, compute_original_scores=True)
    assert res.original_feature_names == ["x", "c_a", "c_b", "c_<NA>"]
    assert len(res.original_feature_scores) == 4 and all(s >= 0 for s in res.original_feature_scores)
    assert fit(X, [0, 1, 0, 0, 1, 1]).original_feature_names == []


def fit_state(res):
    td = res.td
    return (as_tuples(res.patterns), [a.tolist() for a in res.get_coo()], td.RIU, td.item_map, td.all_edges,
            td.col_min, td.col_range, res.original_feature_scores)


@pytest.mark.parametrize("columns", [[0], [0, 1, 2, 3, 4]])
def test_identical_at_one_and_several_threads(set_threads, columns):
    # Numeric columns are prepared and the COO filled on all threads; a
    # column with 255 bins or more is coded by the scan instead of stored.
    X, y, X_cat = mixed_data(3000, 9)
    rng = np.random.default_rng(9)
    X = np.column_stack([X, rng.permutation(3000) + y * 1000.0])[:, columns + [5]]
    X_cat = [X_cat[j] for j in columns] + [None]
    flags = dict(names=None, is_cat=[j == 3 for j in columns] + [0], is_int=[j == 1 for j in columns] + [1],
                 X_cat=X_cat, is_precoded=np.array([j == 2 for j in columns] + [0]), compute_original_scores=True)
    states = []
    for threads, B in [(1, 300), (8, 300), (1, 6), (3, 6)]:
        set_threads(threads)
        states.append(fit_state(fit(X, y, B=B, K=40, **flags)))
    assert states[0] == states[1] and states[2] == states[3]
    assert max(fit(X, y, B=300, K=40, **flags).td.nb_col) >= 255


# ---- ties, gate and threshold -------------------------------------------------

def two_identical_columns():
    x = np.arange(12.0)
    return np.column_stack([x, x]), [0] * 6 + [1] * 6


def test_ties_at_the_boundary_keep_larger_ids_and_list_smaller_first():
    X, y = two_identical_columns()
    res = fit(X, y, B=2, K=1)
    assert [p.items for p in res.patterns] == [[4]]  # items 2 and 4 tie at the top
    res = fit(X, y, B=2, K=2)
    assert [p.items for p in res.patterns] == [[2], [4]]
    assert res.patterns[0].utility == res.patterns[1].utility


def test_gate_is_strict_and_nan_keeps_nothing():
    X, y = two_identical_columns()
    top = fit(X, y, B=2, K=1).patterns[0]
    assert fit(X, y, B=2, K=1, G=top.ig).patterns == []
    assert [p.items for p in fit(X, y, B=2, K=1, G=math.nextafter(top.ig, 0)).patterns] == [[4]]
    res = fit(X, y, B=2, G=math.nan)
    assert res.patterns == [] and res.get_coo()[0].size == 0


def test_threshold_is_not_back_filled():
    # The strongest item covers every row (NaN gain); with K = 1 nothing else
    # is considered.
    X = np.column_stack([np.ones(8), np.arange(8.0)])
    res = fit(X, [0, 0, 0, 0, 1, 1, 1, 1], is_precoded=np.array([1, 0]), K=1)
    rows = rows_per_item(X, res)
    assert reference_selection(res, rows, [0] * 4 + [1] * 4, 1, 0.0) == as_tuples(res.patterns)


# ---- labels ---------------------------------------------------------------

def test_huge_labels_count_by_present_classes():
    X = np.zeros((8, 1))
    X_cat = [np.array(list("aabbabab"), dtype=object)]
    y = np.array([0, 0, 1, 1, 0, 1, 0, 1])
    small = fit(X, y, is_cat=[1], X_cat=X_cat)
    for big in (2**31 - 1, 10**9):
        res = fit(X, y * big, is_cat=[1], X_cat=X_cat)
        assert as_tuples(res.patterns) == as_tuples(small.patterns)
    # Labels keep their low 32 bits: 2**32 + 1 reads as 1.
    same = fit(X, np.where(y == 1, 2**32 + 1, 0), is_cat=[1], X_cat=X_cat)
    assert as_tuples(same.patterns) == as_tuples(small.patterns)


def test_negative_labels_count_in_support_but_not_in_classes():
    X = np.arange(10.0).reshape(10, 1)
    y = [0, 0, 0, -1, 0, 1, 1, -1, 1, 1]
    res = fit(X, y, B=2, K=5)
    rows = rows_per_item(X, res)
    assert as_tuples(res.patterns) == reference_selection(res, rows, y, 5, 0.0)
    assert any(3 in r for r in rows)


# ---- bin keys --------------------------------------------------------------

def test_bin_keys_beyond_32_bits_name_the_column():
    X = np.array([[0.0], [300000.0], [1.0]])
    with pytest.raises(ValueError, match=r"^column 0 \(big\) has 300001 bins or categories"):
        fit(X, [0, 1, 0], names=["big"], is_precoded=np.array([1]))


# ---- timeouts, memory guard, arguments --------------------------------------

def test_tiny_timeout_raises_setup_message():
    X, y = two_identical_columns()
    with pytest.raises(RuntimeError, match="^tanvor_timeout: prepare_and_mine_l1 setup exceeded timeout_s$"):
        fit(X, y, timeout_s=1e-12)


@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan, math.inf, 1e300, 3600.0])
def test_timeouts_that_set_no_deadline_or_do_not_pass(timeout):
    X, y = two_identical_columns()
    X = np.tile(X, (50, 1))
    y = y * 50
    assert as_tuples(fit(X, y, timeout_s=timeout).patterns) == as_tuples(fit(X, y).patterns)


@pytest.mark.parametrize("threads", [1, 3])
def test_deadline_passing_during_the_column_work_ends_it_there(set_threads, threads):
    # Each column's own work reads the deadline, so one that passes early in a
    # long column stage ends the fit after a fraction of the stage, with the
    # stage's message. Both times come from this test, on this machine.
    set_threads(threads)
    rng = np.random.default_rng(5)
    X = rng.normal(size=(10000, 400))
    y = rng.integers(0, 2, size=10000)
    start = time.perf_counter()
    fit(X, y, B=-1, K=5)
    full = time.perf_counter() - start
    elapsed = []
    for _ in range(3):  # a burst of load elsewhere can delay one attempt
        start = time.perf_counter()
        with pytest.raises(RuntimeError,
                           match="^tanvor_timeout: prepare_and_mine_l1 column preparation exceeded timeout_s$"):
            fit(X, y, B=-1, K=5, timeout_s=full / 20)
        elapsed.append(time.perf_counter() - start)
        if elapsed[-1] < full / 2:
            break
    assert min(elapsed) < full / 2, (full, elapsed)


def test_peak_memory_holds_the_class_counts_once():
    # With every label distinct the per-item class counts are the fit's
    # largest table (items x classes int32); no per-bin copy of them may stay
    # alive beside it. Measured in a child by its own peak resident size.
    script = """
import numpy as np, _tanvor_core as tc
rng = np.random.default_rng(0)
n, p = 8000, 10
X = rng.normal(size=(n, p)); y = rng.permutation(n).astype(np.int64); flags = np.zeros(p, np.uint8)
before = peak_resident()
res = tc.prepare_and_mine_l1(X, y, 100, None, flags, flags, None, K=5)
print(peak_resident() - before, len(res.td.item_map) * n * 4)
"""
    growth, table = map(int, run_child(script).split())
    assert table > 16 * 2**20 and growth < 1.5 * table, (growth, table)


def test_memory_guard_label(monkeypatch):
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000")
    X, y = two_identical_columns()
    X = np.tile(X, (10, 1))
    message = r"^TANVOR native OOM guard: .* for prepare_and_mine_l1_cpp\(n=120, p=2\) because"
    with pytest.raises(MemoryError, match=message):
        fit(X, y * 10)


def test_longer_labels_and_flags_are_read_up_to_the_rows_and_columns():
    X, y = two_identical_columns()
    longer = fit(X, list(y) + [5, 5], is_precoded=np.array([0, 0, 1]))
    assert as_tuples(longer.patterns) == as_tuples(fit(X, y).patterns)


def test_zero_columns_give_an_empty_result():
    res = fit(np.zeros((5, 0)), [0, 1, 0, 1, 0])
    assert res.patterns == [] and res.td.RIU == [] and res.get_csr(5, 0)[0].tolist() == [0] * 6


# ---- result object -----------------------------------------------------------

def test_csr_reads_the_coo_without_consuming_it():
    X, y = two_identical_columns()
    res = fit(X, y, B=2, K=2)
    coo = res.get_coo()
    indptr, indices = res.get_csr(12, 2)
    assert indptr.tolist() == [0] * 7 + [2, 4, 6, 8, 10, 12] and indices.tolist() == [0, 1] * 6
    for a, b in zip(coo, res.get_coo()):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="^n_rows and n_cols must be non-negative$"):
        res.get_csr(-1, 2)
    with pytest.raises(IndexError, match="^COO row out of CSR bounds$"):
        res.get_csr(6, 2)
    with pytest.raises(IndexError, match="^COO col out of CSR bounds$"):
        res.get_csr(12, 1)
    # A caller's n_rows sizes indptr: one past the int32 row ids is refused
    # before anything is allocated.
    with pytest.raises(ValueError, match="^n_rows must be at most 2147483647, got 2147483648$"):
        res.get_csr(2**31, 2)
    empty = fit(X, y, G=math.nan)
    assert [a.tolist() for a in empty.get_csr(0, 0)] == [[0], []]


@pytest.mark.parametrize("threads", [1, 8])
def test_csr_of_each_fits_layout_matches_its_coo(set_threads, threads):
    # Pattern by pattern (plain, adaptive) and row by row (fixed bin count),
    # with entries enough for many blocks of rows and one row block only; a
    # row beyond n_rows is reported before a column beyond n_cols.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30000, 6))
    X[rng.random(X.shape) < 0.05] = np.nan
    y = (X[:, 0] > 0).astype(np.int64) + rng.integers(0, 2, 30000)
    flags = np.zeros(6, np.uint8)
    set_threads(threads)
    fits = [fit(X, y, B=8, K=40), tc.prepare_and_mine_l1_fixed_numeric(X, y, 8, None, flags, K=40),
            tc.prepare_and_mine_l1_adaptive(X, y, None, flags, flags, None, [2, 4, 8], 0.05, K=40)]
    for res in fits:
        rows, cols = res.get_coo()
        P = len(res.patterns)
        for n_rows, n_cols in ((30000, P), (30005, P + 3)):
            indptr, indices = res.get_csr(n_rows, n_cols)
            order = np.lexsort((cols, rows))
            assert indptr.tolist() == np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n_rows))]).tolist()
            np.testing.assert_array_equal(indices, cols[order])
        with pytest.raises(IndexError, match="^COO row out of CSR bounds$"):
            res.get_csr(int(rows.max()), P - 1)
        with pytest.raises(IndexError, match="^COO col out of CSR bounds$"):
            res.get_csr(30000, P - 1)


def test_records_outlive_the_result():
    X, y = two_identical_columns()
    res = fit(X, y, B=2, K=2)
    td, patterns = res.td, res.patterns
    first = patterns[0]
    items = res.td.item_map
    del res, patterns
    assert td.item_map == items and first.items == [2]
    assert res_attributes_are_copies()
    with pytest.raises(TypeError, match="No constructor defined!$"):
        tc.L1FitResult()


def res_attributes_are_copies():
    X, y = two_identical_columns()
    res = fit(X, y, B=2, K=2)
    names = res.adaptive_num_col_indices
    names.append(3)
    return res.adaptive_num_col_indices == [] and res.adaptive_cols == []


# ---- adaptive fused path -------------------------------------------------------

def adaptive_fit(X, y, is_cat=None, is_int=None, X_cat=None, candidates=(2, 3, 4, 6), ratio=0.01, **kw):
    X = np.asarray(X)
    p = X.shape[1]
    is_cat = np.zeros(p, np.uint8) if is_cat is None else np.asarray(is_cat, np.uint8)
    is_int = np.zeros(p, np.uint8) if is_int is None else np.asarray(is_int, np.uint8)
    return tc.prepare_and_mine_l1_adaptive(X, np.asarray(y), None, is_cat, is_int, X_cat, list(candidates), ratio, **kw)


def numeric_data(n, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, size=n)
    X = np.column_stack([y + rng.normal(size=n), rng.normal(size=n) - y, rng.random(size=n), np.zeros(n)])
    X_cat = [None, None, None, np.array(["u", "v", "w"], dtype=object)[(y + rng.integers(0, 2, size=n)) % 3]]
    return X, y, X_cat


@pytest.mark.parametrize("frac, seed", [(1.0, 42), (0.3, 7)])
def test_adaptive_path_equals_selection_then_precoded_fit(frac, seed):
    X, y, X_cat = numeric_data(600, seed)
    is_cat = np.array([0, 0, 0, 1], np.uint8)
    kw = dict(adaptive_binning_sample_frac=frac, adaptive_binning_sample_random_state=seed)
    res = adaptive_fit(X, y, is_cat=is_cat, X_cat=X_cat, K=30, **kw)
    sel = tc.select_adaptive_bins(X, y, int(max(0, y.max())) + 1, None, is_cat, [2, 3, 4, 6], 0.01, frac, seed)
    coded = X.copy()
    coded[:, sel.num_col_indices] = sel.get_X_codes()
    ref = fit(coded, y, B=2, is_cat=is_cat, X_cat=X_cat, is_precoded=np.array([1, 1, 1, 0]), K=30)
    assert as_tuples(res.patterns) == as_tuples(ref.patterns)
    for a, b in zip(res.get_coo(), ref.get_coo()):
        np.testing.assert_array_equal(a, b)
    assert res.td.all_edges == ref.td.all_edges and res.td.item_map == ref.td.item_map
    assert res.td.is_precoded_v == [True, True, True, False]
    assert [c.edges for c in res.adaptive_cols] == [c.edges for c in sel.cols]
    assert res.adaptive_num_col_indices == sel.num_col_indices == [0, 1, 2]


def test_adaptive_test_rows_carry_codes_with_nan_for_missing():
    X, y, X_cat = numeric_data(400, 3)
    X[::17, 0] = np.nan
    is_cat = np.array([0, 0, 0, 1], np.uint8)
    res = adaptive_fit(X, y, is_cat=is_cat, X_cat=X_cat, K=40)
    test = X.copy()
    for col, meta in zip(res.adaptive_num_col_indices, res.adaptive_cols):
        nb = len(meta.edges) - 1
        codes = np.clip(np.searchsorted(meta.edges[1:-1], X[:, col], side="right"), 0, nb - 1).astype(float)
        test[:, col] = np.where(np.isfinite(X[:, col]), codes, np.nan)
    n_pat = len(res.patterns)
    for a, b in zip(res.get_csr(len(y), n_pat), tc.build_test_matrix_csr(test, res.td, X_cat, res.patterns)):
        np.testing.assert_array_equal(a, b)


def test_adaptive_path_without_numeric_columns_and_with_short_is_cat(set_threads):
    X, y, X_cat = numeric_data(200, 4)
    only_cat = adaptive_fit(X[:, 3:], y, is_cat=[1], X_cat=X_cat[3:])
    assert only_cat.adaptive_cols == [] and only_cat.adaptive_num_col_indices == []
    assert only_cat.td.is_precoded_v == [False]
    short = adaptive_fit(X[:, :3], y, is_cat=[0])  # columns 1 and 2 lie beyond is_cat: adaptive
    assert short.adaptive_num_col_indices == [0, 1, 2]
    set_threads(1)
    serial = adaptive_fit(X[:, :3], y, is_cat=[0])
    assert as_tuples(serial.patterns) == as_tuples(short.patterns)
    assert [c.edges for c in serial.adaptive_cols] == [c.edges for c in short.adaptive_cols]


def test_adaptive_float32_and_float64_agree():
    X, y, _ = numeric_data(300, 8)
    X32 = X[:, :3].astype(np.float32)
    a, b = adaptive_fit(X32, y, K=20), adaptive_fit(X32.astype(np.float64), y, K=20)
    assert as_tuples(a.patterns) == as_tuples(b.patterns)
    assert [c.edges for c in a.adaptive_cols] == [c.edges for c in b.adaptive_cols]


def test_adaptive_timeout_and_longer_labels():
    X, y, _ = numeric_data(50, 1)
    X = X[:, :3]
    with pytest.raises(RuntimeError, match="^tanvor_timeout: prepare_and_mine_l1 setup exceeded timeout_s$"):
        adaptive_fit(X, y, timeout_s=1e-12)
    # A longer y is accepted; with every row sampled its extra entry changes nothing.
    longer = adaptive_fit(X, np.concatenate([y, [9]]))
    assert as_tuples(longer.patterns) == as_tuples(adaptive_fit(X, y).patterns)


MEMORY_TABLE = [
    ("select_adaptive_bins", r"select_adaptive_bins_cpp X_codes_flat_int32\(n=200, n_num_cols=2\)"),
    ("prepare_and_mine_l1", r"prepare_and_mine_l1_cpp\(n=200, p=2\)"),
    ("prepare_and_mine_l1_adaptive", r"prepare_and_mine_l1_cpp\(n=200, p=2\)"),
]


@pytest.mark.parametrize("name, label", MEMORY_TABLE)
def test_memory_guard_table(monkeypatch, name, label):
    X, y, _ = numeric_data(200, 2)
    X = X[:, :2]
    flags = np.zeros(2, np.uint8)
    calls = {
        "select_adaptive_bins": lambda: tc.select_adaptive_bins(X, y, 3, None, flags, [2, 4], 0.01),
        "prepare_and_mine_l1": lambda: fit(X, y),
        "prepare_and_mine_l1_adaptive": lambda: adaptive_fit(X, y),
    }
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(MemoryError, match=r"^TANVOR native OOM guard: .* for " + label + " because"):
        calls[name]()


HUGE_CANDIDATE_CALLS = {
    "select_adaptive_bins": (
        lambda X, y, cands: tc.select_adaptive_bins(X, y, 2, None, np.zeros(1, np.uint8), cands, 0.0)
    ),
    "prepare_and_mine_l1_adaptive": lambda X, y, cands: adaptive_fit(X, y, candidates=cands),
}


@pytest.mark.parametrize("name", sorted(HUGE_CANDIDATE_CALLS))
def test_huge_candidate_is_refused_by_the_budget_before_its_edges(monkeypatch, name):
    X, y = np.arange(12.0).reshape(-1, 1), np.arange(12) % 2
    call = HUGE_CANDIDATE_CALLS[name]
    admitted = call(X, y, [2, 3])
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(2**30))
    label = r"adaptive bin edges\(largest candidate=2147483647, columns in flight=1\)"
    with pytest.raises(MemoryError, match=r"^TANVOR native OOM guard: .* for " + label + " because"):
        call(X, y, [2, 2**31 - 1])
    again = call(X, y, [2, 3])
    if name == "select_adaptive_bins":
        assert [(c.chosen_b, c.edges, c.ig_scores) for c in again.cols] == \
            [(c.chosen_b, c.edges, c.ig_scores) for c in admitted.cols]
    else:
        assert as_tuples(again.patterns) == as_tuples(admitted.patterns)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_adaptive_fit_identical_at_one_two_and_eight_threads(set_threads, dtype):
    # Adaptive columns are coded and counted on all threads; one with 255
    # bins or more is coded by the scan instead of stored.
    X, y, X_cat = numeric_data(3000, 11)
    rng = np.random.default_rng(11)
    X[rng.random(3000) < 0.05, 0] = np.nan
    X[::97, 1] = np.inf
    X[::89, 1] = -np.inf
    X = np.column_stack([X, rng.permutation(3000) + y * 1000.0]).astype(dtype)
    is_cat = np.array([0, 0, 0, 1, 0], np.uint8)
    kw = dict(is_cat=is_cat, X_cat=X_cat + [None], candidates=(2, 4, 300), ratio=0.3, K=60,
              compute_original_scores=True, adaptive_binning_sample_frac=0.5, adaptive_binning_sample_random_state=3)
    states = []
    for threads in (1, 2, 8):
        set_threads(threads)
        res = adaptive_fit(X, y, **kw)
        states.append((fit_state(res), [(c.chosen_b, c.edges, c.ig_scores) for c in res.adaptive_cols]))
    assert states[0] == states[1] == states[2]
    adaptive_bins = [res.td.nb_col[j] for j in res.adaptive_num_col_indices]
    assert max(adaptive_bins) >= 255 and min(adaptive_bins) < 255


# The fused fits' column workers fill only room the calling thread reserved:
# a worker's first allocation, and with it its first exception, would need
# memory of its own. In a child whose team was started by a region whose
# workers allocate nothing, a worker that allocates gets an arena of its own,
# which malloc_info lists; every fit must leave the main arena alone.
_WORKER_ARENAS_CHILD = """
import ctypes, os, tempfile
import numpy as np
import _tanvor_core as tc
libc = ctypes.CDLL("libc.so.6")
libc.fopen.restype = ctypes.c_void_p
def arenas():
    path = tempfile.mktemp()
    out = libc.fopen(path.encode(), b"w")
    libc.malloc_info(0, ctypes.c_void_p(out))
    libc.fclose(ctypes.c_void_p(out))
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    return text.count("<heap nr=")
tc.openmp_set_num_threads(8)
rng = np.random.default_rng(0)
n, p = 20000, 8
X = rng.normal(size=(n, p))
X[::50, 1] = np.nan
X[:, 2] = rng.integers(0, 6, n)
X[:, 3] = np.round(X[:, 3] * 4)
y = (X[:, 0] + rng.normal(size=n) > 0).astype(np.int64) + (X[:, 4] > 1)
z = np.zeros(p, np.uint8)
is_int = z.copy(); is_int[3] = 1
is_cat = z.copy(); is_cat[5] = 1
cats = [None] * p
cats[5] = list(rng.choice(["a", "b", "c"], n))
pre = z.copy(); pre[2] = 1
adaptive = dict(candidates=[2, 4, 8], ratio=0.05, K=20, compute_original_scores=True)
calls = [
    lambda: tc.prepare_and_mine_l1(X, y, 8, None, is_cat, is_int, cats, pre, K=20, compute_original_scores=True),
    lambda: tc.prepare_and_mine_l1(X, y, -1, None, is_cat, is_int, cats, pre, K=20),
    lambda: tc.prepare_and_mine_l1(X.astype(np.float32), y, 8, None, z, is_int, None, K=20),
    lambda: tc.prepare_and_mine_l1_fixed_numeric(X, y, 8, None, is_int, K=20, compute_original_scores=True),
    lambda: tc.prepare_and_mine_l1_adaptive(X, y, None, is_cat, is_int, cats, **adaptive),
    lambda: tc.select_adaptive_bins(X, y, 3, None, z, [2, 4, 8], 0.05),
]
# The code matrix of one column: its rows are coded on every thread.
tc.select_adaptive_bins(X[:, :1].copy(), y, 3, None, np.zeros(1, np.uint8), [2, 4], 0.05)
before = arenas()
for call in calls:
    call()
print(before, arenas())
"""


def test_fused_column_workers_allocate_nothing():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator has no arenas")
    assert run_child(_WORKER_ARENAS_CHILD).split() == ["1", "1"]


# With the team started and the address space ending a few MiB above the
# process, at every step of a ladder each fused fit either gives its result
# or a MemoryError, at one thread and at eight, and the process goes on.
_FUSED_LADDER_CHILD = """
import os
import numpy as np
import _tanvor_core as tc
os.environ["TANVOR_MAX_NATIVE_BYTES"] = str(10**15)  # the guard out of the way
rng = np.random.default_rng(0)
n, p = 100000, 16
X = rng.normal(size=(n, p))
y = (X[:, 0] + rng.normal(size=n) > 0).astype(np.int64)
z = np.zeros(p, np.uint8)
calls = {
    "plain": lambda: tc.prepare_and_mine_l1(X, y, 8, None, z, z, None, K=50),
    "fixed": lambda: tc.prepare_and_mine_l1_fixed_numeric(X, y, 8, None, z, K=50),
    "adaptive": lambda: tc.prepare_and_mine_l1_adaptive(X, y, None, z, z, None, [2, 4, 8], 0.05, K=50),
}
tc.openmp_set_num_threads(int(sys.argv[1]))
outcomes = []
for name, call in calls.items():
    call()  # the team has run this fit once
    steps = []
    for headroom_mib in range(2, 42, 3):
        limit_address_space(headroom_mib << 20)
        try:
            call()
            steps.append("ok")
        except MemoryError:
            steps.append("MemoryError")
        unlimit_address_space()
    outcomes.append(name + ":" + ",".join(steps))
print(" ".join(outcomes))
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_fused_fits_on_a_ladder_of_address_space_limits(threads):
    out = run_with_address_space_limit(_FUSED_LADDER_CHILD, threads, timeout=600)
    for ladder in out.split():
        name, steps = ladder.split(":")
        steps = steps.split(",")
        assert set(steps) <= {"ok", "MemoryError"} and steps[0] == "MemoryError" and steps[-1] == "ok", ladder
