"""Fixtures and helpers shared by the test modules: the thread-count fixture,
the maker of pattern entries and random mixed training data."""

import os

import numpy as np
import pytest
from hypothesis import settings

import _tanvor_core as tc

settings.register_profile("ci", max_examples=60, deadline=None, derandomize=True)
settings.register_profile("dev", max_examples=30, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))


@pytest.fixture
def set_threads():
    """openmp_set_num_threads, with the thread count restored after the test."""
    before = tc.openmp_get_max_threads()
    yield tc.openmp_set_num_threads
    tc.openmp_set_num_threads(before)


def make_pattern(items, utility=1.0, ig=0.0):
    """A PatternEntry with any items, built the way unpickling builds one."""
    entry = tc.PatternEntry.__new__(tc.PatternEntry)
    entry.__setstate__((utility, list(items), ig))
    return entry


def random_mixed(n, seed):
    """Five numeric columns (continuous with NaN and infinities, integer-valued
    with NaN, bin codes with fractions, NaN and values far out of range, a
    constant, three values), a categorical column with missing entries, and
    labels of three classes."""
    rng = np.random.default_rng(seed)
    cont = rng.normal(size=n)
    cont[rng.random(n) < 0.02] = np.nan
    cont[rng.random(n) < 0.01] = np.inf
    cont[rng.random(n) < 0.01] = -np.inf
    integer = rng.integers(-3, 25, size=n).astype(float)
    integer[rng.random(n) < 0.02] = np.nan
    precoded = rng.integers(-2, 7, size=n) + rng.choice([0.0, 0.5, 0.7], size=n)
    precoded[rng.random(n) < 0.02] = np.nan
    precoded[:3] = [1e12, -1e12, np.inf]
    few = rng.choice([0.0, 1.5, 3.0], size=n)
    X = np.column_stack([cont, integer, precoded, np.zeros(n), few])
    cats = rng.choice(np.array(["red", "green", "blue", "cyan"], dtype=object), size=n)
    cats[rng.random(n) < 0.03] = None
    signal = np.nan_to_num(cont, posinf=3, neginf=-3) + 0.2 * np.nan_to_num(integer) + (cats == "red") - few
    y = (signal + rng.normal(size=n) > 0.5).astype(np.int64) + (signal > 2.5)
    return X, y, cats
