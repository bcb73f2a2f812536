"""Transaction preparation against scikit-learn's quantile KBinsDiscretizer.

200,000 rows x 40 float64 columns with a binary label, both measured in this
process (best of several runs). The peer is
KBinsDiscretizer(n_bins=8, strategy="quantile", encode="ordinal",
subsample=None) fit plus transform; prepare_transactions does more (utilities
and transactions too). Goals: at least 2.5x the peer with B = 8, and
automatic B within 2.5x of the fixed-B time. The peer's linear-interpolation
variant is timed as well, since it cuts the columns exactly where
prepare_transactions does, and the two are checked to agree. Peak resident
memory of each side is measured in a fresh child process, as the growth of
its resident high-water mark over the call (Linux: the mark is reset through
/proc/self/clear_refs once the input exists). The machine's load is printed
before and after the timings: the figures are only comparable at similar load.
"""

import os

# OpenBLAS worker threads (started by NumPy/SciPy) spin and steal cores from
# the measured calls; neither side here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import subprocess  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

from timing import best_of, load, peak_growth_mib  # noqa: E402

N_ROWS, N_COLS, B_FIXED, REPEATS = 200_000, 40, 8, 7


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, N_COLS))
    logits = X[:, :8] @ rng.normal(size=8)
    y = (logits + rng.normal(size=N_ROWS) > 0).astype(np.int64)
    return X, y


def run_prepare(X, y, B):
    import _tanvor_core as tc

    flags = np.zeros(X.shape[1], dtype=np.uint8)
    return tc.prepare_transactions(X, y, B, None, flags, flags, None)


def run_sklearn(X, **method):
    import warnings

    from sklearn.preprocessing import KBinsDiscretizer

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # quantile_method notices of some versions
        kb = KBinsDiscretizer(n_bins=B_FIXED, strategy="quantile", encode="ordinal", subsample=None, **method)
        return kb, kb.fit(X).transform(X)


def main():
    X, y = make_data()
    print(f"before timing: {load()}")
    t_fixed, td = best_of(lambda: run_prepare(X, y, B_FIXED), REPEATS)
    t_auto, _ = best_of(lambda: run_prepare(X, y, -1), 3)
    t_peer, (_, codes) = best_of(lambda: run_sklearn(X), REPEATS)
    t_linear, (kb, _) = best_of(lambda: run_sklearn(X, quantile_method="linear"), REPEATS)
    print(f"after timing:  {load()}")

    # Both sides cut every column at the same quantiles (in raw units).
    assert td.nb_col == [B_FIXED] * N_COLS and codes.shape == X.shape
    for j in range(N_COLS):
        raw = td.col_min[j] + td.col_range[j] * np.asarray(td.all_edges[j])
        assert np.allclose(raw, kb.bin_edges_[j], rtol=0, atol=1e-9)

    print(f"prepare_transactions {N_ROWS} x {N_COLS}, B={B_FIXED}: {t_fixed * 1e3:8.1f} ms")
    print(f"prepare_transactions {N_ROWS} x {N_COLS}, B=-1 (auto): {t_auto * 1e3:8.1f} ms "
          f"({t_auto / t_fixed:.2f}x fixed; goal <= 2.5)")
    print(f"KBinsDiscretizer(quantile, ordinal, subsample=None) fit+transform: {t_peer * 1e3:8.1f} ms")
    print(f"  the same with quantile_method='linear': {t_linear * 1e3:8.1f} ms")
    print(f"ratio KBinsDiscretizer / prepare_transactions (B={B_FIXED}): {t_peer / t_fixed:.2f}x (goal >= 2.5); "
          f"linear variant {t_linear / t_fixed:.2f}x")

    print(f"input array: {X.nbytes / 2**20:.1f} MiB")
    for which in ("fixed", "auto", "sklearn"):
        out = subprocess.run([sys.executable, __file__, "--peak", which], capture_output=True, text=True, check=True)
        print(f"peak memory growth, {which:>7}: {float(out.stdout):8.1f} MiB "
              f"({float(out.stdout) / (X.nbytes / 2**20):.2f}x the input)")


def child_peak(which):
    import _tanvor_core  # noqa: F401  (modules load before the mark is reset)
    import sklearn.preprocessing  # noqa: F401

    X, y = make_data()
    runs = {"fixed": lambda: run_prepare(X, y, B_FIXED), "auto": lambda: run_prepare(X, y, -1),
            "sklearn": lambda: run_sklearn(X)}
    print(peak_growth_mib(runs[which]))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peak":
        child_peak(sys.argv[2])
    else:
        main()
