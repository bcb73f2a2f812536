"""The README's usage example runs, prints what the README shows, and returns what the README says the
matrices hold."""

import numpy as np

from readme_code import readme_example, readme_printed_lines


def test_readme_example_runs_as_described(capsys):
    namespace = {"__name__": "readme_example"}
    exec(compile(readme_example(), "README.md", "exec"), namespace)
    printed = capsys.readouterr().out.splitlines()
    shown = readme_printed_lines()
    assert shown and all(line in printed for line in shown), f"README shows {shown}, the example printed {printed}"

    td, patterns = namespace["td"], namespace["patterns"]
    rows, cols, indptr, indices = (namespace[name] for name in ("rows", "cols", "indptr", "indices"))
    n_train = len(td.transactions)
    assert all(a.dtype == np.int32 for a in (rows, cols, indptr, indices))
    assert patterns and all(item >= 1 for p in patterns for item in p.items)
    # The training matrix has a 1 where a row holds every item of the pattern of that column.
    row_items = [{item for item, _ in row} for row in td.transactions]
    expected = {(r, j) for j, p in enumerate(patterns) for r in range(n_train) if set(p.items) <= row_items[r]}
    assert sorted(zip(rows.tolist(), cols.tolist())) == sorted(expected)
    # CSR: one slice per test row, columns ascending, one column per pattern.
    n_test = namespace["n"] - n_train
    assert len(indptr) == n_test + 1 and indptr[0] == 0 and indptr[-1] == len(indices)
    for r in range(n_test):
        row = indices[indptr[r] : indptr[r + 1]]
        assert np.all(np.diff(row) > 0) and np.all((row >= 0) & (row < len(patterns)))
