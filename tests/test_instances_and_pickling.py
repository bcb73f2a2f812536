"""Objects of every class made by __new__ alone, and pickling at every protocol."""
import copy
import pickle

import numpy as np
import pytest

import _tanvor_core as tc

NO_VALUE = r"object holds no value: it was created by __new__ without __init__ or __setstate__$"
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Arguments for the methods that take some; every other method takes none.
METHOD_ARGS = {
    "riu_thresh": (1,),
    "get_X_codes_col": (0,),
    "get_csr": (0, 0),
    "select_interaction_information_features": (np.zeros((4, 2)), np.zeros(4, np.int64), ["a", "b"], 2),
    "score_pair_candidates": (np.zeros((4, 2)), np.zeros(4, np.int64), ["a", "b"]),
}


def module_classes():
    return sorted((v for v in vars(tc).values() if isinstance(v, type)), key=lambda c: c.__name__)


def signal_data(n=120, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=n) > 0).astype(np.int64)
    return X, y


def prepared(X, y):
    p = X.shape[1]
    return tc.prepare_transactions(X, y, 4, None, np.zeros(p, np.uint8), np.zeros(p, np.uint8), None)


def state(entry):
    return entry.__getstate__()


def test_the_module_registers_these_classes():
    # A class added later must join the tables below.
    assert [c.__name__ for c in module_classes()] == [
        "AdaptiveBinResult", "AugmentedPairCache", "AugmentedPatternsResult", "ColAdaptResult",
        "L1FitResult", "PatternEntry", "TransactionDataCpp"]


@pytest.mark.parametrize("cls", module_classes(), ids=lambda c: c.__name__)
def test_an_object_made_by_new_alone_refuses_every_attribute_and_method(cls):
    obj = cls.__new__(cls)
    names = [name for name in vars(cls) if not name.startswith("_")]
    assert names
    for name in names:
        with pytest.raises(TypeError, match=f"^{cls.__name__} " + NO_VALUE):
            attr = getattr(obj, name)  # properties and members fail here
            attr(*METHOD_ARGS.get(name, ()))
    # Pickling it reads its state: refused the same way, never a pickle of garbage.
    refusal = (f"^{cls.__name__} " + NO_VALUE if "__getstate__" in vars(cls)
               else f"^cannot pickle '_tanvor_core.{cls.__name__}' object$")
    with pytest.raises(TypeError, match=refusal):
        pickle.dumps(obj)
    del obj  # releasing it is safe too


def test_an_object_made_by_new_alone_is_refused_as_an_argument():
    X, y = signal_data()
    td = prepared(X, y)
    entry = tc.mine_patterns(td, y, 2, 3, 1, 0.0, 0.0)[0]
    bare_td = tc.TransactionDataCpp.__new__(tc.TransactionDataCpp)
    bare_entry = tc.PatternEntry.__new__(tc.PatternEntry)
    calls = [
        lambda: tc.mine_patterns(bare_td, y, 2, 3, 2, 0.0, 0.0),
        lambda: tc.build_train_matrix(bare_td, [entry]),
        lambda: tc.build_train_matrix(td, [entry, bare_entry]),
        lambda: tc.build_test_matrix(X, bare_td, None, [entry]),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=NO_VALUE):
            call()


def test_init_and_setstate_still_construct_an_object_made_by_new():
    td = tc.TransactionDataCpp.__new__(tc.TransactionDataCpp)
    td.__init__([[(1, 2.0), (2, 0.5)]])
    assert td.transactions == [[(1, 2.0), (2, 0.5)]]
    cache = tc.AugmentedPairCache.__new__(tc.AugmentedPairCache)
    cache.__init__()
    assert cache.stats()["select_requests"] == 0
    entry = tc.PatternEntry.__new__(tc.PatternEntry)
    with pytest.raises(TypeError, match=NO_VALUE):
        entry.items
    entry.__setstate__((1.5, [4, 2], 0.25))  # a refused use leaves it constructible
    assert state(entry) == (1.5, [4, 2], 0.25)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_mined_patterns_round_trip_at_every_protocol(protocol):
    X, y = signal_data()
    td = prepared(X, y)
    patterns = tc.mine_patterns(td, y, 2, 8, 2, 0.0, 0.0)
    assert len(patterns) > 1
    again = pickle.loads(pickle.dumps(patterns, protocol))
    assert all(type(p) is tc.PatternEntry for p in again)
    assert [state(p) for p in again] == [state(p) for p in patterns]
    rows, cols = tc.build_train_matrix(td, again)
    expected_rows, expected_cols = tc.build_train_matrix(td, patterns)
    assert np.array_equal(rows, expected_rows) and np.array_equal(cols, expected_cols)


def results_without_pickle_support():
    X, y = signal_data()
    td = prepared(X, y)
    z = np.zeros(X.shape[1], np.uint8)
    adaptive = tc.select_adaptive_bins(X, y, 2, None, z, [2, 4], 0.0)
    return [
        td,
        tc.mine_patterns_l2_augmented_patterns(td, y, 2, 5, 0.0, [0], relaxed_quota=2),
        adaptive,
        adaptive.cols[0],
        tc.prepare_and_mine_l1(X, y, 4, None, z, z, None),
        tc.AugmentedPairCache(),
    ]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_classes_without_pickle_support_refuse_at_every_protocol(protocol):
    for obj in results_without_pickle_support():
        with pytest.raises(TypeError, match=f"^cannot pickle '_tanvor_core.{type(obj).__name__}' object$"):
            pickle.dumps(obj, protocol)
        with pytest.raises(TypeError, match="cannot pickle"):
            copy.copy(obj)
