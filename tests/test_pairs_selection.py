import numpy as np
import pytest

import _tanvor_core as tc
from pairs_reference import interaction_selection, mt19937_partner_marks, pair_aware_bins, quantile_codes


def xor_data(seed=0, n=400):
    """Columns a, b decide the label only jointly; c is constant, d noise."""
    rng = np.random.default_rng(seed)
    a, b, d = rng.normal(size=(3, n))
    y = ((a > np.median(a)) == (b > np.median(b))).astype(np.int64)
    return np.column_stack([a, b, np.ones(n), d]), y, ["a", "b", "c", "d"]


def messy_data(seed, n=60, p=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)).round(1)  # repeated values
    X[:, 1] = rng.integers(0, 3, size=n)
    X[rng.random((n, p)) < 0.08] = np.nan
    X[2, 0] = np.inf
    y = rng.integers(0, 3, size=n) * 2 - (rng.random(n) < 0.1) * 5  # classes 0, 2, 4 and some negatives
    return X, y, [f"x{j}" for j in range(p)]


# --- reference sanity: the quantile coder and the generator ---------------------------------


@pytest.mark.parametrize("values,nb,codes", [
    ([1, 2, 3, 4, 5, 6, 7, 8], 4, [0, 0, 1, 1, 2, 2, 3, 3]),
    ([1, 1, 1, 2], 4, [0, 0, 0, 1]),
    ([5, np.nan, 5, 7, np.inf, 9], 2, [0, -1, 0, 1, -1, 1]),
    ([3, 1, 2], 1, [0, 0, 0]),
])
def test_reference_quantile_codes(values, nb, codes):
    assert quantile_codes(values, nb).tolist() == codes


@pytest.mark.parametrize("p,s,marked", [(3, 1, [0]), (5, 2, [4, 0]), (10, 3, [5, 1, 0])])
def test_reference_partner_sample(p, s, marked):
    marks = mt19937_partner_marks(p, s)
    assert sorted(j for j in range(p) if marks[j]) == sorted(marked)


# --- interaction-information selection -----------------------------------------------------


def test_xor_pair_names_each_other_and_constant_column_scores_zero():
    X, y, names = xor_data()
    got = tc.select_interaction_information_features(X, y, names, 10)
    by_name = {d["name"]: d for d in got}
    assert [d["name"] for d in got[:2]] == ["a", "b"]
    assert by_name["a"]["best_partner"] == "b" and by_name["b"]["best_partner"] == "a"
    assert by_name["a"]["score"] > 0.5 and by_name["a"]["score"] == by_name["a"]["interaction_score"]
    assert by_name["c"]["score"] == 0.0 and by_name["c"]["best_partner"] is None
    assert by_name["d"]["score"] < by_name["b"]["score"]
    assert [d["rank"] for d in got] == [1, 2, 3, 4]
    assert list(got[0]) == ["name", "score", "interaction_score", "marginal_ig", "best_partner", "mode", "rank"]
    assert {d["mode"] for d in got} == {"interaction_information"}
    assert got == interaction_selection(X, y, names, 10)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("aug", [1, 3, 5, 9])
def test_selection_matches_reference(seed, aug):
    X, y, names = messy_data(seed)
    assert tc.select_interaction_information_features(X, y, names, aug) == interaction_selection(X, y, names, aug)


def test_partner_sampling_p3_s1_scores_only_pairs_touching_column_0():
    # Columns 1 and 2 form the XOR pair; with one sampled partner (column 0)
    # their pair is never scored.
    X, y, _ = xor_data(3)
    X = X[:, [3, 0, 1]]
    names = ["noise", "a", "b"]
    full = {d["name"]: d for d in tc.select_interaction_information_features(X, y, names, 3)}
    sampled = {d["name"]: d for d in tc.select_interaction_information_features(X, y, names, 3, 1)}
    assert full["a"]["best_partner"] == "b"
    assert sampled["a"]["best_partner"] in (None, "noise") and sampled["b"]["best_partner"] in (None, "noise")
    assert sampled["a"]["score"] < 0.1 < full["a"]["score"]
    assert list(sampled.values()) == interaction_selection(X, y, names, 3, 1)


@pytest.mark.parametrize("p,s", [(5, 2), (10, 3), (12, 1), (12, 6)])
def test_partner_sampling_matches_reference(p, s):
    rng = np.random.default_rng(p * 100 + s)
    X = rng.normal(size=(50, p)).round(1)
    y = rng.integers(0, 2, size=50)
    names = [f"c{j:02d}" for j in range(p)]
    got = tc.select_interaction_information_features(X, y, names, p, s)
    assert got == interaction_selection(X, y, names, p, s)
    assert got != tc.select_interaction_information_features(X, y, names, p)


@pytest.mark.parametrize("partner", [None, -1, 0, 5, 99])
def test_partner_sizes_that_score_every_pair(partner):
    X, y, names = messy_data(4)
    full = tc.select_interaction_information_features(X, y, names, 5)
    assert tc.select_interaction_information_features(X, y, names, 5, partner) == full


@pytest.mark.parametrize("aug,X", [
    (0, np.ones((4, 2))), (-3, np.ones((4, 2))), (2, np.ones((0, 2))), (2, np.ones((4, 0))),
])
def test_empty_result_does_not_read_partner_size(aug, X):
    names = ["a", "b"][: X.shape[1]]
    assert tc.select_interaction_information_features(X, np.zeros(X.shape[0], np.int64), names, aug, "x") == []


def test_partner_size_of_wrong_kind_raises_cast_error_when_computing():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        tc.select_interaction_information_features(np.ones((4, 2)), np.zeros(4, np.int64), ["a", "b"], 1, "x")


def test_all_negative_labels_rank_by_name_alone():
    X, _, _ = xor_data(1, n=40)
    got = tc.select_interaction_information_features(X, -np.ones(40, np.int64), ["q", "b", "é", "a"], 4)
    assert [d["name"] for d in got] == ["a", "b", "q", "é"]
    assert all(d["score"] == 0.0 and d["marginal_ig"] == 0.0 and d["best_partner"] is None for d in got)


def test_huge_labels_select_like_their_dense_recoding():
    X, y, names = messy_data(5)
    huge = np.where(y >= 0, y * 2**60, y)
    assert tc.select_interaction_information_features(X, huge, names, 5) == \
        tc.select_interaction_information_features(X, y, names, 5)


@pytest.mark.parametrize("X,y,names,message", [
    (np.ones(4), np.zeros(4), [], "^array has incorrect number of dimensions: 1; expected 2$"),
    (np.ones((4, 2)), np.zeros((4, 1)), ["a", "b"], "^array has incorrect number of dimensions: 2; expected 1$"),
    (np.ones((4, 2)), np.zeros(3), ["a", "b"], "^X and y row counts do not match\\.$"),
    (np.ones((4, 2)), np.zeros(4), ["a"], "^col_names length does not match X columns\\.$"),
])
def test_selection_validation_order(X, y, names, message):
    with pytest.raises(ValueError, match=message):
        tc.select_interaction_information_features(X, y, names, 0)


# --- pair-aware adaptive bins --------------------------------------------------------------


def pair_aware(X, y, names, cands, pairs, min_ratio=0.1, thr=0.9, max_bins=16):
    got = tc.select_pair_aware_adaptive_bins(X, y, names, cands, pairs, min_ratio, thr, max_bins)
    assert got == pair_aware_bins(X, y, names, cands, pairs, min_ratio, thr, max_bins)
    return got


def test_candidates_are_sorted_and_deduplicated():
    X, y, names = messy_data(0)
    got = pair_aware(X, y, names, [4, 2, 4, 8], [])
    assert list(got) == ["chosen_b", "scores", "evidence"]
    assert list(got["scores"]) == names
    for name in names:
        assert list(got["scores"][name]) == [2, 4, 8]
        assert list(got["evidence"][name]["marginal_scores"]) == [2, 4, 8]
        assert list(got["evidence"][name]) == [
            "mode", "feature", "chosen_b", "score", "best_score", "best_partner", "partner_bins", "marginal_scores",
        ]


@pytest.mark.parametrize("min_ratio", [0.0, 0.1, 0.5, 0.9, 1.0, 3.0, -0.5, float("nan")])
def test_marginal_mode_choice(min_ratio):
    rng = np.random.default_rng(8)
    x = rng.normal(size=300)
    y = (np.sin(3 * x) > 0).astype(np.int64)  # finer bins keep gaining
    X = np.column_stack([x, rng.normal(size=300)])
    got = pair_aware(X, y, ["s", "n"], [2, 3, 4, 8, 16], [], min_ratio=min_ratio)
    ev = got["evidence"]["s"]
    assert ev["mode"] == "marginal" and ev["best_partner"] is None and ev["partner_bins"] is None
    scores = got["scores"]["s"]
    assert scores == ev["marginal_scores"]
    best = max(scores.values())
    ratio = max(1.0 - min_ratio, 0.0) if min_ratio == min_ratio else min_ratio
    reaching = [b for b, s in scores.items() if s >= ratio * best]
    if min_ratio >= 1.0:
        assert ev["chosen_b"] == 2  # ratio 0: the smallest candidate
    elif reaching:
        assert ev["chosen_b"] == reaching[0]
    else:  # a ratio above 1, or NaN: the smallest count with the largest score
        assert ev["chosen_b"] == min(b for b, s in scores.items() if s == best)


def test_xor_pair_chooses_pair_aware_mode():
    X, y, names = xor_data()
    got = pair_aware(X, y, names, [2, 4, 8], [(0, 1), (7, 0), (2, 2), (-1, 3)], max_bins=4)
    for name, partner in [("a", "b"), ("b", "a")]:
        ev = got["evidence"][name]
        assert ev["mode"] == "pair_aware" and ev["best_partner"] == partner
        assert ev["score"] > 0.5 and ev["score"] > max(ev["marginal_scores"].values())
        partner_codes = quantile_codes(X[:, names.index(partner)], min(ev["chosen_b"], 4))
        assert ev["partner_bins"] == partner_codes.max() + 1
        assert list(got["scores"][name]) == [2, 4]  # pair_aware_max_bins caps columns with partners
    for name in ["c", "d"]:  # invalid pairs give no partners
        assert got["evidence"][name]["mode"] == "marginal"
        assert list(got["scores"][name]) == [2, 4, 8]


def test_partners_without_information_keep_pair_aware_mode():
    X, y, names = xor_data()
    X = np.column_stack([X, np.full(len(y), 2.0)])
    got = pair_aware(X, y, names + ["e"], [2, 4], [(2, 4), (2, 4)])
    ev = got["evidence"]["c"]
    assert ev["mode"] == "pair_aware" and ev["best_partner"] is None and ev["partner_bins"] is None
    assert got["scores"]["c"] == ev["marginal_scores"] == {2: 0.0, 4: 0.0}
    assert ev["chosen_b"] == 2


@pytest.mark.parametrize("max_bins", [1, 3, 100])
@pytest.mark.parametrize("thr", [0.5, 1.0, 1.5, float("nan")])
@pytest.mark.parametrize("seed", [0, 1])
def test_pair_aware_matches_reference(seed, thr, max_bins):
    X, y, names = messy_data(seed)
    pair_aware(X, y, names, [3, 2, 6, 4], [(0, 2), (1, 3), (0, 4), (3, 1), (4, 4)], 0.2, thr, max_bins)


def test_bin_counts_beyond_int32_are_clamped_not_wrapped():
    rng = np.random.default_rng(2)
    x = rng.normal(size=200)
    y = (x > 0.3).astype(np.int64) ^ (np.abs(x) > 1.2)
    X = np.column_stack([x, rng.normal(size=200)])
    big, small = 2**32 + 4, -2**32 + 4
    got = pair_aware(X, y, ["x", "z"], [big, small, 4], [(0, 1)], max_bins=2**40)
    marg = got["evidence"]["x"]["marginal_scores"]
    assert list(marg) == [small, 4, big]
    assert marg[small] == 0.0  # fewer than 2 bins: one code
    assert marg[big] != marg[4]  # coded with every distinct value, not with 4 bins
    assert got["evidence"]["x"]["partner_bins"] in (None, 200)


def test_huge_labels_bin_like_their_dense_recoding():
    X, y, names = messy_data(3)
    huge = np.where(y >= 0, y * 2**60 + 1, y)
    args = ([2, 4], [(0, 1)], 0.1, 0.9, 4)
    assert tc.select_pair_aware_adaptive_bins(X, huge, names, *args) == \
        tc.select_pair_aware_adaptive_bins(X, y, names, *args)


@pytest.mark.parametrize("X,y,names,cands,message", [
    (np.ones(4), np.zeros(4), [], [2], "^array has incorrect number of dimensions: 1; expected 2$"),
    (np.ones((4, 2)), np.zeros(4), ["a"], [2], "^col_names length does not match X columns\\.$"),
    (np.ones((4, 2)), np.zeros((4, 1)), ["a", "b"], [2], "^y must be a 1D array\\.$"),
    (np.ones((4, 2)), np.zeros(5), ["a", "b"], [2], "^X and y row counts do not match\\.$"),
])
def test_pair_aware_validation_order(X, y, names, cands, message):
    with pytest.raises(ValueError, match=message):
        tc.select_pair_aware_adaptive_bins(X, y, names, cands, [], 0.1, 0.9, 4)


@pytest.mark.parametrize("X,cands", [(np.ones((0, 2)), [2]), (np.ones((4, 0)), [2]), (np.ones((4, 2)), [])])
def test_pair_aware_early_exits_come_before_later_checks(X, cands):
    got = tc.select_pair_aware_adaptive_bins(X, np.zeros((3, 3)), ["too", "many", "names"], cands, [], 0.1, 0.9, 4)
    assert got == {}


@pytest.mark.parametrize("cands,pairs", [
    ([2, 200000], [(0, 1)]),  # the large count is beyond pair_aware_max_bins: never coded
    ([2, 2**31 - 1], [(0, 1)]),
    ([2, 2**31 - 1], []),  # coded by rank: at or above the distinct values, no buffer grows with it
])
def test_candidate_counts_ask_no_memory_budget(monkeypatch, cands, pairs):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 2))
    y = (X[:, 0] * X[:, 1] > 0).astype(np.int64)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "1000000")
    got = pair_aware(X, y, ["a", "b"], cands, pairs, 0.1, 0.9, 8)
    if pairs:
        assert got["chosen_b"] == {"a": 2, "b": 2}
