"""Fixed-bin-count fused single-item fit against the plain fused fit.

200,000 rows x 40 numeric columns, B = 8, K = 200, on one thread and on all
threads. Goal: the fixed path at least 3x faster than prepare_and_mine_l1 with
all threads. Both sides must keep the same patterns and matrix entries.
"""
import os

# NumPy's BLAS threads would otherwise spin beside the OpenMP team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _tanvor_core as tc  # noqa: E402
from timing import best_of, shifted_normal_data  # noqa: E402

N_ROWS, N_COLS, B, K = 200_000, 40, 8, 200


def data():
    return shifted_normal_data(N_ROWS, N_COLS)


def entries(res):
    rows, cols = res.get_coo()
    return set(zip(rows.tolist(), cols.tolist()))


def main():
    X, y = data()
    flags = np.zeros(N_COLS, dtype=np.uint8)
    all_threads = tc.openmp_get_max_threads()
    print(f"{N_ROWS} rows x {N_COLS} numeric columns, B={B}, K={K}")

    plain = lambda: tc.prepare_and_mine_l1(X, y, B, None, flags, flags, None, K=K)  # noqa: E731
    fixed = lambda: tc.prepare_and_mine_l1_fixed_numeric(X, y, B, None, flags, K=K)  # noqa: E731
    X32 = X.astype(np.float32)
    fixed32 = lambda: tc.prepare_and_mine_l1_fixed_numeric(X32, y, B, None, flags, K=K)  # noqa: E731

    t_plain, res_plain = best_of(plain)
    print(f"prepare_and_mine_l1                         {t_plain:8.3f} s  ({len(res_plain.patterns)} patterns)")
    times = {}
    try:
        for threads in sorted({1, all_threads}):
            tc.openmp_set_num_threads(threads)
            t_fixed, res_fixed = best_of(fixed)
            t_32, _ = best_of(fixed32)
            times[threads] = t_fixed
            same = [p.items for p in res_fixed.patterns] == [p.items for p in res_plain.patterns]
            assert same and entries(res_fixed) == entries(res_plain), "fixed and plain paths disagree"
            print(f"prepare_and_mine_l1_fixed_numeric {threads:2d} thr   {t_fixed:8.3f} s  "
                  f"(float32 {t_32:.3f} s)  speed-up vs plain {t_plain / t_fixed:6.2f}x")
    finally:
        tc.openmp_set_num_threads(all_threads)
    if len(times) > 1:
        scaling = times[1] / times[all_threads]
        print(f"thread scaling of the fixed path            {scaling:8.2f}x on {all_threads} threads")
    print(f"fixed vs plain, all threads                 {t_plain / times[all_threads]:8.2f}x  (goal >= 3x)")


if __name__ == "__main__":
    main()
