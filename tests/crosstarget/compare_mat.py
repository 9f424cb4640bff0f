"""Compares the MAT-files (Level 4) two targets wrote, after swapping the byte
order of their numbers: every header field but the type, every name and every
value (as a 64-bit pattern) must agree. The type field says the byte order of
the writer (0 little-endian, 1000 big-endian) and may differ in that digit
only.

  compare_mat.py DIR_OR_FILE DIR_OR_FILE

Exit status 0 when every file agrees, 1 otherwise.
"""

import os
import struct
import sys

import numpy as np


class MatError(Exception):
    pass


def read_mat4(path):
    """The matrices of a file: (type, byte order, rows, cols, imag, name, data as uint64)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, out = 0, []
    while pos < len(data):
        if len(data) - pos < 20:
            raise MatError("%s: %d bytes after matrix %d, too short for a header" % (path, len(data) - pos, len(out)))
        le = struct.unpack_from("<i", data, pos)[0]
        be = struct.unpack_from(">i", data, pos)[0]
        if 0 <= le < 1000 and le % 100 // 10 == 0:
            order = "<"
        elif 1000 <= be < 2000 and be % 100 // 10 == 0:
            order = ">"
        else:
            raise MatError("%s: matrix %d: type field %d / %d is not a double matrix in either byte order"
                           % (path, len(out) + 1, le, be))
        mtype, rows, cols, imag, namelen = struct.unpack_from(order + "5i", data, pos)
        pos += 20
        if rows < 0 or cols < 0 or namelen < 1 or pos + namelen > len(data):
            raise MatError("%s: matrix %d: bad header (rows %d, columns %d, name length %d)"
                           % (path, len(out) + 1, rows, cols, namelen))
        name = data[pos:pos + namelen]
        pos += namelen
        count = rows * cols * (2 if imag else 1)
        if pos + 8 * count > len(data):
            raise MatError("%s: matrix %d (%r): %d values announced, %d bytes left"
                           % (path, len(out) + 1, name, count, len(data) - pos))
        values = np.frombuffer(data, dtype=np.dtype(order + "u8"), count=count, offset=pos).astype(np.uint64)
        pos += 8 * count
        out.append((mtype, order, rows, cols, imag, name, values))
    return out


def compare_files(a, b, say):
    try:
        ma, mb = read_mat4(a), read_mat4(b)
    except (OSError, MatError) as e:
        say("  MAT " + str(e))
        return False
    if len(ma) != len(mb):
        say("  MAT %s: %d matrices, %s: %d" % (a, len(ma), b, len(mb)))
        return False
    ok = True
    for k, (x, y) in enumerate(zip(ma, mb)):
        (ta, oa, ra, ca, ia, na, va), (tb, ob, rb, cb, ib, nb, vb) = x, y
        label = "%s matrix %d %r" % (os.path.basename(a), k + 1, na.rstrip(b"\0").decode("latin-1"))
        if ta % 1000 != tb % 1000:
            say("  MAT %s: type %d against %d differ in more than the byte order" % (label, ta, tb))
            ok = False
        if (ra, ca, ia, na) != (rb, cb, ib, nb):
            say("  MAT %s: header (rows, columns, imaginary, name) %r against %r"
                % (label, (ra, ca, ia, na), (rb, cb, ib, nb)))
            ok = False
            continue
        diff = np.nonzero(va != vb)[0]
        if diff.size:
            i = int(diff[0])
            say("  MAT %s: %d of %d values differ; the first is column %d, row %d: %016x against %016x"
                % (label, diff.size, va.size, i // ra + 1, i % ra + 1, int(va[i]), int(vb[i])))
            ok = False
        else:
            say("  MAT %s: %d x %d, type %d (%s) against %d (%s), all %d values identical"
                % (label, ra, ca, ta, "big-endian" if oa == ">" else "little-endian", tb,
                   "big-endian" if ob == ">" else "little-endian", va.size))
    return ok


def compare_dirs(a, b, say):
    if os.path.isfile(a):
        return compare_files(a, b, say)
    names_a = sorted(n for n in os.listdir(a) if n.endswith(".mat"))
    names_b = sorted(n for n in os.listdir(b) if n.endswith(".mat"))
    ok = True
    if names_a != names_b:
        say("  MAT-files only in %s: %s; only in %s: %s" % (a, sorted(set(names_a) - set(names_b)), b,
                                                           sorted(set(names_b) - set(names_a))))
        ok = False
    if not names_a:
        say("  no MAT-files in " + a)
        return False
    for n in names_a:
        if n in names_b:
            ok = compare_files(os.path.join(a, n), os.path.join(b, n), say) and ok
    return ok


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(0 if compare_dirs(sys.argv[1], sys.argv[2], print) else 1)
