"""The generic recursive miner (mine_patterns_generic).

1. A record prepared from 100,000 rows x 30 numeric columns with B = 8 (240
   items), K = 100, G = 0, for L = 3 and L = -1: best of several runs with the
   EUCS pair table left to its default decision and with it switched off
   (TANVOR_EUCS_ENABLE=0).
2. Pruning against exhaustion on a reduced record (3,000 rows x 8 columns,
   B = 4): a NumPy reference scores every pattern of up to three items of
   distinct columns (cover by boolean AND, gain by the miners' formula) and
   keeps the top K; both are timed, the returned utilities are checked against
   the reference, and the overlap of the two top-K sets is printed (it may fall
   short of K where the miner's gain gates or cover de-duplication bite).
3. mine_patterns (the dispatch) at L = 1, 2, 3 on the large record, and an
   end-to-end fit (prepare + mine L = 2 + training CSR) timed as a whole with
   each stage's share of the total.
4. Unlimited length (L = -1) where the joins dominate: a dense record of 2,000
   rows x 40 items, each item present in 45-95 % of the rows with its own
   utility in each row (far above the density at which the EUCS pair table is
   built), at K = 10, 100 and 1000; and a record prepared from 20,000 rows x 30
   numeric columns (B = 8) at K = 1000. `python bench_mining.py joins` runs
   this section alone, so that two builds can be timed in turn.
Goals: L = 3 on the large record in seconds, not minutes; the dense record at
least 3x faster than a build whose joins look each row of the partner up.
"""

import itertools
import os
import sys
import time

# OpenBLAS worker threads (started by the records' matrix products) spin and
# steal cores from the single-threaded miner; it uses no BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _tanvor_core as tc  # noqa: E402
from timing import best_of, load  # noqa: E402

K, G = 100, 0.0


def make_record(n_rows, n_cols, B, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_cols))
    y = (X[:, :6] @ rng.normal(size=6) + rng.normal(size=n_rows) > 0).astype(np.int64)
    flags = np.zeros(n_cols, dtype=np.uint8)
    return tc.prepare_transactions(X, y, B, None, flags, flags, None), y


def dense_record(n_rows=2_000, n_items=40, seed=0):
    """Items present in 45-95 % of the rows, a utility of their own in each."""
    rng = np.random.default_rng(seed)
    present = rng.random((n_rows, n_items)) < rng.uniform(0.45, 0.95, size=n_items)
    u = rng.uniform(0.05, 1.0, size=(n_rows, n_items))
    rows = [[(int(j) + 1, float(u[r, j])) for j in np.flatnonzero(present[r])] for r in range(n_rows)]
    y = (present[:, :5].sum(axis=1) + rng.normal(size=n_rows) > 3.5).astype(np.int64)
    return tc.TransactionDataCpp(rows, n_items, list(range(n_items))), y


def join_figures():
    td, y = dense_record()
    for k in (10, 100, 1000):
        secs, res = best_of(lambda: tc.mine_patterns_generic(td, y, 2, k, -1, G), repeats=5)
        longest = max((len(p.items) for p in res), default=0)
        print(f"dense record 2000 x 40, L=-1, K={k:>4}: {secs:7.3f} s, {len(res)} patterns, longest {longest}; "
              f"{load()}")
    td, y = make_record(20_000, 30, 8)
    secs, res = best_of(lambda: tc.mine_patterns_generic(td, y, 2, 1000, -1, G), repeats=5)
    print(f"prepared 20000 x 30, L=-1, K=1000: {secs:7.3f} s, {len(res)} patterns; {load()}")


def with_eucs(value, fn):
    old = os.environ.get("TANVOR_EUCS_ENABLE")
    if value is None:
        os.environ.pop("TANVOR_EUCS_ENABLE", None)
    else:
        os.environ["TANVOR_EUCS_ENABLE"] = value
    try:
        return fn()
    finally:
        if old is None:
            os.environ.pop("TANVOR_EUCS_ENABLE", None)
        else:
            os.environ["TANVOR_EUCS_ENABLE"] = old


def entropy(counts, n):
    p = counts * (1.0 / n)
    return max(0.0, float(-(np.log(p[counts > 0]) * p[counts > 0]).sum()))


def gain(child, parent, y, n_cls):
    n_c, n_p = int(child.sum()), int(parent.sum())
    if n_c == 0 or n_p == 0:
        return 0.0
    if n_c == n_p:
        return float("nan")
    cc = np.bincount(y[child], minlength=n_cls)
    pc = np.bincount(y[parent], minlength=n_cls)
    n_r = n_p - n_c
    h_r = entropy(pc - cc, n_r) if n_r > 0 else 0.0
    return entropy(pc, n_p) - ((n_c / n_p) * entropy(cc, n_c) + (n_r / n_p) * h_r)


def reference_top_k(td, y, k, max_len):
    """Every pattern of up to max_len candidates of distinct columns, in rank
    order, scored directly; the top k by utility with gain > G."""
    n_items = len(td.item_iu)
    n_rows = len(td.transactions)
    onehot = np.zeros((n_rows, n_items + 1), dtype=bool)
    for r, row in enumerate(td.transactions):
        for item, _ in row:
            if item > 0:
                onehot[r, item] = True
    iu, twu, col = np.array(td.item_iu), np.array(td.item_twu), td.item_col
    thr = td.riu_thresh(k)
    cands = sorted((i for i in range(1, n_items + 1) if twu[i - 1] >= thr), key=lambda i: (twu[i - 1], i))
    everyone = np.ones(len(y), dtype=bool)
    scored = []
    for size in range(1, max_len + 1):
        for combo in itertools.combinations(cands, size):
            if len({col[i - 1] for i in combo}) < size:
                continue
            cover = np.logical_and.reduce([onehot[:, i] for i in combo])
            support = int(cover.sum())
            if support == 0:
                continue
            utility = support * float(iu[[i - 1 for i in combo]].sum())
            parent = everyone if size <= 2 else np.logical_and.reduce([onehot[:, i] for i in combo[:-2]])
            g = gain(cover, parent, y, 2)
            if utility > 0 and g > G and utility >= thr:
                scored.append((utility, combo))
    scored.sort(reverse=True)
    return {combo: u for u, combo in scored[:k]}, {combo: u for u, combo in scored}


def end_to_end(n_rows, n_cols, B, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_cols))
    y = (X[:, :6] @ rng.normal(size=6) + rng.normal(size=n_rows) > 0).astype(np.int64)
    flags = np.zeros(n_cols, dtype=np.uint8)
    t0 = time.perf_counter()
    td = tc.prepare_transactions(X, y, B, None, flags, flags, None)
    t1 = time.perf_counter()
    patterns = tc.mine_patterns(td, y, 2, K, 2, G)
    t2 = time.perf_counter()
    tc.build_train_matrix_csr(td, patterns)
    t3 = time.perf_counter()
    stages = {"prepare": t1 - t0, "mine L=2": t2 - t1, "train CSR": t3 - t2}
    total = t3 - t0
    shares = ", ".join(f"{name} {secs:.3f} s ({100 * secs / total:.0f}%)" for name, secs in stages.items())
    print(f"end-to-end fit {n_rows} x {n_cols}: {total:.3f} s = {shares}")


def main():
    td, y = make_record(100_000, 30, 8)
    for L in (1, 2, 3):
        secs, res = best_of(lambda: tc.mine_patterns(td, y, 2, K, L, G))
        print(f"mine_patterns L={L}: {secs:7.3f} s, {len(res)} patterns")
    print(f"record: {len(td.transactions)} rows, {len(td.item_iu)} items; K={K}, G={G}")
    for L in (3, -1):
        for label, switch in (("EUCS default", None), ("EUCS off", "0")):
            secs, res = with_eucs(switch, lambda: best_of(lambda: tc.mine_patterns_generic(td, y, 2, K, L, G)))
            longest = max((len(p.items) for p in res), default=0)
            print(f"L={L:>2} {label:<12}: {secs:7.3f} s, {len(res)} patterns, longest {longest}")

    td_s, y_s = make_record(3_000, 8, 4, seed=1)
    k_s, l_s = 20, 3
    t_ref, (ref_top, ref_all) = best_of(lambda: reference_top_k(td_s, y_s, k_s, l_s), repeats=1)
    t_mine, res = best_of(lambda: tc.mine_patterns_generic(td_s, y_s, 2, k_s, l_s, G), repeats=5)
    got = {tuple(p.items): p.utility for p in res}
    for items, u in got.items():
        assert np.isclose(u, ref_all[items], rtol=1e-9), (items, u, ref_all[items])
    overlap = len(set(got) & set(ref_top))
    print(
        f"reduced record ({len(td_s.transactions)} rows, {len(td_s.item_iu)} items, K={k_s}, L={l_s}): "
        f"miner {t_mine * 1e3:.2f} ms, exhaustive NumPy {t_ref * 1e3:.1f} ms, "
        f"ratio {t_ref / t_mine:.0f}x, top-K overlap {overlap}/{len(ref_top)}"
    )
    end_to_end(100_000, 30, 8)
    join_figures()


if __name__ == "__main__":
    if sys.argv[1:] == ["joins"]:
        join_figures()
    else:
        main()
