import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _tanvor_core as tc

OPS = [np.multiply, lambda a, b: np.abs(a - b), np.add, np.subtract]


def transform(X, left, right, ops, refs, means, scales):
    return tc.transform_pair_features(
        np.asarray(X, dtype=float), np.asarray(left, dtype=np.int64), np.asarray(right, dtype=np.int64),
        np.asarray(ops, dtype=np.int8), np.asarray(refs, dtype=float), np.asarray(means, dtype=float),
        np.asarray(scales, dtype=float))


def reference(X, left, right, ops, refs, means, scales):
    """float32((op(a, b) - mean) / scale), the reference where a pair is unavailable."""
    X = np.asarray(X, dtype=float)
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    with np.errstate(all="ignore"):
        for k, (l, r, op) in enumerate(zip(left, right, ops)):
            a, b = X[:, l], X[:, r]
            v = OPS[op](a, b)
            ok = np.isfinite(a) & np.isfinite(b) & np.isfinite(v)
            if op in (1, 3):
                ok &= np.isfinite(a - b)
            scale = scales[k] if np.isfinite(scales[k]) and scales[k] != 0 else 1.0
            ref = refs[k] if np.isfinite(refs[k]) else (means[k] if np.isfinite(means[k]) else 0.0)
            out[:, k] = ((np.where(ok, v, ref) - means[k]) / scale).astype(np.float32)
    return out


def assert_bitwise(got, want):
    assert got.dtype == np.float32 and got.shape == want.shape and got.flags.c_contiguous
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_values_match_numpy_bit_for_bit():
    # Interleaved and reversed pairs, every operation, varied scales; computing
    # in float32 or rounding twice would differ from the reference in some cells.
    rng = np.random.default_rng(3)
    X = rng.normal(scale=1e3, size=(200, 4))
    X[rng.random(X.shape) < 0.05] = np.nan
    X[7, 2] = np.inf
    X[9] = [1e308, 1e308, -1e308, 1e308]
    left = [0, 1, 0, 2, 1, 0, 3, 0, 2]
    right = [1, 0, 1, 3, 0, 1, 3, 2, 1]
    ops = [0, 3, 2, 1, 1, 3, 0, 2, 3]
    refs = rng.normal(size=9)
    means = rng.normal(size=9)
    scales = rng.uniform(0.1, 3.0, size=9) * rng.choice([-1, 1], size=9)
    assert_bitwise(transform(X, left, right, ops, refs, means, scales),
                   reference(X, left, right, ops, refs, means, scales))


@given(
    X=hnp.arrays(np.float64, st.tuples(st.integers(0, 6), st.integers(1, 3)),
                 elements=st.sampled_from([0.0, -1.5, 2.0, 1e308, -1e308, 3e-5, np.nan, np.inf])),
    features=st.lists(st.tuples(st.integers(0, 2), st.integers(0, 2), st.integers(0, 3),
                                st.sampled_from([1.0, np.nan, -np.inf]), st.sampled_from([0.5, np.nan]),
                                st.sampled_from([2.0, 0.0, -3.0, np.nan])), max_size=6),
)
def test_random_features_match_numpy(X, features):
    features = [f for f in features if f[0] < X.shape[1] and f[1] < X.shape[1]]
    cols = list(zip(*features)) if features else [[]] * 6
    assert_bitwise(transform(X, *cols), reference(X, *cols))


@pytest.mark.parametrize("row,available", [
    ([np.nan, 1.0], [False, False, False, False]),
    ([1.0, np.inf], [False, False, False, False]),
    ([1e308, 1e308], [False, True, False, True]),  # product and sum overflow
    ([1e308, -1e308], [False, False, True, False]),  # the differences overflow; the sum is 0
    ([3.0, 5.0], [True, True, True, True]),
])
def test_unavailable_pairs_take_the_reference(row, available):
    refs = [10.0, 20.0, 30.0, 40.0]
    got = transform([row], [0] * 4, [1] * 4, [0, 1, 2, 3], refs, [0.0] * 4, [1.0] * 4)[0]
    a, b = row
    with np.errstate(all="ignore"):
        exact = [a * b, abs(a - b), a + b, a - b]
    want = np.array([exact[k] if available[k] else refs[k] for k in range(4)], dtype=np.float32)
    assert_bitwise(got, want)


@pytest.mark.parametrize("ref,mean,scale,expected", [
    (7.0, 1.0, 0.0, 6.0),  # scales of 0, NaN and inf standardise by 1
    (7.0, 1.0, np.nan, 6.0),
    (7.0, 1.0, np.inf, 6.0),
    (7.0, 1.0, -2.0, -3.0),  # a negative scale is used as is
    (np.nan, 5.0, 3.0, 0.0),  # the reference falls back to the mean
    (np.inf, 5.0, 3.0, 0.0),
    (np.nan, np.nan, 3.0, np.nan),  # then to 0, and a NaN mean poisons the output
])
def test_reference_and_scale_fallbacks(ref, mean, scale, expected):
    got = transform([[np.nan, 1.0]], [0], [1], [0], [ref], [mean], [scale])
    np.testing.assert_array_equal(got, np.array([[expected]], dtype=np.float32))


def test_non_finite_mean_applies_to_available_rows_too():
    got = transform([[2.0, 3.0]], [0], [1], [2], [1.0], [np.inf], [1.0])
    assert got[0, 0] == -np.inf


@pytest.mark.parametrize("shape,m", [((5, 3), 0), ((0, 3), 2), ((0, 0), 0)])
def test_empty_shapes(shape, m):
    X = np.zeros(shape)
    idx = [0] * m if shape[1] else []
    got = transform(X, idx, idx, [0] * m, [0.0] * m, [0.0] * m, [1.0] * m)
    assert got.shape == (shape[0], m) and got.dtype == np.float32


def test_empty_x_still_checks_indices():
    with pytest.raises(IndexError, match="^Pair index out of bounds\\.$"):
        transform(np.zeros((0, 2)), [0], [2], [0], [0.0], [0.0], [1.0])


def test_wide_op_codes_arrive_as_int8_casts():
    X = np.array([[2.0, 3.0]])
    got = tc.transform_pair_features(X, np.array([0]), np.array([1]), np.array([256 + 2]), np.zeros(1), np.zeros(1),
                                     np.ones(1))
    assert got[0, 0] == 5.0


def meta(m=2, **overrides):
    args = {"left": [0] * m, "right": [1] * m, "ops": [0] * m, "refs": [0.0] * m, "means": [0.0] * m,
            "scales": [1.0] * m}
    args.update(overrides)
    return args


@pytest.mark.parametrize("X,args,error,message", [
    (np.zeros(3), meta(), ValueError, "^X must be a 2D array\\.$"),
    (np.zeros(3), meta(ops=[[0, 0]]), ValueError, "^X must be a 2D array\\.$"),
    (np.zeros((2, 2)), meta(ops=[[0, 0]]), ValueError, "^Pair transform metadata arrays must be 1D\\.$"),
    (np.zeros((2, 2)), meta(scales=[[1.0], [1.0]], right=[0, 1, 1]), ValueError,
     "^Pair transform metadata arrays must be 1D\\.$"),
    (np.zeros((2, 2)), meta(right=[1]), ValueError, "^Array lengths do not match\\.$"),
    (np.zeros((2, 2)), meta(scales=[1.0, 1.0, 1.0]), ValueError, "^Array lengths do not match\\.$"),
    (np.zeros((2, 2)), meta(left=[-1, 0], ops=[9, 0]), IndexError, "^Pair index out of bounds\\.$"),
    (np.zeros((2, 2)), meta(right=[1, 2]), IndexError, "^Pair index out of bounds\\.$"),
    (np.zeros((2, 2)), meta(ops=[0, -1]), ValueError, "^Unknown augmented pair op code\\.$"),
    (np.zeros((2, 2)), meta(ops=[4, 0], left=[0, 5]), ValueError, "^Unknown augmented pair op code\\.$"),
    (np.zeros((2, 2)), meta(ops=[0, 4], left=[0, 5]), IndexError, "^Pair index out of bounds\\.$"),
])
def test_validation_order(X, args, error, message):
    with pytest.raises(error, match=message):
        transform(X, args["left"], args["right"], args["ops"], args["refs"], args["means"], args["scales"])
