"""Pair augmentation: candidate scoring cost, the thread scaling of scoring and
of interaction selection with their peak memory at one thread and at eight,
transform throughput, interaction selection with and without partner sampling,
the strict top-K filters (dense against CSC) and the cache (a hit against the
miss it replaces).

Scoring has no peer to compare with; its cost per candidate is printed at
several row counts so that growth in rows log rows can be read off, and its
speed at the machine's threads is compared with one thread (as is interaction
selection's), both outputs asserted identical. The transform is compared with
a NumPy expression computing the same features. The machine is shared, so
every timed figure carries the one-minute load average. Peak memory is the
rise of the resident high-water mark during one call, each call in a fresh
process, beside the size of X.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_pairs.py [--quick]
"""

import argparse
import math
import os
import subprocess
import sys
import time

import numpy as np

import _tanvor_core as tc
from timing import best_of, load, peak_growth_mib


def scoring_data(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols))
    X[rng.random(X.shape) < 0.02] = np.nan
    y = (X[:, 0] * X[:, 1] + rng.normal(scale=0.5, size=rows) > 0).astype(np.int64)
    return X, y, [f"f{j}" for j in range(cols)]


def thread_scaling(label, fn, threads, repeat, target):
    """Best of `repeat` runs at one thread and at `threads`, interleaved so that
    both see the same load; the two outputs must be identical (repr spells
    every float exactly)."""
    best = {1: float("inf"), threads: float("inf")}
    loads = {1: [], threads: []}
    outputs = {}
    before = tc.openmp_get_max_threads()
    try:
        for _ in range(repeat):
            for t in (1, threads):
                tc.openmp_set_num_threads(t)
                loads[t].append(os.getloadavg()[0])
                t0 = time.perf_counter()
                out = fn()
                best[t] = min(best[t], time.perf_counter() - t0)
                outputs[t] = repr(out)
    finally:
        tc.openmp_set_num_threads(before)
    assert outputs[1] == outputs[threads], f"{label}: {threads} threads changed the result"
    ratio = best[1] / best[threads]
    print(f"  {label}: 1 thread {best[1]:.3f} s (load {min(loads[1]):.1f}-{max(loads[1]):.1f}), "
          f"{threads} threads {best[threads]:.3f} s (load {min(loads[threads]):.1f}-{max(loads[threads]):.1f}), "
          f"ratio {ratio:.1f}x (target {target}x), efficiency {ratio / threads:.2f}; {os.cpu_count()} cores")


def selection_data(rows, cols, seed=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols))
    X[rng.random(X.shape) < 0.02] = np.nan
    y = ((X[:, 0] > 0) == (X[:, 1] > 0)).astype(np.int64)
    return X, y, [f"f{j}" for j in range(cols)]


def bench_thread_scaling(score_shape, select_shape, threads, repeat):
    print(f"thread scaling, {threads} threads against one, best of {repeat}")
    X, y, names = scoring_data(*score_shape)
    thread_scaling(f"score_pair_candidates_bounded {score_shape[0]} x {score_shape[1]}",
                   lambda: tc.score_pair_candidates_bounded(X, y, names, 100), threads, repeat, 5)
    X, y, names = selection_data(*select_shape)
    thread_scaling(f"select_interaction_information_features {select_shape[0]} x {select_shape[1]}",
                   lambda: tc.select_interaction_information_features(X, y, names, 20), threads, repeat, 5)


PEAK_CALLS = {
    "score": (scoring_data, lambda X, y, names: tc.score_pair_candidates_bounded(X, y, names, 100)),
    "select": (selection_data, lambda X, y, names: tc.select_interaction_information_features(X, y, names, 20)),
}


def child_peak(call, rows, cols, threads):
    make, fn = PEAK_CALLS[call]
    X, y, names = make(rows, cols)
    tc.openmp_set_num_threads(threads)
    print(peak_growth_mib(lambda: fn(X, y, names)))


def bench_peak_memory(score_shape, select_shape, threads):
    print(f"peak memory, {threads} threads against one (each call in a fresh process)")
    for call, (rows, cols) in (("score", score_shape), ("select", select_shape)):
        peaks = {}
        for t in (1, threads):
            out = subprocess.run([sys.executable, __file__, "--peak", call, str(rows), str(cols), str(t)],
                                 capture_output=True, text=True, check=True)
            peaks[t] = float(out.stdout)
        x_mib = rows * cols * 8 / 2**20
        ratio = (peaks[threads] + x_mib) / (peaks[1] + x_mib)
        print(f"  {call} {rows} x {cols} (X {x_mib:.0f} MiB): 1 thread +{peaks[1]:.0f} MiB, "
              f"{threads} threads +{peaks[threads]:.0f} MiB; with X {ratio:.1f}x")


def bench_scoring(rows_list, cols, top_k, repeat):
    print(f"score_pair_candidates_bounded: {cols} columns, top_k={top_k}, "
          f"{tc.openmp_get_max_threads()} threads")
    print(f"{'rows':>8} {'candidates':>11} {'seconds':>9} {'us/candidate':>13} {'ns/(cand*m*log2 m)':>19}")
    for rows in rows_list:
        X, y, names = scoring_data(rows, cols)
        seconds, (kept, total) = best_of(lambda: tc.score_pair_candidates_bounded(X, y, names, top_k), repeat)
        assert len(kept) == min(top_k, total)
        per_candidate = seconds / total
        normalised = per_candidate / (rows * math.log2(rows)) * 1e9
        print(f"{rows:>8} {total:>11} {seconds:>9.3f} {per_candidate * 1e6:>13.1f} {normalised:>19.3f}   {load()}")


def numpy_features(X, left, right, ops, refs, means, scales):
    out = np.empty((X.shape[0], len(left)), dtype=np.float32)
    fns = [np.multiply, lambda a, b: np.abs(a - b), np.add, np.subtract]
    with np.errstate(all="ignore"):
        for k in range(len(left)):
            a, b = X[:, left[k]], X[:, right[k]]
            v = fns[ops[k]](a, b)
            ok = np.isfinite(a) & np.isfinite(b) & np.isfinite(v)
            out[:, k] = (np.where(ok, v, refs[k]) - means[k]) / scales[k]
    return out


def bench_transform(rows, features, cols, repeat):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(rows, cols))
    X[rng.random(X.shape) < 0.02] = np.nan
    left = rng.integers(0, cols, size=features).astype(np.int64)
    right = rng.integers(0, cols, size=features).astype(np.int64)
    ops = rng.integers(0, 4, size=features).astype(np.int8)
    refs = rng.normal(size=features)
    means = rng.normal(size=features)
    scales = rng.uniform(0.5, 2.0, size=features)
    args = (X, left, right, ops, refs, means, scales)

    native_s, native = best_of(lambda: tc.transform_pair_features(*args), repeat)
    numpy_s, reference = best_of(lambda: numpy_features(*args), repeat)
    np.testing.assert_array_equal(native, reference)
    written = native.nbytes
    print(f"transform_pair_features: {rows} rows x {features} features from {cols} columns "
          f"({written / 1e6:.0f} MB written)")
    print(f"  native {native_s:.3f} s ({written / native_s / 1e9:.2f} GB/s)   "
          f"numpy {numpy_s:.3f} s ({written / numpy_s / 1e9:.2f} GB/s)   ratio {numpy_s / native_s:.1f}x   {load()}")


def bench_selection(rows, cols, partner_sizes, repeat):
    X, y, names = selection_data(rows, cols)
    print(f"select_interaction_information_features: {rows} rows x {cols} columns")
    full_s = None
    for s in partner_sizes:
        seconds, got = best_of(lambda: tc.select_interaction_information_features(X, y, names, 20, s), repeat)
        full_s = full_s or seconds
        pairs = cols * (cols - 1) // 2 if s is None else None
        note = f"{pairs} pairs" if pairs else f"pairs touching {s} sampled partners"
        print(f"  ii_partner_size={str(s):>5} {seconds:>8.3f} s  "
              f"({note}; {full_s / seconds:.1f}x faster than all pairs)"
              f"   {load()}")
    if partner_sizes[0] is None:
        top = tc.select_interaction_information_features(X, y, names, 2)
        assert {d["name"] for d in top} == {"f0", "f1"}


def sparse_design(rows, cols, density, seed=3):
    """A CSC matrix (half binary, half continuous columns) and its dense float32 form."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, size=rows)
    per_col = int(rows * density)
    data, indices, indptr = [], [], [0]
    for j in range(cols):
        r = np.sort(rng.choice(rows, size=per_col, replace=False)).astype(np.int32)
        v = np.ones(per_col, np.float32) if j % 2 == 0 else rng.normal(size=per_col).astype(np.float32)
        v[(y[r] == j % 3) & (rng.random(per_col) < 0.3)] += 1.0  # some columns carry a little signal
        data.append(v)
        indices.append(r)
        indptr.append(indptr[-1] + per_col)
    data, indices = np.concatenate(data), np.concatenate(indices)
    indptr = np.array(indptr, dtype=np.int32)
    X = np.zeros((rows, cols), dtype=np.float32)
    X[indices, np.repeat(np.arange(cols), per_col)] = data
    discrete = (np.arange(cols) % 2 == 0).astype(np.uint8)
    return X, (data, indices, indptr), y, discrete


def bench_filters(rows, cols, density, repeat):
    X, (data, indices, indptr), y, discrete = sparse_design(rows, cols, density)
    print(f"strict top-K filters: {rows} x {cols} float32 ({X.nbytes / 1e6:.0f} MB dense), "
          f"CSC at {density:.0%} density ({data.size} stored)")
    dense_s, dense_out = best_of(lambda: tc.strict_topk_filter_dense(X, y, discrete, cols // 10, 32), repeat)
    csc_s, csc_out = best_of(lambda: tc.strict_topk_filter_csc(data, indices, indptr, rows, cols, y, discrete,
                                                               cols // 10, 32), repeat)
    np.testing.assert_array_equal(dense_out[0], csc_out[0])
    np.testing.assert_array_equal(dense_out[1], csc_out[1])
    per_col = csc_s / cols
    print(f"  dense {dense_s:.3f} s   csc {csc_s:.3f} s   ratio {dense_s / csc_s:.2f}x   "
          f"csc per column {per_col * 1e3:.2f} ms = {per_col / (rows + data.size / cols) * 1e9:.1f} ns "
          f"per (row + stored entry)   {load()}")


def bench_cache(rows, cols, top_k, repeat):
    X, y, names = scoring_data(rows, cols, seed=4)
    cache = tc.AugmentedPairCache()
    miss_s, miss = best_of(lambda: cache.score_pair_candidates(X, y, names, top_k), 1)
    hit_s, hit = best_of(lambda: cache.score_pair_candidates(X, y, names, top_k), max(repeat, 5))
    assert hit is miss and cache.stats()["score_hits"] >= 1
    sel_miss_s, sel = best_of(lambda: cache.select_interaction_information_features(X, y, names, 10), 1)
    sel_hit_s, again = best_of(lambda: cache.select_interaction_information_features(X, y, names, 10), 5)
    assert again is sel
    print(f"AugmentedPairCache: {rows} rows x {cols} columns (a hit still converts and digests X and y)")
    print(f"  score_pair_candidates  miss {miss_s:.3f} s   hit {hit_s * 1e3:.2f} ms   "
          f"ratio {miss_s / hit_s:.0f}x   {load()}")
    print(f"  select_interaction_information_features  miss {sel_miss_s * 1e3:.1f} ms   "
          f"hit {sel_hit_s * 1e3:.2f} ms   ratio {sel_miss_s / sel_hit_s:.0f}x   {load()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    parser.add_argument("--peak", nargs=4, metavar=("CALL", "ROWS", "COLS", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        call, rows, cols, peak_threads = args.peak
        child_peak(call, int(rows), int(cols), int(peak_threads))
        return
    threads = 8  # the scaling target is stated for 8 threads against one
    if args.quick:
        bench_thread_scaling((2000, 12), (5000, 40), threads, 1)
        bench_peak_memory((100000, 5), (100000, 8), threads)
        bench_scoring([1000, 2000], 10, 20, 1)
        bench_transform(20000, 100, 40, 1)
        bench_selection(5000, 40, [None, 5], 1)
        bench_filters(20000, 100, 0.05, 1)
        bench_cache(2000, 10, 20, 1)
        return
    bench_thread_scaling((20000, 50), (50000, 200), threads, 3)
    bench_peak_memory((1000000, 5), (1000000, 8), threads)
    bench_scoring([5000, 10000, 20000], 50, 100, 1)
    bench_transform(200000, 1000, 60, 3)
    bench_selection(50000, 200, [None, 20, 5], 1)
    bench_filters(200000, 1000, 0.05, 1)
    bench_cache(20000, 50, 100, 1)


if __name__ == "__main__":
    main()
