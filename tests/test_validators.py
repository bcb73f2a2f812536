"""Argument validators and the categorical reader, reached through prepare_transactions."""

import math
import re

import numpy as np
import pytest

import _tanvor_core as core

Y5 = np.array([0, 1, 0, 1, 1], dtype=np.int64)
ONE_CAT = np.array([1], dtype=np.uint8)
NOT_INT = np.array([0], dtype=np.uint8)


def prepare(X=None, y=Y5, is_cat=ONE_CAT, is_int=NOT_INT, X_cat_raw=None, B=2):
    if X is None:
        X = np.zeros((len(y), len(is_cat)))
    return core.prepare_transactions(X, y, B, [], is_cat, is_int, X_cat_raw)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"X": np.zeros((5, 1, 1))}, "X_num must be 2-D, got 3-D"),
        ({"X": np.zeros(5)}, "X_num must be 2-D, got 1-D"),
        ({"X": np.zeros((0, 1)), "y": np.zeros(0, dtype=np.int64)}, "X_num has 0 rows"),
        ({"y": np.zeros((5, 1), dtype=np.int64)}, "y must be 1-D, got 2-D"),
        ({"X": np.zeros((6, 1))}, "y length 5 does not match expected 6"),
        ({"is_cat": np.zeros((1, 1), dtype=np.uint8)}, "is_cat must be 1-D, got 2-D"),
        ({"X": np.zeros((5, 2)), "is_int": np.zeros(2, dtype=np.uint8)}, "is_cat length 1 does not match expected 2"),
        ({"is_int": np.zeros(3, dtype=np.uint8)}, "is_int length 3 does not match expected 1"),
    ],
)
def test_shape_checks_name_the_argument_and_the_values(kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        prepare(**kwargs)


def test_two_d_input_with_zero_columns_passes_the_shape_check():
    # The validator lets it through; the core then rejects it with its own message.
    with pytest.raises(ValueError, match="^X must have at least one column$"):
        prepare(X=np.zeros((5, 0)), is_cat=np.zeros(0, np.uint8), is_int=np.zeros(0, np.uint8))


def categories(column):
    return prepare(X_cat_raw=[column]).cat_categories[0]


def present_rows(column):
    """Rows that found an item of the categorical column."""
    td = prepare(X_cat_raw=[column])
    return [items != [(-1, 0.0)] for items in td.transactions]


@pytest.mark.parametrize(
    "column, expected_categories, expected_present",
    [
        # None and NaN are missing; numbers read as str() of the value.
        (np.array([None, "a", math.nan, 7, 2.5], dtype=object), ["2.5", "7", "a"], [False, True, False, True, True]),
        # NumPy turns a list of strings and NaN into a string array: "nan" is a category.
        (["x", math.nan, "x", "y", "y"], ["nan", "x", "y"], [True, True, True, True, True]),
        # bytes never convert to a float, so b"nan" is present; bools print as True/False.
        (np.array([b"nan", True, False, None, np.float64("nan")], dtype=object), ["False", "True", "b'nan'"],
         [True, True, True, False, False]),
    ],
)
def test_categorical_values_are_classified_as_missing_or_present(column, expected_categories, expected_present):
    assert categories(column) == expected_categories
    # Every category here carries information about the labels, so exactly the present rows find an item.
    assert present_rows(column) == expected_present


def test_missing_categorical_input_leaves_the_column_without_bins():
    X = np.column_stack([np.zeros(4), np.arange(4.0)])
    kinds = dict(X=X, y=np.array([0, 0, 1, 1], np.int64), is_cat=np.array([1, 0], np.uint8),
                 is_int=np.zeros(2, np.uint8))
    no_entry = prepare(X_cat_raw=[None, None], **kinds)
    assert no_entry.nb_col[0] == 0 and no_entry.cat_categories[0] == [] and 0 not in no_entry.item_col
    assert no_entry.transactions == prepare(X_cat_raw=None, **kinds).transactions
    assert prepare(X_cat_raw=None).cat_categories == prepare(X_cat_raw=[None]).cat_categories == [[]]


def test_entries_of_non_categorical_columns_and_extra_entries_are_never_read():
    X = np.arange(10.0).reshape(5, 2)
    td = core.prepare_transactions(X, Y5, 2, [], np.array([0, 1], np.uint8), np.zeros(2, np.uint8),
                                   [object(), ["a", "b", "a", "b", "b"], object()])
    assert td.cat_categories[1] == ["a", "b"]


@pytest.mark.parametrize(
    "X_cat_raw, error, message",
    [
        (42, TypeError, "^'int' object is not iterable$"),
        ([], IndexError, "^list index out of range$"),
        ([["a", "b"]], IndexError, "^list index out of range$"),
    ],
)
def test_malformed_categorical_input_raises_the_python_error(X_cat_raw, error, message):
    with pytest.raises(error, match=message):
        prepare(X_cat_raw=X_cat_raw)
