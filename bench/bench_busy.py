"""Small calls on a busy machine: every entry point at all threads against one thread.

Users fit beside other work (cross-validation in several processes), so a call
too small to gain from threads must not lose to one thread when the cores are
taken. This bench starts as many busy processes as the machine has cores, then
times every entry point on two small tables (the breast-cancer table of the
demo, and 5,000 x 30 generated rows) at one thread and at all threads, thread
counts taking turns call by call, best of several runs each. It prints both
times and their ratio for each entry point, once on the quiet machine and once
with the busy processes running.
Goal: under load, every entry point at all threads is at most 1.5x its one-thread
time; on the quiet machine, no slower than before.
"""

import multiprocessing as mp
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402

import _tanvor_core as tc  # noqa: E402
from timing import load  # noqa: E402

GOAL = 1.5
REPEATS = 15


def spin(stop):
    while not stop.is_set():
        pass


def tables():
    data = load_breast_cancer()
    X = np.ascontiguousarray(data.data, dtype=np.float64)
    yield "breast cancer", X, data.target.astype(np.int64)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(5_000, 30))
    y = (X[:, :6] @ rng.normal(size=6) + rng.normal(size=5_000) > 0).astype(np.int64)
    yield "5,000 x 30", X, y


def entry_points(X, y):
    """Each entry point as a call without arguments, on one table."""
    p = X.shape[1]
    flags = np.zeros(p, dtype=np.uint8)
    names = ["c%d" % j for j in range(p)]
    td = tc.prepare_transactions(X, y, -1, names, flags, flags, None)
    patterns = tc.mine_patterns(td, y, 2, 200, 3, 0.0)
    pairs = [(j, j + 1) for j in range(0, p - 1, 2)]
    Xf = np.ascontiguousarray(X, dtype=np.float32)
    mask = np.zeros(p, dtype=np.uint8)
    return {
        "prepare_transactions": lambda: tc.prepare_transactions(X, y, -1, names, flags, flags, None),
        "mine_patterns L=1": lambda: tc.mine_patterns(td, y, 2, 200, 1, 0.0),
        "mine_patterns L=2": lambda: tc.mine_patterns(td, y, 2, 200, 2, 0.0),
        "mine_patterns L=3": lambda: tc.mine_patterns(td, y, 2, 200, 3, 0.0),
        "mine_patterns L=-1": lambda: tc.mine_patterns(td, y, 2, 50, -1, 0.0),
        "build_train_matrix_csr": lambda: tc.build_train_matrix_csr(td, patterns),
        "build_test_matrix_csr": lambda: tc.build_test_matrix_csr(X, td, None, patterns),
        "select_adaptive_bins": lambda: tc.select_adaptive_bins(X, y, 2, names, flags, [4, 8, 16], 0.01),
        "prepare_and_mine_l1": lambda: tc.prepare_and_mine_l1(X, y, 8, names, flags, flags, None, K=200),
        "prepare_and_mine_l1_adaptive": lambda: tc.prepare_and_mine_l1_adaptive(
            X, y, names, flags, flags, None, [4, 8, 16], 0.01, K=200
        ),
        "prepare_and_mine_l1_fixed_numeric": lambda: tc.prepare_and_mine_l1_fixed_numeric(
            X, y, 8, names, flags, K=200
        ),
        "score_pair_candidates": lambda: tc.score_pair_candidates(X, y, names),
        "select_interaction_information_features": lambda: tc.select_interaction_information_features(
            X, y, names, 10
        ),
        "select_pair_aware_adaptive_bins": lambda: tc.select_pair_aware_adaptive_bins(
            X, y, names, [4, 8, 16], pairs, 0.01, 0.05, 32
        ),
        "strict_topk_filter_dense": lambda: tc.strict_topk_filter_dense(Xf, y, mask, 10, 16),
    }


def one_vs_all(fn, all_threads):
    """Best times of fn at one thread and at all threads, the counts taking turns."""
    best = {1: float("inf"), all_threads: float("inf")}
    for _ in range(REPEATS):
        for threads in best:
            tc.openmp_set_num_threads(threads)
            t0 = time.perf_counter()
            fn()
            best[threads] = min(best[threads], time.perf_counter() - t0)
    tc.openmp_set_num_threads(all_threads)
    return best[1], best[all_threads]


def report(title, all_threads):
    print(f"== {title}: {load()}")
    worst = 0.0
    for table, X, y in tables():
        for name, fn in entry_points(X, y).items():
            t1, tn = one_vs_all(fn, all_threads)
            ratio = tn / t1
            worst = max(worst, ratio)
            flag = "" if ratio <= GOAL else "  above goal"
            print(f"{table:14s} {name:42s} 1 thread {1e3 * t1:8.2f} ms, "
                  f"{all_threads} threads {1e3 * tn:8.2f} ms, ratio {ratio:5.2f}{flag}")
    print(f"worst ratio {worst:.2f} (goal under load: at most {GOAL})")
    return worst


def main():
    all_threads = tc.openmp_get_max_threads()
    report("quiet", all_threads)
    stop = mp.Event()
    busy = [mp.Process(target=spin, args=(stop,), daemon=True) for _ in range(os.cpu_count() or 1)]
    for proc in busy:
        proc.start()
    try:
        time.sleep(1.0)
        report(f"{len(busy)} busy processes", all_threads)
    finally:
        stop.set()
        for proc in busy:
            proc.join()


if __name__ == "__main__":
    main()
