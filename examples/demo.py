"""End to end on the breast-cancer table: prepare, mine, build matrices (no classifier is fitted).

Splits the rows into train and test, discretises the training columns into
items, mines the top patterns of at most two items, and builds the sparse
pattern matrices of both splits.
"""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer

import _tanvor_core as tc

K, L, G, B = 20, 2, 0.01, -1


def main() -> None:
    data = load_breast_cancer()
    X = np.ascontiguousarray(data.data, dtype=np.float64)
    y = data.target.astype(np.int64)
    names = [str(n) for n in data.feature_names]
    rng = np.random.default_rng(0)
    order = rng.permutation(len(y))
    n_train = int(0.75 * len(y))
    tr, te = order[:n_train], order[n_train:]
    p = X.shape[1]
    flags = np.zeros(p, dtype=np.uint8)

    t0 = time.perf_counter()
    td = tc.prepare_transactions(X[tr], y[tr], B, names, flags, flags, None)
    t1 = time.perf_counter()
    patterns = tc.mine_patterns(td, y[tr], 2, K, L, G)
    t2 = time.perf_counter()
    indptr, indices = tc.build_train_matrix_csr(td, patterns)
    t_indptr, t_indices = tc.build_test_matrix_csr(np.ascontiguousarray(X[te]), td, None, patterns)
    t3 = time.perf_counter()

    print(f"breast cancer: {len(tr)} training rows, {len(te)} test rows, {p} columns")
    print(f"items: {len(td.RIU)} (bins per column: {td.nb_col})")
    print(f"top {len(patterns)} patterns (K={K}, L={L}, G={G}), by utility:")
    labels = td.item_map
    for pat in sorted(patterns, key=lambda q: -q.utility)[:10]:
        desc = " AND ".join(labels[i] for i in pat.items)
        print(f"  utility {pat.utility:9.3f}  gain {pat.ig:.4f}  {desc}")
    for name, ptr, n_rows in (("train", indptr, len(tr)), ("test", t_indptr, len(te))):
        density = ptr[-1] / max(1, n_rows * len(patterns))
        print(f"{name} matrix: {n_rows} x {len(patterns)}, {ptr[-1]} non-zeros, density {density:.3f}")
    print(f"time: prepare {1e3 * (t1 - t0):.1f} ms, mine {1e3 * (t2 - t1):.1f} ms, "
          f"matrices {1e3 * (t3 - t2):.1f} ms, {tc.openmp_get_max_threads()} OpenMP threads")


if __name__ == "__main__":
    main()
