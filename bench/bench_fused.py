"""Fused single-item fits and adaptive bin selection: times, ratios, scaling.

First the goal: on 200,000 x 40 and 1,000,000 x 20, float64 and float32,
B = 8, K = 200, each fused call (plain and fixed bin count, with get_csr)
against the three-call route (prepare_transactions, single-item mining,
training CSR) at the machine's threads (goal: at least 2.5x), and the adaptive
fused call against adaptive selection followed by that route on the codes
(in proportion). Then on 200,000 x 40, K = 50: the plain fused call against
the three-call route in one process at the machine's threads and on one
thread, times adaptive bin selection on one thread and on all threads and the
memory it leaves resident, the fixed-bin-count path against the plain fused
path, and the adaptive fused path against select_adaptive_bins followed by
the fused fit on the codes. Every figure is printed with the machine's load.
Last, the peak memory of the plain fused fit with every label distinct
(20,000 rows x 20 columns, B = 100), whose per-item class counts are its
largest table, measured in a fresh child process at one and at all threads.
"""

import subprocess
import sys

import numpy as np

import _tanvor_core as tc
from timing import best_of, load, peak_growth_mib, shifted_normal_data

N_ROWS, N_COLS, B, K = 200_000, 40, 8, 50
REPEATS = 5
GOAL_SIZES = [(200_000, 40), (1_000_000, 20)]
GOAL_K = 200
CANDIDATES = [2, 3, 4, 6, 8, 12, 16]


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def data():
    return shifted_normal_data(N_ROWS, N_COLS)


def fused(X, y, flags):
    res = tc.prepare_and_mine_l1(X, y, B, None, flags, flags, None, K=K)
    return res, res.get_csr(N_ROWS, len(res.patterns))


def three_calls(X, y, flags):
    td = tc.prepare_transactions(X, y, B, [], flags, flags, None)
    patterns = tc.mine_patterns(td, y, 2, K, 1, 0.0, 0.0)
    return patterns, tc.build_train_matrix_csr(td, patterns)


def with_threads(count, fn, repeats=3):
    before = tc.openmp_get_max_threads()
    tc.openmp_set_num_threads(count)
    try:
        return best_of(fn, repeats)
    finally:
        tc.openmp_set_num_threads(before)


def item_entries(patterns, csr):
    """The matrix's entries as sorted (item, row) keys."""
    indptr, indices = csr
    items = np.array([p.items[0] for p in patterns], dtype=np.int64)
    rows = np.repeat(np.arange(len(indptr) - 1, dtype=np.int64), np.diff(indptr))
    return np.sort(items[indices] * (len(indptr) - 1) + rows)


def same_fit(fused_out, three_out):
    # Preparation rounds utilities to six decimals, which can reorder ties:
    # the same items must cover the same rows.
    (res, csr), (patterns, csr3) = fused_out, three_out
    return np.array_equal(item_entries(res.patterns, csr), item_entries(patterns, csr3))


def goal_ratios():
    """Each fused call against its route of separate calls, both in this process, best of REPEATS."""
    for n_rows, n_cols in GOAL_SIZES:
        X, y = shifted_normal_data(n_rows, n_cols)
        flags = np.zeros(n_cols, dtype=np.uint8)
        for dtype in (np.float64, np.float32):
            Xd = np.ascontiguousarray(X.astype(dtype))
            X64 = Xd.astype(np.float64)

            def csr_of(res):
                return res.get_csr(n_rows, len(res.patterns))

            def three(X_in, precoded=None):
                td = tc.prepare_transactions(X_in, y, B, [], flags, flags, None, precoded)
                patterns = tc.mine_patterns(td, y, 2, GOAL_K, 1, 0.0, 0.0)
                return tc.build_train_matrix_csr(td, patterns)

            def adaptive_route():
                sel = tc.select_adaptive_bins(X64, y, 2, None, flags, CANDIDATES, 0.01, 1.0, 42)
                coded = X64.copy()
                coded[:, sel.num_col_indices] = sel.get_X_codes()
                return three(coded, np.ones(n_cols, np.uint8))

            calls = {
                "plain": lambda: csr_of(tc.prepare_and_mine_l1(Xd, y, B, None, flags, flags, None, K=GOAL_K)),
                "fixed": lambda: csr_of(tc.prepare_and_mine_l1_fixed_numeric(Xd, y, B, None, flags, K=GOAL_K)),
                "adaptive": lambda: csr_of(tc.prepare_and_mine_l1_adaptive(Xd, y, None, flags, flags, None,
                                                                           CANDIDATES, 0.01, K=GOAL_K)),
            }
            t_three, _ = best_of(lambda: three(X64), REPEATS)
            t_adaptive_route, _ = best_of(adaptive_route, REPEATS)
            for name, call in calls.items():
                t, _ = best_of(call, REPEATS)
                peer = t_adaptive_route if name == "adaptive" else t_three
                goal = "in proportion" if name == "adaptive" else "goal >= 2.5x"
                print(f"{n_rows} x {n_cols} {np.dtype(dtype).name} {name:8s} {t:7.3f} s, separate calls "
                      f"{peer:7.3f} s: {peer / t:5.2f}x ({goal})  [{load()}]")


def main():
    goal_ratios()
    X, y = data()
    flags = np.zeros(N_COLS, dtype=np.uint8)
    threads = tc.openmp_get_max_threads()
    print(f"{N_ROWS} rows x {N_COLS} numeric columns, B={B}, K={K}, {threads} threads")

    for count in (threads, 1):
        t_fused, fused_out = with_threads(count, lambda: fused(X, y, flags), REPEATS)
        t_three, three_out = with_threads(count, lambda: three_calls(X, y, flags), REPEATS)
        res, csr = fused_out
        print(f"{count} thread(s): prepare_and_mine_l1 + get_csr {t_fused:7.3f} s  ({len(res.patterns)} patterns, "
              f"{csr[1].size} entries), three calls {t_three:7.3f} s, same items and matrix: "
              f"{same_fit(fused_out, three_out)}")
        goal = "  (goal >= 2.5x)" if count == threads else ""
        print(f"    fused speed-up {t_three / t_fused:6.2f}x{goal}  [{load()}]")

    candidates = [2, 3, 4, 6, 8, 12, 16]
    select = lambda: tc.select_adaptive_bins(X, y, 2, None, flags, candidates, 0.01, 1.0, 42)  # noqa: E731
    before = resident_mib()
    t_one, one = with_threads(1, select)
    t_all, many = with_threads(threads, select)
    assert np.array_equal(one.get_X_codes(), many.get_X_codes())
    del one, many
    print(f"select_adaptive_bins, 1 thread        {t_one:8.3f} s")
    print(f"select_adaptive_bins, {threads} threads       {t_all:8.3f} s  (speed-up {t_one / t_all:.2f}x, "
          f"efficiency {t_one / t_all / threads:.2f}, goal >= 0.6)  [{load()}]")
    print(f"resident after the calls, results freed {resident_mib() - before:+8.1f} MiB")

    if hasattr(tc, "prepare_and_mine_l1_fixed_numeric"):
        t_fused, (res, _) = best_of(lambda: fused(X, y, flags))
        fixed = lambda: tc.prepare_and_mine_l1_fixed_numeric(X, y, B, None, flags, K=K)  # noqa: E731
        t_fixed_one, _ = with_threads(1, fixed)
        t_fixed_all, fixed_res = with_threads(threads, fixed)
        assert [p.items for p in fixed_res.patterns] == [p.items for p in res.patterns]
        ratio = t_fused / t_fixed_one
        print(f"fixed-B path, 1 thread                {t_fixed_one:8.3f} s  ({ratio:.2f}x the fused path)")
        print(f"fixed-B path, {threads} threads               {t_fixed_all:8.3f} s  "
              f"({t_fused / t_fixed_all:.2f}x the fused path)  [{load()}]")

    def two_calls():
        sel = tc.select_adaptive_bins(X, y, 2, None, flags, candidates, 0.01, 1.0, 42)
        coded = X.copy()
        coded[:, sel.num_col_indices] = sel.get_X_codes()
        return tc.prepare_and_mine_l1(coded, y, 2, None, flags, flags, None, np.ones(N_COLS, np.uint8), K=K)

    def adaptive():
        return tc.prepare_and_mine_l1_adaptive(X, y, None, flags, flags, None, candidates, 0.01, K=K)

    t_adaptive, a_res = best_of(adaptive)
    t_two, two_res = best_of(two_calls)
    assert [p.items for p in a_res.patterns] == [p.items for p in two_res.patterns]
    print(f"prepare_and_mine_l1_adaptive          {t_adaptive:8.3f} s")
    print(f"select_adaptive_bins + fused fit      {t_two:8.3f} s  ({t_two / t_adaptive:.2f}x, goal > 1x)  [{load()}]")

    for count in (1, threads):
        out = subprocess.run([sys.executable, __file__, "--peak", str(count)], capture_output=True, text=True,
                             check=True)
        growth, table = map(float, out.stdout.split())
        print(f"distinct labels, {count} thread(s): peak growth {growth:7.1f} MiB, items x classes table "
              f"{table:7.1f} MiB ({growth / table:.2f}x)")


def child_peak(count):
    """Peak growth of one plain fit with every label distinct, and its class table, in MiB."""
    tc.openmp_set_num_threads(count)
    rng = np.random.default_rng(0)
    n_rows, n_cols = 20_000, 20
    X = rng.normal(size=(n_rows, n_cols))
    y = rng.permutation(n_rows).astype(np.int64)
    flags = np.zeros(n_cols, np.uint8)
    fit = lambda: tc.prepare_and_mine_l1(X, y, 100, None, flags, flags, None, K=K)  # noqa: E731
    growth = peak_growth_mib(fit)
    print(growth, len(fit().td.item_map) * n_rows * 4 / 2**20)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peak":
        child_peak(int(sys.argv[2]))
    else:
        main()
