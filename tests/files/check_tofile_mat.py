"""Reads the ToFile MAT-files written by vq_files_tofile_write with scipy and
checks header, shape, variable name and every value bit for bit.

usage: check_tofile_mat.py DIR BYTE_ORDER   (BYTE_ORDER: BIG_ENDIAN or LITTLE_ENDIAN)
"""
import io
import math
import os
import struct
import sys

import numpy as np
import scipy.io

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def header(path, order):
    with open(path, "rb") as f:
        raw = f.read()
    fmt = ">" if order == "BIG_ENDIAN" else "<"
    mopt, rows, cols, imag, namelen = struct.unpack(fmt + "5i", raw[:20])
    name = raw[20:20 + namelen]
    return raw, mopt, rows, cols, imag, name


def expect_matrix(dirname, order, fname, var, expected_columns):
    path = os.path.join(dirname, fname)
    raw, mopt, rows, cols, imag, name = header(path, order)
    want_rows = len(expected_columns[0]) if expected_columns else None
    check(mopt == (1000 if order == "BIG_ENDIAN" else 0), f"{fname}: type {mopt}")
    check(imag == 0, f"{fname}: imaginary flag {imag}")
    check(name == var.encode() + b"\0", f"{fname}: name {name!r}")
    check(cols == len(expected_columns), f"{fname}: header columns {cols}")
    check(len(raw) == 20 + len(name) + rows * cols * 8, f"{fname}: size {len(raw)}")
    data = scipy.io.loadmat(path, appendmat=False)
    names = [k for k in data if not k.startswith("__")]
    check(names == [var], f"{fname}: variables {names}")
    if var not in data:
        return
    m = data[var]
    check(m.dtype.kind == "f" and m.dtype.itemsize == 8, f"{fname}: dtype {m.dtype}")
    if want_rows is not None:
        check(m.shape == (want_rows, len(expected_columns)), f"{fname}: shape {m.shape}")
    else:
        check(m.shape[1] == 0, f"{fname}: shape {m.shape}")
    for k, col in enumerate(expected_columns):
        for r, want in enumerate(col):
            got = float(m[r, k])
            if math.isnan(want):
                check(math.isnan(got), f"{fname}[{r},{k}] = {got}, want NaN")
            else:
                check(bits(got) == bits(want), f"{fname}[{r},{k}] = {got!r}, want {want!r}")


def main():
    dirname, order = sys.argv[1], sys.argv[2]
    inf = float("inf")
    tiny = struct.unpack("<d", struct.pack("<Q", 1))[0]
    special = [-0.0, inf, tiny]
    expect_matrix(dirname, order, "thrust_g.mat", "thrust_g",
                  [[k * 0.01, 0.5 + k, -1.25 * k, special[k]] for k in range(3)])
    values = [1.0, float("nan"), -inf, 1.7976931348623157e308, -2.5e-300]
    expect_matrix(dirname, order, "u_d_t.mat", "u_d_t",
                  [[k * 0.01, values[k]] for k in range(5)])
    expect_matrix(dirname, order, "error_XY.mat", "error",
                  [[k * 0.01, 10.0 * k, -10.0 * k] for k in range(2)])

    # Opened and closed without a column: a 4 x 0 matrix.
    path = os.path.join(dirname, "empty.mat")
    raw, mopt, rows, cols, imag, name = header(path, order)
    check((rows, cols) == (4, 0), f"empty.mat: header {rows} x {cols}")
    m = scipy.io.loadmat(path, appendmat=False).get("empty")
    check(m is not None and m.shape == (4, 0), f"empty.mat: {None if m is None else m.shape}")

    # Never terminated: the header still says 0 columns, the data follows it.
    path = os.path.join(dirname, "unclosed.mat")
    raw, mopt, rows, cols, imag, name = header(path, order)
    check((rows, cols) == (2, 0), f"unclosed.mat: header {rows} x {cols}")
    hlen = 20 + len(name)
    check(len(raw) == hlen + 2 * 2 * 8, f"unclosed.mat: size {len(raw)}")
    fmt = ">" if order == "BIG_ENDIAN" else "<"
    if len(raw) >= hlen + 32:
        data = struct.unpack(fmt + "4d", raw[hlen:hlen + 32])
        check(data == (0.0, 7.0, 0.01, 8.0), f"unclosed.mat: data {data}")
    m = scipy.io.loadmat(io.BytesIO(raw[:hlen])).get("unclosed")
    check(m is not None and m.shape == (2, 0), "unclosed.mat: header alone reads as 2 x 0")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all MAT-file checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
