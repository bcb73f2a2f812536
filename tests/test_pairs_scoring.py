import math
from bisect import bisect_right

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _tanvor_core as tc
from pairs_reference import entropy_bits

# ---------------------------------------------------------------------------
# Independent reference: entropies in bits with 1e-15 inside the logarithm,
# probabilities count * (1 / N), weights total_c / n, edges interpolated over
# the distinct derived values with the product formed first.
# ---------------------------------------------------------------------------

OPS = [
    ("augmented_pair_prod__", "product", "{} * {}", lambda a, b: a * b),
    ("augmented_pair_absdiff__", "absolute_difference", "abs({} - {})", lambda a, b: abs(a - b)),
    ("augmented_pair_sum__", "sum", "{} + {}", lambda a, b: a + b),
    ("augmented_pair_diff__", "signed_difference", "{} - {}", lambda a, b: a - b),
]


def gain_of_codes(codes, labels, k_classes, h_y):
    tables = {}
    for code, label in zip(codes, labels):
        if 0 <= label < k_classes:
            tables.setdefault(code, [0] * k_classes)[label] += 1
    n = len(codes)
    cond = 0.0
    for code in sorted(tables):
        total = sum(tables[code])
        cond += (total / n) * entropy_bits(tables[code], total)
    return h_y - cond


def best_binning(values, labels, k_classes):
    h_y = entropy_bits([labels.count(c) for c in range(k_classes)], len(labels))
    distinct = sorted(set(values))
    best_ig, best_edges = 0.0, None
    for k in range(2, min(len(distinct), 12) + 1):
        edges = []
        for l in range(k + 1):
            pos = (float(l) * float(len(distinct) - 1)) / float(k)
            lo, hi = math.floor(pos), math.ceil(pos)
            f = pos - lo
            edge = (1.0 - f) * distinct[lo] + f * distinct[hi]
            if not edges or edge != edges[-1]:
                edges.append(edge)
        if len(edges) < 3:
            continue
        interior = sorted(edges[1:-1])
        ig = gain_of_codes([bisect_right(interior, v) for v in values], labels, k_classes, h_y)
        if ig > best_ig:
            best_ig, best_edges = ig, edges
    return best_ig, best_edges


def reference_candidates(X, y, names):
    """Every candidate in natural order, labels recoded densely."""
    n, p = X.shape
    classes = sorted({int(v) for v in y if v >= 0})
    dense = [classes.index(int(v)) if v >= 0 else -1 for v in y]
    k_classes = max(len(classes), 1)
    out = []
    for i in range(p - 1):
        for j in range(i + 1, p):
            for op, (part, operation, formula, fn) in enumerate(OPS):
                values, labels = [], []
                for r in range(n):
                    a, b = float(X[r, i]), float(X[r, j])
                    if not (math.isfinite(a) and math.isfinite(b)):
                        continue
                    if op in (1, 3) and not math.isfinite(a - b):
                        continue
                    v = fn(a, b)
                    if math.isfinite(v):
                        values.append(v)
                        labels.append(dense[r])
                if len(values) < 3:
                    continue
                ig, edges = best_binning(values, labels, k_classes)
                total = 0.0
                for v in values:
                    total += v
                rate = len(values) / max(n, 1)
                out.append({
                    "name": part + names[i] + "__" + names[j],
                    "operation": operation,
                    "inputs": (names[i], names[j]),
                    "formula": formula.format(names[i], names[j]),
                    "transform_ig": ig,
                    "transform_bin_edges": edges,
                    "eligible_count": len(values),
                    "eligible_rate": rate,
                    "missing_pair_rate": 1.0 - rate,
                    "reference_raw_value": total / len(values),
                    "pair_missing_policy": "reference_value_for_unavailable_pair",
                })
    return out


def best_first(cands):
    return sorted(cands, key=lambda d: (-d["transform_ig"], d["name"].encode()))


def assert_same_candidates(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert list(g) == list(w)  # keys in insertion order
        assert g == w


def mixed_data(seed, n=40, p=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)).round(1)  # rounding makes repeated values
    X[:, -1] = rng.integers(0, 3, size=n)
    X[rng.random((n, p)) < 0.1] = np.nan
    X[3, 1] = np.inf
    y = rng.integers(0, 3, size=n) * 7 - (rng.random(n) < 0.1) * 9  # sparse classes, some negative labels
    return X, y


# ---------------------------------------------------------------------------


def test_worked_example_three_rows():
    X = np.array([[1, 0], [2, 0], [3, 0]], dtype=float)
    y = np.array([0, 1, 1])
    got = tc.score_pair_candidates(X, y, ["a", "b"])
    assert [d["operation"] for d in got] == ["product", "absolute_difference", "sum", "signed_difference"]
    for d in got[1:]:
        assert d["transform_ig"] == 0.9182958340544882
        assert d["transform_bin_edges"] == [1.0, 2.0, 3.0]
    assert got[0]["transform_ig"] == 0.0 and got[0]["transform_bin_edges"] is None
    assert got[1]["formula"] == "abs(a - b)" and got[1]["name"] == "augmented_pair_absdiff__a__b"
    assert_same_candidates(got, reference_candidates(X, y, ["a", "b"]))

    bounded, total = tc.score_pair_candidates_bounded(X, y, ["a", "b"])
    assert total == 4
    assert [d["name"] for d in bounded] == [
        "augmented_pair_absdiff__a__b", "augmented_pair_diff__a__b",
        "augmented_pair_sum__a__b", "augmented_pair_prod__a__b",
    ]


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_scores_match_reference(seed):
    X, y = mixed_data(seed)
    names = ["x0", "x1", "x2", "x3"]
    want = reference_candidates(X, y, names)
    assert_same_candidates(tc.score_pair_candidates(X, y, names), want)
    bounded, total = tc.score_pair_candidates_bounded(X, y, names)
    assert total == len(want)
    assert_same_candidates(bounded, best_first(want))


@given(
    X=hnp.arrays(np.float64, st.tuples(st.integers(0, 9), st.integers(0, 3)),
                 elements=st.sampled_from([0.0, 1.0, -2.5, 3.0, 0.1, 7.25, 1e308, np.nan, np.inf])),
    labels=st.lists(st.sampled_from([0, 1, 2, 5, -1, 2**40]), min_size=9, max_size=9),
    top_k=st.integers(-1, 30),
)
def test_random_inputs_match_reference(X, labels, top_k):
    y = np.array(labels[: X.shape[0]], dtype=np.int64)
    names = ["c", "a", "b"][: X.shape[1]]
    want = reference_candidates(X, y, names)
    assert_same_candidates(tc.score_pair_candidates(X, y, names), want)
    got, total = tc.score_pair_candidates_bounded(X, y, names, top_k)
    assert total == len(want)
    assert_same_candidates(got, best_first(want) if top_k < 0 else best_first(want)[:top_k])


def test_natural_order_over_three_columns():
    X = np.arange(15, dtype=float).reshape(5, 3) ** 2
    got = tc.score_pair_candidates(X, np.array([0, 1, 0, 1, 1]), ["a", "b", "c"])
    assert [(d["inputs"], d["operation"]) for d in got] == [
        (pair, op) for pair in [("a", "b"), ("a", "c"), ("b", "c")]
        for op in ["product", "absolute_difference", "sum", "signed_difference"]
    ]


def test_constant_columns_are_listed_with_zero_gain():
    X = np.ones((5, 2))
    got = tc.score_pair_candidates(X, np.array([0, 1, 0, 1, 1]), ["a", "b"])
    assert len(got) == 4
    assert all(d["transform_ig"] == 0.0 and d["transform_bin_edges"] is None for d in got)


@pytest.mark.parametrize("shape", [(2, 3), (0, 3), (10, 1), (10, 0)])
def test_too_few_rows_or_columns_give_nothing(shape):
    X = np.ones(shape)
    names = [f"c{i}" for i in range(shape[1])]
    y = np.zeros(shape[0], dtype=np.int64)
    assert tc.score_pair_candidates(X, y, names) == []
    assert tc.score_pair_candidates_bounded(X, y, names, 3) == ([], 0)


@pytest.fixture(scope="module")
def tied_scores():
    # Zero-gain ties (constant and label-free columns) exercise the name order.
    rng = np.random.default_rng(7)
    X = rng.normal(size=(30, 5)).round(1)
    X[:, 2] = 4.0
    y = rng.integers(0, 2, size=30)
    names = ["b", "a", "zz", "a_", "B"]
    full = best_first(reference_candidates(X, y, names))
    return X, y, names, full


@pytest.mark.parametrize("top_k", ["-1", "0", "1", "total", "total+5", "7"])
def test_top_k_keeps_a_prefix_of_the_full_order(tied_scores, top_k):
    X, y, names, full = tied_scores
    k = eval(top_k, {"total": len(full)})
    got, total = tc.score_pair_candidates_bounded(X, y, names, top_k=k)
    assert total == len(full)
    assert_same_candidates(got, full if k < 0 else full[:k])


def test_names_compare_as_unsigned_bytes():
    # "é" is 0xC3 0xA9 in UTF-8: it sorts after every ASCII name, and a name
    # that is a prefix of another comes first.
    X = np.ones((4, 3))
    got, _ = tc.score_pair_candidates_bounded(X, np.zeros(4, dtype=np.int64), ["é", "e", "ee"])
    names = [d["name"] for d in got]
    assert names == sorted(names, key=str.encode)
    assert names.index("augmented_pair_sum__e__ee") < names.index("augmented_pair_sum__é__e")


def test_overflow_row_reaches_only_the_finite_operations():
    X = np.array([[1e308, 1e308], [1.0, 2.0], [2.0, 5.0], [3.0, 1.0]])
    got = {d["operation"]: d for d in tc.score_pair_candidates(X, np.array([0, 1, 0, 1]), ["a", "b"])}
    assert got["product"]["eligible_count"] == 3 and got["sum"]["eligible_count"] == 3
    assert got["absolute_difference"]["eligible_count"] == 4
    assert got["signed_difference"]["eligible_count"] == 4
    assert got["product"]["eligible_rate"] == 0.75 and got["product"]["missing_pair_rate"] == 0.25
    assert got["signed_difference"]["reference_raw_value"] == (0.0 + -1.0 + -3.0 + 2.0) / 4


def test_difference_overflow_drops_only_the_differences():
    X = np.array([[1e308, -1e308], [1.0, 2.0], [2.0, 5.0], [3.0, 1.0]])
    got = {d["operation"]: d["eligible_count"] for d in tc.score_pair_candidates(X, np.zeros(4, np.int64), ["a", "b"])}
    assert got == {"product": 3, "absolute_difference": 3, "sum": 4, "signed_difference": 3}


def test_non_finite_source_rows_reach_no_operation():
    X = np.array([[np.nan, 1.0], [1.0, -np.inf], [1.0, 2.0], [2.0, 5.0], [3.0, 1.0], [4.0, 4.0]])
    got = tc.score_pair_candidates(X, np.array([0, 1, 0, 1, 1, 0]), ["a", "b"])
    assert [d["eligible_count"] for d in got] == [4, 4, 4, 4]
    assert all(d["eligible_rate"] == 4 / 6 for d in got)


def test_candidate_with_fewer_than_three_available_rows_is_not_counted():
    X = np.array([[1e308, 1e308], [1e308, 9e307], [1.0, 2.0], [2.0, 3.0]])
    got, total = tc.score_pair_candidates_bounded(X, np.array([0, 1, 0, 1]), ["a", "b"])
    assert total == 2  # product and sum overflow in two rows of four
    assert sorted(d["operation"] for d in got) == ["absolute_difference", "signed_difference"]


@pytest.mark.parametrize("labels", [
    [2**62, 0, 2**62, 5, 0, 2**62, 5, 5, 0, 2**62],
    [10**12, -3, 10**12, 7, 10**12, 7, 7, -1, 10**12, 7],
    [2**63 - 1, 1, 2**63 - 1, 1, 1, 0, 2**63 - 1, 0, 1, 1],
])
def test_huge_labels_score_like_their_dense_recoding(labels):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(10, 3)).round(1)
    y = np.array(labels, dtype=np.int64)
    classes = sorted({v for v in labels if v >= 0})
    dense = np.array([classes.index(v) if v >= 0 else -1 for v in labels], dtype=np.int64)
    names = ["p", "q", "r"]
    assert tc.score_pair_candidates(X, y, names) == tc.score_pair_candidates(X, dense, names)
    assert_same_candidates(tc.score_pair_candidates(X, y, names), reference_candidates(X, y, names))


def test_negative_labels_only_give_zero_gains():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(8, 2))
    got = tc.score_pair_candidates(X, -np.arange(1, 9), ["a", "b"])
    assert len(got) == 4 and all(d["transform_ig"] == 0.0 for d in got)


def test_one_class_labels_match_reference():
    # A one-class sample has entropy about -1.6e-15 and every bin is pure, so
    # gains hover around 0 at the last bits.
    X = np.arange(12, dtype=float).reshape(6, 2)
    got = tc.score_pair_candidates(X, np.full(6, 3), ["a", "b"])
    assert_same_candidates(got, reference_candidates(X, np.full(6, 3), ["a", "b"]))


@pytest.mark.parametrize("X,y,names,message", [
    (np.ones(3), np.zeros(3), ["a"], "^X must be a 2D array\\.$"),
    (np.ones((3, 2, 1)), np.zeros(3), ["a", "b"], "^X must be a 2D array\\.$"),
    (np.ones((3, 2)), np.zeros((3, 1)), ["a"], "^y must be a 1D array\\.$"),
    (np.ones((3, 2)), np.zeros(4), ["a"], "^X and y row counts do not match\\.$"),
    (np.ones((3, 2)), np.zeros(3), ["a"], "^col_names length does not match X columns\\.$"),
    (np.ones((3, 2)), np.zeros(3), ["a", "b", "c"], "^col_names length does not match X columns\\.$"),
])
def test_validation_order(X, y, names, message):
    with pytest.raises(ValueError, match=message):
        tc.score_pair_candidates(X, y, names)
    with pytest.raises(ValueError, match=message):
        tc.score_pair_candidates_bounded(X, y, names, 2)


def test_wrong_argument_types_fail_overload_resolution():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tc.score_pair_candidates(np.ones((3, 2)), np.zeros(3), "ab")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tc.score_pair_candidates_bounded(np.ones((3, 2)), np.zeros(3), ["a", "b"], top_k=1.5)
