"""Prepare, mine and build matrices end to end on generated data."""

import numpy as np
import pytest

import _tanvor_core as tc


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(7)
    n = 600
    x0 = rng.normal(size=n)
    x1 = rng.integers(0, 6, size=n).astype(np.float64)
    x2 = rng.uniform(-3, 3, size=n)
    y = ((x0 + 0.5 * x1 - x2 + rng.normal(scale=0.7, size=n)) > 1.0).astype(np.int64)
    X = np.column_stack([x0, x1, x2])
    is_cat = np.zeros(3, dtype=np.uint8)
    is_int = np.array([0, 1, 0], dtype=np.uint8)
    td = tc.prepare_transactions(X, y, -1, ["a", "b", "c"], is_cat, is_int, None)
    return X, y, td


def csr_rows(indptr, indices):
    return [tuple(indices[indptr[r] : indptr[r + 1]]) for r in range(len(indptr) - 1)]


@pytest.mark.parametrize("L", [1, 2, 3])
def test_train_and_test_matrices_agree(fitted, L):
    X, y, td = fitted
    patterns = tc.mine_patterns(td, y, 2, 15, L, 0.0)
    assert 0 < len(patterns) <= 15
    assert all(len(p.items) <= L for p in patterns)
    train = csr_rows(*tc.build_train_matrix_csr(td, patterns))
    test = csr_rows(*tc.build_test_matrix_csr(X, td, None, patterns))
    stored_empty = {r for r, t in enumerate(td.transactions) if t == [(-1, 0.0)]}
    # A row stored as [-1] (its items' utilities sum to nothing) hits no
    # pattern in training but is coded from its raw values in the test matrix.
    for r, (a, b) in enumerate(zip(train, test)):
        if r not in stored_empty:
            assert a == b, r
    rows, cols = tc.build_train_matrix(td, patterns)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted((r, c) for r, row in enumerate(train) for c in row)
