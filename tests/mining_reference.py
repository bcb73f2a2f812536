"""Brute-force reference for the miners on small list-built records.

Everything here is computed directly from the rows: pattern covers by set
intersection, utilities by summing per-row utilities, information gain by the
miners' formula. Nothing is pruned, so it is slow but plainly right.
"""

import itertools
import math

import numpy as np

import _tanvor_core as tc


def entropy(counts, n):
    inv = 1.0 / n
    h = 0.0
    for c in counts:
        if c > 0:
            p = c * inv
            h = h - math.log(p) * p
    return 0.0 if h < 0 else h


def info_gain(child_rows, parent_rows, labels, n_cls):
    """Gain of child_rows against parent_rows; rows without a label in
    [0, n_cls) count as rows but in no class."""
    n_child, n_parent = len(child_rows), len(parent_rows)
    if n_child == 0 or n_parent == 0:
        return 0.0
    if n_child == n_parent:
        return math.nan

    def counts(rows):
        c = [0] * n_cls
        for t in rows:
            if t < len(labels) and 0 <= labels[t] < n_cls:
                c[labels[t]] += 1
        return c

    cc, pc = counts(child_rows), counts(parent_rows)
    rc = [p - c for p, c in zip(pc, cc)]
    n_rest = n_parent - n_child
    h_rest = entropy(rc, n_rest) if n_rest > 0 else 0.0
    return entropy(pc, n_parent) - ((n_child / n_parent) * entropy(cc, n_child) + (n_rest / n_parent) * h_rest)


class Reference:
    """A list-built record seen from Python: rows of (item, utility) pairs with
    distinct items per row, items 1..n_items, item_col per item."""

    def __init__(self, rows, n_items, item_col, labels, n_cls):
        self.rows = rows
        self.n_items = n_items
        self.item_col = item_col
        self.labels = list(labels)
        self.n_cls = n_cls
        self.util = [dict(r) for r in rows]
        self.cover1 = {i: frozenset(t for t, r in enumerate(self.util) if i in r) for i in range(1, n_items + 1)}
        self.twu = {i: 0.0 for i in range(1, n_items + 1)}
        self.riu = {i: 0.0 for i in range(1, n_items + 1)}
        for r in self.util:
            total = sum(r.values())
            for i, u in r.items():
                self.twu[i] += total
                self.riu[i] += u
        self.all_rows = frozenset(range(len(self.labels)))

    def record(self):
        return tc.TransactionDataCpp(self.rows, self.n_items, self.item_col)

    def riu_thresh(self, k):
        vals = sorted(self.riu.values(), reverse=True)
        if k < 1 or not vals:
            return 0.0
        return vals[min(k, len(vals)) - 1]

    def rank_order(self, items):
        return sorted(items, key=lambda i: (self.twu[i], i))

    def cover(self, items):
        rows = self.cover1[items[0]]
        for i in items[1:]:
            rows = rows & self.cover1[i]
        return rows

    def utility(self, items):
        return sum(sum(self.util[t][i] for i in items) for t in self.cover(items))

    def ig(self, items):
        """Gain as the recursive miner stores it: against all labelled rows for
        one or two items, against the rows of all items but the last two for
        three or more (items in rank order)."""
        parent = self.all_rows if len(items) <= 2 else self.cover(items[:-2])
        return info_gain(self.cover(items), parent, self.labels, self.n_cls)

    def patterns(self, candidates, max_len):
        """Every pattern of distinct-column candidates (rank order) with rows."""
        ordered = self.rank_order(candidates)
        out = []
        for size in range(1, max_len + 1):
            for combo in itertools.combinations(ordered, size):
                if len({self.item_col[i - 1] for i in combo}) < size:
                    continue
                if self.cover(combo):
                    out.append(combo)
        return out


def random_reference(rng, n_rows=30, n_cols=4, max_bins=3, n_cls=2, p_missing=0.15, max_util=None):
    """Rows holding at most one bin item per column, with distinct integer
    utilities per (row, item) so that pattern utilities are exact sums."""
    bins = rng.integers(2, max_bins + 1, size=n_cols)
    item_col, first = [], []
    for j, b in enumerate(bins):
        first.append(len(item_col) + 1)
        item_col.extend([j] * int(b))
    n_items = len(item_col)
    max_util = max_util or 10 * n_rows * n_cols
    utils = rng.permutation(np.arange(1, max_util + 1))[: n_rows * n_cols].reshape(n_rows, n_cols)
    rows = []
    for t in range(n_rows):
        row = []
        for j in range(n_cols):
            if rng.random() < p_missing:
                continue
            row.append((first[j] + int(rng.integers(0, bins[j])), float(utils[t, j])))
        rows.append(row)
    labels = rng.integers(0, n_cls, size=n_rows)
    return Reference(rows, n_items, item_col, labels, n_cls)
