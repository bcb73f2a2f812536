"""Edges of prepared numeric columns against a direct sort and interpolation.

Columns long enough that the edges are found by selection rather than by a
full sort; the reference sorts the finite (scaled) values with NumPy and
interpolates in the same order of operations, so the edges must agree bit
for bit, including the NaN that sorts last when neighbouring values overflow.
"""

import math

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import random_mixed


def reference_edges(values, nb):
    s = np.sort(values[np.isfinite(values)])
    if s.size == 0:
        return [0.0, 1.0]
    last = s.size - 1
    step = 100.0 / nb
    edges = []
    for i in range(nb + 1):
        q = (i * step) / 100.0 * last
        lo = min(int(q), last)
        hi = min(lo + 1, last)
        edges.append((float(s[hi]) - float(s[lo])) * (q - lo) + float(s[lo]))
    edges.sort(key=lambda e: (math.isnan(e), e))
    out = []
    for e in edges:
        if not out or not (out[-1] == e or (math.isnan(out[-1]) and math.isnan(e))):
            out.append(e)
    return out if len(out) > 1 else [float(s[0]), float(s[0]) + 1e-9]


def same_edges(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def columns(n, seed):
    rng = np.random.default_rng(seed)
    # a continuous column with NaN and infinities, an integer one with ties
    mixed = random_mixed(n, seed)[0]
    normal, ties = mixed[:, 0], mixed[:, 1]
    ascending = np.arange(n, dtype=float)
    big = np.finfo(float).max
    overflow = rng.choice([-big, big], size=n) * rng.uniform(0.5, 1.0, size=n)
    # -max up to the middle rank, +max above: the middle edge is inf * 0
    extremes = np.where(rng.permutation(n) <= n // 2, -big, big)
    return np.column_stack([normal, ties, ascending, overflow, extremes])


# n - 1 divisible by every B below, so some positions fall on ranks exactly
@pytest.mark.parametrize("n", [3001, 60001])
@pytest.mark.parametrize("B", [2, 3, 5, 8, 20])
def test_edges_of_long_columns_match_a_sort_and_interpolation(n, B):
    X = columns(n, seed=n + B)
    y = (np.nan_to_num(X[:, 0]) > 0).astype(np.int64)
    is_int = np.array([0, 1, 1, 1, 1], np.uint8)
    td = tc.prepare_transactions(X, y, B, None, np.zeros(5, np.uint8), is_int, None)
    assert math.isnan(td.all_edges[4][-1])
    for j in range(5):
        x = X[:, j]
        if not is_int[j]:
            finite = x[np.isfinite(x)]
            assert td.col_min[j] == finite.min() and td.col_range[j] == finite.max() - finite.min()
            x = (x - td.col_min[j]) / td.col_range[j]
        # two distinct values cap the count of the extremes column
        nb = 1 if j == 4 else B
        ref = reference_edges(x, 2 if nb < 3 else nb)
        assert same_edges(td.all_edges[j], ref), j
