"""Prints every matrix of the given MAT-files, one line per variable:
file name, variable name, rows, columns, then the values column by column."""
import sys

import scipy.io

for path in sys.argv[1:]:
    data = scipy.io.loadmat(path)
    for name, value in data.items():
        if name.startswith("__"):
            continue
        rows, cols = value.shape
        flat = value.flatten(order="F")
        print(path, name, rows, cols, " ".join(repr(float(v)) for v in flat))
