"""The one MAT-file reader of the tests: scipy.io.loadmat for the contents,
plus the Level 4 headers read field by field where a test looks at them.

  vqmat.py dump FILE...        one line per variable:
        "<file> <variable> <rows> <columns> <values column by column as hex floats>"
        and "<file> ERROR <reason>" for a file that does not load or holds nothing
  vqmat.py check MANIFEST      the files of a fault run, one manifest line each:
        "<file> <variable> <rows> <expected columns> <reference file>"; a file
        passes when loadmat finds exactly that variable, rows x expected
        columns; when its header's column count is the number of complete
        columns in the file, with no partial column after them; and when its
        data equal the first columns of the reference file (a run without
        faults). Prints every failure and a count; exit status 1 on any.
  vqmat.py compare A B         the files two targets wrote (two files, or the
        MAT-files of two folders): every header field but the type, every name
        and every value (as a 64-bit pattern) must agree. The type field gives
        the writer's byte order (0 little-endian, 1000 big-endian) and may
        differ in that digit only. Exit status 0 when all agree.
"""
import os
import struct
import sys

import numpy as np
import scipy.io


class MatError(Exception):
    pass


# ---------------------------------------------------------------------------
# Contents, through scipy.

def variables(path):
    """(name, 2-D array) of every variable, in file order."""
    data = scipy.io.loadmat(path, appendmat=False)
    return [(k, v) for k, v in data.items() if not k.startswith("__")]


def dump(paths, out):
    for path in paths:
        try:
            found = variables(path)
        except Exception as e:  # any failure to read is what a test looks for
            out("%s ERROR %s" % (path, type(e).__name__))
            continue
        if not found:
            out("%s ERROR no variable" % path)
        for name, value in found:
            rows, cols = value.shape[0], value.shape[1] if value.ndim > 1 else 1
            flat = value.flatten(order="F")
            out(" ".join([path, name, str(rows), str(cols)] + [float(v).hex() for v in flat]))


# ---------------------------------------------------------------------------
# Level 4 headers, field by field.

def read_level4(path):
    """Every matrix of a file: (type, byte order, rows, cols, imag, name, data as uint64)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, out = 0, []
    while pos < len(data):
        if len(data) - pos < 20:
            raise MatError("%s: %d bytes after matrix %d, too short for a header"
                           % (path, len(data) - pos, len(out)))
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


def first_header(path):
    """rows, columns, header length and name of the first matrix, however much data follows."""
    with open(path, "rb") as f:
        raw = f.read(20)
        if len(raw) < 20:
            raise ValueError("shorter than a header")
        kind = struct.unpack("<i", raw[:4])[0]
        order = "<" if kind in (0,) else ">"
        _, rows, cols, _, namlen = struct.unpack(order + "5i", raw)
        name = f.read(namlen)
    return rows, cols, 20 + namlen, name.rstrip(b"\0").decode()


# ---------------------------------------------------------------------------
# check: the files of a fault run.

def check_file(path, var, rows, cols, ref, cache):
    try:
        hrows, hcols, hlen, name = first_header(path)
    except Exception as e:  # noqa: BLE001
        return "header unreadable: %s" % e
    size = os.path.getsize(path)
    colbytes = hrows * 8
    if hrows != rows or name != var:
        return "header rows %d name %r, expected %d %r" % (hrows, name, rows, var)
    if size - hlen != hcols * colbytes:
        return "header says %d columns, file holds %d bytes of data (%d-byte columns)" % (
            hcols, size - hlen, colbytes)
    try:
        found = variables(path)
    except Exception as e:  # noqa: BLE001
        return "loadmat failed: %s" % e
    names = [k for k, _ in found]
    if names != [var]:
        return "variables %r, expected [%r]" % (names, var)
    a = found[0][1]
    if a.shape != (rows, cols):
        return "shape %r, expected %r" % (a.shape, (rows, cols))
    if ref not in cache:
        cache[ref] = dict(variables(ref))[var]
    r = cache[ref]
    if r.shape[1] < cols or not np.array_equal(a, r[:, :cols], equal_nan=True):
        return "data differ from the first %d columns of %s" % (cols, ref)
    return None


def check_manifest(manifest_path, out):
    failures = count = 0
    cache = {}
    with open(manifest_path) as manifest:
        for line in manifest:
            path, var, rows, cols, ref = line.split()
            count += 1
            problem = check_file(path, var, int(rows), int(cols), ref, cache)
            if problem:
                failures += 1
                out("%s: %s" % (path, problem))
    out("%d MAT-files read, %d failed" % (count, failures))
    return 1 if failures else 0


# ---------------------------------------------------------------------------
# compare: the files of two targets.

def compare_files(a, b, say):
    try:
        ma, mb = read_level4(a), read_level4(b)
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


def main(argv):
    if len(argv) >= 3 and argv[1] == "dump":
        dump(argv[2:], print)
        return 0
    if len(argv) == 3 and argv[1] == "check":
        return check_manifest(argv[2], print)
    if len(argv) == 4 and argv[1] == "compare":
        return 0 if compare_dirs(argv[2], argv[3], print) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
