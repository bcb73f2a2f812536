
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


def test_reimport_yields_completed_module():
    import importlib
    import sys

    del sys.modules["_tanvor_core"]
    again = importlib.import_module("_tanvor_core")
    assert again.TransactionDataCpp is tc.TransactionDataCpp
