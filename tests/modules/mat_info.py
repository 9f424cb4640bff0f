"""Prints '<file> <variable> <rows> <columns>' for every MAT-file named on the
command line, read with scipy; a file that does not load prints '<file> ERROR'."""
import sys

import scipy.io


def main(paths):
    for path in paths:
        try:
            data = scipy.io.loadmat(path)
            names = [k for k in data if not k.startswith("__")]
            for name in names:
                shape = data[name].shape
                print(path, name, shape[0], shape[1] if len(shape) > 1 else 1)
            if not names:
                print(path, "ERROR no variable")
        except Exception as e:  # any failure to read is what the test looks for
            print(path, "ERROR", type(e).__name__)


if __name__ == "__main__":
    main(sys.argv[1:])
