"""End-to-end demo of the native core on a small generated dataset."""

import _tanvor_core as tc


def main() -> None:
    td = tc.TransactionDataCpp([[(1, 0.5), (3, 0.25)], [(2, 1.0)], [(1, 0.5), (2, 1.0), (3, 0.25)]])
    print("transactions:", td.transactions)
    print("item TWU:", td.item_twu)
    print("RIU:", td.RIU, "threshold for K=2:", td.riu_thresh(2))
    print("OpenMP threads:", tc.openmp_get_max_threads())


if __name__ == "__main__":
    main()
