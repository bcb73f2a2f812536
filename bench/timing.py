"""Helpers shared by the benchmarks: best-of timing, generated inputs and the
one-hot matrix of a record's transactions that the scipy routes start from."""

import os
import time

import numpy as np


def best_of(fn, repeats=3):
    """Best wall time of `repeats` calls of fn, and the last call's result."""
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def load():
    """The machine's load averages, printed beside every figure."""
    return "load %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count())


def status_kib(field):
    """A memory field of /proc/self/status (VmRSS, VmHWM, …) in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


def peak_growth_mib(fn):
    """Resident high-water mark reached during fn() above the resident size before it."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset VmHWM to the current resident size
    before = status_kib("VmRSS")
    out = fn()
    peak = status_kib("VmHWM")
    del out
    return (peak - before) / 1024


def shifted_normal_data(n_rows, n_cols, seed=0):
    """Binary labels and normal columns shifted by a per-column amount in class 1."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, size=n_rows).astype(np.int64)
    X = rng.normal(size=(n_rows, n_cols)) + y[:, None] * rng.uniform(0.0, 1.0, size=n_cols)
    return X, y


def one_hot(td):
    """Rows x items CSR matrix with a 1 where the transaction holds the item."""
    import scipy.sparse as sp

    rows, cols = [], []
    for r, row in enumerate(td.transactions):
        for item, _ in row:
            if item > 0:
                rows.append(r)
                cols.append(item - 1)
    data = np.ones(len(rows), dtype=np.int32)
    return sp.csr_matrix((data, (rows, cols)), shape=(len(td.transactions), len(td.item_iu)))
