
import os
import subprocess
import sys

import pytest

import _tanvor_core as tc


def test_module_doc_and_openmp_controls():
    assert tc.__doc__.startswith("TANVORClassifierNative \u2014 ")
    assert tc.openmp_available() is True
    before = tc.openmp_get_max_threads()
    try:
        tc.openmp_set_num_threads(1)
        assert tc.openmp_get_max_threads() == 1
    finally:
        tc.openmp_set_num_threads(before)


@pytest.mark.parametrize("n", [0, -3])
def test_set_num_threads_rejects_non_positive(n):
    before = tc.openmp_get_max_threads()
    with pytest.raises(ValueError, match=f"^Thread count must be >= 1, got {n}$"):
        tc.openmp_set_num_threads(n)
    assert tc.openmp_get_max_threads() == before


def test_set_num_threads_refuses_a_count_above_the_ceiling():
    before = tc.openmp_get_max_threads()
    ceiling = max(64, 4 * os.cpu_count())
    tc.openmp_set_num_threads(ceiling)
    try:
        with pytest.raises(ValueError, match=f"^Thread count must be <= {ceiling}, got 100000$"):
            tc.openmp_set_num_threads(100_000)
        assert tc.openmp_get_max_threads() == ceiling
    finally:
        tc.openmp_set_num_threads(before)


def test_huge_omp_num_threads_runs_on_the_ceiling():
    # In a child: the environment's thread count is read when OpenMP starts.
    script = """
import numpy as np, _tanvor_core as tc
rng = np.random.default_rng(0)
X = rng.normal(size=(2000, 40)); y = (X[:, 0] > 0).astype(np.int64)
fit = tc.prepare_and_mine_l1_fixed_numeric(X, y, 6, None, np.zeros(40, np.uint8))
td = tc.prepare_transactions(X, y, 4, None, np.zeros(40, np.uint8), np.zeros(40, np.uint8), None)
pats = tc.mine_patterns(td, y, 2, 50, 3, 0.0)
print(tc.openmp_get_max_threads(), len(fit.get_coo()[0]) > 0, len(pats) > 0)
"""
    env = dict(os.environ, OMP_NUM_THREADS="100000")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(max(64, 4 * os.cpu_count())), "True", "True"]


def test_reimport_yields_completed_module():
    import importlib
    import sys

    del sys.modules["_tanvor_core"]
    again = importlib.import_module("_tanvor_core")
    assert again.TransactionDataCpp is tc.TransactionDataCpp
