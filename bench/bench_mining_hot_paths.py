"""The two- and three-item hot paths, and the two-item path against NumPy/scipy.

A record prepared from 200,000 rows x 40 numeric columns with B = 8 (320
items), K = 200, G = 0. mine_patterns_l2 and mine_patterns_l3 are timed with 1
thread and with all threads (best of several runs). The peer computes every
pair's support per class by sparse products of the one-hot matrix with itself
(built beforehand, not timed), the gains from those counts, and keeps the top
K singles and pairs by utility under the same gates; both sides must return the
same patterns.
Goals: mine_patterns_l2 at least 10x faster than the peer with all threads; a
parallel efficiency (1-thread time / (threads x all-thread time)) of at least
0.6 for both paths; mine_patterns_l3 within 5x of mine_patterns_l2.
"""


import numpy as np

import _tanvor_core as tc
from timing import best_of as best_time, one_hot

N_ROWS, N_COLS, B, K, G = 200_000, 40, 8, 200, 0.0


def make_record(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    y = (X[:, :8] @ rng.normal(size=8) + rng.normal(size=N_ROWS) > 0).astype(np.int64)
    flags = np.zeros(N_COLS, dtype=np.uint8)
    return tc.prepare_transactions(X, y, B, None, flags, flags, None), y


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


def scipy_top_k(onehot, y, td):
    """Top-K singles and pairs of distinct columns with the two-item path's
    gates: item gains not <= G, pair gain > G, utility >= riu_thresh(K)."""
    n_items = onehot.shape[1]
    classes = np.unique(y)
    per_class = np.stack([(onehot[y == k].T @ onehot[y == k]).toarray() for k in classes], axis=-1)
    totals = np.array([(y == k).sum() for k in classes])
    n = len(y)
    iu = np.asarray(td.item_iu)
    col = np.asarray(td.item_col)
    thr = td.riu_thresh(K)
    single_counts = per_class[np.arange(n_items), np.arange(n_items)]
    single_ig = gain_against_all(single_counts, totals, n)
    single_u = iu * single_counts.sum(axis=-1)
    pair_ig = gain_against_all(per_class, totals, n)
    support = per_class.sum(axis=-1)
    pair_u = (iu[:, None] + iu[None, :]) * support
    item_ok = ~(G >= single_ig)
    upper = np.triu(np.ones((n_items, n_items), dtype=bool), 1)
    pair_ok = upper & item_ok[:, None] & item_ok[None, :] & (col[:, None] != col[None, :])
    pair_ok &= (support > 0) & (pair_ig > G) & (pair_u > 0) & (pair_u >= thr)
    single_ok = (single_u > 0) & (single_u >= thr) & (single_ig > G)
    cand = [(single_u[i], (i + 1,)) for i in np.flatnonzero(single_ok)]
    ii, jj = np.nonzero(pair_ok)
    cand += [(pair_u[i, j], (i + 1, j + 1)) for i, j in zip(ii, jj)]
    cand.sort(key=lambda c: -c[0])
    return {frozenset(items) for _, items in cand[:K]}


def main():
    td, y = make_record()
    print(f"record: {N_ROWS} rows x {N_COLS} columns, B = {B}: {len(td.item_iu)} items; K = {K}, G = {G}")
    all_threads = tc.openmp_get_max_threads()
    times = {}
    results = {}
    try:
        for threads in (1, all_threads):
            tc.openmp_set_num_threads(threads)
            for name in ("mine_patterns_l2", "mine_patterns_l3"):
                f = getattr(tc, name)
                times[name, threads], results[name, threads] = best_time(lambda: f(td, y, 2, K, G))
    finally:
        tc.openmp_set_num_threads(all_threads)

    onehot = one_hot(td)
    t_ref, ref = best_time(lambda: scipy_top_k(onehot, y, td), repeats=2)
    hot = {frozenset(p.items) for p in results["mine_patterns_l2", all_threads]}
    same = hot == ref
    for name in ("mine_patterns_l2", "mine_patterns_l3"):
        t1, tn = times[name, 1], times[name, all_threads]
        sets_agree = {frozenset(p.items) for p in results[name, 1]} == {
            frozenset(p.items) for p in results[name, all_threads]
        }
        print(
            f"{name}: 1 thread {t1:.3f} s, {all_threads} threads {tn:.3f} s, "
            f"efficiency {t1 / (all_threads * tn):.2f} (goal >= 0.6), same patterns: {sets_agree}"
        )
    t2 = times["mine_patterns_l2", all_threads]
    t3 = times["mine_patterns_l3", all_threads]
    print(f"scipy reference (pairs by sparse products): {t_ref:.3f} s; same top-K as mine_patterns_l2: {same}")
    print(f"speed-up of mine_patterns_l2 over the reference: {t_ref / t2:.1f}x (goal >= 10)")
    print(f"mine_patterns_l3 / mine_patterns_l2: {t3 / t2:.2f} (goal <= 5)")
    n_triplets = sum(len(p.items) == 3 for p in results["mine_patterns_l3", all_threads])
    print(f"mine_patterns_l3 returned {n_triplets} triplets among its {len(results['mine_patterns_l3', all_threads])}")


if __name__ == "__main__":
    main()
