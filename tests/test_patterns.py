import copy
import math
import pickle

import pytest

import _tanvor_core as tc
from conftest import make_pattern


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_keeps_all_members(protocol):
    entry = make_pattern([3, 1, 2], 0.75, math.nan)
    again = pickle.loads(pickle.dumps(entry, protocol=protocol))
    assert type(again) is tc.PatternEntry
    assert again.utility == 0.75
    assert again.items == [3, 1, 2]
    assert math.isnan(again.ig)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_and_state_tuple(copier):
    entry = make_pattern([7], 2.5, 0.125)
    state = entry.__getstate__()
    assert state == (2.5, [7], 0.125)
    assert type(state) is tuple and type(state[1]) is list
    clone = copier(entry)
    assert clone is not entry
    assert (clone.utility, clone.items, clone.ig) == (2.5, [7], 0.125)
    nan_clone = copier(make_pattern([2], 1.0, math.nan))
    assert math.isnan(nan_clone.ig)


def test_state_converts_elements():
    entry = tc.PatternEntry.__new__(tc.PatternEntry)
    entry.__setstate__((3, (4, 5), 1))
    assert entry.utility == 3.0 and isinstance(entry.utility, float)
    assert entry.items == [4, 5]
    assert entry.ig == 1.0


@pytest.mark.parametrize(
    "state, error, message",
    [
        ((1.0, [3, 7]), RuntimeError, r"^PatternEntry.__setstate__: expected 3-tuple, got 2$"),
        ((1.0, [3, 7], 0.5, 9), RuntimeError, r"^PatternEntry.__setstate__: expected 3-tuple, got 4$"),
        ((), RuntimeError, r"^PatternEntry.__setstate__: expected 3-tuple, got 0$"),
        (("x", [1], 0.5), RuntimeError, r"Unable to cast"),
        ((1.0, ["a"], 0.5), RuntimeError, r"Unable to cast"),
        ([1.0, [3], 0.5], TypeError, r"incompatible constructor arguments"),
    ],
)
def test_setstate_errors(state, error, message):
    fresh = tc.PatternEntry.__new__(tc.PatternEntry)
    with pytest.raises(error, match=message):
        fresh.__setstate__(state)


def test_items_read_returns_a_new_list():
    entry = make_pattern([1, 2], 1.0, 0.0)
    first = entry.items
    first.append(99)
    assert entry.items == [1, 2]
    assert entry.items is not entry.items


def test_attributes_are_read_only():
    entry = make_pattern([1], 1.0, 0.0)
    with pytest.raises(AttributeError, match="no setter"):
        entry.utility = 2.0
    with pytest.raises(AttributeError, match="no setter"):
        entry.items = [2]


@pytest.mark.parametrize("cls", [tc.PatternEntry, tc.AugmentedPatternsResult])
def test_no_python_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


def test_docstrings():
    assert tc.PatternEntry.__doc__ == "One mined TNV pattern: utility, item IDs, and information gain."
    assert "relaxed" in tc.AugmentedPatternsResult.__doc__
