"""The two- and three-item hot paths, and the two-item path against NumPy/SciPy.

A record prepared from 200,000 rows x 40 numeric columns with B = 8 (320
items), K = 200, G = 0. mine_patterns(L=2) is timed with 1 thread and with all
threads (best of several runs), and its peak resident memory above the
process's resident size before the call is measured (the kernel's high-water
mark, reset before the call) together with what stays resident after it. The
peer computes every pair's support per class by sparse products of the one-hot
matrix with itself (built beforehand, not timed), the gains from those counts,
and keeps the top K singles and pairs by utility under the same gates; both
sides must return the same patterns, and every thread count the same list.
mine_patterns_l3 is timed for reference.
Goals: mine_patterns(L=2) at least 15x faster than the peer with all threads,
and at least 5x faster with 8 threads than with 1.
The machine's load average is printed beside every figure: the machine is
shared, and a loaded machine gives no thread scaling.
"""

import os

# OpenBLAS worker threads (started by the record's one matrix product) spin
# and steal cores from the miner's OpenMP loops; neither side here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _tanvor_core as tc  # noqa: E402
from timing import best_of as best_time, load, one_hot, status_kib  # noqa: E402

N_ROWS, N_COLS, B, K, G = 200_000, 40, 8, 200, 0.0


def make_record(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    y = (X[:, :8] @ rng.normal(size=8) + rng.normal(size=N_ROWS) > 0).astype(np.int64)
    flags = np.zeros(N_COLS, dtype=np.uint8)
    return tc.prepare_transactions(X, y, B, None, flags, flags, None), y


def peak_and_left_mib(fn):
    """Peak resident memory during a first call of fn() above the resident size
    before it, and the resident memory the call leaves behind, in MiB. The call
    runs in a forked child, so that memory an earlier call left with the
    allocator does not hide this one's (Linux: the high-water mark is reset
    through /proc/self/clear_refs)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_kib("VmRSS")
        fn()
        os.write(write_end, f"{status_kib('VmHWM') - before} {status_kib('VmRSS') - before}".encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        peak, left = (int(v) / 1024 for v in f.read().split())
    os.waitpid(pid, 0)
    return peak, left


def entropy(counts, n):
    """The miners' entropy over the last axis: p = c * (1 / n), 0 log 0 = 0."""
    with np.errstate(divide="ignore", invalid="ignore"):
        p = counts * (1.0 / n)[..., None]
        terms = np.where(counts > 0, -np.log(np.where(counts > 0, p, 1.0)) * p, 0.0)
    return np.maximum(terms.sum(axis=-1), 0.0)


def gain_against_all(counts, totals, n):
    s = counts.sum(axis=-1)
    rest = totals - counts
    with np.errstate(divide="ignore", invalid="ignore"):
        h_child = np.where(s > 0, entropy(counts, np.maximum(s, 1).astype(float)), 0.0)
        h_rest = np.where(n - s > 0, entropy(rest, np.maximum(n - s, 1).astype(float)), 0.0)
        ig = entropy(totals[None, :], np.array([float(n)]))[0] - (s / n * h_child + (n - s) / n * h_rest)
    return np.where(s == n, np.nan, ig)


def scipy_top_k(onehot_by_class, y, td):
    """Top-K singles and pairs of distinct columns with the two-item path's
    gates: item gains not <= G, pair gain > G, utility >= riu_thresh(K). The
    per-class products use the one-hot rows of each class (split beforehand);
    candidates are ranked in NumPy."""
    n_items = onehot_by_class[0].shape[1]
    per_class = np.stack([(part.T @ part).toarray() for part in onehot_by_class], axis=-1)
    totals = np.array([part.shape[0] for part in onehot_by_class])
    n = len(y)
    iu = np.asarray(td.item_iu)
    col = np.asarray(td.item_col)
    thr = td.riu_thresh(K)
    diag = np.arange(n_items)
    single_counts = per_class[diag, diag]
    single_ig = gain_against_all(single_counts, totals, n)
    single_u = iu * single_counts.sum(axis=-1)
    ii, jj = np.triu_indices(n_items, 1)
    counts = per_class[ii, jj]
    support = counts.sum(axis=-1)
    pair_u = (iu[ii] + iu[jj]) * support
    item_ok = ~(G >= single_ig)
    ok = item_ok[ii] & item_ok[jj] & (col[ii] != col[jj]) & (support > 0) & (pair_u > 0) & (pair_u >= thr)
    ii, jj, counts, pair_u = ii[ok], jj[ok], counts[ok], pair_u[ok]
    ok = gain_against_all(counts, totals, n) > G
    ii, jj, pair_u = ii[ok], jj[ok], pair_u[ok]
    single_ok = np.flatnonzero((single_u > 0) & (single_u >= thr) & (single_ig > G))
    utility = np.concatenate([single_u[single_ok], pair_u])
    first = np.concatenate([single_ok, ii])
    second = np.concatenate([np.full(len(single_ok), -1), jj])
    best = np.argsort(-utility, kind="stable")[:K]
    return {frozenset(i + 1 for i in (first[b], second[b]) if i >= 0) for b in best}


def main():
    td, y = make_record()
    print(f"record: {N_ROWS} rows x {N_COLS} columns, B = {B}: {len(td.item_iu)} items; K = {K}, G = {G}")
    all_threads = tc.openmp_get_max_threads()
    times, results, memory = {}, {}, {}
    mine_l2 = lambda: tc.mine_patterns(td, y, 2, K, 2, G)  # noqa: E731
    mine_l3 = lambda: tc.mine_patterns_l3(td, y, 2, K, G)  # noqa: E731
    try:
        # Memory first, in children forked before this process has mined
        # anything, so no freed memory of an earlier call is there to reuse.
        for threads in (1, all_threads):
            tc.openmp_set_num_threads(threads)
            memory[threads] = peak_and_left_mib(mine_l2)
        for threads in (1, all_threads):
            tc.openmp_set_num_threads(threads)
            times["l2", threads], results["l2", threads] = best_time(mine_l2, repeats=5)
            times["l2", threads, "load"] = load()
            times["l3", threads], results["l3", threads] = best_time(mine_l3, repeats=1 if threads == 1 else 3)
            times["l3", threads, "load"] = load()
    finally:
        tc.openmp_set_num_threads(all_threads)

    onehot = one_hot(td)
    by_class = [onehot[np.flatnonzero(y == k)] for k in np.unique(y)]
    t_ref, ref = best_time(lambda: scipy_top_k(by_class, y, td), repeats=3)
    ref_load = load()
    same = {frozenset(p.items) for p in results["l2", all_threads]} == ref

    for name, label in (("l2", "mine_patterns(L=2)"), ("l3", "mine_patterns_l3")):
        t1, tn = times[name, 1], times[name, all_threads]
        lists_agree = [(p.items, p.utility.hex(), p.ig.hex()) for p in results[name, 1]] == [
            (p.items, p.utility.hex(), p.ig.hex()) for p in results[name, all_threads]
        ]
        print(
            f"{label}: 1 thread {t1:.3f} s ({times[name, 1, 'load']}), {all_threads} threads {tn:.3f} s "
            f"({times[name, all_threads, 'load']}), 1-thread / {all_threads}-thread {t1 / tn:.2f}, "
            f"same list: {lists_agree}"
        )
    for threads, (peak, left) in memory.items():
        print(f"mine_patterns(L=2) at {threads} thread(s): peak resident +{peak:.0f} MiB, "
              f"left resident +{left:.0f} MiB")
    t2 = times["l2", all_threads]
    print(f"scipy reference (pairs by sparse products): {t_ref:.3f} s ({ref_load}); same top-K: {same}")
    print(f"speed-up of mine_patterns(L=2) over the reference: {t_ref / t2:.1f}x at {all_threads} threads "
          f"(goal >= 15), {t_ref / times['l2', 1]:.1f}x at 1 thread")


if __name__ == "__main__":
    main()
