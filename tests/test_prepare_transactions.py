import locale
import re

import numpy as np
import pytest

import _tanvor_core as tc
from conftest import random_mixed


def prep(X, y, B=2, names=None, is_cat=None, is_int=None, cat=None, **kw):
    X = np.asarray(X, dtype=float)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    p = X.shape[1]
    is_cat = np.zeros(p, np.uint8) if is_cat is None else np.asarray(is_cat, np.uint8)
    is_int = np.zeros(p, np.uint8) if is_int is None else np.asarray(is_int, np.uint8)
    return tc.prepare_transactions(X, np.asarray(y, np.int64), B, names, is_cat, is_int, cat, **kw)


def ids(td):
    return [[item for item, _ in row] for row in td.transactions]


def items_of_column(td, j):
    return [i + 1 for i, c in enumerate(td.item_col) if c == j]


# An independent reference for the row stage: code every value from the
# returned record alone (edges, ranges, categories, bin keys) with NumPy.
def reference_transactions(td, X, cat_values):
    n, p = X.shape
    stride, bn2id = td.bkey_stride, td.bn2id  # each attribute read copies
    per_col = np.zeros((n, p), dtype=np.int64)
    for j in range(p):
        nb = td.nb_col[j]
        if td.is_cat_v[j]:
            index = {c: k for k, c in enumerate(td.cat_categories[j])}
            col = cat_values.get(j, [None] * n)
            codes = np.array([index.get(v, -1) if v is not None else -1 for v in col])
        else:
            x = X[:, j]
            finite = np.isfinite(x)
            if td.is_precoded_v[j]:
                codes = np.clip(np.trunc(np.where(finite, x, 0.0)), 0, nb - 1).astype(np.int64)
            else:
                v = x if td.is_int_v[j] else (x - td.col_min[j]) / td.col_range[j]
                interior = np.asarray(td.all_edges[j][1:-1])
                codes = np.clip(np.searchsorted(interior, np.where(finite, v, 0.0), side="right"), 0, nb - 1)
            codes = np.where(finite, codes, -1)
        keys = (codes + 1) * stride + j
        per_col[:, j] = [bn2id.get(int(k), 0) if c >= 0 else 0 for k, c in zip(keys, codes)]
    iu = np.asarray(td.item_iu)
    out, twu, riu = [], np.zeros(len(iu)), np.zeros(len(iu))
    for row in per_col:
        items = [int(i) for i in row if i > 0]
        total = float(sum(iu[i - 1] for i in items))
        if total > 0:
            out.append(items)
            for i in items:
                twu[i - 1] += total
                riu[i - 1] += iu[i - 1]
        else:
            out.append([-1])
    return out, twu, riu


# ---------------------------------------------------------------- worked examples


def test_continuous_worked_example():
    td = prep([1, 2, 3, 4, 5, 6], [0, 0, 0, 1, 1, 1], B=2, names=["x"])
    assert td.col_min == [1.0] and td.col_range == [5.0]
    assert td.all_edges == [[0.0, 0.5, 1.0]] and td.nb_col == [2]
    assert td.item_map == {1: "x=[1.000,3.500]", 2: "x=[3.500,6.000]"}
    assert td.bn2id == {10000: 1, 20000: 2} and td.bkey_stride == 10000
    assert td.item_iu == [0.5, 1.0] and td.item_col == [0, 0]
    assert td.transactions == [[(1, 0.5)]] * 3 + [[(2, 1.0)]] * 3
    assert td.item_twu == [1.5, 3.0] and td.RIU == [1.5, 3.0]
    assert (td.is_cat_v, td.is_int_v, td.is_precoded_v, td.cat_categories) == ([False], [False], [False], [[]])


def test_categorical_worked_example():
    colors = np.array(["red", "red", "blue", "blue"], dtype=object)
    td = prep(np.zeros(4), [1, 1, 0, 0], names=["color"], is_cat=[1], cat=[colors])
    assert td.cat_categories == [["blue", "red"]] and td.nb_col == [2]
    assert td.item_map == {1: "color=blue", 2: "color=red"}
    assert td.bn2id == {10000: 1, 20000: 2}
    assert td.item_iu == [0.05, 1.0]
    assert ids(td) == [[2], [2], [1], [1]]
    assert td.item_twu == pytest.approx([0.1, 2.0]) and td.RIU == pytest.approx([0.1, 2.0])
    assert td.all_edges == [[0.0, 1.0]] and td.is_cat_v == [True]


# ---------------------------------------------------------------- validation

Z1 = np.zeros(1, np.uint8)
X61 = np.arange(6.0).reshape(6, 1)
Y6 = np.array([0, 1, 0, 1, 0, 1])


def call(X=X61, y=Y6, B=2, names=None, is_cat=Z1, is_int=Z1, cat=None, **kw):
    return tc.prepare_transactions(X, y, B, names, is_cat, is_int, cat, **kw)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(X=np.zeros((2, 3, 1))), "X_num must be 2-D, got 3-D"),
        (dict(X=np.zeros(6)), "X_num must be 2-D, got 1-D"),
        (dict(X=np.zeros((0, 1)), y=np.zeros(0, np.int64)), "X_num has 0 rows"),
        (dict(y=np.zeros((6, 1), np.int64)), "y must be 1-D, got 2-D"),
        (dict(y=np.zeros(5, np.int64)), "y length 5 does not match expected 6"),
        (dict(is_cat=np.zeros(2, np.uint8)), "is_cat length 2 does not match expected 1"),
        (dict(is_cat=np.zeros((1, 1), np.uint8)), "is_cat must be 1-D, got 2-D"),
        (dict(is_int=np.zeros(0, np.uint8)), "is_int length 0 does not match expected 1"),
        (dict(B=1), "B must be -1 (auto) or >= 2, got 1"),
        (dict(B=-2), "B must be -1 (auto) or >= 2, got -2"),
        (dict(is_precoded=np.zeros(2, np.uint8)), "is_precoded length must equal number of columns"),
        (dict(eu_pair_left=[0, 0], eu_pair_right=[0]), "eu_pair_left and eu_pair_right must have equal length"),
        (dict(X=np.zeros((5, 0)), y=np.zeros(5, np.int64), is_cat=np.zeros(0, np.uint8),
              is_int=np.zeros(0, np.uint8)), "X must have at least one column"),
        (dict(B=101), "B must be -1 (auto) or in range [2, 100], got 101"),
        (dict(y=np.array([0, 1, -1, 0, -2, 1])), "y contains negative label at index 2"),
        (dict(y=np.full(6, 3)), "y must contain at least 2 distinct classes, got 1"),
        # Checks run in order: the first failing one is reported.
        (dict(X=np.zeros((2, 2, 2)), y=np.zeros(9, np.int64), B=1), "X_num must be 2-D"),
        (dict(y=np.zeros(5, np.int64), is_cat=np.zeros(3, np.uint8)), "y length 5"),
        (dict(is_int=np.zeros(3, np.uint8), B=0), "is_int length 3"),
        (dict(B=0, is_precoded=np.zeros(4, np.uint8)), "B must be -1 (auto) or >= 2, got 0"),
        (dict(B=101, y=np.full(6, -1)), "B must be -1 (auto) or in range [2, 100], got 101"),
        (dict(is_precoded=np.zeros(4, np.uint8), eu_pair_left=[0], eu_pair_right=[]), "is_precoded length"),
        (dict(y=np.array([0, 0, 0, 0, 0, -1])), "y contains negative label at index 5"),
    ],
)
def test_bad_input_is_value_error_with_its_message(kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        call(**kwargs)


def test_multidimensional_is_precoded_of_p_elements_fails_the_dimension_check():
    with pytest.raises(ValueError, match="incorrect number of dimensions"):
        call(X=np.zeros((6, 2)), is_cat=np.zeros(2, np.uint8), is_int=np.zeros(2, np.uint8),
             is_precoded=np.zeros((1, 2), np.uint8))


def test_fortran_ordered_and_list_inputs_are_converted():
    X = np.asfortranarray(np.random.default_rng(1).normal(size=(50, 3)))
    y = np.arange(50) % 2
    a = tc.prepare_transactions(X, y, 3, None, [0, 0, 0], [0, 0, 0], None)
    b = tc.prepare_transactions(np.ascontiguousarray(X), y.astype(np.int64), 3, None, np.zeros(3, np.uint8),
                                np.zeros(3, np.uint8), None)
    assert a.transactions == b.transactions and a.all_edges == b.all_edges


def test_pair_lists_given_alone_or_empty_mean_no_pairs():
    base = ids(call())
    assert ids(call(eu_pair_left=[0])) == base
    assert ids(call(eu_pair_right=[0])) == base
    assert ids(call(eu_pair_left=np.zeros(0, np.int32), eu_pair_right=[])) == base


# ---------------------------------------------------------------- labels


@pytest.mark.parametrize(
    "labels, outcome",
    [
        ([0, 2**32 + 1, 0, 1], "ok"),  # 2^32 + 1 keeps its low 32 bits: label 1
        ([0, 2**32, 0, 2**32], "y must contain at least 2 distinct classes, got 1"),  # 2^32 reads as 0
        ([0, 1, 2**31, 1], "y contains negative label at index 2"),
        ([0, 1, 0, -(2**32) + 5], "ok"),  # low 32 bits: 5
        ([0, 1, -1, -5], "y contains negative label at index 2"),
        ([7, 7, 7, 7], "y must contain at least 2 distinct classes, got 1"),
    ],
)
def test_labels_are_narrowed_to_their_low_32_bits(labels, outcome):
    X = np.array([[1.0], [2.0], [3.0], [4.0]])
    if outcome == "ok":
        prep(X, np.array(labels, dtype=np.int64))
    else:
        with pytest.raises(ValueError, match="^" + outcome.replace("(", "\\(") + "$"):
            prep(X, np.array(labels, dtype=np.int64))


def test_label_values_play_no_part_beyond_their_classes():
    X = np.random.default_rng(2).normal(size=(40, 2))
    y = np.arange(40) % 2
    a = prep(X, y)
    b = prep(X, np.where(y == 1, 2**32 + 1, 0))  # the same classes after narrowing
    assert a.transactions == b.transactions and a.item_iu == b.item_iu


def test_every_row_finds_its_items_whatever_its_label():
    X = np.arange(8.0)
    td = prep(X, [0, 2, 0, 2, 2, 0, 2, 2], B=2)
    assert all(row != [-1] for row in ids(td))


# ---------------------------------------------------------------- columns


def test_precoded_flag_overrides_categorical_and_integer_flags():
    X = np.array([[0.0], [1.0], [2.0], [2.0], [-1.0], [np.nan]])
    td = prep(X, [0, 1, 1, 0, 1, 0], is_cat=[1], is_int=[1], names=["code"], is_precoded=np.array([1]),
              cat=[np.array(["a"] * 6, dtype=object)])
    assert (td.is_precoded_v, td.is_cat_v, td.is_int_v) == ([True], [False], [False])
    assert td.nb_col == [3] and td.all_edges == [[0.0, 1.0, 2.0, 3.0]]
    assert td.cat_categories == [[]]
    assert sorted(td.item_map.values()) == ["code=[0.000,1.000]", "code=[1.000,2.000]", "code=[2.000,3.000]"]
    assert len(set(td.item_iu)) == 1  # every bin of a pre-coded column has eu / nb


@pytest.mark.parametrize("values, nb", [([np.nan] * 4, 1), ([-3.0, -1.0, 0.2, np.inf], 1), ([0, 1, 2, 2], 3)])
def test_precoded_bin_count_comes_from_finite_truncated_values(values, nb):
    td = prep(values, [0, 1, 0, 1], is_precoded=[1])
    assert td.nb_col == [nb]


def test_precoded_rows_truncate_and_clamp_and_nonfinite_forms_no_item():
    X = np.array([0, 1, 2, 3, 4, -3, 2.7, np.nan, 1e10, -1e10, np.inf, 2**31, 4.999])
    y = np.array([0, 1] * 6 + [0])
    td = prep(X, y, is_precoded=[1])
    assert td.nb_col == [5]
    bins = [row[0] - 1 if row != [-1] else None for row in ids(td)]
    # values beyond the 32-bit range saturate into the last or the first bin
    assert bins == [0, 1, 2, 3, 4, 0, 2, None, 4, 0, None, 4, 4]


def test_integer_column_edges_weights_and_labels():
    X = np.array([1.0, 2, 3, 4, 5])
    up = prep(X, [0, 0, 1, 1, 1], B=2, names=["age"], is_int=[1])
    assert up.all_edges == [[1.0, 3.0, 5.0]] and up.col_min == [0.0] and up.col_range == [1.0]
    assert up.item_map == {1: "age=[1,3]", 2: "age=[3,5]"}
    assert up.item_iu == [0.6, 1.0]  # upper edge / largest edge
    down = prep(X, [1, 1, 0, 0, 0], B=2, is_int=[1])
    assert down.item_iu == [1.0, 0.6]  # a negative correlation reverses the weights
    # a value equal to an interior edge goes to the upper bin
    assert ids(up) == [[1], [1], [2], [2], [2]]


def test_integer_column_at_or_below_zero_produces_no_item():
    td = prep(np.arange(-5.0, 1.0), [0, 0, 0, 1, 1, 1], is_int=[1])
    assert td.item_iu == [] and ids(td) == [[-1]] * 6 and td.item_twu == [] and td.RIU == []


def test_integer_labels_print_64_bit_truncated_edges():
    stamps = np.array([1.7e12, 1.7e12 + 10.5, 1.8e12, 1.9e12])
    td = prep(stamps, [0, 0, 1, 1], B=2, names=["t"], is_int=[1])
    lo, mid, hi = (int(e) for e in td.all_edges[0])
    assert sorted(td.item_map.values()) == sorted([f"t=[{lo},{mid}]", f"t=[{mid},{hi}]"])
    huge = prep(np.array([1.0, 2.0, 3e19, 4e19]), [0, 0, 1, 1], B=2, names=["h"], is_int=[1])
    assert any(label.endswith(",9223372036854775807]") for label in huge.item_map.values())


def test_continuous_labels_use_a_point_whatever_the_locale():
    for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"):
        try:
            old = locale.setlocale(locale.LC_NUMERIC, name)
            break
        except locale.Error:
            continue
    else:
        pytest.skip("no locale with a decimal comma is installed")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        td = prep([1, 2, 3, 4, 5, 6], [0, 0, 0, 1, 1, 1], names=["x"])
        assert td.item_map[1] == "x=[1.000,3.500]"
    finally:
        locale.setlocale(locale.LC_NUMERIC, old)


def test_continuous_scaling_with_nonfinite_values():
    X = np.array([np.nan, 2.0, 4.0, np.inf, 6.0, -np.inf, 10.0, 8.0])
    td = prep(X, [0, 0, 0, 1, 1, 0, 1, 1], B=2)
    assert td.col_min == [2.0] and td.col_range == [8.0]
    rows = ids(td)
    assert rows[0] == rows[3] == rows[5] == [-1]


def test_column_without_finite_values_still_gets_bins():
    td = prep([np.nan] * 4, [0, 1, 0, 1])
    assert td.col_min == [0.0] and td.col_range == [1.0] and td.nb_col[0] >= 1
    assert ids(td) == [[-1]] * 4


def test_column_names_of_the_wrong_length_are_replaced_for_every_column():
    X = np.random.default_rng(3).normal(size=(30, 2))
    y = np.arange(30) % 2
    td = prep(X, y, names=["only_one"])
    assert {label.split("=")[0] for label in td.item_map.values()} == {"col0", "col1"}
    named = prep(X, y, names=("a", b"b"))  # any iterable; bytes are strings too
    assert {label.split("=")[0] for label in named.item_map.values()} == {"a", "b"}
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>"):
        prep(X, y, names=["a", 3])
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        prep(X, y, names=5)


def test_strongest_item_is_one_and_ties_share_their_utility():
    X = np.column_stack([np.arange(6.0), np.arange(6.0)])
    td = prep(X, [0, 0, 0, 1, 1, 1])
    assert max(td.item_iu) == 1.0
    assert td.item_iu[:2] == td.item_iu[2:]


def test_utilities_are_rounded_to_six_decimals():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(300, 6))
    td = prep(X, (X[:, 0] + rng.normal(size=300) > 0).astype(int), B=5)
    for v in td.item_iu:
        assert v == round(v, 6) and 0.0 <= v <= 1.0


# ---------------------------------------------------------------- categorical


def test_category_at_the_overall_mean_gets_the_small_factor():
    cats = np.array(["a", "a", "b", "b", "c", "c"], dtype=object)
    # every indicator has the same NMI; b's mean label equals the overall mean
    td = prep(np.zeros(6), [2, 2, 1, 1, 0, 0], is_cat=[1], cat=[cats], names=["k"])
    labels = td.item_map
    iu = {labels[i + 1]: v for i, v in enumerate(td.item_iu)}
    assert iu == {"k=a": 1.0, "k=b": 0.05, "k=c": 0.05}


def test_categorical_sign_test_is_exact_for_labels_near_2_pow_31():
    # Category a holds 3000 rows labelled L+1 but one L+2; category b holds
    # 3001 rows, 1501 labelled L+2 and the rest L. a's mean label exceeds the
    # overall mean by exactly one unit of ysum * n - cnt * ysum_all, which a
    # double evaluation rounds to 0.
    def data(base):
        labels = [base + 1] * 2999 + [base + 2] + [base + 2] * 1501 + [base] * 1500
        cats = np.array(["a"] * 3000 + ["b"] * 3001, dtype=object)
        return np.array(labels, dtype=np.int64), cats

    big = 2**31 - 3
    y_big, cats = data(big)
    ysum_a, n, cnt, total = int(y_big[:3000].sum()), 6001, 3000, int(y_big.sum())
    assert ysum_a * n - cnt * total == 1
    assert float(ysum_a) * n - float(cnt) * float(total) <= 0.0  # what doubles would conclude
    small = prep(np.zeros(6001), data(0)[0], is_cat=[1], cat=[cats])
    large = prep(np.zeros(6001), y_big, is_cat=[1], cat=[cats])
    assert large.item_iu == small.item_iu
    assert large.transactions == small.transactions


# ---------------------------------------------------------------- bin-key range


def test_precoded_bin_count_at_the_32_bit_bin_key_limit():
    # 214748 bins: the largest key 214748 * 10000 + 0 fits; one more bin does not.
    ok = prep([0.0, 214747.0], [0, 1], is_precoded=[1])
    assert ok.nb_col == [214748] and max(ok.bn2id) == 2147480000
    with pytest.raises(ValueError, match=r"^column 0 \(col0\) has 214749 bins or categories: "
                                         r"its bin keys exceed the 32-bit range$"):
        prep([0.0, 214748.0], [0, 1], is_precoded=[1])


def test_bin_key_limit_counts_the_column_index():
    p = 3649  # column 3647 still fits with 214748 bins, column 3648 does not
    X = np.zeros((2, p))
    X[1, 3647] = 214747.0
    flags = np.zeros(p, np.uint8)
    flags[3647] = 1
    td = prep(X, [0, 1], is_precoded=flags)
    assert td.nb_col[3647] == 214748
    X[1, 3647], X[1, 3648] = 0.0, 214747.0
    flags[3648] = 1
    with pytest.raises(ValueError, match=r"^column 3648 \(c3648\) has 214748 bins or categories"):
        prep(X, [0, 1], is_precoded=flags, names=[f"c{j}" for j in range(p)])


def test_huge_precoded_code_is_refused_before_its_bins_are_sized():
    with pytest.raises(ValueError, match=r"has 2147483648 bins or categories"):
        prep([0.0, 2147483647.0], [0, 1], is_precoded=[1])
    # a truncation beyond the 32-bit range does not raise the bin count
    td = prep([0.0, 1.0, 2147483648.0, -1e300], [0, 1, 0, 1], is_precoded=[1])
    assert td.nb_col == [2]


def test_id_like_string_column_is_refused_before_it_is_scored():
    n = 214749
    cats = np.array([f"id{i}" for i in range(n)], dtype=object)
    with pytest.raises(ValueError, match=r"^column 0 \(user\) has 214749 bins or categories"):
        prep(np.zeros(n), np.arange(n) % 2, names=["user"], is_cat=[1], cat=[cats])


# ---------------------------------------------------------------- pair floors


def xor_data(n, rng):
    a = rng.choice([-1.0, 1.0], size=n)
    b = rng.choice([-1.0, 1.0], size=n)
    # balance so that each column alone carries no linear signal
    a[: n // 4], b[: n // 4] = 1.0, 1.0
    a[n // 4 : n // 2], b[n // 4 : n // 2] = 1.0, -1.0
    a[n // 2 : 3 * n // 4], b[n // 2 : 3 * n // 4] = -1.0, 1.0
    a[3 * n // 4 :], b[3 * n // 4 :] = -1.0, -1.0
    return np.column_stack([a, b]), (a * b > 0).astype(np.int64)


@pytest.mark.parametrize("finite_rows, floored", [(9, False), (10, True)])
def test_pair_floor_needs_ten_jointly_finite_rows(finite_rows, floored):
    X, y = xor_data(12, np.random.default_rng(5))
    X[finite_rows:, 1] = np.nan
    td = prep(X, y, B=2, eu_pair_left=np.array([0], np.int32), eu_pair_right=np.array([1], np.int32))
    plain = prep(X, y, B=2)
    if floored:
        assert len(items_of_column(td, 0)) > len(items_of_column(plain, 0))
    else:
        assert td.item_iu == plain.item_iu and td.item_col == plain.item_col


def test_pair_floor_lets_an_interaction_only_column_produce_items():
    X, y = xor_data(40, np.random.default_rng(6))
    plain = prep(X, y, B=2)
    assert plain.item_iu == []  # no column correlates with the label by itself
    paired = prep(X, y, B=2, eu_pair_left=[0, 0, 5, 1], eu_pair_right=[1, 0, 1, -1])
    assert set(paired.item_col) == {0, 1}
    assert paired.item_iu and max(paired.item_iu) == 1.0


# ---------------------------------------------------------------- rows


def test_row_without_items_is_minus_one_and_adds_nothing():
    X = np.array([[1.0, np.nan], [2.0, 1.0], [np.nan, np.nan], [4.0, 3.0], [5.0, 2.0], [6.0, 0.0]])
    td = prep(X, [0, 0, 0, 1, 1, 1])
    rows, item_col = ids(td), td.item_col
    assert rows[2] == [-1]
    for row in rows:
        assert row == [-1] or (row == sorted(set(row)) and len({item_col[i - 1] for i in row}) == len(row))
    ref, twu, riu = reference_transactions(td, X, {})
    assert rows == ref and td.item_twu == pytest.approx(twu) and td.RIU == pytest.approx(riu)


def test_row_whose_items_round_to_zero_utility_is_minus_one():
    # Column 1 is pre-coded with 214748 bins, so each of its items has at most
    # 1/214748 of the column's tiny correlation: all normalise to 0.0.
    n = 100
    y = np.arange(n) % 2
    x0 = y + 0.001 * np.arange(n)
    x0[0] = np.nan
    x1 = np.zeros(n)
    x1[[0, 1]] = 214747.0
    x1[3] = 1.0
    td = prep(np.column_stack([x0, x1]), y, B=2, is_precoded=np.array([0, 1], np.uint8))
    col1 = items_of_column(td, 1)
    iu, riu = td.item_iu, td.RIU  # each read copies the whole list
    assert len(col1) == 214748 and all(iu[i - 1] == 0.0 for i in col1)
    rows = ids(td)
    assert rows[0] == [-1]  # only a zero-utility item
    assert rows[1] == [items_of_column(td, 0)[-1], col1[-1]]
    assert all(riu[i - 1] == 0.0 for i in col1)
    assert td.item_twu[col1[-1] - 1] == td.item_iu[rows[1][0] - 1]  # row 0 adds nothing


@pytest.mark.parametrize("B", [4, -1])
def test_transactions_match_an_independent_reference_across_stripes(B):
    n = 250_000 if B != -1 else 120_000
    X, y, cats = random_mixed(n, seed=8)
    td = prep(X, y, B=B, is_cat=[0, 0, 0, 1, 0], is_int=[0, 1, 0, 0, 0], cat=[None, None, None, cats, None],
              is_precoded=np.array([0, 0, 1, 0, 0], np.uint8))
    assert td.nb_col[2] == 7 and td.cat_categories[3] == ["blue", "cyan", "green", "red"]
    # edges of the continuous column from NumPy quantiles of its scaled finite values
    x0 = X[:, 0][np.isfinite(X[:, 0])]
    scaled = (x0 - td.col_min[0]) / td.col_range[0]
    assert td.col_min[0] == x0.min() and td.col_range[0] == x0.max() - x0.min()
    nb0 = td.nb_col[0]
    assert td.all_edges[0] == pytest.approx(np.unique(np.quantile(scaled, np.linspace(0, 1, nb0 + 1))), abs=1e-12)
    ref, twu, riu = reference_transactions(td, X, {3: list(cats)})
    got = ids(td)
    assert len(got) == n
    for s in (0, 99_999, 100_000, 100_001, 199_999, 200_000, n - 1):
        if s < n:
            assert got[s] == ref[s], s
    assert got == ref
    assert td.item_twu == pytest.approx(twu, rel=1e-9) and td.RIU == pytest.approx(riu, rel=1e-9)


def test_rows_far_down_code_as_the_same_values_near_the_top():
    # Rows of the first stripes and later rows are coded by different means;
    # a later row repeating an early one must get its transaction.
    base, y0, cats0 = random_mixed(400_000, seed=9)
    copies = 2_000
    many_bins = (np.arange(base.shape[0]) % 300).astype(float)  # more bins than a byte holds
    X = np.column_stack([base, many_bins])
    X = np.vstack([X, X[:copies]])
    y = np.concatenate([y0, y0[:copies]])
    cats = np.concatenate([cats0, cats0[:copies]])
    td = prep(X, y, B=8, is_cat=[0, 0, 0, 1, 0, 0], is_int=[0, 1, 0, 0, 0, 0],
              cat=[None, None, None, cats, None, None], is_precoded=np.array([0, 0, 1, 0, 0, 1], np.uint8))
    assert td.nb_col[5] == 300
    rows = ids(td)
    assert rows[-copies:] == rows[:copies]
    assert len({len(r) for r in rows[:copies]}) > 1  # rows of different item counts took part


def test_no_items_at_all_gives_minus_one_rows_and_empty_utilities():
    td = prep(np.zeros((5, 2)), [0, 1, 0, 1, 0])
    assert ids(td) == [[-1]] * 5
    assert td.item_iu == [] and td.item_twu == [] and td.RIU == [] and td.bn2id == {}


# ---------------------------------------------------------------- memory guard


def guard_request(n, p):
    return 8 * n * p + 32 * n


def smallest_passing_budget(request):
    budget = int(request / 0.9)
    while int(float(budget) * 0.9) < request:
        budget += 1
    while int(float(budget - 1) * 0.9) >= request:
        budget -= 1
    return budget


def test_memory_guard_boundary_and_its_label(monkeypatch):
    X = np.random.default_rng(9).normal(size=(1000, 20))
    y = np.arange(1000) % 2
    budget = smallest_passing_budget(guard_request(1000, 20))
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(budget))
    prep(X, y)
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", str(budget - 1))
    with pytest.raises(MemoryError, match=r"^TANVOR native OOM guard: refusing allocation/request of 0 MiB for "
                                          r"prepare_transactions_cpp\(n=1000, p=20\) because"):
        prep(X, y)


def test_memory_guard_runs_before_the_label_checks(monkeypatch):
    monkeypatch.setenv("TANVOR_MAX_NATIVE_BYTES", "10")
    with pytest.raises(MemoryError, match=r"prepare_transactions_cpp\(n=6, p=1\)"):
        call(y=np.full(6, -1))
