"""Prepare, mine and build matrices end to end on generated data."""

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import make_pattern


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(7)
    n = 600
    x0 = rng.normal(size=n)
    x1 = rng.integers(0, 6, size=n).astype(np.float64)
    x2 = rng.uniform(-3, 3, size=n)
    y = ((x0 + 0.5 * x1 - x2 + rng.normal(scale=0.7, size=n)) > 1.0).astype(np.int64)
    # One value far out squeezes every bin of x3 but the top one into a sliver
    # of the scaled range: their utilities round to 0.0. Rows 1 to 5 hold
    # nothing else, so their totals are 0 and they are stored as [-1].
    x3 = y + rng.normal(size=n)
    x3[0] = 1e9
    X = np.column_stack([x0, x1, x2, x3])
    X[1:6, :3] = np.nan
    is_cat = np.zeros(4, dtype=np.uint8)
    is_int = np.array([0, 1, 0, 0], dtype=np.uint8)
    td = tc.prepare_transactions(X, y, -1, ["a", "b", "c", "d"], is_cat, is_int, None)
    return X, y, td


def csr_rows(indptr, indices):
    return [tuple(indices[indptr[r] : indptr[r + 1]]) for r in range(len(indptr) - 1)]


def train_and_test_rows(X, td, patterns):
    return csr_rows(*tc.build_train_matrix_csr(td, patterns)), csr_rows(*tc.build_test_matrix_csr(X, td, None, patterns))


@pytest.mark.parametrize("L", [1, 2, 3])
def test_train_and_test_matrices_agree(fitted, L):
    X, y, td = fitted
    patterns = tc.mine_patterns(td, y, 2, 15, L, 0.0)
    assert 0 < len(patterns) <= 15
    assert all(len(p.items) <= L for p in patterns)
    train, test = train_and_test_rows(X, td, patterns)
    # A mined pattern's utility is positive, so it holds an item of positive
    # utility, which a row stored as [-1] lacks in its raw values too: every
    # row agrees.
    assert train == test
    rows, cols = tc.build_train_matrix(td, patterns)
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted((r, c) for r, row in enumerate(train) for c in row)


def test_rows_stored_as_minus_one_are_coded_from_their_values_in_test_rows(fitted):
    X, y, td = fitted
    stored_empty = {r for r, t in enumerate(td.transactions) if t == [(-1, 0.0)]}
    assert stored_empty == {1, 2, 3, 4, 5}
    zero_items = [i + 1 for i, u in enumerate(td.item_iu) if u == 0.0]
    train, test = train_and_test_rows(X, td, [make_pattern([i]) for i in zero_items])
    # Stored as [-1], the row hits no pattern in training; coded from its raw
    # values, it hits the pattern of its one x3 item.
    for r, (a, b) in enumerate(zip(train, test)):
        if r in stored_empty:
            assert a == () and len(b) == 1, r
        else:
            assert a == b, r
    assert any(test[r] for r in range(len(X)) if r not in stored_empty)
