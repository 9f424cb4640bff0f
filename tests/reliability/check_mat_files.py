"""Checks MAT-files (Level 4) left by the file-fault runs with an outside reader.

Usage: check_mat_files.py <manifest>
Each manifest line: <file> <variable> <rows> <expected columns> <reference file>.
A file passes when scipy.io.loadmat opens it and finds exactly the one
variable, rows x expected columns; when its header's column count is the
number of complete columns in the file, with no partial column after them;
and when its data equals the first columns of the reference file (a run
without faults). Prints every failure and a count; exit status 1 on any.
"""
import os
import struct
import sys

import numpy as np
import scipy.io


def header(path):
    with open(path, 'rb') as f:
        raw = f.read(20)
        if len(raw) < 20:
            raise ValueError('shorter than a header')
        kind = struct.unpack('<i', raw[:4])[0]
        order = '<' if kind in (0,) else '>'
        mopt, rows, cols, imag, namlen = struct.unpack(order + '5i', raw)
        name = f.read(namlen)
    return rows, cols, 20 + namlen, name.rstrip(b'\0').decode()


def check(path, var, rows, cols, ref, cache):
    try:
        hrows, hcols, hlen, name = header(path)
    except Exception as e:  # noqa: BLE001
        return 'header unreadable: %s' % e
    size = os.path.getsize(path)
    colbytes = hrows * 8
    if hrows != rows or name != var:
        return 'header rows %d name %r, expected %d %r' % (hrows, name, rows, var)
    if size - hlen != hcols * colbytes:
        return 'header says %d columns, file holds %d bytes of data (%d-byte columns)' % (
            hcols, size - hlen, colbytes)
    try:
        data = scipy.io.loadmat(path)
    except Exception as e:  # noqa: BLE001
        return 'loadmat failed: %s' % e
    names = [k for k in data if not k.startswith('__')]
    if names != [var]:
        return 'variables %r, expected [%r]' % (names, var)
    a = data[var]
    if a.shape != (rows, cols):
        return 'shape %r, expected %r' % (a.shape, (rows, cols))
    if ref not in cache:
        cache[ref] = scipy.io.loadmat(ref)[var]
    r = cache[ref]
    if r.shape[1] < cols or not np.array_equal(a, r[:, :cols], equal_nan=True):
        return 'data differ from the first %d columns of %s' % (cols, ref)
    return None


def main():
    failures = 0
    count = 0
    cache = {}
    with open(sys.argv[1]) as manifest:
        for line in manifest:
            path, var, rows, cols, ref = line.split()
            count += 1
            problem = check(path, var, int(rows), int(cols), ref, cache)
            if problem:
                failures += 1
                print('%s: %s' % (path, problem))
    print('%d MAT-files read, %d failed' % (count, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
