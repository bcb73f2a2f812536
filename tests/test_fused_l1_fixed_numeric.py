"""Fixed-bin-count fused single-item fit, against an independent NumPy reference."""
import math

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import run_child
from mining_reference import entropy

TIMEOUT_MESSAGE = "tanvor_timeout: fixed-B L1 column preparation exceeded timeout_s"


def fit(X, y, B=4, names=None, is_int=None, **kw):
    X = np.asarray(X)
    p = X.shape[-1] if X.ndim else 0
    is_int = np.zeros(p, np.uint8) if is_int is None else np.asarray(is_int, np.uint8)
    return tc.prepare_and_mine_l1_fixed_numeric(X, np.asarray(y), B, names, is_int, **kw)


def plain_fit(X, y, B=4, is_int=None, **kw):
    p = X.shape[1]
    is_int = np.zeros(p, np.uint8) if is_int is None else np.asarray(is_int, np.uint8)
    return tc.prepare_and_mine_l1(X, np.asarray(y), B, None, np.zeros(p, np.uint8), is_int, None, **kw)


def low32(y):
    y = np.asarray(y, dtype=np.int64) & 0xFFFFFFFF
    return np.where(y >= 2**31, y - 2**32, y)


def gain_from_counts(parent, child, support, n):
    if support == n:
        return math.nan
    rest = [a - b for a, b in zip(parent, child)]
    h_in = entropy(child, support) if support else 0.0
    h_out = entropy(rest, n - support)
    return entropy(parent, n) - (support / n * h_in + (n - support) / n * h_out)


def reference_fit(X, y, is_int, K, G, edges_of):
    """The whole fit in NumPy for NaN-free data, coding against the record's edges.

    Returns (items, patterns as (item, utility, ig), COO in row-major order).
    """
    n, p = X.shape
    labels = low32(y)
    classes = sorted({int(v) for v in labels if v >= 0})
    parent = [int(np.sum(labels == c)) for c in classes]
    columns, eus, max_eu = [], [], 0.0
    for j in range(p):
        x = X[:, j].astype(float)
        lo, hi = x.min(), x.max()
        v = x if is_int[j] else (x - lo) / (hi - lo if lo < hi else 1.0)
        edges = np.asarray(edges_of[j])
        nb = len(edges) - 1
        codes = np.clip(np.searchsorted(edges[1:-1], v, side="right"), 0, nb - 1)
        corr = np.corrcoef(codes, labels)[0, 1] if codes.std() > 0 and labels.std() > 0 else 0.0
        weights = edges[1:] / (edges.max() if edges.max() > 0 else 1.0)
        eu = np.array([weights[nb - b if corr < 0 else b - 1] * abs(corr) for b in range(1, nb + 1)])
        columns.append(codes)
        eus.append(eu)
        max_eu = max(max_eu, eu.max(initial=0.0))
    items = []  # (column, bin, normalised utility)
    for j in range(p):
        items += [(j, b, eus[j][b] / max_eu) for b in range(len(eus[j])) if eus[j][b] > 0]
    riu, support, cls_counts, rows = [], [], [], []
    for j, b, u in items:
        r = np.flatnonzero(columns[j] == b)
        rows.append(r)
        support.append(len(r))
        riu.append(u * len(r))
        cls_counts.append([int(np.sum(labels[r] == c)) for c in classes])
    kept = []
    if items:
        threshold = sorted(riu, reverse=True)[min(K, len(riu)) - 1]
        order = sorted(range(len(items)), key=lambda t: (-riu[t], -t))
        for t in order:
            if riu[t] <= 0 or riu[t] < threshold or support[t] == 0:
                continue
            ig = gain_from_counts(parent, cls_counts[t], support[t], n)
            if ig > G and len(kept) < K:  # utilities arrive non-increasing: a full heap is final
                kept.append((t + 1, riu[t], ig))
    kept.sort(key=lambda e: (-e[1], e[0]))
    rank = {item: k for k, (item, _, _) in enumerate(kept)}
    coo = []
    for i in range(n):
        for t, (j, b, _) in enumerate(items):
            if t + 1 in rank and columns[j][i] == b:
                coo.append((i, rank[t + 1]))
    return items, kept, coo


def association_data(n, p, seed, n_classes=2):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, n_classes, size=n).astype(np.int64)
    strengths = rng.uniform(-1.5, 1.5, size=p)
    X = rng.normal(size=(n, p)) + y[:, None] * strengths
    return X, y


def coo_pairs(res):
    rows, cols = res.get_coo()
    return list(zip(rows.tolist(), cols.tolist()))


def assert_same_fit(a, b):
    assert [pt.items for pt in a.patterns] == [pt.items for pt in b.patterns]
    assert [pt.ig for pt in a.patterns] == [pt.ig for pt in b.patterns]
    assert [pt.utility for pt in a.patterns] == [pt.utility for pt in b.patterns]
    assert coo_pairs(a) == coo_pairs(b)
    assert a.td.item_map == b.td.item_map
    assert a.td.all_edges == b.td.all_edges


# --- the fit against the reference ----------------------------------------------------------


@pytest.mark.parametrize(
    "n, p, B, K, n_classes, with_int",
    [
        (300, 4, 4, 5, 2, False),
        (500, 6, 3, 40, 3, True),  # K above the item count: every passing item is kept
        (257, 3, 8, 2, 4, False),
    ],
)
def test_fit_matches_numpy_reference(n, p, B, K, n_classes, with_int):
    X, y = association_data(n, p, seed=n + p, n_classes=n_classes)
    is_int = np.zeros(p, np.uint8)
    if with_int:
        X[:, 0] = np.round(X[:, 0] * 3)
        is_int[0] = 1
    y[::17] = -1  # negative labels: support and utility, no class count
    res = fit(X, y, B, is_int=is_int, K=K)
    for j in range(p):
        if not is_int[j]:
            lo, hi = X[:, j].min(), X[:, j].max()
            quantiles = np.quantile((X[:, j] - lo) / (hi - lo), np.linspace(0, 1, B + 1))
            np.testing.assert_allclose(res.td.all_edges[j], quantiles, rtol=1e-12, atol=1e-15)
    items, kept, coo = reference_fit(X, y, is_int, K, 0.0, res.td.all_edges)
    assert len(res.td.item_map) == len(items)
    assert [pt.items for pt in res.patterns] == [[item] for item, _, _ in kept]
    np.testing.assert_allclose([pt.utility for pt in res.patterns], [u for _, u, _ in kept], rtol=1e-9)
    np.testing.assert_allclose([pt.ig for pt in res.patterns], [g for _, _, g in kept], rtol=1e-9)
    assert coo_pairs(res) == coo
    # the record carries each item's column and normalised utility
    assert res.td.item_col == [j for j, _, _ in items]
    np.testing.assert_allclose(res.td.item_iu, [u for _, _, u in items], rtol=1e-9)
    assert max(res.td.item_iu) == 1.0
    assert res.td.item_twu == res.td.RIU
    assert res.td.transactions == []


def test_labels_keep_their_low_32_bits():
    X, y = association_data(300, 3, seed=5)
    wide = y + (np.int64(1) << 32)  # 2^32 + c reads as c
    assert_same_fit(fit(X, wide, 4, K=6), fit(X, y, 4, K=6))


def test_equals_plain_fused_path_on_continuous_data(set_threads):
    X, y = association_data(1500, 8, seed=11)
    set_threads(1)
    fixed = fit(X, y, 5, K=12)
    plain = plain_fit(X, y, 5, K=12)
    # one thread sums every utility in row order, as the plain scan does
    assert [(pt.items, pt.utility, pt.ig) for pt in fixed.patterns] == [
        (pt.items, pt.utility, pt.ig) for pt in plain.patterns
    ]
    assert sorted(coo_pairs(fixed)) == sorted(coo_pairs(plain))
    assert fixed.td.item_map == plain.td.item_map
    assert fixed.td.bn2id == plain.td.bn2id


def test_training_matrix_agrees_with_test_coding_of_a_tiny_range_column():
    # A range far below 1e-15: training rows are scaled as test rows are.
    X, y = association_data(600, 3, seed=3)
    X[:, 1] *= 1e-18
    res = fit(X, y, 4, K=20)
    assert any(res.td.item_col[pt.items[0] - 1] == 1 for pt in res.patterns)
    indptr, indices = tc.build_test_matrix_csr(X, res.td, None, res.patterns)
    test_pairs = sorted((r, int(c)) for r in range(len(indptr) - 1) for c in indices[indptr[r]:indptr[r + 1]])
    assert sorted(coo_pairs(res)) == test_pairs


def test_coo_is_row_major():
    X, y = association_data(400, 5, seed=8)
    rows, cols = fit(X, y, 4, K=15).get_coo()
    assert rows.dtype == np.int32 and cols.dtype == np.int32
    keys = rows.astype(np.int64) * 1000 + cols
    assert np.all(np.diff(rows) >= 0) and len(set(keys.tolist())) == len(keys)


# --- threads -------------------------------------------------------------------------------


@pytest.mark.parametrize("n", [4096, 4097])
def test_identical_bits_at_every_thread_count(set_threads, n):
    # Each item's utility is its bin utility added once per row, whatever the
    # split of the rows between threads.
    X, y = association_data(n, 6, seed=n, n_classes=3)
    set_threads(1)
    one = fit(X, y, 6, K=10, compute_original_scores=True)
    for threads in (2, 8):
        set_threads(threads)
        several = fit(X, y, 6, K=10, compute_original_scores=True)
        assert_same_fit(one, several)
        assert several.td.RIU == one.td.RIU
        assert one.original_feature_scores == several.original_feature_scores


def test_single_column_and_thread_count_restore(set_threads):
    X, y = association_data(5000, 1, seed=2)
    set_threads(3)
    res = fit(X, y, 4, K=3)
    assert tc.openmp_get_max_threads() == 3
    set_threads(1)
    assert_same_fit(res, fit(X, y, 4, K=3))


# --- columns and record --------------------------------------------------------------------


def test_integer_column_keeps_identity_scaling_and_raw_labels():
    y = np.array([0, 0, 1, 1, 1] * 20)
    X = np.column_stack([np.tile([3.0, 4.0, 5.0, 6.0, 7.0], 20), np.tile([3.0, 4.0, 5.0, 6.0, 7.0], 20) + 10.0])
    res = fit(X, y, 2, names=["age", "t"], is_int=[1, 0], K=10)
    td = res.td
    assert td.all_edges[0] == [3.0, 5.0, 7.0]
    assert (td.col_min[0], td.col_range[0]) == (0.0, 1.0)
    assert (td.col_min[1], td.col_range[1]) == (13.0, 4.0)
    assert td.is_int_v == [True, False]
    labels = set(td.item_map.values())
    assert "age=[5.000,7.000]" in labels and "t=[15.000,17.000]" in labels


def test_degenerate_columns():
    X, y = association_data(200, 4, seed=4)
    X[:, 0] = np.nan
    X[:, 1] = 2.5
    X[::2, 2] = np.inf  # half the rows non-finite: still prepared
    X[1::2, 2] = -np.inf
    res = fit(X, y, 4, names=["a", "b", "c", "d"], K=10, compute_original_scores=True)
    td = res.td
    assert td.nb_col[0] == 0 and td.all_edges[0] == [0.0, 1.0]
    assert td.nb_col[2] == 0 and td.all_edges[2] == [0.0, 1.0]
    assert td.nb_col[1] >= 1  # constant: prepared, zero correlation, no item
    assert set(td.item_col) == {3}
    assert res.original_feature_names == ["b", "d"]
    assert res.original_feature_scores[0] == 0.0
    assert td.is_cat_v == [False] * 4 and td.is_precoded_v == [False] * 4
    assert td.cat_categories == [[]] * 4 and td.bkey_stride == 10000


BIG = np.finfo(float).max
LARGEST_DOUBLE_COLUMNS = [
    # (column, prepared): a column counts as empty while its finite minimum is the largest double
    (np.full(10, BIG), False),
    (np.array([BIG, np.nan, np.inf, -np.inf, BIG] * 2), False),
    (np.array([BIG] * 9 + [0.0]), True),
    (np.full(10, -BIG), True),
]


@pytest.mark.parametrize("is_int", [0, 1])
@pytest.mark.parametrize("column, prepared", LARGEST_DOUBLE_COLUMNS)
def test_column_whose_finite_values_are_all_the_largest_double_stays_unprepared(column, prepared, is_int):
    X, y = np.c_[column, np.arange(10.0)], np.array([0, 1] * 5)
    res = fit(X, y, 2, is_int=[is_int, 0], compute_original_scores=True)
    td = res.td
    assert (td.nb_col[0] >= 1) == prepared
    assert res.original_feature_names == (["col0", "col1"] if prepared else ["col1"])
    if not prepared:
        assert (td.all_edges[0], td.col_min[0], td.col_range[0]) == ([0.0, 1.0], 0.0, 1.0)
    # The other column is untouched: the first column forms no item either way.
    alone = fit(X[:, [1]], y, 2, names=["col1"])
    assert td.nb_col[1] == 2 and set(td.item_col) == {1} and td.item_map == alone.td.item_map
    assert [(pt.items, pt.utility, pt.ig) for pt in res.patterns] == \
        [(pt.items, pt.utility, pt.ig) for pt in alone.patterns]
    assert coo_pairs(res) == coo_pairs(alone)


def test_no_item_at_all():
    X = np.random.default_rng(0).normal(size=(50, 3))
    res = fit(X, np.zeros(50, np.int64), 4)
    assert res.patterns == [] and [a.size for a in res.get_coo()] == [0, 0]
    assert res.td.item_map == {} and res.td.RIU == [] and res.td.item_iu == [] and res.td.item_col == []


def test_nan_bin_utility_forms_no_item():
    # An integer column spanning +-1e308 gets a NaN edge and NaN bin utilities.
    X, y = association_data(400, 2, seed=1)
    X[:, 0] = 1e308
    X[0, 0] = -1e308
    res = fit(X, y, 2, is_int=[1, 0], K=5)
    assert any(math.isnan(e) for e in res.td.all_edges[0])
    assert set(res.td.item_col) == {1}
    assert max(res.td.item_iu) == 1.0
    assert all(math.isfinite(pt.utility) for pt in res.patterns)


@pytest.mark.parametrize(
    "names, expected",
    [
        (["x", "", "z"], ["x", "", "z"]),
        (["x", ""], ["x", "col1", "col2"]),
        (None, ["col0", "col1", "col2"]),
        (("x", "y", "z", "w"), ["x", "y", "z"]),
    ],
)
def test_column_names(names, expected):
    X, y = association_data(200, 3, seed=6)
    res = fit(X, y, 3, names=names, K=30, compute_original_scores=True)
    assert res.original_feature_names == expected
    assert {label.split("=")[0] for label in res.td.item_map.values()} <= set(expected)


def test_original_scores_are_gains_of_the_codes():
    X, y = association_data(300, 3, seed=9, n_classes=3)
    res = fit(X, y, 4, compute_original_scores=True)
    labels = low32(y)
    classes = sorted(set(labels.tolist()))
    parent = [int(np.sum(labels == c)) for c in classes]
    for j, score in enumerate(res.original_feature_scores):
        x = X[:, j]
        edges = np.asarray(res.td.all_edges[j])
        scaled = (x - x.min()) / (x.max() - x.min())
        codes = np.clip(np.searchsorted(edges[1:-1], scaled, side="right"), 0, len(edges) - 2)
        conditional = 0.0
        for c in np.unique(codes):
            in_bin = codes == c
            counts = [int(np.sum(labels[in_bin] == k)) for k in classes]
            conditional += np.sum(in_bin) / len(y) * entropy(counts, np.sum(in_bin))
        assert score == pytest.approx(max(0.0, entropy(parent, len(y)) - conditional), rel=1e-9)


# --- dtypes, checks and failures -----------------------------------------------------------


def test_float32_float64_int64_and_strided_inputs_agree():
    X, y = association_data(300, 4, seed=12)
    X32 = X.astype(np.float32)
    reference = fit(X32.astype(np.float64), y, 4, K=8)
    assert_same_fit(fit(X32, y, 4, K=8), reference)
    wide = np.zeros((300, 8), np.float32)
    wide[:, ::2] = X32
    assert_same_fit(fit(wide[:, ::2], y, 4, K=8), reference)
    Xi = np.round(X * 10).astype(np.int64)
    assert_same_fit(fit(Xi, y, 4, K=8), fit(Xi.astype(np.float64), y, 4, K=8))


def test_bin_count_two_is_accepted():
    X, y = association_data(50, 2, seed=0)
    assert all(nb <= 2 for nb in fit(X, y, 2).td.nb_col)


def test_longer_y_is_accepted_and_nan_G_keeps_nothing():
    X, y = association_data(100, 2, seed=0)
    longer = np.concatenate([y, [5, 7]])  # only the first n labels are read
    assert_same_fit(fit(X, longer, 4), fit(X, y, 4))
    res = fit(X, y, 4, G=float("nan"))
    assert res.patterns == [] and res.get_coo()[0].size == 0


@pytest.mark.parametrize("p", [1, 5])
def test_passed_deadline_fails_at_the_first_column(p):
    X, y = association_data(20000, p, seed=1)
    with pytest.raises(RuntimeError, match=f"^{TIMEOUT_MESSAGE}$"):
        fit(X, y, 4, timeout_s=1e-9)


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, float("nan"), float("inf"), 1e300, 3600.0])
def test_timeouts_that_never_fire(timeout_s):
    X, y = association_data(300, 3, seed=1)
    assert_same_fit(fit(X, y, 4, timeout_s=timeout_s), fit(X, y, 4))


def test_memory_guard_is_not_asked(monkeypatch):
    X, y = association_data(300, 3, seed=1)
    expected = fit(X, y, 4)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000")
    assert_same_fit(fit(X, y, 4), expected)


# With every label distinct the items' class counts (items x classes int32)
# are the fit's largest table; the count of its rows must not hold one per
# thread. Peak growth in a child at one and at eight threads.
_PEAK_CHILD = """
import numpy as np, _tanvor_core as tc
rng = np.random.default_rng(0)
n, p = 20000, 20
X = rng.normal(size=(n, p)); y = rng.permutation(n).astype(np.int64)
tc.openmp_set_num_threads(int(sys.argv[1]))
before = peak_resident()
res = tc.prepare_and_mine_l1_fixed_numeric(X, y, 100, None, np.zeros(p, np.uint8), K=5)
print(peak_resident() - before, len(res.td.item_map) * n * 4)
"""


def test_peak_memory_at_eight_threads_stays_near_one_threads():
    growth = {}
    for threads in (1, 8):
        growth[threads], table = map(int, run_child(_PEAK_CHILD, threads).split())
    assert table > 64 * 2**20 and growth[8] < 2 * growth[1], (growth, table)


def test_result_outlives_its_attributes():
    X, y = association_data(200, 3, seed=1)
    res = fit(X, y, 4)
    td, patterns = res.td, res.patterns
    del res
    assert len(td.item_map) >= len(patterns) > 0
    assert patterns[0].utility > 0


def test_bin_keys_beyond_32_bits_name_the_column():
    # 214,749 bins x stride 10000 leaves the int32 range of the bin keys.
    n = 214_760
    X = np.arange(n, dtype=np.float64).reshape(-1, 1)
    y = (np.arange(n) % 2).astype(np.int64)
    with pytest.raises(ValueError, match=r"^column 0 \(wide\) has \d+ bins or categories: its bin keys exceed"):
        fit(X, y, 300_000, names=["wide"])
