# Type stub of the extension module, shipped as the stub-only package _tanvor_core-stubs (type checkers read no
# .pyi beside a module that is not a package). Argument types are those pybind11 accepts: an int argument takes
# anything with __int__ or __index__ (NumPy integers too), an array that the module converts takes any
# array-like (annotated with the dtype it is cast to), an array the module takes as it is must be an ndarray.
# tests/test_type_stub.py holds this file to the module's own signatures and runs mypy and stubtest on it.
from collections.abc import Iterable, Sequence
from typing import Annotated, Any, Never, SupportsFloat, SupportsIndex, SupportsInt, TypeAlias, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Int: TypeAlias = SupportsInt | SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Float64Like: TypeAlias = Annotated[ArrayLike, np.float64]
_Float32Like: TypeAlias = Annotated[ArrayLike, np.float32]
_Int64Like: TypeAlias = Annotated[ArrayLike, np.int64]
_Int32Like: TypeAlias = Annotated[ArrayLike, np.int32]
_Int8Like: TypeAlias = Annotated[ArrayLike, np.int8]
_UInt8Like: TypeAlias = Annotated[ArrayLike, np.uint8]
# Column names: None, or any iterable of str or bytes.
_ColNames: TypeAlias = Iterable[str | bytes] | None
# Raw categorical input: None, or one entry per column, None or the column's raw values.
_CatRaw: TypeAlias = Iterable[ArrayLike | None] | None
_IndexArrays: TypeAlias = tuple[NDArray[np.int32], NDArray[np.int32]]
_Records: TypeAlias = list[dict[str, Any]]

# pybind11 makes every class of the module with a metaclass of its own, which offers callers nothing.
class _pybind11_type(type): ...

class TransactionDataCpp(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(
        self,
        transactions: Sequence[Sequence[tuple[_Int, _Float]]],
        n_items: _Int = 0,
        item_col: Sequence[_Int] = [],
    ) -> None: ...
    @property
    def transactions(self) -> list[list[tuple[int, float]]]: ...
    @property
    def RIU(self) -> list[float]: ...
    @property
    def item_iu(self) -> list[float]: ...
    @property
    def item_map(self) -> dict[int, str]: ...
    @property
    def item_twu(self) -> list[float]: ...
    @property
    def item_col(self) -> list[int]: ...
    @property
    def nb_col(self) -> list[int]: ...
    @property
    def all_edges(self) -> list[list[float]]: ...
    @property
    def col_min(self) -> list[float]: ...
    @property
    def col_range(self) -> list[float]: ...
    @property
    def is_cat_v(self) -> list[bool]: ...
    @property
    def is_int_v(self) -> list[bool]: ...
    @property
    def is_precoded_v(self) -> list[bool]: ...
    @property
    def cat_categories(self) -> list[list[str]]: ...
    @property
    def bn2id(self) -> dict[int, int]: ...
    @property
    def bkey_stride(self) -> int: ...
    def riu_thresh(self, k: _Int) -> float: ...
    def memory_usage_bytes(self) -> int: ...

def prepare_transactions(
    X_num: _Float64Like,
    y: _Int64Like,
    B: _Int,
    col_names: _ColNames,
    is_cat: _UInt8Like,
    is_int: _UInt8Like,
    X_cat_raw: _CatRaw,
    is_precoded: ArrayLike | None = None,
    eu_pair_left: ArrayLike | None = None,
    eu_pair_right: ArrayLike | None = None,
) -> TransactionDataCpp: ...

# No constructor: entries come from the miners, the fused fits and unpickling. The __init__ of such a class is
# pybind11's, which raises TypeError for any call; the stub refuses every argument, though a checker cannot tell
# that a call without arguments fails too.
class PatternEntry(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def utility(self) -> float: ...
    @property
    def items(self) -> list[int]: ...
    @property
    def ig(self) -> float: ...
    def __getstate__(self) -> tuple[float, list[int], float]: ...
    def __setstate__(self, state: tuple[float, list[int], float], /) -> None: ...

def mine_patterns(
    td: TransactionDataCpp,
    ytrain: _Int64Like,
    n_cls: _Int,
    K: _Int,
    L: _Int,
    G: _Float,
    timeout_s: _Float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_generic(
    td: TransactionDataCpp,
    ytrain: _Int64Like,
    n_cls: _Int,
    K: _Int,
    L: _Int,
    G: _Float,
    timeout_s: _Float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_l2(
    td: TransactionDataCpp, ytrain: _Int64Like, n_cls: _Int, K: _Int, G: _Float, timeout_s: _Float = 0.0
) -> list[PatternEntry]: ...
def mine_patterns_l3(
    td: TransactionDataCpp, ytrain: _Int64Like, n_cls: _Int, K: _Int, G: _Float, timeout_s: _Float = 0.0
) -> list[PatternEntry]: ...

# No constructor: returned by mine_patterns_l2_augmented_patterns.
class AugmentedPatternsResult(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def patterns(self) -> list[PatternEntry]: ...
    @property
    def relaxed_patterns(self) -> list[PatternEntry]: ...

def mine_patterns_l2_augmented_patterns(
    td: TransactionDataCpp,
    ytrain: _Int64Like,
    n_cls: _Int,
    K: _Int,
    G: _Float,
    relaxed_cols: Sequence[_Int],
    relaxed_quota: _Int = 0,
    timeout_s: _Float = 0.0,
) -> AugmentedPatternsResult: ...
def mine_patterns_l2_augmented_patterns_v2(
    td: TransactionDataCpp,
    ytrain: _Int64Like,
    n_cls: _Int,
    K: _Int,
    G: _Float,
    relaxed_cols: Sequence[_Int],
    timeout_s: _Float = 0.0,
) -> list[PatternEntry]: ...
def mine_patterns_relaxed(
    td: TransactionDataCpp,
    ytrain: _Int64Like,
    n_cls: _Int,
    K: _Int,
    L: _Int,
    G: _Float,
    relaxed_cols: Sequence[_Int],
    timeout_s: _Float = 0.0,
) -> list[PatternEntry]: ...

# The matrix builders return (rows, cols) COO or (indptr, indices) CSR index arrays.
def build_train_matrix(td: TransactionDataCpp, patterns: Sequence[PatternEntry]) -> _IndexArrays: ...
def build_train_matrix_csr(td: TransactionDataCpp, patterns: Sequence[PatternEntry]) -> _IndexArrays: ...
def build_test_matrix(
    X_raw: _Float64Like, td: TransactionDataCpp, X_cat_raw: _CatRaw, patterns: Sequence[PatternEntry]
) -> _IndexArrays: ...
def build_test_matrix_csr(
    X_raw: _Float64Like, td: TransactionDataCpp, X_cat_raw: _CatRaw, patterns: Sequence[PatternEntry]
) -> _IndexArrays: ...

# The result classes of adaptive binning and the fused fits have no constructor.
class ColAdaptResult(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def chosen_b(self) -> int: ...
    @property
    def edges(self) -> list[float]: ...
    @property
    def ig_scores(self) -> list[float]: ...

class AdaptiveBinResult(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def cols(self) -> list[ColAdaptResult]: ...
    @property
    def n_rows(self) -> int: ...
    @property
    def n_num_cols(self) -> int: ...
    @property
    def num_col_indices(self) -> list[int]: ...
    def get_X_codes(self) -> NDArray[np.int32]: ...
    def get_X_codes_col(self, ci: _Int) -> NDArray[np.int32]: ...

class L1FitResult(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def td(self) -> TransactionDataCpp: ...
    @property
    def patterns(self) -> list[PatternEntry]: ...
    @property
    def adaptive_cols(self) -> list[ColAdaptResult]: ...
    @property
    def adaptive_num_col_indices(self) -> list[int]: ...
    @property
    def original_feature_names(self) -> list[str]: ...
    @property
    def original_feature_scores(self) -> list[float]: ...
    def get_coo(self) -> _IndexArrays: ...
    def get_csr(self, n_rows: _Int, n_cols: _Int) -> _IndexArrays: ...

def select_adaptive_bins(
    X_num: _Float64Like,
    y: _Int64Like,
    n_cls: _Int,
    col_names: _ColNames,
    is_cat: _UInt8Like,
    candidates: list[int],
    ratio: _Float,
    adaptive_binning_sample_frac: _Float = 1.0,
    adaptive_binning_sample_random_state: _Int = 42,
) -> AdaptiveBinResult: ...

# The fused fits take X_num as an ndarray: float32 runs in float32, any other dtype is cast to float64.
def prepare_and_mine_l1(
    X_num: NDArray[Any],
    y: _Int64Like,
    B: _Int,
    col_names: _ColNames,
    is_cat: _UInt8Like,
    is_int: _UInt8Like,
    X_cat_raw: _CatRaw,
    is_precoded: ArrayLike | None = None,
    K: _Int = 200,
    G: _Float = 0.0,
    timeout_s: _Float = 0.0,
    compute_original_scores: bool = False,
) -> L1FitResult: ...
def prepare_and_mine_l1_adaptive(
    X_num: NDArray[Any],
    y: _Int64Like,
    col_names: _ColNames,
    is_cat: _UInt8Like,
    is_int: _UInt8Like,
    X_cat_raw: _CatRaw,
    candidates: list[int],
    ratio: _Float,
    K: _Int = 200,
    G: _Float = 0.0,
    timeout_s: _Float = 0.0,
    compute_original_scores: bool = False,
    adaptive_binning_sample_frac: _Float = 1.0,
    adaptive_binning_sample_random_state: _Int = 42,
) -> L1FitResult: ...
def prepare_and_mine_l1_fixed_numeric(
    X_num: NDArray[Any],
    y: _Int64Like,
    B: _Int,
    col_names: _ColNames,
    is_int: _UInt8Like,
    K: _Int = 200,
    G: _Float = 0.0,
    timeout_s: _Float = 0.0,
    compute_original_scores: bool = False,
) -> L1FitResult: ...
def openmp_available() -> bool: ...
def openmp_get_max_threads() -> int: ...
def openmp_set_num_threads(n: _Int) -> None: ...

# Candidates and selections come back as one dict per feature, best first.
def score_pair_candidates(X: _Float64Like, y: _Int64Like, col_names: Sequence[str]) -> _Records: ...
def score_pair_candidates_bounded(
    X: _Float64Like, y: _Int64Like, col_names: Sequence[str], top_k: _Int = -1
) -> tuple[_Records, int]: ...
def transform_pair_features(
    X: _Float64Like,
    left_indices: _Int64Like,
    right_indices: _Int64Like,
    op_codes: _Int8Like,
    reference_values: _Float64Like,
    means: _Float64Like,
    scales: _Float64Like,
) -> NDArray[np.float32]: ...
def select_interaction_information_features(
    X: _Float64Like,
    y: _Int64Like,
    col_names: Sequence[str],
    aug_feature_size: _Int,
    ii_partner_size: _Int | None = None,
) -> _Records: ...

# Keys "chosen_b", "scores" and "evidence", each a dict keyed by column name; empty without data.
def select_pair_aware_adaptive_bins(
    X: _Float64Like,
    y: _Int64Like,
    col_names: Sequence[str],
    candidate_bins: Sequence[_Int],
    pair_indices: Sequence[tuple[_Int, _Int]],
    min_marginal_gain_ratio: _Float,
    pair_aware_threshold_ratio: _Float,
    pair_aware_max_bins: _Int,
) -> dict[str, dict[str, Any]]: ...

class AugmentedPairCache(metaclass=_pybind11_type):
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]: ...
    def __init__(self) -> None: ...
    def select_interaction_information_features(
        self,
        X: _Float64Like,
        y: _Int64Like,
        col_names: Sequence[str],
        aug_feature_size: _Int,
        ii_partner_size: _Int | None = None,
    ) -> _Records: ...
    def score_pair_candidates(
        self, X: _Float64Like, y: _Int64Like, col_names: Sequence[str], top_k: _Int = -1
    ) -> tuple[_Records, int]: ...
    def clear(self) -> None: ...
    def stats(self) -> dict[str, int]: ...

# Scores (float64) and the top-K mask (uint8), one entry per column.
def strict_topk_filter_dense(
    X: _Float32Like, y: _Int64Like, discrete_mask: _UInt8Like, top_k: _Int, max_bins: _Int
) -> tuple[NDArray[np.float64], NDArray[np.uint8]]: ...
def strict_topk_filter_csc(
    data: _Float32Like,
    indices: _Int32Like,
    indptr: _Int32Like,
    n_rows: _Int,
    n_cols: _Int,
    y: _Int64Like,
    discrete_mask: _UInt8Like,
    top_k: _Int,
    max_bins: _Int,
) -> tuple[NDArray[np.float64], NDArray[np.uint8]]: ...
