"""Column names every binding refuses, the reading of flag arrays, the fused fits' argument errors and the order of
the fixed-bin-count fit's checks."""
import numpy as np
import pytest

import _tanvor_core as tc

FIXED_B_MESSAGE = "^B must be >= 2 for fixed-B L1 hotpath$"


def signal_data(n=80, p=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] + rng.normal(scale=0.5, size=n) > 0).astype(np.int64)
    return X, y


# Each binding that takes col_names, returning the record its result holds.
RECORD_CALLS = {
    "prepare_transactions": lambda X, y, z, names: tc.prepare_transactions(X, y, 4, names, z, z, None),
    "prepare_and_mine_l1": lambda X, y, z, names: tc.prepare_and_mine_l1(X, y, 4, names, z, z, None).td,
    "prepare_and_mine_l1_adaptive":
        lambda X, y, z, names: tc.prepare_and_mine_l1_adaptive(X, y, names, z, z, None, [2, 4], 0.0).td,
    "prepare_and_mine_l1_fixed_numeric":
        lambda X, y, z, names: tc.prepare_and_mine_l1_fixed_numeric(X, y, 4, names, z).td,
}
# It reads the names without using them.
ALL_CALLS = {**RECORD_CALLS,
             "select_adaptive_bins": lambda X, y, z, names: tc.select_adaptive_bins(X, y, 2, names, z, [2, 4], 0.0)}


def call_with_names(calls, entry, names):
    X, y = signal_data()
    return calls[entry](X, y, np.zeros(X.shape[1], np.uint8), names)


@pytest.mark.parametrize("entry", sorted(ALL_CALLS))
@pytest.mark.parametrize(
    "names, index",
    [([b"\xff\xfe", "b"], 0), (["a", b"caf\xc3"], 1), (("a", bytearray(b"\x80")), 1)],
)
def test_names_that_are_not_utf8_are_refused(entry, names, index):
    with pytest.raises(ValueError, match=rf"^col_names\[{index}\] is not valid UTF-8$"):
        call_with_names(ALL_CALLS, entry, names)


@pytest.mark.parametrize("entry", sorted(RECORD_CALLS))
def test_utf8_bytes_label_items_like_the_same_str(entry):
    from_bytes = call_with_names(RECORD_CALLS, entry, [b"caf\xc3\xa9", b"b"]).item_map
    from_str = call_with_names(RECORD_CALLS, entry, ["caf\u00e9", "b"]).item_map
    assert from_bytes == from_str
    assert any(label.startswith("caf\u00e9=") for label in from_bytes.values())


@pytest.mark.parametrize(
    "y, is_int",
    [
        (np.zeros((80, 1), np.int64), np.zeros(2, np.uint8)),  # 2-D y
        (np.zeros(80, np.int64), np.zeros((2, 1), np.uint8)),  # 2-D is_int
        (np.zeros(3, np.int64), np.zeros(2, np.uint8)),  # y shorter than the rows
    ],
    ids=["2-D y", "2-D is_int", "short y"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fixed_bin_count_is_checked_before_y_and_is_int(y, is_int, dtype):
    X = signal_data()[0].astype(dtype)
    with pytest.raises(ValueError, match=FIXED_B_MESSAGE):
        tc.prepare_and_mine_l1_fixed_numeric(X, y, 1, None, is_int)


def test_fixed_bin_count_follows_the_names_and_the_conversion_of_X():
    X = signal_data()[0]
    y2 = np.zeros((80, 1), np.int64)
    with pytest.raises(ValueError, match=r"^col_names\[0\] is not valid UTF-8$"):
        tc.prepare_and_mine_l1_fixed_numeric(X, y2, 1, [b"\xff"], np.zeros(2, np.uint8))
    with pytest.raises(ValueError, match="^X_num must be convertible to a C-contiguous float64 array$"):
        tc.prepare_and_mine_l1_fixed_numeric(np.full((5, 2), "x", dtype=object), y2, 1, None, np.zeros(2, np.uint8))


def with_strides(flags):
    """The same flags, every other byte of a buffer twice as long."""
    spaced = np.full(2 * len(flags), 7, np.uint8)
    spaced[::2] = flags
    strided = spaced[::2]
    assert not strided.flags.c_contiguous
    return strided


def fitted_record(entry, X, y, is_cat, is_int, X_cat, is_precoded):
    if entry == "prepare_transactions":
        return tc.prepare_transactions(X, y, 4, None, is_cat, is_int, X_cat, is_precoded)
    return tc.prepare_and_mine_l1(X, y, 4, None, is_cat, is_int, X_cat, is_precoded).td


@pytest.mark.parametrize("entry", ["prepare_transactions", "prepare_and_mine_l1"])
def test_strided_flag_arrays_read_like_their_contiguous_copies(entry):
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.normal(size=80), rng.integers(0, 3, 80), rng.integers(-1, 4, 80), np.zeros(80)])
    y = (X[:, 0] + X[:, 1] > 1).astype(np.int64)
    X_cat = [None, None, None, np.where(y == 1, "a", "b").astype(object)]
    flags = {"is_cat": np.array([0, 0, 0, 1], np.uint8), "is_int": np.array([0, 1, 0, 0], np.uint8),
             "is_precoded": np.array([0, 0, 1, 0], np.uint8)}
    plain = fitted_record(entry, X, y, X_cat=X_cat, **flags)
    strided = fitted_record(entry, X, y, X_cat=X_cat, **{k: with_strides(v) for k, v in flags.items()})
    assert (strided.is_cat_v, strided.is_int_v, strided.is_precoded_v) == (
        [False, False, False, True], [False, True, False, False], [False, False, True, False])
    assert (strided.all_edges, strided.item_map) == (plain.all_edges, plain.item_map)


def test_strided_flags_of_the_other_fits_read_like_their_contiguous_copies():
    rng = np.random.default_rng(4)
    X = np.column_stack([rng.normal(size=80), rng.integers(0, 3, 80), np.zeros(80)])
    y = (X[:, 0] + X[:, 1] > 1).astype(np.int64)
    X_cat = [None, None, np.where(y == 1, "a", "b").astype(object)]
    is_cat, is_int = np.array([0, 0, 1], np.uint8), np.array([0, 1, 0], np.uint8)

    def adaptive(is_cat, is_int):
        return tc.prepare_and_mine_l1_adaptive(X, y, None, is_cat, is_int, X_cat, [2, 4], 0.0).td

    def fixed(is_int):
        return tc.prepare_and_mine_l1_fixed_numeric(X, y, 4, None, is_int).td

    for plain, strided in [(adaptive(is_cat, is_int), adaptive(with_strides(is_cat), with_strides(is_int))),
                           (fixed(is_int), fixed(with_strides(is_int)))]:
        assert (strided.is_cat_v, strided.is_int_v) == (plain.is_cat_v, plain.is_int_v)
        assert (strided.all_edges, strided.item_map) == (plain.all_edges, plain.item_map)
    assert adaptive(with_strides(is_cat), is_int).is_cat_v == [False, False, True]
    assert fixed(with_strides(is_int)).is_int_v == [False, True, False]


# Preparation counts every element of is_precoded before reading it as 1-D and wants exactly one per column; the
# fused fit reads it as 1-D first and wants at least one per column.
PRECODED_CASES = [
    ("prepare_transactions", np.zeros(4, np.uint8), "^is_precoded length must equal number of columns$"),
    ("prepare_transactions", np.zeros((2, 3), np.uint8), "^is_precoded length must equal number of columns$"),
    ("prepare_transactions", np.zeros((1, 3), np.uint8), "^array has incorrect number of dimensions: 2; expected 1$"),
    ("prepare_and_mine_l1", np.zeros(2, np.uint8), "^is_precoded length 2 is shorter than the 3 columns of X_num$"),
    ("prepare_and_mine_l1", np.zeros((2, 3), np.uint8), "^array has incorrect number of dimensions: 2; expected 1$"),
    ("prepare_and_mine_l1", np.zeros((1, 1), np.uint8), "^array has incorrect number of dimensions: 2; expected 1$"),
]


@pytest.mark.parametrize("entry, is_precoded, message", PRECODED_CASES)
def test_each_entry_point_keeps_its_own_is_precoded_length_rule(entry, is_precoded, message):
    X, y = signal_data(p=3)
    z = np.zeros(3, np.uint8)
    with pytest.raises(ValueError, match=message):
        fitted_record(entry, X, y, z, z, None, is_precoded)


def test_a_longer_is_precoded_passes_the_fused_fit_only():
    X, y = signal_data(p=3)
    z = np.zeros(3, np.uint8)
    longer = np.array([0, 0, 0, 1], np.uint8)
    assert fitted_record("prepare_and_mine_l1", X, y, z, z, None, longer).is_precoded_v == [False] * 3
    with pytest.raises(ValueError, match="^is_precoded length must equal number of columns$"):
        fitted_record("prepare_transactions", X, y, z, z, None, longer)


FUSED_ENTRIES = ("prepare_and_mine_l1", "prepare_and_mine_l1_adaptive", "prepare_and_mine_l1_fixed_numeric")
WITH_IS_CAT = FUSED_ENTRIES[:2]


def fused_fit(entry, X=None, y=None, names=None, is_cat=None, is_int=None, is_precoded=None, B=4, candidates=(2, 4),
              **kw):
    """One of the fused fits; by default on five rows of two zero columns."""
    X = np.zeros((5, 2)) if X is None else X
    y = np.zeros(5, np.int64) if y is None else y
    is_cat = np.zeros(2, np.uint8) if is_cat is None else is_cat
    is_int = np.zeros(2, np.uint8) if is_int is None else is_int
    if entry == "prepare_and_mine_l1":
        return tc.prepare_and_mine_l1(X, y, B, names, is_cat, is_int, None, is_precoded, **kw)
    if entry == "prepare_and_mine_l1_adaptive":
        return tc.prepare_and_mine_l1_adaptive(X, y, names, is_cat, is_int, None, list(candidates), 0.01, **kw)
    return tc.prepare_and_mine_l1_fixed_numeric(X, y, B, names, is_int, **kw)


DIMENSIONS = "^array has incorrect number of dimensions: 2; expected 1$"
# (case, arguments, error, message, the fused fits that refuse them)
FUSED_ARGUMENT_ERRORS = [
    ("1-D X", dict(X=np.zeros(5)), ValueError, "^X_num must be 2-D, got 1-D$", FUSED_ENTRIES),
    ("3-D X", dict(X=np.zeros((5, 2, 1))), ValueError, "^X_num must be 2-D, got 3-D$", FUSED_ENTRIES),
    ("no rows", dict(X=np.zeros((0, 2)), y=np.zeros(0, np.int64)), ValueError, "^X_num has 0 rows$", FUSED_ENTRIES),
    ("strings in X", dict(X=np.full((5, 2), "x", dtype=object)), ValueError,
     "^X_num must be convertible to a C-contiguous float64 array$", FUSED_ENTRIES),
    ("list X", dict(X=[[1.0, 2.0]] * 5), TypeError, r"^prepare_and_mine_l1\w*\(\): incompatible function arguments",
     FUSED_ENTRIES),
    ("K=0", dict(K=0), ValueError, r"^K \(topK\) must be > 0, got 0$", FUSED_ENTRIES),
    ("negative K", dict(K=-3), ValueError, r"^K \(topK\) must be > 0, got -3$", FUSED_ENTRIES),
    ("negative G", dict(G=-0.5), ValueError, "^G must be >= 0, got -0.500000$", FUSED_ENTRIES),
    ("short y", dict(y=np.zeros(4, np.int64)), ValueError, "^y length 4 is shorter than the 5 rows of X_num$",
     FUSED_ENTRIES),
    ("2-D y", dict(y=np.zeros((5, 1), np.int64)), ValueError, DIMENSIONS, FUSED_ENTRIES),
    ("2-D is_int", dict(is_int=np.zeros((2, 1), np.uint8)), ValueError, DIMENSIONS, FUSED_ENTRIES),
    ("a name that is no string", dict(names=[3, "b"]), RuntimeError,
     "^Unable to cast Python instance of type <class 'int'>", FUSED_ENTRIES),
    ("names that are no list", dict(names=5), TypeError, "^'int' object is not iterable$", FUSED_ENTRIES),
    ("2-D is_cat", dict(is_cat=np.zeros((2, 1), np.uint8)), ValueError, DIMENSIONS, WITH_IS_CAT),
    ("short is_precoded", dict(is_precoded=np.zeros(1, np.uint8)), ValueError,
     "^is_precoded length 1 is shorter than the 2 columns of X_num$", ["prepare_and_mine_l1"]),
    ("2-D is_precoded", dict(is_precoded=np.zeros((2, 1), np.uint8)), ValueError, DIMENSIONS,
     ["prepare_and_mine_l1"]),
    ("no candidates", dict(candidates=[]), ValueError, "^candidates must be non-empty$",
     ["prepare_and_mine_l1_adaptive"]),
    *[(f"B={B}", dict(B=B), ValueError, FIXED_B_MESSAGE, ["prepare_and_mine_l1_fixed_numeric"])
      for B in (1, 0, -1, -7)],
    # The shape is checked before the bin count.
    ("no rows and B=1", dict(X=np.zeros((0, 2)), y=np.zeros(0, np.int64), B=1), ValueError, "^X_num has 0 rows$",
     ["prepare_and_mine_l1_fixed_numeric"]),
]


@pytest.mark.parametrize(
    "entry, change, error, message",
    [pytest.param(entry, change, error, message, id=f"{entry}-{case}")
     for case, change, error, message, entries in FUSED_ARGUMENT_ERRORS for entry in entries],
)
def test_fused_fits_refuse_bad_arguments(entry, change, error, message):
    with pytest.raises(error, match=message):
        fused_fit(entry, **change)


@pytest.mark.parametrize("entry", FUSED_ENTRIES)
def test_fused_fits_take_any_sequence_of_names(entry):
    X, y = signal_data()
    td = fused_fit(entry, X=X, y=y, names=("a", "b")).td
    assert {label.split("=")[0] for label in td.item_map.values()} == {"a", "b"}


# ---------------------------------------------------------------------------
# Memoryviews where a list is expected

CASTER = "^(__init__|__setstate__|[a-z_0-9]+)\\(\\): incompatible (constructor|function) arguments"


def own_list_reader(name):
    return f"^{name} must be a list or another iterable, not a memoryview whose items cannot be read$"


@pytest.fixture(scope="module")
def fitted():
    X, y = signal_data(p=3)
    z = np.zeros(3, np.uint8)
    td = tc.prepare_transactions(X, y, 4, None, z, z, None)
    return X, y, z, td, tc.mine_patterns(td, y, 2, 5, 2, 0.0)


def list_arguments(X, y, z, td, patterns):
    """(call taking the argument, error type, message) for every argument that takes a list."""
    cat = np.ones(3, np.uint8)
    names = ["a", "b", "c"]
    aware = tc.select_pair_aware_adaptive_bins
    setstate = tc.PatternEntry.__new__(tc.PatternEntry).__setstate__
    return {
        "transactions": (lambda v: tc.TransactionDataCpp(v), TypeError, CASTER),
        "transaction row": (lambda v: tc.TransactionDataCpp([v]), TypeError, CASTER),
        "transaction entry": (lambda v: tc.TransactionDataCpp([[v]]), TypeError, CASTER),
        "item_col": (lambda v: tc.TransactionDataCpp([], 2, v), TypeError, CASTER),
        "prepare col_names": (lambda v: tc.prepare_transactions(X, y, 4, v, z, z, None), TypeError,
                              own_list_reader("col_names")),
        "prepare X_cat_raw": (lambda v: tc.prepare_transactions(X, y, 4, None, cat, z, v), TypeError,
                              own_list_reader("X_cat_raw")),
        "relaxed relaxed_cols": (lambda v: tc.mine_patterns_relaxed(td, y, 2, 5, 3, 0.0, v), TypeError, CASTER),
        "v2 relaxed_cols": (lambda v: tc.mine_patterns_l2_augmented_patterns_v2(td, y, 2, 5, 0.0, v), TypeError,
                            CASTER),
        "augmented relaxed_cols": (lambda v: tc.mine_patterns_l2_augmented_patterns(td, y, 2, 5, 0.0, v),
                                   TypeError, CASTER),
        "pattern state items": (lambda v: setstate((1.0, v, 0.0)), RuntimeError,
                                "^Unable to cast Python instance of type <class 'memoryview'>"),
        "train patterns": (lambda v: tc.build_train_matrix(td, v), TypeError, CASTER),
        "train CSR patterns": (lambda v: tc.build_train_matrix_csr(td, v), TypeError, CASTER),
        "test patterns": (lambda v: tc.build_test_matrix(X, td, None, v), TypeError, CASTER),
        "test CSR X_cat_raw": (lambda v: tc.build_test_matrix_csr(X, td, v, patterns), TypeError,
                               own_list_reader("X_cat_raw")),
        "fit col_names": (lambda v: tc.prepare_and_mine_l1(X, y, 4, v, z, z, None), TypeError,
                          own_list_reader("col_names")),
        "fit X_cat_raw": (lambda v: tc.prepare_and_mine_l1(X, y, 4, None, cat, z, v), TypeError,
                          own_list_reader("X_cat_raw")),
        "adaptive fit candidates": (lambda v: tc.prepare_and_mine_l1_adaptive(X, y, None, z, z, None, v, 0.0),
                                    TypeError, CASTER),
        "adaptive fit X_cat_raw": (
            lambda v: tc.prepare_and_mine_l1_adaptive(X, y, None, cat, z, v, [2, 4], 0.0), TypeError,
            own_list_reader("X_cat_raw")),
        "fixed fit col_names": (lambda v: tc.prepare_and_mine_l1_fixed_numeric(X, y, 4, v, z), TypeError,
                                own_list_reader("col_names")),
        "bin selection col_names": (lambda v: tc.select_adaptive_bins(X, y, 2, v, z, [2, 4], 0.0), TypeError,
                                    own_list_reader("col_names")),
        "pair scoring col_names": (lambda v: tc.score_pair_candidates(X, y, v), TypeError, CASTER),
        "interaction col_names": (lambda v: tc.select_interaction_information_features(X, y, v, 2), TypeError,
                                  CASTER),
        "cached scoring col_names": (lambda v: tc.AugmentedPairCache().score_pair_candidates(X, y, v), TypeError,
                                     CASTER),
        "pair-aware candidate_bins": (lambda v: aware(X, y, names, v, [(0, 1)], 0.0, 0.0, 8), TypeError, CASTER),
        "pair-aware pair_indices": (lambda v: aware(X, y, names, [2, 4], v, 0.0, 0.0, 8), TypeError, CASTER),
        "pair-aware pair": (lambda v: aware(X, y, names, [2, 4], [v], 0.0, 0.0, 8), TypeError, CASTER),
    }


def error_type_of(call, value):
    try:
        call(value)
    except Exception as e:
        return type(e)
    return None


UNREADABLE_VIEWS = {
    "2-D": lambda: memoryview(np.zeros((2, 2), np.int64)),
    "record format": lambda: memoryview(np.zeros(2, dtype=[("a", "i4"), ("b", "f8")])),
    "complex format": lambda: memoryview(np.zeros(2, np.complex128)),
}


@pytest.mark.parametrize("view", sorted(UNREADABLE_VIEWS))
def test_unreadable_memoryview_fails_like_any_wrong_type(fitted, view):
    # Reading such a view raises NotImplementedError; a list argument refuses it
    # before reading, with the error of every other object that is no list.
    for name, (call, error, message) in list_arguments(*fitted).items():
        with pytest.raises(error, match=message):
            call(UNREADABLE_VIEWS[view]())
        assert error_type_of(call, UNREADABLE_VIEWS[view]()) is error_type_of(call, object()) is error, name


def test_readable_memoryview_reads_as_its_list(fitted):
    X, y, z, td, _ = fitted
    ints = memoryview(np.array([0, 1, 2], np.int64))
    rows = [[(1, 1.0), (2, 2.0)], [(3, 1.0)]]
    assert tc.TransactionDataCpp(rows, 3, ints).item_col == [0, 1, 2]
    assert tc.TransactionDataCpp([[memoryview(np.array([2, 5], np.int64))]], 3).transactions == [[(2, 5.0)]]
    as_tuples = [[(p.utility, p.items) for p in r] for r in (
        tc.mine_patterns_relaxed(td, y, 2, 5, 3, 0.0, ints), tc.mine_patterns_relaxed(td, y, 2, 5, 3, 0.0, [0, 1, 2]))]
    assert as_tuples[0] == as_tuples[1]
