import numpy as np
import pytest

import _tanvor_core as tc
from conftest import make_pattern, run_with_address_space_limit

EMPTY_PATTERNS = "^patterns list is empty \u2014 nothing to build$"


def list_record(rows):
    """A record from the list constructor; [-1] rows stay [-1]."""
    return tc.TransactionDataCpp([[(item, 1.0) for item in row] for row in rows])


def hits(rows, patterns):
    """Pure-Python subset rule: negative pattern ids set nothing, id 0 is in no row."""
    out = set()
    for j, p in enumerate(patterns):
        need = {i for i in p if i >= 0}
        for r, row in enumerate(rows):
            if need <= {i for i in row if i > 0}:
                out.add((r, j))
    return out


def csr_from_coo(rows, cols, n_rows):
    indptr = np.zeros(n_rows + 1, dtype=np.int64)
    np.add.at(indptr, np.asarray(rows, dtype=np.int64) + 1, 1)
    indptr = np.cumsum(indptr)
    order = np.lexsort((cols, rows))
    return indptr, np.asarray(cols)[order]


HIT_ROWS = [[1, 2], [-1], [2, 70], [3], [3, 3]]

# (pattern items, rows it hits) on HIT_ROWS.
HIT_TABLE = [
    ([], [0, 1, 2, 3, 4]),  # no bit set: every row, the -1 row included
    ([0], []),  # bit 0 is in no row
    ([-1], [0, 1, 2, 3, 4]),  # only negative ids: no bit set
    ([3], [3, 4]),  # an id listed twice in a row is one hit
    ([-5, 2], [0, 2]),
    ([2, 70], [2]),  # ids in two different words
    ([70, 2], [2]),
    ([500], []),  # beyond every row's ids
    ([1, 2], [0]),
    ([3, 0], []),
]


def test_hit_rule_table():
    td = list_record(HIT_ROWS)
    patterns = [make_pattern(items) for items, _ in HIT_TABLE]
    rows, cols = tc.build_train_matrix(td, patterns)
    assert rows.dtype == np.int32 and cols.dtype == np.int32
    got = set(zip(rows.tolist(), cols.tolist()))
    expected = {(r, j) for j, (_, hit_rows) in enumerate(HIT_TABLE) for r in hit_rows}
    assert got == expected
    assert expected == hits(HIT_ROWS, [items for items, _ in HIT_TABLE])
    # Serial builds are pattern-major with rows ascending.
    assert list(zip(cols.tolist(), rows.tolist())) == sorted(zip(cols.tolist(), rows.tolist()))


def test_minus_one_row_has_an_empty_csr_slice_unless_a_pattern_is_empty():
    td = list_record(HIT_ROWS)
    indptr, indices = tc.build_train_matrix_csr(td, [make_pattern([2]), make_pattern([3])])
    assert indptr.tolist() == [0, 1, 1, 2, 3, 4]
    assert indices.tolist() == [0, 0, 1, 1]
    indptr, indices = tc.build_train_matrix_csr(td, [make_pattern([2]), make_pattern([])])
    assert indptr.tolist() == [0, 2, 3, 5, 6, 7]
    assert indices.tolist() == [0, 1, 1, 0, 1, 1, 1]


def random_case(rng, n_rows, n_patterns, n_items=60):
    rows = []
    for _ in range(n_rows):
        row = sorted(rng.choice(np.arange(1, n_items + 1), size=rng.integers(0, 12), replace=False).tolist())
        rows.append(row if row else [-1])
    patterns = [rng.choice(np.arange(1, n_items + 1), size=rng.integers(1, 4), replace=False).tolist()
                for _ in range(n_patterns)]
    return rows, patterns


# Cells (rows x patterns) on both sides of the 100000-cell serial limit; with
# 3000 items every item is rare enough to be kept as a row list.
@pytest.mark.parametrize("n_rows, n_patterns, n_items", [(1000, 100, 60), (9091, 11, 60), (2000, 300, 60),
                                                         (4000, 40, 3000)])
@pytest.mark.parametrize("threads", [1, 2, 8])
def test_coo_and_csr_against_python_reference(set_threads, n_rows, n_patterns, n_items, threads):
    rng = np.random.default_rng(n_rows + n_patterns)
    rows, patterns = random_case(rng, n_rows, n_patterns, n_items)
    td = list_record(rows)
    entries = [make_pattern(p) for p in patterns]
    set_threads(threads)
    r, c = tc.build_train_matrix(td, entries)
    expected = hits(rows, patterns)
    assert len(r) == len(expected)
    assert set(zip(r.tolist(), c.tolist())) == expected
    # Pattern-major with rows ascending, whichever thread took which pattern.
    assert list(zip(c.tolist(), r.tolist())) == sorted(zip(c.tolist(), r.tolist()))

    indptr, indices = tc.build_train_matrix_csr(td, entries)
    assert indptr.dtype == np.int32 and indices.dtype == np.int32
    assert indptr.shape == (n_rows + 1,)
    ref_indptr, ref_indices = csr_from_coo(r, c, n_rows)
    assert indptr.tolist() == ref_indptr.tolist()
    assert indices.tolist() == ref_indices.tolist()
    for i in range(n_rows):
        row = indices[indptr[i]:indptr[i + 1]]
        assert np.all(np.diff(row) > 0)


def test_outputs_do_not_depend_on_the_thread_count(set_threads):
    rng = np.random.default_rng(3)
    rows, patterns = random_case(rng, 3000, 200)
    td = list_record(rows)
    entries = [make_pattern(p) for p in patterns]
    results = []
    for threads in (1, 2, 8):
        set_threads(threads)
        arrays = tc.build_train_matrix(td, entries) + tc.build_train_matrix_csr(td, entries)
        results.append([a.tolist() for a in arrays])
    assert results[0] == results[1] == results[2]


def test_results_are_new_arrays():
    td = list_record(HIT_ROWS)
    p = [make_pattern([2])]
    first = tc.build_train_matrix(td, p)
    first[0][:] = 7
    assert tc.build_train_matrix(td, p)[0].tolist() == [0, 2]
    assert first[0].tolist() == [7, 7]


X_OK = np.zeros((2, 1))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda td, p: tc.build_train_matrix(td, []), ValueError, EMPTY_PATTERNS),
        (lambda td, p: tc.build_train_matrix_csr(td, []), ValueError, EMPTY_PATTERNS),
        (lambda td, p: tc.build_test_matrix(X_OK, td, None, []), ValueError, EMPTY_PATTERNS),
        (lambda td, p: tc.build_test_matrix_csr(X_OK, td, None, []), ValueError, EMPTY_PATTERNS),
        # The shape of X_raw is checked before the pattern list.
        (lambda td, p: tc.build_test_matrix(np.zeros(3), td, None, []), ValueError, "^X_raw must be 2-D, got 1-D$"),
        (lambda td, p: tc.build_test_matrix_csr(np.zeros((2, 2, 2)), td, None, []), ValueError,
         "^X_raw must be 2-D, got 3-D$"),
        (lambda td, p: tc.build_test_matrix(np.zeros((0, 3)), td, None, p), ValueError, "^X_raw has 0 rows$"),
        (lambda td, p: tc.build_train_matrix(td, [1, 2]), TypeError, "incompatible function arguments"),
        (lambda td, p: tc.build_train_matrix(None, p), TypeError, "incompatible function arguments"),
        (lambda td, p: tc.build_test_matrix([["a"]], td, None, p), TypeError, "incompatible function arguments"),
    ],
)
def test_error_precedence(call, error, message):
    td = list_record(HIT_ROWS)
    with pytest.raises(error, match=message):
        call(td, [make_pattern([1])])


def test_memory_guard_labels(monkeypatch):
    td = list_record([[1]] * 1000)
    patterns = [make_pattern([1])] * 100
    # The budget's 90% (90000 bytes) holds the 36000-byte test transactions but
    # not the 200000-byte COO allowance of the builder.
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "100000")
    with pytest.raises(MemoryError, match=r"^TANVOR native OOM guard: refusing allocation/request of 0 MiB for "
                                          r"build_matrix bitmap/COO buffers because"):
        tc.build_train_matrix(td, patterns)
    with pytest.raises(MemoryError, match="for build_matrix bitmap/COO buffers because"):
        tc.build_test_matrix_csr(np.zeros((1000, 1)), td, None, patterns)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "30000")
    with pytest.raises(MemoryError, match="for build_test_matrix temporary transactions because"):
        tc.build_test_matrix(np.zeros((1000, 1)), td, None, patterns)


def test_memory_guard_is_asked_for_the_outputs(monkeypatch):
    # Six empty patterns hit all 1000 rows: 6000 entries. The budget's 90%
    # (22500 bytes) holds the 20048-byte bitmap/COO estimate but neither the
    # 48000-byte COO nor the 24000-byte CSR indices.
    td = list_record([[1]] * 1000)
    patterns = [make_pattern([])] * 6
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "25000")
    with pytest.raises(MemoryError, match=r"^TANVOR native OOM guard: refusing allocation/request of 0 MiB for "
                                          r"build_matrix COO output because"):
        tc.build_train_matrix(td, patterns)
    with pytest.raises(MemoryError, match="for build_matrix CSR output because"):
        tc.build_train_matrix_csr(td, patterns)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "30000")
    indptr, indices = tc.build_train_matrix_csr(td, patterns)
    assert indptr[-1] == 6000 and indices[:6].tolist() == [0, 1, 2, 3, 4, 5]



# In a child process whose address space ends a little above its size, with
# the guard's own budget out of the way: CSR indices of 36 MiB (mapped on their
# own) that cannot be mapped are a MemoryError that leaves the process running,
# and with room they come back whole.
_INDICES_CHILD = """
import os
import _tanvor_core as tc
os.environ["TANVOR_MAX_NATIVE_BYTES"] = str(10**15)
td = tc.TransactionDataCpp([[(1, 1.0)]] * 100000)
patterns = []
for _ in range(90):  # no item: every row
    e = tc.PatternEntry.__new__(tc.PatternEntry)
    e.__setstate__((1.0, [], 0.0))
    patterns.append(e)
tc.openmp_set_num_threads(int(sys.argv[2]))
tc.build_train_matrix_csr(td, patterns[:2])  # the team is started before the limit
limit_address_space(int(sys.argv[1]) * 2**20)
try:
    indptr, indices = tc.build_train_matrix_csr(td, patterns)
    print(len(indices), indices[-90:].tolist() == list(range(90)))
except MemoryError as e:
    print("MemoryError:", e)
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_csr_indices_that_cannot_be_mapped_are_a_memory_error(threads):
    outcomes = [run_with_address_space_limit(_INDICES_CHILD, margin_mib, threads) for margin_mib in (16, 512)]
    assert outcomes == ["MemoryError: TANVOR native OOM while building the training pattern matrix", "9000000 True"]


BIG_ID = 2**31 - 1


def coo_and_csr_match_reference(r, c, indptr, indices, rows, patterns):
    expected = hits(rows, patterns)
    assert len(r) == len(expected) and set(zip(r.tolist(), c.tolist())) == expected
    assert list(zip(c.tolist(), r.tolist())) == sorted(zip(c.tolist(), r.tolist()))
    ref_indptr, ref_indices = csr_from_coo(r, c, len(rows))
    assert indptr.tolist() == ref_indptr.tolist() and indices.tolist() == ref_indices.tolist()


# Ids past the record's items (unpickled patterns may carry any id) are in no
# row: their patterns hit nothing, and a 1 MB budget holds the call, whether
# the passes run serially (60 rows) or on every thread (3000 rows).
@pytest.mark.parametrize("n_rows", [60, 3000])
@pytest.mark.parametrize("threads", [1, 8])
def test_ids_past_the_record_hit_no_row_within_a_small_budget(monkeypatch, set_threads, n_rows, threads):
    rng = np.random.default_rng(n_rows)
    rows, normal = random_case(rng, n_rows, 30, n_items=60)
    # Items 1 .. 70: 61 .. 70 are the record's but in no row; 71 is past it.
    td = tc.TransactionDataCpp([[(i, 1.0) for i in row] for row in rows], n_items=70)
    patterns = normal + [[BIG_ID], [1, BIG_ID], [BIG_ID, 2], [70], [71], [-1, BIG_ID], [0, BIG_ID], [], [-3]]
    entries = [make_pattern(p) for p in patterns]
    set_threads(threads)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(10**6))
    coo_and_csr_match_reference(*tc.build_train_matrix(td, entries), *tc.build_train_matrix_csr(td, entries), rows,
                                patterns)


def test_guard_counts_the_ids_of_the_record_as_before(monkeypatch):
    # The last item of a 10^6-item record is in no row, yet the guard still
    # counts it: W = (10^6 + 65) // 64 words, 8 * W * (1000 rows + 1 pattern)
    # bytes = 119 MiB. One id further is past the record and counts nothing.
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(10**8))
    td = tc.TransactionDataCpp([[(1, 1.0)]] * 1000, n_items=10**6)
    with pytest.raises(MemoryError, match=r"request of 119 MiB for build_matrix bitmap/COO buffers because the "
                                          r"configured address-space budget is 95 MiB"):
        tc.build_train_matrix(td, [make_pattern([10**6])])
    rows, cols = tc.build_train_matrix(td, [make_pattern([10**6 + 1]), make_pattern([1])])
    assert cols.tolist() == [1] * 1000 and rows.tolist() == list(range(1000))


def test_test_matrix_of_a_list_record_codes_no_items():
    # A list-built record has no columns: every test row is [-1] whatever
    # X_cat_raw holds (its mask does not match the columns, so it is not read).
    td = list_record(HIT_ROWS)
    rows, cols = tc.build_test_matrix(np.ones((3, 2)), td, 5, [make_pattern([1]), make_pattern([])])
    assert rows.tolist() == [0, 1, 2] and cols.tolist() == [1, 1, 1]
    indptr, indices = tc.build_test_matrix_csr(np.asfortranarray(np.ones((3, 2))), td, None, [make_pattern([])])
    assert indptr.tolist() == [0, 1, 2, 3] and indices.tolist() == [0, 0, 0]
