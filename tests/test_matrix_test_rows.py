"""Test-row coding against the training bins, end to end through prepare_transactions."""

import bisect
import math
import types

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import make_pattern

NAMES = ["cont", "int", "pre", "cat"]
IS_CAT = np.array([0, 0, 0, 1], np.uint8)
IS_INT = np.array([0, 1, 0, 0], np.uint8)
IS_PRE = np.array([0, 0, 1, 0], np.uint8)


def training_data(n, seed=0, extreme=False):
    """Four columns whose every bin carries signal, with the awkward values each kind can hold.

    Extreme values (1e300, pre-coded codes beyond the 32-bit range) swamp the
    correlations, so some items get utility 0.0 and their rows differ between
    the training transactions (stored as -1) and test coding.
    """
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    cont = rng.normal(size=n) + 1.5 * y
    cont[rng.random(n) < 0.03] = np.nan
    cont[:3] = [np.inf, -np.inf, np.nan]
    integer = (rng.integers(0, 4, n) + 3 * y).astype(float)
    # Pre-coded: negatives, fractions and codes far beyond the 32-bit range,
    # which saturate to the first and last bins.
    pre = (rng.integers(0, 4, n) + 2 * y).astype(float) + rng.choice([0.0, 0.25, 0.75], n)
    pre[4:7] = [-3.0, -0.5, np.nan]
    if extreme:
        cont[3] = 1e300
        pre[7:10] = [1e12, -1e12, 3e9]
    cat_codes = rng.integers(0, 3, n) + y
    cats = np.array(["red", "green", "blue", "teal"], dtype=object)[cat_codes]
    cats[rng.random(n) < 0.05] = None
    X = np.column_stack([cont, integer, pre, np.full(n, 0.5)])
    return X, y, [None, None, None, cats]


def prepared(n, seed=0, extreme=False):
    X, y, X_cat = training_data(n, seed, extreme)
    td = tc.prepare_transactions(X, y, 4, NAMES, IS_CAT, IS_INT, X_cat, is_precoded=IS_PRE)
    return X, X_cat, td


def expected_rows(td, X, X_cat):
    """Independent coding of test rows from the record's bins, edges and categories."""
    n, p = X.shape
    usable = X_cat is not None and len(td.is_cat_v) == p
    out = []
    for r in range(n):
        row = []
        for i in range(min(p, len(td.nb_col))):
            nb, x = td.nb_col[i], X[r, i]
            if td.is_cat_v[i]:
                if not usable or X_cat[i] is None:
                    continue
                value = X_cat[i][r]
                if value is None or (isinstance(value, float) and math.isnan(value)):
                    continue
                if str(value) not in td.cat_categories[i]:
                    continue
                b = td.cat_categories[i].index(str(value)) + 1
            elif td.is_precoded_v and td.is_precoded_v[i]:
                if not math.isfinite(x):
                    continue
                b = max(1, min(nb, math.trunc(x) + 1))
            else:
                if not math.isfinite(x):
                    continue
                v = x if td.is_int_v[i] else (x - td.col_min[i]) / td.col_range[i]
                b = max(1, min(nb, bisect.bisect_right(td.all_edges[i][1:-1], v) + 1))
            item = td.bn2id.get(b * td.bkey_stride + i, 0)
            if item > 0:
                row.append(item)
        out.append(row)
    return out


def single_item_hits(td, X, X_cat):
    n_items = len(td.item_iu)
    rows, cols = tc.build_test_matrix(X, td, X_cat, [make_pattern([i]) for i in range(1, n_items + 1)])
    got = [[] for _ in range(X.shape[0])]
    for r, c in sorted(zip(rows.tolist(), cols.tolist())):
        got[r].append(c + 1)
    return got


@pytest.mark.parametrize("extreme", [False, True])
def test_training_rows_code_back_to_their_transactions(extreme):
    X, X_cat, td = prepared(2000, extreme=extreme)
    assert all(u > 0 for u in td.item_iu) or extreme
    useful = [u > 0 for u in td.item_iu]

    def positive(rows):
        return [[i for i in row if i > 0 and useful[i - 1]] for row in rows]

    items = positive([i for i, _ in row] for row in td.transactions)
    assert positive(single_item_hits(td, X, X_cat)) == items
    assert positive(expected_rows(td, X, X_cat)) == items
    if extreme:
        # Saturated pre-coded codes: first bin, first bin, last bin.
        pre_bins = [[i for i in row if td.item_col[i - 1] == 2] for row in single_item_hits(td, X, X_cat)[7:10]]
        last = td.bn2id[td.nb_col[2] * td.bkey_stride + 2]
        assert pre_bins == [[last], [td.bn2id[1 * td.bkey_stride + 2]], [last]]


# The coding table: each test value against the reference coding of the same record.
TABLE = [
    # continuous: an edge value, below the range, above it, non-finite
    (0, "edge"), (0, -1e9), (0, 1e9), (0, np.nan), (0, np.inf), (0, -np.inf),
    # integer: every interior edge, between them, past the last bin
    (1, "edge"), (1, -5.0), (1, 3.5), (1, 1e9), (1, np.nan),
    # pre-coded: negatives, fractions, past the last bin, beyond int32, non-finite
    (2, -3.0), (2, -0.5), (2, 2.7), (2, 4.99), (2, 99.0), (2, 3e9), (2, -3e9), (2, np.inf), (2, np.nan),
]


@pytest.mark.parametrize("column, value", TABLE)
def test_coding_table(column, value):
    _, _, td = prepared(600, seed=1)
    interior = td.all_edges[column][1:-1]
    if value == "edge":
        if column == 0:
            values = [td.col_min[0] + e * td.col_range[0] for e in interior]
        else:
            values = list(interior)
    else:
        values = [value]
    X = np.full((len(values), 4), 0.5)
    X[:, column] = values
    got = single_item_hits(td, X, None)
    assert got == expected_rows(td, X, None)
    if value in (np.nan, np.inf, -np.inf):
        assert got == [[i for i in row if td.item_col[i - 1] != column] for row in got]


def test_integer_edge_value_goes_to_upper_bin():
    _, _, td = prepared(600, seed=1)
    interior = td.all_edges[1][1:-1]
    X = np.full((len(interior), 4), np.nan)
    X[:, 1] = interior
    got = single_item_hits(td, X, None)
    bins = [td.bn2id.get((k + 2) * td.bkey_stride + 1, 0) for k in range(len(interior))]
    assert got == [[b] if b else [] for b in bins]


def test_categories_unseen_missing_and_absent():
    _, _, td = prepared(600, seed=2)
    X = np.full((5, 4), np.nan)
    cats = np.array(["red", "purple", None, float("nan"), "blue"], dtype=object)
    X_cat = [None, None, None, cats]
    got = single_item_hits(td, X, X_cat)
    assert got == expected_rows(td, X, X_cat)
    red = td.bn2id[(td.cat_categories[3].index("red") + 1) * td.bkey_stride + 3]
    assert got[0] == [red] and got[1] == [] and got[2] == [] and got[3] == []
    # Without categorical input, or with a None entry, the column adds nothing;
    # the placeholder 0.5 in X_raw is never coded for it.
    X[:, 3] = 0.5
    assert single_item_hits(td, X, None) == [[]] * 5
    assert single_item_hits(td, X, [None, None, None, None]) == [[]] * 5


def test_categorical_input_ignored_when_column_counts_differ():
    _, _, td = prepared(600, seed=2)
    cats = np.array(["red"] * 3, dtype=object)
    wide = np.full((3, 5), np.nan)
    wide[:, 1] = 3.0
    got = single_item_hits(td, wide, [None, None, None, cats, cats])
    assert got == expected_rows(td, wide, [None, None, None, cats, cats])
    assert all(td.item_col[i - 1] == 1 for row in got for i in row) and all(got)
    narrow = np.full((3, 2), 3.0)
    assert single_item_hits(td, narrow, None) == expected_rows(td, narrow, None)


def test_categorical_input_too_short_raises():
    _, _, td = prepared(600, seed=2)
    with pytest.raises(IndexError, match="index out of range"):
        tc.build_test_matrix(np.zeros((2, 4)), td, [None], [make_pattern([1])])


# 3000 rows x 300 patterns run in parallel, 300 x 300 on the calling thread.
@pytest.mark.parametrize("n_rows", [300, 3000])
@pytest.mark.parametrize("threads", [1, 2, 8])
def test_train_and_test_matrices_agree(set_threads, n_rows, threads):
    X, X_cat, td = prepared(n_rows, seed=3)
    assert all(u > 0 for u in td.item_iu)
    rng = np.random.default_rng(5)
    n_items = len(td.item_iu)
    patterns = []
    for j in range(300):
        size = 1 + j % 3
        cols = rng.choice(4, size=size, replace=False)
        items = [int(rng.choice([i for i in range(1, n_items + 1) if td.item_col[i - 1] == c])) for c in cols]
        patterns.append(make_pattern(items))
    set_threads(threads)
    train = tc.build_train_matrix_csr(td, patterns)
    test = tc.build_test_matrix_csr(X, td, X_cat, patterns)
    assert train[0].tolist() == test[0].tolist()
    assert train[1].tolist() == test[1].tolist()
    assert train[0][-1] > 0
    coo_train = tc.build_train_matrix(td, patterns)
    coo_test = tc.build_test_matrix(X, td, X_cat, patterns)
    assert [a.tolist() for a in coo_train] == [a.tolist() for a in coo_test]


# Ids past the record's items (unpickled patterns may carry any id) are in no
# test row: their patterns hit nothing, and a 2 MB budget holds the call on
# either side of the serial limit (600 or 3000 rows x 40 patterns).
@pytest.mark.parametrize("n_rows", [600, 3000])
@pytest.mark.parametrize("threads", [1, 8])
def test_ids_past_the_record_hit_no_test_row_within_a_small_budget(monkeypatch, set_threads, n_rows, threads):
    X, X_cat, td = prepared(n_rows, seed=4)
    n_items = len(td.item_iu)
    big = 2**31 - 1
    rng = np.random.default_rng(7)
    normal = [sorted(rng.choice(np.arange(1, n_items + 1), size=1 + j % 2, replace=False).tolist())
              for j in range(31)]
    patterns = normal + [[big], [1, big], [big, n_items], [n_items], [n_items + 1], [-1, big], [0], [], [-2]]
    rows = [set(row) for row in expected_rows(td, X, X_cat)]
    expected = sorted((j, r) for j, p in enumerate(patterns) for r, row in enumerate(rows)
                      if {i for i in p if i >= 0} <= row)
    entries = [make_pattern(p) for p in patterns]
    set_threads(threads)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(2 * 10**6))
    r, c = tc.build_test_matrix(X, td, X_cat, entries)
    assert list(zip(c.tolist(), r.tolist())) == expected
    hit = {j for j, _ in expected}
    assert all(j in hit for j, p in enumerate(normal) if len(p) == 1)
    indptr, indices = tc.build_test_matrix_csr(X, td, X_cat, entries)
    assert np.diff(indptr).tolist() == np.bincount([r for _, r in expected], minlength=n_rows).tolist()
    assert indices.tolist() == [j for _, j in sorted((r, j) for j, r in expected)]


# Between its two passes the test CSR keeps each row's bins in the narrowest
# type that holds the largest bin of any column: pre-coded columns of 200,
# 300 and 70,000 bins take one, two and four bytes, and their top bins must
# come back whole. 3000 rows x 60 patterns run on every thread.
@pytest.mark.parametrize("top_code", [199, 299, 69_999])
@pytest.mark.parametrize("threads", [1, 8])
def test_test_csr_keeps_bins_of_every_width(set_threads, top_code, threads):
    rng = np.random.default_rng(top_code)
    n = 3000
    y = rng.integers(0, 2, n)
    pre = np.where(rng.random(n) < 0.8, np.where(y == 1, top_code, 1), rng.choice([0, 5, top_code // 2], n))
    X = np.column_stack([pre.astype(float), rng.normal(size=n) + y])
    flags = np.zeros(2, np.uint8)
    td = tc.prepare_transactions(X, y, 4, None, flags, flags, None, is_precoded=np.array([1, 0], np.uint8))
    assert td.nb_col[0] == top_code + 1
    # Every attribute read copies the record's member: read each one once.
    names = ["nb_col", "is_cat_v", "is_precoded_v", "is_int_v", "col_min", "col_range", "all_edges", "bn2id",
             "bkey_stride", "cat_categories"]
    record = types.SimpleNamespace(**{name: getattr(td, name) for name in names})
    rows = [set(row) for row in expected_rows(record, X, None)]
    seen = sorted(set().union(*rows))
    top_item = record.bn2id[(top_code + 1) * record.bkey_stride]
    item_col = td.item_col
    patterns = [[i] for i in seen] + [[top_item, i] for i in seen if item_col[i - 1] == 1]
    patterns += [[int(a), int(b)] for a, b in rng.choice(seen, size=(60 - len(patterns), 2))]
    set_threads(threads)
    indptr, indices = tc.build_test_matrix_csr(X, td, None, [make_pattern(p) for p in patterns])
    expected = [[j for j, p in enumerate(patterns) if set(p) <= row] for row in rows]
    assert np.diff(indptr).tolist() == [len(e) for e in expected]
    assert indices.tolist() == [j for e in expected for j in e]
    assert any(seen.index(top_item) in e for e in expected)
