"""Helpers shared by the benchmarks: best-of timing, generated inputs and the
one-hot matrix of a record's transactions that the scipy routes start from."""

import time

import numpy as np


def best_of(fn, repeats=3):
    """Best wall time of `repeats` calls of fn, and the last call's result."""
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def shifted_normal_data(n_rows, n_cols, seed=0):
    """Binary labels and normal columns shifted by a per-column amount in class 1."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, size=n_rows).astype(np.int64)
    X = rng.normal(size=(n_rows, n_cols)) + y[:, None] * rng.uniform(0.0, 1.0, size=n_cols)
    return X, y


def one_hot(td):
    """Rows x items CSR matrix with a 1 where the transaction holds the item."""
    import scipy.sparse as sp

    rows, cols = [], []
    for r, row in enumerate(td.transactions):
        for item, _ in row:
            if item > 0:
                rows.append(r)
                cols.append(item - 1)
    data = np.ones(len(rows), dtype=np.int32)
    return sp.csr_matrix((data, (rows, cols)), shape=(len(td.transactions), len(td.item_iu)))
