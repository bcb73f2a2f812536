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
5. Small K, where the scan dominates: records prepared from 100,000 rows x 10
   and 20,000 rows x 30 numeric columns (B = 8), and a sparse record of
   100,000 rows over 1,000 items (about 8 per row, item popularity Zipf-like),
   at K = 10, 100 and 1000, L = -1 and 3. `python bench_mining.py small-k
   [BUILD_DIR]` prints this build's figures; with BUILD_DIR (another build of
   the module, such as the previous one) both builds run in child processes,
   taking turns record by record, and the ratios peer / this build are
   printed, with a check that both returned the same patterns. The figures
   are wall times (best of several runs); on a loaded machine compare
   instruction counts instead (callgrind).
Goals: L = 3 on the large record in seconds, not minutes; the dense record at
least 3x faster than a build whose joins look each row of the partner up; at
small K no slower than the previous build on any of the section 5 records.
"""

import hashlib
import itertools
import os
import subprocess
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


def sparse_record(n_rows=100_000, n_items=1_000, per_row=8, seed=0):
    """Rows of about per_row items drawn with Zipf-like popularity, each item
    its own column; labels follow the presence of the 20 most popular."""
    rng = np.random.default_rng(seed)
    popularity = rng.zipf(1.3, size=n_items).astype(float)
    picks = rng.choice(n_items, size=(n_rows, per_row), p=popularity / popularity.sum())
    u = rng.uniform(0.05, 1.0, size=(n_rows, per_row))
    rows, y = [], np.zeros(n_rows, np.int64)
    for r in range(n_rows):
        items, first = np.unique(picks[r], return_index=True)
        rows.append([(int(i) + 1, float(v)) for i, v in zip(items, u[r, first])])
        y[r] = int((items < 20).sum() + rng.normal() > 1)
    return tc.TransactionDataCpp(rows, n_items, list(range(n_items))), y


SMALL_K_RECORDS = {
    "prepared 100000 x 10": lambda: make_record(100_000, 10, 8),
    "prepared 20000 x 30": lambda: make_record(20_000, 30, 8),
    "sparse 100000 rows, 1000 items": sparse_record,
}


def best_wall_and_cpu(fn, repeats):
    """Best wall time and best CPU time of the calling process over `repeats`
    calls (the miner runs on the calling thread alone, so CPU time leaves out
    the time a loaded machine keeps it waiting), and the last result."""
    wall, cpu, out = float("inf"), float("inf"), None
    for _ in range(repeats):
        w0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall, cpu = min(wall, time.perf_counter() - w0), min(cpu, time.process_time() - c0)
    return wall, cpu, out


def small_k_record_figures(name, repeats=5):
    """One line per (L, K): wall and CPU seconds and a digest of the patterns (bits included)."""
    td, y = SMALL_K_RECORDS[name]()
    for L in (-1, 3):
        for k in (10, 100, 1000):
            wall, cpu, res = best_wall_and_cpu(lambda: tc.mine_patterns_generic(td, y, 2, k, L, G), repeats)
            digest = hashlib.sha256(repr([(p.utility.hex(), p.items, p.ig.hex()) for p in res]).encode()).hexdigest()
            print(f"{L} {k} {wall:.6f} {cpu:.6f} {digest[:16]}", flush=True)


def small_k_in_child(build_dir, name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build_dir, os.path.dirname(os.path.abspath(__file__))]))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "small-k-record", name], env=env,
                         capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        L, k, wall, cpu, digest = line.split()
        figures[(int(L), int(k))] = (float(wall), float(cpu), digest)
    return figures


def small_k_figures(peer_dir=None, rounds=3):
    if peer_dir is None:
        for name in SMALL_K_RECORDS:
            print(f"{name}:")
            small_k_record_figures(name)
        return
    own_dir = os.path.dirname(os.path.abspath(tc.__file__))
    for name in SMALL_K_RECORDS:
        best = {}
        for _ in range(rounds):  # the builds take turns, so that both see much the same load
            for side, build_dir in (("own", own_dir), ("peer", peer_dir)):
                for key, (wall, cpu, digest) in small_k_in_child(build_dir, name).items():
                    old = best.get((side, key), (float("inf"), float("inf"), digest))
                    assert old[2] == digest, (name, key, "results changed between runs")
                    best[(side, key)] = (min(old[0], wall), min(old[1], cpu), digest)
        for L, k in sorted({key for _, key in best}, key=lambda lk: (-lk[0], lk[1])):
            own, peer = best[("own", (L, k))], best[("peer", (L, k))]
            same = "same patterns" if own[2] == peer[2] else "PATTERNS DIFFER"
            print(f"{name}, L={L:>2}, K={k:>4}: wall {own[0] * 1e3:7.1f} ms, peer {peer[0] * 1e3:7.1f} ms, "
                  f"peer/own {peer[0] / own[0]:5.2f}; CPU {own[1] * 1e3:7.1f} ms, peer {peer[1] * 1e3:7.1f} ms, "
                  f"peer/own {peer[1] / own[1]:5.2f}; {same}; {load()}")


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
    elif sys.argv[1:2] == ["small-k"]:
        small_k_figures(*sys.argv[2:3])
    elif sys.argv[1:2] == ["small-k-record"]:
        small_k_record_figures(sys.argv[2])
    else:
        main()
