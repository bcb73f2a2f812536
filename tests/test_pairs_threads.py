"""Pair scoring and interaction selection score their pairs on all threads and
take the results in pair order on the calling thread: every output must be the
one-thread output bit for bit (compared through repr, which spells every float
exactly), below and above the size at which the pairs go parallel, and across
more pairs than one block of scored pairs holds."""

import os

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import run_with_address_space_limit

THREAD_COUNTS = (1, 2, 8)


def hostile_data(n, p, seed):
    """Ties (few distinct values), missing and infinite values, sums and
    products that overflow, a constant column, labels with gaps and negatives,
    and one repeated name, so that equal gains are broken by names."""
    rng = np.random.default_rng(seed)
    X = rng.integers(-2, 3, size=(n, p)).astype(float)
    X[:, 1::3] = rng.normal(size=(n, len(range(1, p, 3))))
    X[rng.random(X.shape) < 0.08] = np.nan
    X[rng.random(X.shape) < 0.02] = np.inf
    X[rng.random(X.shape) < 0.03] = 1e308
    X[:, 0] = 5.0
    y = rng.choice([0, 3, 7, -1], size=n, p=[0.45, 0.3, 0.2, 0.05]).astype(np.int64)
    names = [f"c{j}" for j in range(p)]
    names[-1] = names[-2]
    return X, y, names


def same_at_every_thread_count(set_threads, compute):
    outputs = []
    for threads in THREAD_COUNTS:
        set_threads(threads)
        outputs.append(repr(compute()))
    assert outputs[1:] == outputs[:1] * (len(THREAD_COUNTS) - 1)


# (rows, columns): serial below the size threshold, parallel in one block, and
# (tiny rows, many columns) more pairs than one block; selection also codes its
# columns in parallel from (1200, 30) on.
SCORING_SHAPES = [(5, 4), (300, 30), (6, 125)]
SELECTION_SHAPES = [(5, 4), (300, 30), (1200, 30), (20, 730)]


@pytest.mark.parametrize("shape", SCORING_SHAPES)
@pytest.mark.parametrize("call", [
    lambda X, y, names: tc.score_pair_candidates(X, y, names),
    lambda X, y, names: tc.score_pair_candidates_bounded(X, y, names),
    lambda X, y, names: tc.score_pair_candidates_bounded(X, y, names, 0),
    lambda X, y, names: tc.score_pair_candidates_bounded(X, y, names, 3),
    lambda X, y, names: tc.score_pair_candidates_bounded(X, y, names, 40),
    lambda X, y, names: tc.AugmentedPairCache().score_pair_candidates(X, y, names, 25),
], ids=["natural", "bounded-all", "top0", "top3", "top40", "cache"])
def test_pair_scoring_is_the_same_at_every_thread_count(set_threads, shape, call):
    X, y, names = hostile_data(*shape, seed=shape[1])
    same_at_every_thread_count(set_threads, lambda: call(X, y, names))


@pytest.mark.parametrize("shape", SELECTION_SHAPES)
@pytest.mark.parametrize("call", [
    lambda X, y, names: tc.select_interaction_information_features(X, y, names, len(names)),
    lambda X, y, names: tc.select_interaction_information_features(X, y, names, 3),
    lambda X, y, names: tc.select_interaction_information_features(X, y, names, len(names), 3),
    lambda X, y, names: tc.AugmentedPairCache().select_interaction_information_features(X, y, names, 5, 2),
], ids=["all", "top3", "sampled-partners", "cache"])
def test_interaction_selection_is_the_same_at_every_thread_count(set_threads, shape, call):
    X, y, names = hostile_data(*shape, seed=shape[1])
    same_at_every_thread_count(set_threads, lambda: call(X, y, names))


# In a child, so that the address-space limit ends with it. A small call starts
# the team and its stacks; the limit then leaves 120 MiB beyond what the
# process holds. Scratch for all eight threads (about 0.5 GiB of rows for
# scoring, 170 MiB for selection's column coding) does not fit, while the
# three threads that can get one of the three pairs or columns need a small
# part of it.
SCRATCH_SCRIPT = """
import numpy as np, _tanvor_core as tc
tc.openmp_set_num_threads(8)
rng = np.random.default_rng(0)
X = rng.normal(size=(600_000, 3))
y = (X[:, 0] * X[:, 1] > 0).astype(np.int64)
call = {
    "score": lambda X, y: tc.score_pair_candidates_bounded(X, y, ["a", "b", "c"]),
    "select": lambda X, y: tc.select_interaction_information_features(X, y, ["a", "b", "c"], 3),
}[sys.argv[1]]
call(X[:20_000], y[:20_000])
limit_address_space(120 << 20)
limited = repr(call(X, y))
unlimit_address_space()
print(limited == repr(call(X, y)))
"""


@pytest.mark.parametrize("call", ["score", "select"])
def test_only_threads_that_can_get_work_hold_scratch(call):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    assert run_with_address_space_limit(SCRATCH_SCRIPT, call, runs_out=False, env=env) == "True"
