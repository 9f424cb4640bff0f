"""vqmod.read_mat against scipy's reader: the modules' own MAT-files, files scipy writes, and the
same files turned big-endian (as the PowerPC build writes them)."""
import fcntl
import os
import struct

import numpy as np
import pytest
import scipy.io

import vqmod


def to_big_endian(src, dst):
    """Rewrites a little-endian Level 4 file big-endian: each header's five numbers, the name, the data."""
    data = open(src, "rb").read()
    out, pos = bytearray(), 0
    while pos < len(data):
        mopt, rows, cols, imag, namlen = struct.unpack_from("<5i", data, pos)
        prec = (mopt // 10) % 10
        size = {0: 8, 1: 4, 2: 4, 3: 2, 4: 2, 5: 1}[prec]
        code = {0: "d", 1: "f", 2: "i", 3: "h", 4: "H", 5: "B"}[prec]
        n = rows * cols * (2 if imag else 1)
        out += struct.pack(">5i", mopt + 1000, rows, cols, imag, namlen)
        pos += 20
        out += data[pos:pos + namlen]
        pos += namlen
        values = struct.unpack_from(f"<{n}{code}", data, pos)
        out += struct.pack(f">{n}{code}", *values)
        pos += n * size
    open(dst, "wb").write(bytes(out))


@pytest.fixture(scope="module")
def module_mats(tmp_path_factory):
    d = tmp_path_factory.mktemp("mats")
    vqmod.sim("kestrun_b", 2.0, workdir=d / "kestrun")
    vqmod.sim("velmora_b", 2.0, workdir=d / "velmora")
    return sorted(str(p) for p in d.glob("*/*.mat"))


def test_module_files_read_as_scipy_reads_them(module_mats):
    assert len(module_mats) >= 10
    for path in module_mats:
        ours = vqmod.read_mat(path)
        theirs = {k: v for k, v in scipy.io.loadmat(path).items() if not k.startswith("__")}
        assert ours.keys() == theirs.keys(), path
        for k in ours:
            assert ours[k].shape == theirs[k].shape and ours[k].shape[1] > 100
            assert (ours[k].view(np.uint64) == theirs[k].astype(np.float64).view(np.uint64)).all(), (path, k)


@pytest.mark.parametrize("arrays", [
    {"a": np.arange(12.0).reshape(3, 4)},
    {"x": np.array([[1.5, -2.25e300, np.inf]]), "y": np.array([[np.nan], [0.0]])},
    {"z": np.array([[1 + 2j, 3 - 4j]])},
    {"s": np.arange(6, dtype=np.float32).reshape(2, 3) / 3},
    {"i": np.array([[1, -7, 2 ** 30]], dtype=np.int32)},
])
def test_either_byte_order(arrays, tmp_path):
    little = tmp_path / "little.mat"
    scipy.io.savemat(little, arrays, format="4")
    big = tmp_path / "big.mat"
    to_big_endian(little, big)
    for path, is_big in ((little, False), (big, True)):
        got = vqmod.read_mat(path, details=True)
        assert [m.name for m in got] == list(arrays)
        for m in got:
            assert m.big_endian is is_big
            want = arrays[m.name]
            assert m.data.shape == want.shape
            np.testing.assert_array_equal(m.data, want.astype(m.data.dtype))
    assert scipy.io.loadmat(big).keys() == scipy.io.loadmat(little).keys()  # scipy reads the big file too


def test_malformed_file_names_the_file(tmp_path, module_mats):
    cut = tmp_path / "cut.mat"
    data = open(module_mats[0], "rb").read()
    cut.write_bytes(data[: len(data) - 12])
    with pytest.raises(vqmod.UsageError, match="cut.mat"):
        vqmod.read_mat(cut)
    with pytest.raises(vqmod.UsageError, match="nothing.mat"):
        vqmod.read_mat(tmp_path / "nothing.mat")


def level4(name, values, mopt=0):
    """One little-endian Level 4 matrix of doubles (a row), its name as the bytes given."""
    return struct.pack("<5i", mopt, 1, len(values), 0, len(name) + 1) + name + b"\0" + struct.pack(
        f"<{len(values)}d", *values)


@pytest.mark.parametrize("name, want, as_scipy", [
    (b"\xb5s", "\xb5s", True),                 # not UTF-8: one character per byte, as scipy reads it
    ("\u00b5s".encode(), "\u00b5s", False),    # UTF-8 (which scipy reads byte by byte)
], ids=["latin-1", "utf-8"])
def test_every_name_reads(name, want, as_scipy, tmp_path):
    path = tmp_path / "n.mat"
    path.write_bytes(level4(name, [1.0]))
    assert [m.name for m in vqmod.read_mat(path, details=True)] == [want]
    assert list(vqmod.read_mat(path)) == [want]
    if as_scipy:
        assert [k for k in scipy.io.loadmat(path) if not k.startswith("__")] == [want]


def test_matrices_of_one_name_are_each_read_with_details(tmp_path):
    path = tmp_path / "twice.mat"
    path.write_bytes(level4(b"a", [1.0]) + level4(b"b", [2.0]) + level4(b"a", [3.0]))
    with pytest.raises(vqmod.UsageError, match=r"twice.mat: 2 matrices share the name\(s\) 'a'; "
                                               r"read_mat\(path, details=True\) gives each of them$"):
        vqmod.read_mat(path)
    got = vqmod.read_mat(path, details=True)
    assert [(m.name, m.data.tolist()) for m in got] == [("a", [[1.0]]), ("b", [[2.0]]), ("a", [[3.0]])]


def held(mode):
    """A copy of a module's MAT-file held with an flock of `mode` (a run's or a Module's: exclusive; a command
    writing over it: shared) while the test reads it."""
    def hold(path, _):
        fd = os.open(path, os.O_RDONLY)
        fcntl.flock(fd, mode)
        return lambda: os.close(fd)
    return hold


def started(path, tmp_path):
    """A vqmod.Module whose start made the file (empty until the module is finalised)."""
    m = vqmod.Module("kestrun_b")
    m.initialize()
    m.start(workdir=os.path.dirname(path))
    for _ in range(3):
        m.step()
    return m.finalize


BUSY = "{p}: a run is writing this MAT-file (the file is locked); its module completes it when the run ends (a " \
       "started vqmod.Module's: at finalize()): read it then"


@pytest.mark.parametrize("hold, busy", [(held(fcntl.LOCK_EX), True), (started, True), (held(fcntl.LOCK_SH), False)],
                         ids=["run", "module", "command"])
def test_a_file_a_run_is_writing_is_refused(hold, busy, module_mats, tmp_path):
    """A MAT-file that a run or a started Module holds locked is not complete yet (the module writes its column
    count when it ends): read_mat refuses it in one line, as `vqhost mat` does, rather than reading what is
    there as a whole file; once let go it reads. A command writing over it (a shared lock) does not hold it so."""
    path = tmp_path / "eta.mat"
    path.write_bytes(open(next(m for m in module_mats if m.endswith("/eta.mat")), "rb").read())
    release = hold(str(path), tmp_path)
    try:
        for details in (False, True):
            if busy:
                with pytest.raises(vqmod.UsageError) as e:
                    vqmod.read_mat(path, details=details)
                assert str(e.value) == BUSY.format(p=path)
            else:
                assert vqmod.read_mat(path, details=details)
    finally:
        release()
    assert vqmod.read_mat(path)["eta"].shape[0] == 4
