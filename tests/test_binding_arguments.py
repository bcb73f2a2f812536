"""Column names every binding refuses, and the order of the fixed-bin-count fit's checks."""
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
