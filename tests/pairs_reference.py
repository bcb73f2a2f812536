"""Independent reference of the pair component's selections and filters.

Everything is in bits with 1e-15 inside the logarithm, probabilities are
count * (1 / N) and weights are divisions; quantile codes come from NumPy
(sort, unique, searchsorted). Labels are used raw: a label outside [0, K)
takes part in no class, so no dense recoding is needed here.
"""
import math

import numpy as np


def entropy_bits(counts, total):
    inv = 1.0 / total
    h = 0.0
    for c in counts:
        if c > 0:
            p = c * inv
            h -= p * math.log2(p + 1e-15)
    return h


def class_count(y):
    return max(int(max([0] + [int(v) for v in y])) + 1, 1)


def quantile_codes(values, nb):
    """Fixed-count quantile codes over the sorted finite values with their
    repetitions; -1 for a non-finite value."""
    values = np.asarray(values, dtype=np.float64)
    codes = np.full(values.shape, -1, dtype=np.int64)
    finite = np.isfinite(values)
    if not finite.any():
        return codes
    s = np.sort(values[finite])
    u = np.unique(s)
    if (nb if nb >= 2 else 1) >= len(u):
        codes[finite] = np.searchsorted(u, values[finite])
        return codes
    if nb < 2:
        codes[finite] = 0
        return codes
    pos = (np.arange(1, nb, dtype=np.float64) / float(nb)) * float(len(s) - 1)
    lo = np.floor(pos)
    f = pos - lo
    cuts = (1.0 - f) * s[lo.astype(np.int64)] + f * s[np.ceil(pos).astype(np.int64)]
    kept = [cuts[0]] + [c for prev, c in zip(cuts, cuts[1:]) if c != prev]
    codes[finite] = np.searchsorted(np.sort(kept), values[finite], side="right")
    return codes


def ncodes_of(codes):
    return max(int(max([-1] + list(codes))) + 1, 1)


def conditional_entropy(rows, total):
    """rows: {row key: class counts}, visited in ascending key order."""
    h = 0.0
    for key in sorted(rows):
        t = sum(rows[key])
        if t > 0:
            h += (t / total) * entropy_bits(rows[key], t)
    return h


def joint_gain(code_lists, ncodes, y, k):
    """Gain of the joint code about the labels over the rows where every code
    and the label are valid; None when fewer than 3 rows or no entropy."""
    classes = [0] * k
    rows = {}
    z = 0
    for r, label in enumerate(y):
        key = tuple(int(c[r]) for c in code_lists)
        if not (0 <= label < k) or any(not (0 <= c < m) for c, m in zip(key, ncodes)):
            continue
        classes[label] += 1
        rows.setdefault(key, [0] * k)[label] += 1
        z += 1
    if z < 3:
        return None
    h = entropy_bits(classes, z)
    if h <= 0:
        return None
    return h, max(h - conditional_entropy(rows, z), 0.0)


def interaction_information(ca, cb, na, nb, y, k):
    """All three conditional entropies over the rows where both codes and the
    label are valid; None when the pair is skipped."""
    rows = [r for r, label in enumerate(y) if 0 <= label < k and 0 <= ca[r] < na and 0 <= cb[r] < nb]
    z = len(rows)
    if z < 3:
        return None
    classes = [0] * k
    for r in rows:
        classes[y[r]] += 1
    h = entropy_bits(classes, z)
    if h <= 0:
        return None

    def gain(key):
        table = {}
        for r in rows:
            table.setdefault(key(r), [0] * k)[y[r]] += 1
        return max(h - conditional_entropy(table, z), 0.0)

    return gain(lambda r: (int(ca[r]), int(cb[r]))) - gain(lambda r: int(ca[r])) - gain(lambda r: int(cb[r]))


def marginal_ig(codes, y, k, ncodes):
    got = joint_gain([codes], [ncodes], y, k)
    return 0.0 if got is None else got[1]


def discrete_ig(codes, y, k, h_y):
    """Missing codes count as 0; weights divide by all n rows."""
    rows = {}
    for code, label in zip(codes, y):
        if 0 <= label < k:
            rows.setdefault(max(int(code), 0), [0] * k)[label] += 1
    return h_y - conditional_entropy(rows, len(codes))


def mt19937_partner_marks(p, s):
    if not 0 < s < p:
        return [True] * p
    raw = np.random.RandomState(0)._bit_generator  # init_genrand(0), raw 32-bit outputs
    perm = list(range(p))
    for i in range(p - 1):
        d = p - 1 - i
        mask = (1 << d.bit_length()) - 1
        while True:
            u = int(raw.random_raw()) & mask
            if u <= d:
                break
        perm[i], perm[i + u] = perm[i + u], perm[i]
    marks = [False] * p
    for c in perm[:s]:
        marks[c] = True
    return marks


def interaction_selection(X, y, names, aug, partner=None):
    n, p = X.shape
    if aug <= 0 or n == 0 or p == 0:
        return []
    y = [int(v) for v in y]
    k = class_count(y)
    codes = [quantile_codes(X[:, c], 4) for c in range(p)]
    nc = [ncodes_of(c) for c in codes]
    marg = [marginal_ig(codes[c], y, k, nc[c]) for c in range(p)]
    score = [0.0] * p
    best = [-1] * p
    marks = mt19937_partner_marks(p, -1 if partner is None else partner)
    for a in range(p):
        for b in range(a + 1, p):
            if not (marks[a] or marks[b]):
                continue
            ii = interaction_information(codes[a], codes[b], nc[a], nc[b], y, k)
            if ii is None:
                continue
            if ii > score[a]:
                score[a], best[a] = ii, b
            if ii > score[b]:
                score[b], best[b] = ii, a
    order = sorted(range(p), key=lambda c: (-score[c], -marg[c], names[c].encode()))[: min(p, aug)]
    return [{
        "name": names[c],
        "score": score[c],
        "interaction_score": score[c],
        "marginal_ig": marg[c],
        "best_partner": None if best[c] < 0 else names[best[c]],
        "mode": "interaction_information",
        "rank": rank,
    } for rank, c in enumerate(order, 1)]


def clamp32(b):
    return min(max(b, -2**31), 2**31 - 1)


def pair_aware_bins(X, y, names, candidate_bins, pairs, min_ratio, threshold_ratio, max_bins):
    n, p = X.shape
    if n == 0 or p == 0 or not candidate_bins:
        return {}
    y = [int(v) for v in y]
    k = class_count(y)
    cands = sorted(set(candidate_bins))
    partners = [[] for _ in range(p)]
    for a, b in pairs:
        if 0 <= a < p and 0 <= b < p and a != b:
            partners[a].append(b)
            partners[b].append(a)

    def coded(c, b):
        codes = quantile_codes(X[:, c], clamp32(b))
        return codes, ncodes_of(codes)

    out = {"chosen_b": {}, "scores": {}, "evidence": {}}
    for c in range(p):
        has = bool(partners[c])
        own = [b for b in cands if b <= max_bins] if has else []
        own = own or cands
        scores, margs = {}, {}
        col_best, best_partner, partner_bins = 0.0, -1, -1
        for b in own:
            sc, sn = coded(c, b)
            m_self = marginal_ig(sc, y, k, sn)
            margs[b] = m_self
            best_pair, pp, pb = 0.0, -1, -1
            for q in partners[c]:
                qc, qn = coded(q, min(b, max_bins))
                m_q = marginal_ig(qc, y, k, qn)
                got = joint_gain([sc, qc], [sn, qn], y, k)
                g = 0.0 if got is None else got[1]
                ps = max(min(max(m_q, m_self), g), max(g - m_q, 0.0))
                if ps > best_pair:
                    best_pair, pp, pb = ps, q, qn
            scores[b] = max(best_pair, m_self)
            if best_pair > col_best:
                col_best, best_partner, partner_bins = best_pair, pp, pb
        top = max([0.0] + list(scores.values()))
        ratio = threshold_ratio if has else (1.0 - min_ratio if not (1.0 - min_ratio < 0.0) else 0.0)
        if top <= 0:
            chosen = own[0]
        else:
            ok = [b for b in own if scores[b] >= ratio * top]
            chosen = ok[0] if ok else min(b for b in own if scores[b] == max(scores.values()))
        named = has and best_partner >= 0
        out["chosen_b"][names[c]] = chosen
        out["scores"][names[c]] = scores
        out["evidence"][names[c]] = {
            "mode": "pair_aware" if has else "marginal",
            "feature": names[c],
            "chosen_b": chosen,
            "score": scores[chosen],
            "best_score": top,
            "best_partner": names[best_partner] if named else None,
            "partner_bins": partner_bins if named else None,
            "marginal_scores": margs,
        }
    return out


def strict_topk(columns, discrete, y, top_k, max_bins):
    """columns: list of p float arrays already read the way the filter reads
    them (non-finite kept; discrete columns as their 0/1 codes)."""
    p = len(columns)
    n = len(y)
    scores = np.zeros(p)
    mask = np.ones(p, dtype=np.uint8)
    if n == 0 or p == 0:
        return scores, mask
    y = [int(v) for v in y]
    k = class_count(y)
    if k <= 1:
        if 0 <= top_k < p:
            mask[top_k:] = 0
        return scores, mask
    counts = [0] * k
    for v in y:
        if v >= 0:
            counts[v] += 1
    h_y = entropy_bits(counts, n)
    if h_y <= 0:
        return scores, mask
    nb = max(max_bins, 2)
    for j, col in enumerate(columns):
        codes = np.asarray(col, dtype=np.int64) if discrete[j] else quantile_codes(col, nb)
        scores[j] = max(discrete_ig(codes, y, k, h_y), 0.0)
    if 0 <= top_k < p:
        mask[:] = 0
        for j in sorted(range(p), key=lambda j: (-scores[j], j))[:top_k]:
            mask[j] = 1
    return scores, mask
