import numpy as np
import pytest

import _tanvor_core as tc
from pairs_reference import strict_topk


def to_csc(X):
    """CSC arrays of a dense matrix with its zeros unstored."""
    data, indices, indptr = [], [], [0]
    for j in range(X.shape[1]):
        rows = np.flatnonzero(X[:, j] != 0)
        data.extend(X[rows, j])
        indices.extend(rows)
        indptr.append(len(data))
    return (np.array(data, dtype=np.float32), np.array(indices, dtype=np.int32), np.array(indptr, dtype=np.int32))


def design(seed, n=80, p=6):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, size=n)
    X = rng.normal(size=(n, p)).round(1).astype(np.float32)
    X[:, 0] = (rng.random(n) < 0.3) | (y == 2)  # an informative binary column
    X[:, 1] = rng.random(n) < 0.5
    X[rng.random((n, p)) < 0.4] = 0.0  # sparse
    X[:, 2] += y  # informative continuous column
    discrete = np.array([1, 1, 0, 0, 0, 1], dtype=np.uint8)
    return X, y, discrete


def dense_reference(X, y, discrete, top_k, max_bins):
    cols = []
    for j in range(X.shape[1]):
        v = X[:, j].astype(np.float64)
        cols.append(np.where(np.isfinite(v) & (v > 0.5), 1, 0) if discrete[j] else v)
    return strict_topk(cols, discrete, y, top_k, max_bins)


def dense(X, y, discrete, top_k, max_bins=8):
    return tc.strict_topk_filter_dense(X, y, discrete, top_k, max_bins)


def csc(X, y, discrete, top_k, max_bins=8):
    data, indices, indptr = to_csc(X)
    return tc.strict_topk_filter_csc(data, indices, indptr, X.shape[0], X.shape[1], y, discrete, top_k, max_bins)


@pytest.mark.parametrize("filter_fn", [dense, csc])
@pytest.mark.parametrize("top_k", [0, 1, 3, 6, -1, 9])
@pytest.mark.parametrize("seed", [0, 1])
def test_scores_and_mask_match_reference(filter_fn, top_k, seed):
    X, y, discrete = design(seed)
    scores, mask = filter_fn(X, y, discrete, top_k)
    want_scores, want_mask = dense_reference(X, y, discrete, top_k, 8)
    assert scores.dtype == np.float64 and mask.dtype == np.uint8
    assert scores.tolist() == want_scores.tolist()
    assert mask.tolist() == want_mask.tolist()
    assert mask.sum() == (6 if top_k < 0 or top_k >= 6 else top_k)
    if 0 < top_k < 6:
        assert set(np.flatnonzero(mask)) == set(np.argsort(-scores, kind="stable")[:top_k])


def test_ties_keep_the_smaller_index():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, size=50)
    col = (y + (rng.random(50) < 0.2)) % 2
    X = np.column_stack([rng.random(50), col, rng.random(50), col, col]).astype(np.float32)
    for fn in (dense, csc):
        scores, mask = fn(X, y, np.ones(5, np.uint8), 2)
        assert scores[1] == scores[3] == scores[4] > max(scores[0], scores[2])
        assert mask.tolist() == [0, 1, 0, 1, 0]


@pytest.mark.parametrize("labels,mask", [
    ([0] * 6, [1, 1, 0, 0, 0]),  # K = 1: the first top_k columns, no scoring
    ([0, -1, 0, -4, 0, 0], [1, 1, 0, 0, 0]),
    ([1] * 6, [1, 1, 1, 1, 1]),  # K = 2 but no label entropy: top_k not applied
    ([5] * 6, [1, 1, 1, 1, 1]),  # one class 5: K = 6 from the raw labels
    ([2**63 - 1] * 6, [1, 1, 1, 1, 1]),  # saturating K, not an overflow to K <= 1
])
@pytest.mark.parametrize("filter_fn", [dense, csc])
def test_label_early_exits(filter_fn, labels, mask):
    X = np.random.default_rng(0).random((6, 5)).astype(np.float32)
    scores, got = filter_fn(X, np.array(labels, dtype=np.int64), np.zeros(5, np.uint8), 2)
    assert scores.tolist() == [0.0] * 5 and got.tolist() == mask


def test_huge_labels_score_like_their_dense_recoding():
    X, y, discrete = design(4)
    no_class = np.arange(len(y)) % 9 == 0
    huge = np.where(no_class, -7, np.array([0, 10**12, 2**62])[y])
    dense_labels = np.where(no_class, -1, y)
    for fn in (dense, csc):
        got, want = fn(X, huge, discrete, 3), fn(X, dense_labels, discrete, 3)
        assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()


@pytest.mark.parametrize("filter_fn", [dense, csc])
def test_empty_matrix_returns_unfiltered_outputs(filter_fn):
    scores, mask = filter_fn(np.zeros((0, 3), np.float32), np.zeros(0, np.int64), np.zeros(3, np.uint8), 1)
    assert scores.tolist() == [0.0] * 3 and mask.tolist() == [1, 1, 1]
    scores, mask = filter_fn(np.zeros((4, 0), np.float32), np.array([0, 1, 0, 1]), np.zeros(0, np.uint8), 0)
    assert scores.shape == (0,) and mask.shape == (0,)


def test_max_bins_below_two_code_two_bins():
    X, y, discrete = design(5)
    results = [dense(X, y, np.zeros(6, np.uint8), -1, b)[0].tolist() for b in (0, 1, 2)]
    assert results[0] == results[1] == results[2]
    assert results[0] != dense(X, y, np.zeros(6, np.uint8), -1, 3)[0].tolist()


def test_non_finite_values_dense_versus_csc():
    # Discrete: dense reads 0.7, +inf, NaN as 1, 0, 0; CSC reads them 1, 1, 0.
    y = np.array([1, 0, 0, 1, 0, 1, 1, 0])
    col = np.array([0.7, np.inf, np.nan, 1.0, 0.0, 1.0, 1.0, 0.0], dtype=np.float32)
    X = col[:, None]
    d_scores, _ = dense(X, y, np.ones(1, np.uint8), -1)
    c_scores, _ = csc(X, y, np.ones(1, np.uint8), -1)
    assert d_scores.tolist() == strict_topk([[1, 0, 0, 1, 0, 1, 1, 0]], [1], y, -1, 8)[0].tolist()
    assert c_scores.tolist() == strict_topk([[1, 1, 0, 1, 0, 1, 1, 0]], [1], y, -1, 8)[0].tolist()
    assert d_scores[0] != c_scores[0]
    # Continuous, dense: NaN falls into the lowest bin with the smallest values.
    cont = np.array([np.nan, 5, 1, 2, 3, 4, np.nan, 6], dtype=np.float32)
    got, _ = dense(cont[:, None], y, np.zeros(1, np.uint8), -1, 2)
    lowest = [0, 1, 0, 0, 0, 1, 0, 1]  # cut at 3.5 over the six finite values
    assert got.tolist() == strict_topk([lowest], [1], y, -1, 8)[0].tolist()


def test_csc_repeated_row_index_later_value_wins():
    y = np.array([0, 1, 0, 1, 1, 0])
    data = np.array([3.0, 1.0, 7.0, 0.9, 0.2], dtype=np.float32)
    indices = np.array([1, 3, 1, 4, 4], dtype=np.int32)  # rows 1 and 4 repeated
    indptr = np.array([0, 5], dtype=np.int32)
    want = np.array([[0.0], [7.0], [0.0], [1.0], [0.2], [0.0]], dtype=np.float32)
    for disc in (0, 1):
        mask = np.array([disc], np.uint8)
        got = tc.strict_topk_filter_csc(data, indices, indptr, 6, 1, y, mask, -1, 4)
        assert got[0].tolist() == dense(want, y, mask, -1, 4)[0].tolist()


@pytest.mark.parametrize("indices,indptr,message", [
    ([0, 1], [0, 2, 1], "^Invalid CSC indptr\\.$"),  # decreasing
    ([0, 1], [0, 2, 3], "^Invalid CSC indptr\\.$"),  # past the end of data and indices
    ([0, 1, 2], [0, 2, 3], "^Invalid CSC indptr\\.$"),  # past the end of data only
    ([0, 1], [-1, 2, 2], "^Invalid CSC indptr\\.$"),
    ([0, 4], [0, 1, 2], "^Invalid CSC row index\\.$"),  # equal to n_rows
    ([0, -1], [0, 1, 2], "^Invalid CSC row index\\.$"),
])
def test_csc_structure_errors(indices, indptr, message):
    data = np.ones(2, dtype=np.float32)
    y = np.array([0, 1, 0, 1])
    with pytest.raises(ValueError, match=message):
        tc.strict_topk_filter_csc(data, np.array(indices, np.int32), np.array(indptr, np.int32), 4, 2, y,
                                  np.zeros(2, np.uint8), 1, 4)


def test_csc_structure_is_not_read_after_an_early_exit():
    bad = (np.ones(1, np.float32), np.array([99], np.int32), np.array([5, 0, 7], np.int32))
    scores, mask = tc.strict_topk_filter_csc(*bad, 4, 2, np.zeros(4, np.int64), np.zeros(2, np.uint8), 1, 4)
    assert mask.tolist() == [1, 0]


def test_csc_error_only_when_scoring_reaches_the_column():
    y = np.array([0, 1, 0, 1])
    data = np.ones(3, dtype=np.float32)
    indices = np.array([0, 1, 9], np.int32)
    with pytest.raises(ValueError, match="^Invalid CSC row index\\.$"):
        tc.strict_topk_filter_csc(data, indices, np.array([0, 2, 3], np.int32), 4, 2, y, np.ones(2, np.uint8), 1, 4)


@pytest.mark.parametrize("args,message", [
    ((np.ones(4), np.zeros(4), np.zeros(1)), "^array has incorrect number of dimensions: 1; expected 2$"),
    ((np.ones((4, 2)), np.zeros((4, 1)), np.zeros(2)), "^array has incorrect number of dimensions: 2; expected 1$"),
    ((np.ones((4, 2)), np.zeros(4), np.zeros((2, 1))), "^array has incorrect number of dimensions: 2; expected 1$"),
    ((np.ones((4, 2)), np.zeros(3), np.zeros(2)), "^y length does not match n_rows\\.$"),
    ((np.ones((4, 2)), np.zeros(4), np.zeros(3)), "^discrete_mask length does not match n_cols\\.$"),
])
def test_dense_validation_order(args, message):
    with pytest.raises(ValueError, match=message):
        tc.strict_topk_filter_dense(*args, 1, 4)


def csc_args(**change):
    args = dict(data=np.ones(2), indices=np.zeros(2), indptr=np.array([0, 1, 2]), n_rows=4, n_cols=2,
                y=np.zeros(4), discrete_mask=np.zeros(2), top_k=1, max_bins=4)
    args.update(change)
    return args


@pytest.mark.parametrize("change,message", [
    (dict(n_rows=-1, data=np.ones((2, 1))), "^n_rows and n_cols must be non-negative\\.$"),
    (dict(n_cols=-1), "^n_rows and n_cols must be non-negative\\.$"),
    (dict(data=np.ones((2, 1)), indices=np.ones((2, 1))), "^array has incorrect number of dimensions: 2; expected 1$"),
    (dict(indices=np.ones((2, 1)), y=np.zeros(3)), "^array has incorrect number of dimensions: 2; expected 1$"),
    (dict(indptr=np.ones((3, 1))), "^array has incorrect number of dimensions: 2; expected 1$"),
    (dict(y=np.ones((4, 1))), "^array has incorrect number of dimensions: 2; expected 1$"),
    (dict(discrete_mask=np.ones((2, 1)), y=np.zeros(3)), "^array has incorrect number of dimensions: 2; expected 1$"),
    (dict(discrete_mask=np.ones((2, 1))), "^array has incorrect number of dimensions: 2; expected 1$"),
    (dict(y=np.zeros(3), discrete_mask=np.zeros(3)), "^y length does not match n_rows\\.$"),
    (dict(discrete_mask=np.zeros(3), indptr=np.zeros(2)), "^discrete_mask length does not match n_cols\\.$"),
    (dict(indptr=np.zeros(2)), "^indptr length does not match n_cols \\+ 1\\.$"),
])
def test_csc_validation_order(change, message):
    with pytest.raises(ValueError, match=message):
        tc.strict_topk_filter_csc(**csc_args(**change))


@pytest.mark.parametrize("max_bins", [2, 5, 16])
def test_random_dense_and_csc_agree(max_bins):
    rng = np.random.default_rng(9 + max_bins)
    X = rng.normal(size=(300, 12)).astype(np.float32)
    X[rng.random(X.shape) < 0.9] = 0.0
    y = rng.integers(-1, 4, size=300)
    discrete = (rng.random(12) < 0.5).astype(np.uint8)
    data, indices, indptr = to_csc(X)
    # Each column gets a stale first entry for its last stored row, which the
    # later stored value overrides.
    stale_data, stale_indices, stale_indptr = [], [], [0]
    for j in range(12):
        lo, hi = indptr[j], indptr[j + 1]
        if hi > lo:
            stale_data.append(np.float32(9.0))
            stale_indices.append(indices[hi - 1])
        stale_data.extend(data[lo:hi])
        stale_indices.extend(indices[lo:hi])
        stale_indptr.append(len(stale_data))
    got = tc.strict_topk_filter_csc(np.array(stale_data, np.float32), np.array(stale_indices, np.int32),
                                    np.array(stale_indptr, np.int32), 300, 12, y, discrete, 5, max_bins)
    want = dense(X, y, discrete, 5, max_bins)
    assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()
    assert want[0].tolist() == dense_reference(X, y, discrete, 5, max_bins)[0].tolist()
