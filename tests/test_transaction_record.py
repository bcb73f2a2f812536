import pytest

import _tanvor_core as tc


def test_default_record():
    td = tc.TransactionDataCpp()
    assert td.memory_usage_bytes() == 504
    assert td.transactions == [] and td.RIU == [] and td.bkey_stride == 10000
    assert td.riu_thresh(1) == 0.0


def test_list_constructor_raises_item_count_and_filters_rows():
    td = tc.TransactionDataCpp([[(1, 2.0), (3, 0.5)], [(-1, 7.0)], [(2, 1.0), (9, 4.0)]], n_items=2)
    assert td.item_col == list(range(9))
    assert td.transactions == [[(1, 2.0), (3, 0.5)], [(-1, 0.0)], [(2, 1.0), (9, 4.0)]]
    twu = td.item_twu
    assert twu[0] == twu[2] == 2.5 and twu[1] == twu[8] == 5.0
    assert td.item_map == {1: "1", 2: "2", 3: "3", 9: "9"}
    assert td.RIU[8] == 4.0 and td.item_iu[0] == 2.0


def test_rows_of_invalid_items_become_empty_not_minus_one():
    td = tc.TransactionDataCpp([[(0, 1.0), (-5, 2.0)], [(1, 1.0)]])
    assert td.transactions == [[], [(1, 1.0)]]


def test_item_col_shorter_than_items():
    with pytest.raises(ValueError, match="^item_col length must be >= number of items$"):
        tc.TransactionDataCpp([[(1, 1.0)]], n_items=3, item_col=[4, 4])


def test_item_iu_takes_first_nonzero_utility_and_duplicates_count_twice():
    td = tc.TransactionDataCpp([[(1, 0.0), (1, 2.0)], [(1, 5.0)]])
    assert td.item_iu == [2.0]
    assert td.RIU == [7.0]
    assert td.item_twu == [9.0]  # the row sum is added once per occurrence


@pytest.mark.parametrize("k,expected", [(0, 0.0), (-3, 0.0), (1, 5.0), (2, 3.0), (3, 1.0), (10, 1.0)])
def test_riu_thresh(k, expected):
    td = tc.TransactionDataCpp([[(1, 5.0), (2, 1.0), (3, 3.0)]])
    assert td.RIU == [5.0, 1.0, 3.0]
    assert td.riu_thresh(k) == expected


def test_attributes_are_fresh_copies():
    td = tc.TransactionDataCpp([[(1, 1.0)]])
    riu = td.RIU
    riu.append(3.0)
    assert td.RIU == [1.0]
    assert td.transactions is not td.transactions


def test_pair_that_is_not_two_numbers_is_type_error():
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        tc.TransactionDataCpp([[("a", 1.0)]])


def test_riu_thresh_orders_nan_after_every_number():
    nan = float("nan")
    td = tc.TransactionDataCpp([[(1, nan), (2, -float("inf")), (3, 2.0)]])
    assert td.riu_thresh(1) == 2.0
    assert td.riu_thresh(2) == -float("inf")
    assert td.riu_thresh(3) != td.riu_thresh(3)  # k reaches the NaN entry


def test_negative_n_items_neither_slices_nor_raises():
    td = tc.TransactionDataCpp([[(-1, 1.0)], [(0, 2.0)]], n_items=-4, item_col=[7, 8])
    assert td.item_col == [] and td.RIU == []
    assert td.transactions == [[(-1, 0.0)], []]
