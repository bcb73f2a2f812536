import math

import numpy as np
import pytest

import _tanvor_core as tc

GUARD_LABEL = r"select_adaptive_bins_cpp X_codes_flat_int32\(n=%d, n_num_cols=%d\)"


def select(X, y, n_cls=2, is_cat=None, candidates=(2, 4, 8), ratio=0.0, **kw):
    X = np.asarray(X, dtype=float)
    if is_cat is None:
        is_cat = np.zeros(X.shape[1], dtype=np.uint8)
    return tc.select_adaptive_bins(X, np.asarray(y), n_cls, None, is_cat, list(candidates), ratio, **kw)


def reference_codes(X, res):
    """searchsorted on the interior edges, clipped to [0, chosen_b - 1], -1 when not finite."""
    out = np.full((X.shape[0], res.n_num_cols), -1, dtype=np.int32)
    for k, (col, meta) in enumerate(zip(res.num_col_indices, res.cols)):
        x = X[:, col]
        interior = np.asarray(meta.edges[1:-1])
        codes = np.searchsorted(interior, x, side="right")
        codes = np.maximum(np.minimum(codes, meta.chosen_b - 1), 0)
        out[:, k] = np.where(np.isfinite(x), codes, -1)
    return out


# ---- the stratified sample, seen through the short path's edges -------------

TEN_LABELS = [0, 0, 0, 0, 1, 1, 1, 1, 1, 1]


def test_sample_is_stratified_and_seeded():
    # The 5 sampled rows (0, 1, 6, 7, 8) are fewer than 10, so the elbow rule's
    # short path returns their own quantile edges for the single candidate.
    X = np.arange(10.0).reshape(10, 1)
    res = select(X, TEN_LABELS, candidates=[4], adaptive_binning_sample_frac=0.5,
                 adaptive_binning_sample_random_state=42)
    assert res.cols[0].edges == [0.0, 1.0, 6.0, 7.0, 8.0]
    assert res.cols[0].chosen_b == 4
    assert res.cols[0].ig_scores == [0.0]


@pytest.mark.parametrize("frac", [1.0, 1.5, 0.0, -0.5, math.nan, math.inf, -math.inf])
def test_fractions_outside_open_unit_interval_use_every_row(frac):
    X = np.arange(10.0).reshape(10, 1)
    full = select(X, TEN_LABELS, candidates=[4])
    res = select(X, TEN_LABELS, candidates=[4], adaptive_binning_sample_frac=frac,
                 adaptive_binning_sample_random_state=7)
    assert res.cols[0].edges == full.cols[0].edges
    assert res.cols[0].edges[0] == 0.0 and res.cols[0].edges[-1] == 9.0


def test_huge_class_count_samples_without_one_stratum_per_class():
    X = np.arange(40.0).reshape(40, 1)
    y = np.arange(40) % 2
    small = select(X, y, n_cls=2, candidates=[4], adaptive_binning_sample_frac=0.2)
    huge = select(X, y, n_cls=2**31 - 1, candidates=[4], adaptive_binning_sample_frac=0.2)
    assert huge.cols[0].edges == small.cols[0].edges


def test_huge_class_count_scores_like_the_present_labels():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 2))
    y = (X[:, 0] > 0).astype(np.int64)
    a = select(X, y, n_cls=2, candidates=[2, 3, 5, 8])
    b = select(X, y, n_cls=2**31 - 1, candidates=[2, 3, 5, 8])
    assert [c.ig_scores for c in a.cols] == [c.ig_scores for c in b.cols]
    assert [c.edges for c in a.cols] == [c.edges for c in b.cols]


# ---- codes -----------------------------------------------------------------

def mixed_matrix(n, rng):
    X = rng.normal(size=(n, 4))
    X[:, 1] = rng.integers(0, 5, size=n)  # many values equal to an edge
    X[rng.random(n) < 0.05, 0] = np.nan
    X[rng.random(n) < 0.02, 1] = np.inf
    X[rng.random(n) < 0.02, 3] = -np.inf
    return X


@pytest.mark.parametrize("n", [4096, 4097])
def test_codes_match_searchsorted_reference_with_any_thread_count(set_threads, n):
    rng = np.random.default_rng(n)
    X = mixed_matrix(n, rng)
    y = rng.integers(0, 3, size=n)
    is_cat = np.array([0, 0, 1, 0], dtype=np.uint8)
    results = []
    for threads in (1, 4):
        set_threads(threads)
        res = select(X, y, n_cls=3, is_cat=is_cat, candidates=[2, 3, 4, 6], ratio=0.01,
                     adaptive_binning_sample_frac=0.5)
        codes = res.get_X_codes()
        assert codes.dtype == np.int32 and codes.shape == (n, 3)
        np.testing.assert_array_equal(codes, reference_codes(X, res))
        results.append((codes, [c.edges for c in res.cols], [c.ig_scores for c in res.cols]))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    assert results[0][1:] == results[1][1:]
    assert res.num_col_indices == [0, 1, 3]
    assert res.n_rows == n and res.n_num_cols == 3


def test_value_on_an_edge_goes_up_and_non_finite_is_minus_one():
    # 13 finite values: the 4-bin quantile edges 0, 3, 6, 9, 12 are values.
    X = np.array(list(range(13)) + [np.nan, np.inf, -np.inf], dtype=float).reshape(-1, 1)
    res = select(X, [0, 1] * 8, candidates=[4], ratio=1e9)
    assert res.cols[0].edges == [0.0, 3.0, 6.0, 9.0, 12.0]
    codes = res.get_X_codes_col(0)
    np.testing.assert_array_equal(codes, reference_codes(X, res)[:, 0])
    assert list(codes) == [0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, -1, -1, -1]


@pytest.mark.parametrize("candidates", [[1], [0]])
def test_one_or_zero_bins_code_every_finite_value_zero(candidates):
    X = np.array([[float(i)] for i in range(12)] + [[np.nan]])
    res = select(X, [0, 1] * 6 + [1], candidates=candidates)
    assert res.cols[0].chosen_b == candidates[0]
    assert list(res.get_X_codes_col(0)) == [0] * 12 + [-1]


def test_categorical_and_uncovered_columns():
    X = np.arange(30.0).reshape(10, 3)
    res = select(X, TEN_LABELS, is_cat=np.array([0, 1], dtype=np.uint8))
    assert res.num_col_indices == [0, 2]  # column 2 lies beyond is_cat: numeric
    all_cat = select(X, TEN_LABELS, is_cat=np.ones(3, dtype=np.uint8))
    assert all_cat.cols == [] and all_cat.num_col_indices == [] and all_cat.n_rows == 10
    assert all_cat.get_X_codes().shape == (10, 0)


def test_strided_is_cat_is_read_through_its_strides():
    X = np.arange(30.0).reshape(10, 3)
    flags = np.array([[0, 9], [1, 9], [0, 9]], dtype=np.uint8)[:, 0]
    assert not flags.flags.c_contiguous
    assert select(X, TEN_LABELS, is_cat=flags).num_col_indices == [0, 2]


def test_accessors_copy_and_check_bounds():
    X = np.arange(20.0).reshape(10, 2)
    res = select(X, TEN_LABELS)
    codes = res.get_X_codes()
    codes[:] = 99
    assert (res.get_X_codes() != 99).all()
    col = res.cols[0]
    del res
    assert col.chosen_b >= 1  # the record keeps its owner alive
    res = select(X, TEN_LABELS)
    for ci in (-1, 2):
        with pytest.raises(IndexError, match="^ci out of range in get_X_codes_col$"):
            res.get_X_codes_col(ci)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        tc.AdaptiveBinResult()


# ---- errors ----------------------------------------------------------------

def test_worker_exception_reaches_python_once(set_threads):
    # A negative class count makes the elbow rule throw in every column's
    # worker once it has 10 finite values; the first stored error is rethrown.
    set_threads(4)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 6))
    with pytest.raises(ValueError, match="negative class count"):
        select(X, rng.integers(0, 2, size=50), n_cls=-1)
    # With fewer than 10 values the short path is taken and nothing throws.
    assert select(X[:9], [0, 1] * 4 + [0], n_cls=-1).n_num_cols == 6


ARG_ERRORS = [
    (dict(X=np.zeros(5)), ValueError, "^X_num must be 2-D, got 1-D$"),
    (dict(X=np.zeros((0, 2))), ValueError, "^X_num has 0 rows$"),
    (dict(candidates=[]), ValueError, "^candidates must be non-empty$"),
    (dict(y=np.zeros(3, dtype=np.int64)), ValueError, "^y length 3 is shorter than the 4 rows of X_num$"),
    (dict(y=np.zeros((4, 1), dtype=np.int64)), ValueError, "incorrect number of dimensions"),
    (dict(is_cat=np.zeros((2, 1), dtype=np.uint8)), ValueError, "incorrect number of dimensions"),
]


@pytest.mark.parametrize("change, exc, message", ARG_ERRORS)
def test_argument_errors(change, exc, message):
    args = dict(X=np.zeros((4, 2)), y=np.zeros(4, dtype=np.int64), candidates=[2],
                is_cat=np.zeros(2, dtype=np.uint8))
    args.update(change)
    with pytest.raises(exc, match=message):
        tc.select_adaptive_bins(args["X"], args["y"], 2, None, args["is_cat"], args["candidates"], 0.1)


def test_argument_types():
    X = np.zeros((4, 2))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tc.select_adaptive_bins(X, np.zeros(4, dtype=np.int64), 2, None, np.zeros(2, np.uint8), (2,), 0.1)
    # A longer y is accepted; a list X is converted.
    res = tc.select_adaptive_bins(X.tolist(), np.zeros(9, dtype=np.int64), 2, ("a", "b"), [0, 0], [2], 0.1)
    assert res.n_rows == 4


def test_memory_guard_names_the_code_matrix(monkeypatch):
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000")
    X = np.arange(600.0).reshape(300, 2)
    with pytest.raises(MemoryError, match=GUARD_LABEL % (300, 2)):
        select(X, np.arange(300) % 2)
    # All-categorical input asks for 0 bytes and passes.
    assert select(X, np.arange(300) % 2, is_cat=np.ones(2, np.uint8)).n_num_cols == 0


# ---- memory guard: edges of the chosen counts, whatever the thread count ---

def adaptive_fit(X, y, candidates, ratio):
    p = X.shape[1]
    zeros = np.zeros(p, np.uint8)
    return tc.prepare_and_mine_l1_adaptive(X, np.asarray(y), None, zeros, zeros, None, list(candidates), ratio)


def selection_summary(X, y, candidates, ratio):
    res = select(X, y, candidates=candidates, ratio=ratio)
    return [(c.chosen_b, c.edges, c.ig_scores) for c in res.cols], res.get_X_codes().tolist()


def fit_summary(X, y, candidates, ratio):
    res = adaptive_fit(X, y, candidates, ratio)
    return ([(c.chosen_b, c.edges, c.ig_scores) for c in res.adaptive_cols],
            [(pt.items, pt.utility, pt.ig) for pt in res.patterns], [a.tolist() for a in res.get_coo()])


def guard_fixture(name):
    if name == "candidate never chosen":
        # The huge candidate is scored (ratio 1e9 stops the walk there) but 4 is chosen.
        X = np.random.default_rng(1).normal(size=(20, 2))
        return X, np.arange(20) % 2, [2, 4, 2**31 - 1], 1e9, "4000000000"
    # Every column chooses 10**5 bins: 0.8 MB of edges each, two columns' worth under the budget.
    rng = np.random.default_rng(0)
    X = rng.normal(50, 8, size=(200, 4))
    return X, (rng.random(200) > 0.5).astype(np.int64), [2, 4, 10**5], 0.01, "2000000"


@pytest.mark.parametrize("summary", [selection_summary, fit_summary])
@pytest.mark.parametrize("name", ["candidate never chosen", "edges of two columns fit"])
def test_budget_admits_the_chosen_edges_at_every_thread_count(monkeypatch, set_threads, summary, name):
    X, y, candidates, ratio, budget = guard_fixture(name)
    set_threads(1)
    unbudgeted = summary(X, y, candidates, ratio)
    assert {c[0] for c in unbudgeted[0]} == {candidates[1] if name == "candidate never chosen" else 10**5}
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", budget)
    for threads in (1, 2, 8):
        set_threads(threads)
        assert summary(X, y, candidates, ratio) == unbudgeted


def test_edges_no_longer_than_the_sample_are_not_asked_for(monkeypatch):
    # 151 edges (1208 bytes) of a 200-row column: the budget of 1000 bytes
    # holds the code matrix (800 bytes) but not the edges, which the column's
    # own sample already outweighs.
    X, y = np.arange(200.0).reshape(-1, 1), np.arange(200) % 2
    expected = selection_summary(X, y, [2, 150], 0.0)
    assert expected[0][0][0] == 150
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000")
    assert selection_summary(X, y, [2, 150], 0.0) == expected


@pytest.mark.parametrize("call", [select, lambda X, y, candidates: adaptive_fit(X, y, candidates, 0.0)])
def test_chosen_edges_that_never_fit_are_refused_at_every_thread_count(monkeypatch, set_threads, call):
    X, y = np.arange(24.0).reshape(12, 2), np.arange(12) % 2
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(2**30))
    label = r"16384 MiB for adaptive bin edges\(largest candidate=2147483647, columns in flight=1\) because"
    for threads in (1, 2, 8):
        set_threads(threads)
        with pytest.raises(MemoryError, match=label):
            call(X, y, candidates=[2, 2**31 - 1])


@pytest.mark.parametrize("call, label", [
    (select, GUARD_LABEL % (300, 1)),
    (lambda X, y, candidates: adaptive_fit(X, y, candidates, 0.0), r"prepare_and_mine_l1_cpp\(n=300, p=1\)"),
])
def test_sizes_known_in_advance_are_asked_before_the_selection(monkeypatch, call, label):
    # The selection would choose 2**31 - 1 bins and be refused for their edges;
    # the code matrix or the fit's working set is refused first, before any
    # column is binned.
    X, y = np.arange(300.0).reshape(-1, 1), np.arange(300) % 2
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000")
    with pytest.raises(MemoryError, match=label):
        call(X, y, candidates=[2, 2**31 - 1])
