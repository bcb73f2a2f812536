"""Pattern matrices (CSR) against the straightforward scipy.sparse route.

A record prepared from 200,000 rows x 40 numeric columns with B = 8, and 1,000
patterns of one to three items from distinct columns. The peer multiplies the
one-hot CSR of the rows (built beforehand, not timed) by the pattern incidence
matrix and keeps the entries equal to the pattern length. The training matrix
(`build_train_matrix_csr`) and the test matrix of the same rows
(`build_test_matrix_csr`, which also codes the raw values with the training
bins) are timed against it in this process, best of several runs, at one
thread and at all threads, and must give the same CSR. The thread counts
take turns call by call, so that a change in the machine's load while the
bench runs weighs on every count alike.
Goals: at least 30x faster than scipy with all threads, and a parallel
efficiency (1-thread time / (threads x all-thread time)) of at least 0.7.
Peak memory is the rise of the process's peak resident set during one call,
at one thread and at all threads.
"""

import os
import time

# OpenBLAS worker threads (started by NumPy/SciPy) spin and steal cores from
# the OpenMP loop under test; neither side here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import _tanvor_core as tc  # noqa: E402
from timing import best_of, load, one_hot, peak_growth_mib  # noqa: E402

N_ROWS, N_COLS, B, N_PATTERNS = 200_000, 40, 8, 1_000
REPEATS = 7


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    y = (X[:, :8] @ rng.normal(size=8) + rng.normal(size=N_ROWS) > 0).astype(np.int64)
    return X, y


def make_record(X, y):
    flags = np.zeros(N_COLS, dtype=np.uint8)
    return tc.prepare_transactions(X, y, B, None, flags, flags, None)


def make_patterns(td, seed=1):
    rng = np.random.default_rng(seed)
    item_col = np.asarray(td.item_col)
    by_col = {c: np.flatnonzero(item_col == c) + 1 for c in np.unique(item_col)}
    cols = sorted(by_col)
    patterns = []
    for _ in range(N_PATTERNS):
        chosen = rng.choice(cols, size=rng.integers(1, 4), replace=False)
        patterns.append([int(rng.choice(by_col[c])) for c in chosen])
    return patterns


def as_entries(patterns):
    entries = []
    for items in patterns:
        e = tc.PatternEntry.__new__(tc.PatternEntry)
        e.__setstate__((1.0, items, 0.0))
        entries.append(e)
    return entries


def scipy_route(onehot, patterns):
    n_items = onehot.shape[1]
    inc_rows = [i - 1 for items in patterns for i in items]
    inc_cols = [j for j, items in enumerate(patterns) for _ in items]
    inc = sp.csr_matrix((np.ones(len(inc_rows), dtype=np.int32), (inc_rows, inc_cols)), shape=(n_items, len(patterns)))
    lengths = np.array([len(items) for items in patterns], dtype=np.int32)
    counts = (onehot @ inc).tocsr()
    counts.data = (counts.data == lengths[counts.indices]).astype(np.int32)
    counts.eliminate_zeros()
    counts.sort_indices()
    return counts


def measure(name, build, t_scipy, all_threads):
    counts = sorted({1, 2, 4, all_threads})
    times = dict.fromkeys(counts, float("inf"))
    out = None
    try:
        for _ in range(REPEATS):
            for threads in counts:
                tc.openmp_set_num_threads(threads)
                t0 = time.perf_counter()
                out = build()  # frees the last call's matrix, as a caller replacing it would
                times[threads] = min(times[threads], time.perf_counter() - t0)
    finally:
        tc.openmp_set_num_threads(all_threads)
    for threads in counts:
        print(f"{name} ({threads} thr): {times[threads] * 1e3:8.1f} ms   [{load()}]")
    t_one, t_all = times[1], times[all_threads]
    print(f"  ratio scipy / native:   {t_scipy / t_all:7.1f}  (goal >= 30)   [{load()}]")
    print(f"  parallel efficiency:    {t_one / (all_threads * t_all):7.2f}  (goal >= 0.7)   [{load()}]")
    del out
    try:
        tc.openmp_set_num_threads(1)
        peak_one = peak_growth_mib(build)
    finally:
        tc.openmp_set_num_threads(all_threads)
    peak_all = peak_growth_mib(build)
    print(f"  peak memory of a call:  {peak_one:7.1f} MiB (1 thr), {peak_all:7.1f} MiB ({all_threads} thr)")


def main():
    X, y = make_data()
    td = make_record(X, y)
    patterns = make_patterns(td)
    entries = as_entries(patterns)
    onehot = one_hot(td)
    all_threads = tc.openmp_get_max_threads()

    def train():
        return tc.build_train_matrix_csr(td, entries)

    def test():
        return tc.build_test_matrix_csr(X, td, None, entries)

    t_scipy, ref = best_of(lambda: scipy_route(onehot, patterns), REPEATS)
    for build in (train, test):
        indptr, indices = build()
        assert np.array_equal(indptr, ref.indptr) and np.array_equal(indices, ref.indices), "results differ"

    print(f"matrix: {N_ROWS} rows x {N_PATTERNS} patterns, {len(ref.indices)} entries, {all_threads} threads")
    print(f"scipy.sparse one-hot @ incidence:       {t_scipy * 1e3:8.1f} ms   [{load()}]")
    print(f"  peak memory of a call:  {peak_growth_mib(lambda: scipy_route(onehot, patterns)):7.1f} MiB")
    measure("build_train_matrix_csr", train, t_scipy, all_threads)
    measure("build_test_matrix_csr ", test, t_scipy, all_threads)


if __name__ == "__main__":
    main()
