"""Class counts of every miner run over the labels present, not up to n_cls or
the largest label: gains are those of the same labels renumbered 0, 1, ..."""

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import as_tuples
from mining_reference import random_reference

MINERS = {
    "single": lambda td, y, n_cls: tc.mine_patterns(td, y, n_cls, 8, 1, 0.0),
    "two": lambda td, y, n_cls: tc.mine_patterns_l2(td, y, n_cls, 8, 0.0),
    "three": lambda td, y, n_cls: tc.mine_patterns_l3(td, y, n_cls, 8, 0.0),
    "generic": lambda td, y, n_cls: tc.mine_patterns_generic(td, y, n_cls, 8, 3, 0.0),
    "relaxed generic": lambda td, y, n_cls: tc.mine_patterns_relaxed(td, y, n_cls, 8, 3, 0.0, [1]),
    "relaxed two": lambda td, y, n_cls: tc.mine_patterns_relaxed(td, y, n_cls, 8, 2, 0.0, [1]),
    "augmented two": lambda td, y, n_cls: tc.mine_patterns_l2_augmented_patterns(td, y, n_cls, 8, 0.0, [1]),
}


@pytest.fixture(scope="module")
def record():
    ref = random_reference(np.random.default_rng(5), n_rows=20, n_cols=4, n_cls=3)
    return ref.record(), np.array(ref.labels)


@pytest.mark.parametrize("miner", MINERS)
@pytest.mark.parametrize(
    "values, n_cls",
    [
        ((0, 5, 2 * 10**9), 2**31 - 1),
        ((0, 10**8, 10**8 + 1), 10**8 + 2),
        ((3, 7, 11), 12),
    ],
)
def test_sparse_label_values_mine_as_their_ranks(record, miner, values, n_cls):
    td, y = record
    expected = as_tuples(MINERS[miner](td, y, 3))
    assert expected
    assert as_tuples(MINERS[miner](td, np.array(values)[y], n_cls)) == expected


@pytest.mark.parametrize("miner", MINERS)
def test_labels_at_or_above_n_cls_stay_out_of_every_class(record, miner):
    # Class 2 moved to 2 * 10^9 = n_cls is outside [0, n_cls), as -1 is.
    td, y = record
    expected = as_tuples(MINERS[miner](td, np.where(y == 2, -1, y), 2))
    assert as_tuples(MINERS[miner](td, np.where(y == 2, 2 * 10**9, y * 7), 2 * 10**9)) == expected
