"""Fixtures and helpers shared by the test modules: the thread-count fixture,
the maker of pattern entries and their reading as tuples, random mixed training data and child interpreters
that measure or limit their own memory."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import settings

# Teams keep every thread they ask for, so that the thread cases run on teams
# however busy the machine running the tests is (child interpreters inherit it).
os.environ["TANVOR_TEAM_PACE"] = "off"

import _tanvor_core as tc  # noqa: E402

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


def as_tuples(patterns):
    """(utility, items, ig) of each pattern in order, the relaxed patterns after
    the others for a relaxed result; a NaN gain reads as "nan", so that equal
    results compare equal."""
    if isinstance(patterns, tc.AugmentedPatternsResult):
        return as_tuples(patterns.patterns) + as_tuples(patterns.relaxed_patterns)
    return [(p.utility, list(p.items), "nan" if math.isnan(p.ig) else p.ig) for p in patterns]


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


# Exit status of a child whose address-space limit cannot be set.
_CANNOT_LIMIT = 77

# Defined in every child before its script: `address_space()` and
# `peak_resident()` are the child's size and its peak resident size in bytes
# (the peak starts afresh at exec), `limit_address_space(headroom)` lets the
# soft limit end that many bytes above the size, `unlimit_address_space()`
# gives the old limit back.
_CHILD_PRELUDE = f"""
import resource, sys
def _status_bytes(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))
def address_space():
    return _status_bytes("VmSize")
def peak_resident():
    return _status_bytes("VmHWM")
_soft_limit, _hard_limit = resource.getrlimit(resource.RLIMIT_AS)
def limit_address_space(headroom):
    try:
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, _hard_limit))
    except (ValueError, OSError):
        sys.exit({_CANNOT_LIMIT})
def unlimit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (_soft_limit, _hard_limit))
"""


def run_child(script, *args, env=None, timeout=300):
    """Runs script (with args as sys.argv[1:]) in a child interpreter, so that
    what it measures or limits is its own, and returns the child's output,
    stripped, once it has exited cleanly. Skips off Linux (the child reads
    /proc) and where the child cannot set its address-space limit."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the child reads its sizes from /proc")
    done = subprocess.run([sys.executable, "-c", _CHILD_PRELUDE + script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode == _CANNOT_LIMIT:
        pytest.skip("the address space cannot be limited here")
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


def run_with_address_space_limit(script, *args, runs_out=True, **kwargs):
    """run_child for a script that limits its address space; skipped under the
    sanitizer when the address space is meant to run out (its allocator then
    ends the process)."""
    if runs_out and "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator ends the process when the address space runs out")
    return run_child(script, *args, **kwargs)
