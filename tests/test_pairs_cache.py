import re

import numpy as np
import pytest

import _tanvor_core as tc

STAT_KEYS = ["select_requests", "select_hits", "select_misses", "select_entries",
             "score_requests", "score_hits", "score_misses", "score_entries"]


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 4)).round(1)
    y = rng.integers(0, 2, size=60)
    return X, y, ["a", "b", "c", "d"]


def stats_of(cache, kind):
    s = cache.stats()
    assert list(s) == STAT_KEYS
    return tuple(s[f"{kind}_{k}"] for k in ("requests", "hits", "misses", "entries"))


def test_equal_calls_hit_and_return_the_same_object(data):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    assert cache.stats() == dict.fromkeys(STAT_KEYS, 0)
    first = cache.select_interaction_information_features(X, y, names, 3)
    second = cache.select_interaction_information_features(X.copy(), y.copy(), list(names), 3)
    assert second is first
    assert first == tc.select_interaction_information_features(X, y, names, 3)
    assert stats_of(cache, "select") == (2, 1, 1, 1) and stats_of(cache, "score") == (0, 0, 0, 0)

    scored = cache.score_pair_candidates(X, y, names, 5)
    assert cache.score_pair_candidates(X, y, names, top_k=5) is scored
    assert scored == tc.score_pair_candidates_bounded(X, y, names, 5)
    assert stats_of(cache, "score") == (2, 1, 1, 1)
    first.append("changed")  # the stored object itself comes back
    assert cache.select_interaction_information_features(X, y, names, 3)[-1] == "changed"


def test_default_top_k_caches_the_bounded_scoring(data):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    got = cache.score_pair_candidates(X, y, names)
    assert got == tc.score_pair_candidates_bounded(X, y, names) and isinstance(got, tuple)
    assert cache.score_pair_candidates(X, y, names, -1) is got


def variant(name, X, y, names):
    X2, y2 = X.copy(), y.copy()
    if name == "value":
        X2[7, 2] += 1e-12
    elif name == "label":
        y2[3] = 1 - y2[3]
    elif name == "renamed":
        names = names[:-1] + ["e"]
    elif name == "names joined differently":
        names = ["a", "b", "c|1:d", ""]
    elif name == "fortran order":
        X2 = np.asfortranarray(X2)  # converted to C order before hashing
    return X2, y2, names


@pytest.mark.parametrize("name,same", [
    ("value", False), ("label", False), ("renamed", False), ("names joined differently", False),
    ("fortran order", True),
])
def test_selection_key_follows_contents_and_names(data, name, same):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    cache.select_interaction_information_features(X, y, names, 3)
    X2, y2, names2 = variant(name, X, y, names)
    cache.select_interaction_information_features(X2, y2, names2, 3)
    assert stats_of(cache, "select") == ((2, 1, 1, 1) if same else (2, 0, 2, 2))


def test_float64_and_equal_int64_X_share_a_key(data):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    whole = X.round() + 0.0  # no -0.0, whose bytes differ from 0.0
    as_float = cache.score_pair_candidates(whole, y, names, 3)
    assert cache.score_pair_candidates(whole.astype(np.int64), y, names, 3) is as_float
    assert cache.score_pair_candidates(whole.astype(np.float32), y.astype(np.int32), names, 3) is as_float
    assert cache.score_pair_candidates(X.round(), y, names, 3) is not as_float


@pytest.mark.parametrize("first,second,same", [
    (dict(aug_feature_size=3), dict(aug_feature_size=2), False),
    (dict(aug_feature_size=3), dict(aug_feature_size=3, ii_partner_size=None), True),
    (dict(aug_feature_size=3, ii_partner_size=None), dict(aug_feature_size=3, ii_partner_size=-1), False),
    (dict(aug_feature_size=3, ii_partner_size=2), dict(aug_feature_size=3, ii_partner_size=2), True),
    (dict(aug_feature_size=3, ii_partner_size=2), dict(aug_feature_size=3, ii_partner_size=1), False),
])
def test_selection_key_follows_parameters(data, first, second, same):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    a = cache.select_interaction_information_features(X, y, names, **first)
    b = cache.select_interaction_information_features(X, y, names, **second)
    assert (a is b) == same
    assert a == b or not same  # None and -1 compute alike but are stored apart
    assert stats_of(cache, "select")[3] == (1 if same else 2)


def test_score_key_follows_top_k(data):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    five = cache.score_pair_candidates(X, y, names, 5)
    ten = cache.score_pair_candidates(X, y, names, 10)
    assert five is not ten and ten[0][:5] == five[0]
    assert stats_of(cache, "score") == (2, 0, 2, 2)


@pytest.mark.parametrize("call,exc,message", [
    (lambda c, X, y, n: c.select_interaction_information_features(X[0], y, n, 3), ValueError,
     "^X must be a 2D array\\.$"),
    (lambda c, X, y, n: c.select_interaction_information_features(X, y[:, None], n, 3), ValueError,
     "^y must be a 1D array\\.$"),
    (lambda c, X, y, n: c.select_interaction_information_features(X, y, n, 0, "x"), RuntimeError,
     "^Unable to cast Python instance of type "),
    (lambda c, X, y, n: c.score_pair_candidates(X[None], y, n, 3), ValueError, "^X must be a 2D array\\.$"),
    (lambda c, X, y, n: c.score_pair_candidates(X, np.ones((2, 2)), n, 3), ValueError,
     "^y must be a 1D array\\.$"),
])
def test_errors_before_the_counters(data, call, exc, message):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    with pytest.raises(exc, match=message):
        call(cache, X, y, names)
    assert cache.stats() == dict.fromkeys(STAT_KEYS, 0)


def test_partner_size_of_wrong_kind_is_read_only_by_the_cache(data):
    X, y, names = data
    assert tc.select_interaction_information_features(X, y, names, 0, "x") == []
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        tc.AugmentedPairCache().select_interaction_information_features(X, y, names, 0, "x")


def test_failing_miss_counts_and_stores_nothing(data):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    for _ in range(2):
        with pytest.raises(ValueError, match="^col_names length does not match X columns\\.$"):
            cache.select_interaction_information_features(X, y, names[:3], 3)
        with pytest.raises(ValueError, match="^X and y row counts do not match\\.$"):
            cache.score_pair_candidates(X, y[:5], names, 3)
    assert stats_of(cache, "select") == (2, 0, 2, 0) and stats_of(cache, "score") == (2, 0, 2, 0)


# Every pair function that takes names; top_k 0 and aug_feature_size 1 put few or
# no names in the result, yet the names are still refused before the work.
NAME_CALLS = {
    "score_pair_candidates": lambda X, y, names: tc.score_pair_candidates(X, y, names),
    "score_pair_candidates_bounded": lambda X, y, names: tc.score_pair_candidates_bounded(X, y, names, 0),
    "select_interaction_information_features":
        lambda X, y, names: tc.select_interaction_information_features(X, y, names, 1),
    "select_pair_aware_adaptive_bins":
        lambda X, y, names: tc.select_pair_aware_adaptive_bins(X, y, names, [2, 4], [(0, 1)], 0.1, 0.9, 4),
    "cache.score_pair_candidates": lambda X, y, names: tc.AugmentedPairCache().score_pair_candidates(X, y, names),
    "cache.select_interaction_information_features":
        lambda X, y, names: tc.AugmentedPairCache().select_interaction_information_features(X, y, names, 4),
}


@pytest.mark.parametrize("entry", sorted(NAME_CALLS))
@pytest.mark.parametrize("bad,index", [(b"\xff\xfe", 0), (b"caf\xc3", 3)])
def test_names_that_are_not_utf8_are_refused(data, entry, bad, index):
    X, y, names = data

    def with_name(name):
        return names[:index] + [name] + names[index + 1:]

    with pytest.raises(ValueError, match=rf"^col_names\[{index}\] is not valid UTF-8$"):
        NAME_CALLS[entry](X, y, with_name(bad))
    # UTF-8 bytes are read as the same str.
    assert NAME_CALLS[entry](X, y, with_name(b"caf\xc3\xa9")) == NAME_CALLS[entry](X, y, with_name("caf\u00e9"))


def test_clear_zeroes_stats_and_releases_entries(data):
    X, y, names = data
    cache = tc.AugmentedPairCache()
    first = cache.select_interaction_information_features(X, y, names, 3)
    cache.score_pair_candidates(X, y, names, 3)
    cache.score_pair_candidates(X, y, names, 3)
    assert cache.clear() is None
    assert cache.stats() == dict.fromkeys(STAT_KEYS, 0)
    again = cache.select_interaction_information_features(X, y, names, 3)
    assert again == first and again is not first
    assert stats_of(cache, "select") == (1, 0, 1, 1)


# --- the module's surface ------------------------------------------------------------------

SURFACE = [
    ("score_pair_candidates", "X, y, col_names",
     "Score product/absolute-difference/sum/signed-difference pair candidates on observed source pairs with "
     "adaptive-binned IG."),
    ("score_pair_candidates_bounded", "X, y, col_names, top_k=-1", None),
    ("transform_pair_features", "X, left_indices, right_indices, op_codes, reference_values, means, scales", None),
    ("select_interaction_information_features", "X, y, col_names, aug_feature_size, ii_partner_size=None",
     "Select source features for augmented pair generation using native interaction-information scoring."),
    ("select_pair_aware_adaptive_bins",
     "X, y, col_names, candidate_bins, pair_indices, min_marginal_gain_ratio, pair_aware_threshold_ratio, "
     "pair_aware_max_bins",
     "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores candidate bin counts "
     "per column by joint information against its known best-partner column(s) instead of purely marginal "
     "information against the target."),
    ("strict_topk_filter_dense", "X, y, discrete_mask, top_k, max_bins",
     "Score dense downstream columns by IG and return scores plus a topK mask."),
    ("strict_topk_filter_csc", "data, indices, indptr, n_rows, n_cols, y, discrete_mask, top_k, max_bins",
     "Score final downstream CSC columns by IG and return scores plus a topK mask."),
]


def signature_of(fn, name):
    head, _, doc = fn.__doc__.partition("\n")
    m = re.fullmatch(re.escape(name) + r"\((.*)\) -> .*", head)
    assert m, head
    args = []
    for arg in re.split(r", (?![^\[]*\])", m.group(1)) if m.group(1) else []:
        name, _, default = arg.partition(" = ")
        args.append(name.split(":")[0] + ("=" + default if default else ""))
    return ", ".join(a for a in args if a != "self"), doc.strip()


@pytest.mark.parametrize("name,args,doc", SURFACE)
def test_module_functions_and_arguments(name, args, doc):
    got_args, got_doc = signature_of(getattr(tc, name), name)
    assert got_args == args
    if doc is not None:
        assert got_doc == doc


def test_registration_order():
    names = [s[0] for s in SURFACE]
    names.insert(5, "AugmentedPairCache")
    order = [k for k in vars(tc) if k in names]
    assert order == names
    assert list(vars(tc))[-len(names):] == names  # the pair component registers last


@pytest.mark.parametrize("method,args,doc", [
    ("select_interaction_information_features", "X, y, col_names, aug_feature_size, ii_partner_size=None",
     "Dataset/fold-scoped native cache for interaction-information source selection."),
    ("score_pair_candidates", "X, y, col_names, top_k=-1",
     "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring."),
    ("clear", "", ""),
    ("stats", "", ""),
])
def test_cache_methods_and_arguments(method, args, doc):
    assert signature_of(getattr(tc.AugmentedPairCache, method), method) == (args, doc)


@pytest.mark.parametrize("call", [
    lambda: tc.select_interaction_information_features(np.ones((3, 2)), np.zeros(3), ["a", "b"], "2"),
    lambda: tc.select_interaction_information_features(np.ones((3, 2)), np.zeros(3), "ab", 2),
    lambda: tc.select_pair_aware_adaptive_bins(np.ones((3, 2)), np.zeros(3), ["a", "b"], [2], [(0, 1, 2)], 0.1,
                                               0.9, 4),
    lambda: tc.select_pair_aware_adaptive_bins(np.ones((3, 2)), np.zeros(3), ["a", "b"], 2, [], 0.1, 0.9, 4),
    lambda: tc.strict_topk_filter_dense(np.ones((3, 2)), np.zeros(3), np.zeros(2), 1.5, 4),
    lambda: tc.strict_topk_filter_dense(np.ones((3, 2)), np.zeros(3), np.zeros(2), 1, 2**31),
    lambda: tc.strict_topk_filter_csc(np.ones(1), np.zeros(1), np.zeros(3), "4", 2, np.zeros(4), np.zeros(2), 1, 4),
    lambda: tc.AugmentedPairCache().score_pair_candidates(np.ones((3, 2)), np.zeros(3), ["a", "b"], None),
    lambda: tc.AugmentedPairCache(1),
])
def test_wrong_argument_kinds_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible (function|constructor) arguments"):
        call()
