"""Fused single-item fit and adaptive bin selection: times, ratios, scaling.

200,000 rows x 40 numeric columns, B = 8, K = 200. Compares the fused call
with the three-call route (prepare_transactions, single-item mining, training
CSR) and times adaptive bin selection on one thread and on all threads.
"""
import time

import numpy as np

import _tanvor_core as tc

N_ROWS, N_COLS, B, K = 200_000, 40, 8, 200
REPEATS = 3


def best_of(fn, repeats=REPEATS):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def data():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, size=N_ROWS).astype(np.int64)
    X = rng.normal(size=(N_ROWS, N_COLS)) + y[:, None] * rng.uniform(0.0, 1.0, size=N_COLS)
    return X, y


def fused(X, y, flags):
    res = tc.prepare_and_mine_l1(X, y, B, None, flags, flags, None, K=K)
    return res, res.get_csr(N_ROWS, len(res.patterns))


def three_calls(X, y, flags):
    td = tc.prepare_transactions(X, y, B, [], flags, flags, None)
    patterns = tc.mine_patterns(td, y, 2, K, 1, 0.0, 0.0)
    return patterns, tc.build_train_matrix_csr(td, patterns)


def main():
    X, y = data()
    flags = np.zeros(N_COLS, dtype=np.uint8)
    threads = tc.openmp_get_max_threads()
    print(f"{N_ROWS} rows x {N_COLS} numeric columns, B={B}, K={K}, {threads} threads")

    t_fused, (res, csr) = best_of(lambda: fused(X, y, flags))
    print(f"prepare_and_mine_l1 + get_csr         {t_fused:8.3f} s  ({len(res.patterns)} patterns, {csr[1].size} entries)")
    if hasattr(tc, "mine_patterns"):
        t_three, (patterns, csr3) = best_of(lambda: three_calls(X, y, flags))
        print(f"prepare_transactions + mine + csr     {t_three:8.3f} s  ({len(patterns)} patterns, {csr3[1].size} entries)")
        print(f"fused speed-up                        {t_three / t_fused:8.2f}x  (goal >= 2x)")
    else:
        print("mine_patterns not available: three-call route skipped")

    candidates = [2, 3, 4, 6, 8, 12, 16]
    select = lambda: tc.select_adaptive_bins(X, y, 2, None, flags, candidates, 0.01, 1.0, 42)  # noqa: E731
    try:
        tc.openmp_set_num_threads(1)
        t_one, one = best_of(select)
        tc.openmp_set_num_threads(threads)
        t_all, many = best_of(select)
    finally:
        tc.openmp_set_num_threads(threads)
    assert np.array_equal(one.get_X_codes(), many.get_X_codes())
    efficiency = t_one / t_all / threads
    print(f"select_adaptive_bins, 1 thread        {t_one:8.3f} s")
    print(f"select_adaptive_bins, {threads} threads       {t_all:8.3f} s  (speed-up {t_one / t_all:.2f}x, "
          f"efficiency {efficiency:.2f}, goal >= 0.6)")


if __name__ == "__main__":
    main()
