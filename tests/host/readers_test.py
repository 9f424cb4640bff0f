#!/usr/bin/python3
"""The file readers and the small subcommands of vqhost on hostile input:
inputs that are not regular files (a device, a FIFO, a directory), traces
and MAT-files whose headers promise more than the file holds, junk and
randomly damaged traces, outputs that cannot be written (/dev/full), and
--help on every small subcommand. MAT-files are made with scipy.io.

usage: readers_test.py VQHOST MODULE_DIR
"""
import fcntl
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import scipy.io

VQHOST, MODULE_DIR = sys.argv[1:3]
del sys.argv[1:3]
EMULATOR = os.environ.get("VQHOST_EMULATOR", "").split()


def vqhost(*args, stdout=None):
    # The timeout only stops a hang from blocking the suite; nothing is timed.
    p = subprocess.run([*EMULATOR, VQHOST, *args], stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    dec = lambda b: b.decode("utf-8", "replace") if b is not None else ""
    return p.returncode, dec(p.stdout), dec(p.stderr)


def controller():
    for name in ("kestrun_a", "velmora_b", "kestrun_b", "velmora_a"):
        path = os.path.join(MODULE_DIR, name + ".so")
        if os.path.exists(path):
            return path
    return None


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vqhost_readers_")
        cls.fifo = os.path.join(cls.dir, "fifo")
        os.mkfifo(cls.fifo)
        cls.mat = os.path.join(cls.dir, "two.mat")
        scipy.io.savemat(cls.mat, {"a": np.arange(6.0).reshape(2, 3), "b": np.ones((1, 4))}, format="4")
        cls.trace = None
        mod = controller()
        if mod:
            t = os.path.join(cls.dir, "run.trace")
            wd = os.path.join(cls.dir, "wd")
            os.mkdir(wd)
            rc, out, err = vqhost("run", mod, "--duration", "0.05", "--trace", t, "--workdir", wd, "--quiet")
            if rc == 0:
                cls.trace = t

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def need_trace(self):
        if self.trace is None:
            self.skipTest("no controller module to record a trace with")
        with open(self.trace, "rb") as f:
            return f.read()

    def expect(self, rc_wanted, args, *fragments):
        rc, out, err = vqhost(*args)
        self.assertEqual(rc, rc_wanted, f"{args}: exit {rc}\n{out}\n{err}")
        for f in fragments:
            self.assertIn(f, err, f"{args}")
        self.assertNotIn("bad_alloc", err)
        return out, err


class NotRegularFiles(Base):
    def test_devices_fifos_and_directories_are_refused_at_once(self):
        t = self.trace or self.mat
        for path, kind in (("/dev/zero", "character device"), (self.fifo, "FIFO"), (self.dir, "directory")):
            for args in (["mat", path], ["mat", path, "--csv", self.path("x.csv")],
                         ["trace-diff", path, t], ["trace-diff", t, path], ["inspect", path]):
                with self.subTest(args=args):
                    self.expect(2, args, kind, path)


class TraceDiff(Base):
    def test_identical_and_different(self):
        data = self.need_trace()
        self.expect(0, ["trace-diff", self.trace, self.trace])
        lines = data.decode().split("\n")
        k = next(i for i, l in enumerate(lines) if l.startswith("steps\t")) + 2
        f = lines[k].split("\t")
        f[3] = "0000000000000000" if f[3] != "0000000000000000" else "3ff0000000000000"
        lines[k] = "\t".join(f)
        other = self.write("other.trace", "\n".join(lines).encode())
        out, _ = self.expect(1, ["trace-diff", self.trace, other])
        self.assertIn("first difference", out)
        # A byte order mark before the first line (an editor's) is no difference.
        marked = self.write("marked.trace", b"\xef\xbb\xbf" + data)
        out, _ = self.expect(0, ["trace-diff", self.trace, marked])
        self.assertIn("identical bit for bit", out)

    def test_not_a_trace(self):
        data = self.need_trace()
        lines = data.decode().split("\n")
        steps = next(i for i, l in enumerate(lines) if l.startswith("steps\t"))
        huge = list(lines)
        huge[steps] = "steps\t999999999999999999"
        cols = list(lines)
        cols[3] = "columns\t999999"
        cases = [
            ("huge steps header", "\n".join(huge).encode(), "steps"),
            ("huge column count", "\n".join(cols).encode(), "column"),
            ("negative steps", data.replace(lines[steps].encode(), b"steps\t-5"), "step count"),
            ("cut in a step line", data[:len("\n".join(lines[:steps + 2])) + 40], ""),
            ("cut before end", "\n".join(lines[:-2]).encode(), "step"),
            ("no final line end", data.rstrip(b"\n"), "line end"),
            ("text after end", data + b"more\n", "after"),
            ("binary junk", bytes(random.Random(1).randrange(256) for _ in range(4096)), "not a vqhost trace"),
            ("junk after the magic", b"vqhost-trace 1\n" + bytes(range(256)) * 8, ""),
            ("empty", b"", "end of the trace"),
            ("NUL bytes", b"\0" * 1000, "not a vqhost trace"),
        ]
        for what, content, fragment in cases:
            with self.subTest(what):
                p = self.write("bad.trace", content)
                _, err = self.expect(2, ["trace-diff", p, self.trace], fragment, p)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                _, err = self.expect(2, ["trace-diff", self.trace, p], fragment)

    def test_randomly_damaged_traces(self):
        """Bytes flipped, inserted, deleted and lines cut at random (fixed seed):
        always 0, 1 or 2, a message with 2, never a crash or bad_alloc."""
        data = self.need_trace()
        rng = random.Random(12)
        seen = set()
        for n in range(150):
            d = bytearray(data)
            for _ in range(rng.randrange(1, 6)):
                op = rng.randrange(4)
                at = rng.randrange(len(d))
                if op == 0:
                    d[at] = rng.randrange(256)
                elif op == 1:
                    d[at:at] = bytes(rng.choice(b"0123456789abcdef\t\n-") for _ in range(rng.randrange(1, 30)))
                elif op == 2:
                    del d[at:at + rng.randrange(1, 200)]
                else:
                    d = d[:at]
            p = self.write(f"fuzz{n % 4}.trace", bytes(d))
            rc, out, err = vqhost("trace-diff", self.trace, p)
            seen.add(rc)
            self.assertIn(rc, (0, 1, 2), f"case {n}: exit {rc}\n{err}")
            self.assertNotIn("bad_alloc", err)
            if rc == 2:
                self.assertTrue(err.startswith("vqhost: "), err)
        self.assertIn(2, seen)

    def write_long_trace(self, name, steps, last_value):
        """A trace of `steps` step lines of 200 columns, every value the same but the last one
        of the last step: more than 256 MiB for 80,000 steps (half an hour of kestrun with all its
        signals)."""
        n = 200
        head = ["vqhost-trace 1", "model\tlong", "base-step\t3f847ae147ae147b", f"columns\t{n}",
                "column\t0\ttime\ttime"] + [f"column\t{c}\tsignal\ts{c}" for c in range(1, n)] + [f"steps\t{steps}"]
        row = ("\t3ff0000000000000" * n).encode() + b"\n"
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(("\n".join(head) + "\n").encode())
            block = 4000
            for s in range(0, steps - 1, block):
                f.write(b"".join(b"%d" % k + row for k in range(s, min(s + block, steps - 1))))
            f.write(b"%d" % (steps - 1) + row[:-17] + last_value.encode() + b"\nend\n")
        self.addCleanup(os.unlink, p)
        return p

    def test_traces_of_any_length_are_compared_as_they_are_read(self):
        """Traces beyond the 256 MiB that trace-diff once read whole: compared step line by step
        line, in a few MiB of memory whatever their length."""
        steps = 80000
        # The two traces take some 700 MiB; a machine whose disk is nearly full cannot hold them.
        if shutil.disk_usage(self.dir).free < 1 << 30:
            self.skipTest("less than 1 GiB free for two traces beyond 256 MiB")
        a = self.write_long_trace("long_a.trace", steps, "3ff0000000000000")
        b = self.write_long_trace("long_b.trace", steps, "4000000000000000")
        self.assertGreater(os.path.getsize(a), 256 << 20)
        for other, rc_wanted, fragments in ((a, 0, ["the traces are identical bit for bit"]),
                                            (b, 1, [f"first difference: step {steps - 1} (t = 1 s), signal \"s199\"",
                                                    f"B line {steps + 205}: 4000000000000000 (2)",
                                                    f"identical values: {steps * 200 - 1} of {steps * 200}"])):
            with self.subTest(other=other):
                with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                    p = subprocess.Popen([*EMULATOR, VQHOST, "trace-diff", a, other], stdout=out, stderr=err)
                    _, status, usage = os.wait4(p.pid, 0)
                    out.seek(0)
                    err.seek(0)
                    out, err = out.read().decode(), err.read().decode()
                self.assertEqual(os.waitstatus_to_exitcode(status), rc_wanted, err)
                # Either file read whole would take more than 256 MiB (ru_maxrss is in KiB).
                self.assertLess(usage.ru_maxrss, 128 << 10)
                for f in fragments:
                    self.assertIn(f, out)

    def test_bad_arguments(self):
        t = self.trace or self.mat
        self.expect(2, ["trace-diff", t], "two trace files")
        for n in ("x", "-1", "1e9", "2.5"):
            self.expect(2, ["trace-diff", t, t, "--list", n],
                        f'--list needs the count of differences to list, 0 or more in digits, got "{n}"')
        self.expect(2, ["trace-diff", t, t, "--list"], "--list needs the count of differences to list")
        self.expect(2, ["trace-diff", t, self.path("missing.trace")], "missing.trace")


class MatReader(Base):
    def header(self, rows, cols, name=b"x\0", imag=0, order="<", mopt=0):
        return struct.pack(order + "5i", mopt, rows, cols, imag, len(name)) + name

    def test_headers_that_promise_more_than_the_file(self):
        cases = [
            ("2^31-1 by 2^31-1", self.header(0x7FFFFFFF, 0x7FFFFFFF) + b"\0" * 64, "data truncated"),
            ("complex 2^31-1 by 2^31-1", self.header(0x7FFFFFFF, 0x7FFFFFFF, imag=1) + b"\0" * 64, "data truncated"),
            ("one column short", self.header(3, 4) + b"\0" * 8 * 11, "data truncated"),
            ("negative rows", self.header(-1, 4) + b"\0" * 64, "bad header"),
            ("huge name length", struct.pack("<5i", 0, 1, 1, 0, 0x7FFFFFFF) + b"x", "truncated name"),
            ("big-endian huge", self.header(0x7FFFFFFF, 2, order=">", mopt=1000) + b"\0" * 8, "data truncated"),
            ("short header", b"\0" * 12, "truncated header"),
            ("empty", b"", "empty file"),
            ("second matrix cut", self.header(1, 1) + b"\0" * 8 + self.header(1000, 1000), "data truncated"),
            # A module's MAT-file while its run goes on: the column count comes at the end.
            ("being written", self.header(4, 0, b"eta\0") + struct.pack("<12d", 0, 4, -1, 1.2, 0.01, 4.1, -1.1, 1.2,
                                                                       0.02, 4.2, -1.2, 1.2),
             'matrix "eta" has 4 rows, no columns and 96 bytes after it: a MAT-file still being written'),
            ("being written, cut in a column", self.header(4, 0, b"eta\0") + struct.pack("<5d", 0, 4, -1, 1.2, 0.01),
             'matrix "eta" has 4 rows, no columns and 40 bytes after it'),
        ]
        for what, content, fragment in cases:
            with self.subTest(what):
                p = self.write("bad.mat", content)
                self.expect(2, ["mat", p], fragment, "bad.mat")
                self.expect(2, ["mat", p, "--csv", "-"], fragment)

    def test_outputs_that_cannot_be_written(self):
        """Every output of mat is checked: a full disk is reported with the
        path and the system's reason, exit 1."""
        one = self.path("one.mat")
        scipy.io.savemat(one, {"a": np.arange(6.0).reshape(2, 3)}, format="4")
        _, err = self.expect(1, ["mat", one, "--csv", "/dev/full"], "/dev/full", "No space left on device")
        self.assertNotIn("wrote", err)
        # A target without a directory to take it is refused before anything is
        # written, as run refuses such outputs: also through a symbolic link, and
        # for each file of a MAT-file of several matrices.
        self.write("plain.txt", b"x\n")
        os.symlink(self.path("gone/a.csv"), self.path("dangling.csv"))
        several = self.path("several.mat")
        scipy.io.savemat(several, {"a": np.zeros((1, 2)), "b": np.ones((1, 2))}, format="4")
        for mat, target, shown, said in (
                (one, self.path("no/such/dir/a.csv"), None, f"the directory {self.path('no/such/dir')} does not exist"),
                (one, self.path("plain.txt/a.csv"), None, f"{self.path('plain.txt')} is not a directory"),
                (one, self.path("dangling.csv"), None,
                 f"({self.path('dangling.csv')} is a symbolic link to {self.path('gone/a.csv')})"),
                (several, self.path("none/m.csv"), self.path("none/m_1_a.csv"),
                 f"the directory {self.path('none')} does not exist")):
            with self.subTest(target=target):
                out, err = self.expect(2, ["mat", mat, "--csv", target], f"cannot write --csv {shown or target}", said)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertNotIn("wrote", out)
        self.expect(2, ["mat", one, "--csv", self.dir], "directory")
        # The file being read, by its name or another: refused, and it stays a MAT-file.
        os.symlink(one, self.path("link.csv"))
        for same in (one, self.path("link.csv"), os.path.join(self.dir, ".", "one.mat")):
            with self.subTest(same=same):
                self.expect(2, ["mat", one, "--csv", same], "is the MAT-file being read")
                self.assertEqual(scipy.io.loadmat(one)["a"].shape, (2, 3))
        # Large enough that the standard output fails in the middle of the CSV.
        big = self.path("big.mat")
        scipy.io.savemat(big, {"b": np.arange(200000.0).reshape(2, 100000)}, format="4")
        # Every text a command prints as its result: also the usage texts, a
        # module's description and the plant parameters, which a user keeps as
        # a plant file.
        texts = [["help"], ["run", "--help"], ["sim", "--help"]]
        if controller():
            # inspect's description is longer than the C stream's buffer: the
            # write that fails is one amid the text, and its reason is the one said.
            # (a vqhost without ELF support describes a module only by loading it)
            load = ["--load"] if "without ELF support" in vqhost("inspect", controller())[2] else []
            texts += [["sim", controller(), "--plant-params"], ["inspect", controller(), *load],
                      ["inspect", controller(), "--json", *load]]
        texts += [[cmd, "--help"] for cmd in ("serve", "fmu") if vqhost(cmd, "--help")[0] == 0]
        with open("/dev/full", "wb") as full:
            for args in (["mat", one], ["mat", one, "--csv", "-"], ["mat", big, "--csv", "-"], ["mat", "--help"],
                         ["trace-diff", "--help"], *texts):
                with self.subTest(args=args):
                    rc, out, err = vqhost(*args, stdout=full)
                    self.assertEqual(rc, 1, err)
                    self.assertIn("standard output", err)
                    self.assertIn("No space left on device", err)

    def test_csv_cut_short_leaves_the_earlier_file(self):
        """A conversion that cannot complete a CSV (here: the file size limit)
        leaves no partial CSV that would read as whole: an earlier file of that
        name keeps its bytes and no temporary file stays; the next conversion
        replaces it."""
        import resource
        import signal
        big = self.path("big.mat")
        scipy.io.savemat(big, {"b": np.arange(200000.0).reshape(2, 100000)}, format="4")
        out = self.write("out.csv", b"earlier,file\n1,2\n")

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, resource.RLIM_INFINITY))

        p = subprocess.run([*EMULATOR, VQHOST, "mat", big, "--csv", out], capture_output=True, text=True,
                           timeout=120, preexec_fn=limit_file_size)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(f"cannot write {out}: File too large", p.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"earlier,file\n1,2\n")
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".part")], [])
        self.expect(0, ["mat", big, "--csv", out])
        with open(out) as f:
            self.assertEqual(len(f.read().splitlines()), 100001)

    def test_matrix_without_columns_then_another(self):
        """A matrix of no columns is a matrix: one that follows it is read."""
        p = self.write("two.mat", self.header(4, 0, b"e\0") + self.header(1, 2, b"b\0") + struct.pack("<2d", 1.5, 2.5))
        out, _ = self.expect(0, ["mat", p])
        self.assertIn('"e"  4 x 0', out)
        self.assertIn('"b"  1 x 2', out)

    def test_listing_gives_the_first_and_last_value_of_row_one(self):
        """As mat --help says: the ends of row 1, not its range."""
        p = self.write("ends.mat", self.header(1, 4, b"r\0") + struct.pack("<4d", 5, 1, 9, 3))
        out, _ = self.expect(0, ["mat", p])
        self.assertIn('"r"  1 x 4  double real, little-endian (type 0), row 1 from 5 to 3\n', out)
        out, _ = self.expect(0, ["mat", "--help"])
        self.assertIn("the first and last value of row 1", " ".join(out.split()))

    def test_matrix_file_a_run_is_writing(self):
        """A module's MAT-file read while its run goes on (the run holds it
        locked) is named as such, whether the module has written nothing of it
        yet or rows without columns, not as an empty file or a bad header."""
        for name, data in (("nothing.mat", b""), ("rows.mat", self.header(4, 0, b"eta\0") + bytes(64))):
            with self.subTest(name):
                p = self.write(name, data)
                with open(p, "rb") as held:
                    fcntl.flock(held.fileno(), fcntl.LOCK_EX)
                    _, err = self.expect(2, ["mat", p, "--csv", self.path("held.csv")])
                self.assertEqual(err, f"vqhost: {p}: a run is writing this MAT-file (the file is locked); its module "
                                      "completes it when the run ends: read it then\n")
                self.assertFalse(os.path.exists(self.path("held.csv")))

    def test_csv_of_several_matrices(self):
        out, _ = self.expect(0, ["mat", self.mat, "--csv", self.path("m.csv")])
        files = sorted(f for f in os.listdir(self.dir) if f.startswith("m_"))
        self.assertEqual(files, ["m_1_a.csv", "m_2_b.csv"])
        with open(self.path("m_1_a.csv")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines, ["a(1),a(2)", "0,3", "1,4", "2,5"])


class Options(Base):
    def test_an_option_given_twice_is_refused(self):
        """The later of two would win unseen."""
        t = self.trace or self.mat
        for args, fragment in ((["mat", self.mat, "--csv", self.path("a.csv"), "--csv", "-"], "--csv is given twice"),
                               (["trace-diff", t, t, "--list", "1", "--list", "2"], "--list is given twice"),
                               (["plot", "--out", self.dir, "--out", self.path("p")], "--out is given twice"),
                               (["plot", "--model", "engine", "--model=velmora"], "--model is given twice"),
                               (["plot", "--waypoints", "0,0;1,1", "--waypoints", "0,0;2,2"],
                                "--waypoints is given twice")):
            with self.subTest(args=args):
                out, err = self.expect(2, args, fragment)
                self.assertEqual(err, "vqhost: " + fragment + "\n")
                self.assertEqual(out, "")
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("a")], [])


class Help(Base):
    def test_help_of_every_small_command(self):
        for cmd, words in (("inspect", ["--json", "--load"]), ("mat", ["--csv"]),
                           ("trace-diff", ["--list", "Exit status"]), ("plot", ["--out", "--model"])):
            for flag in ("--help", "-h"):
                with self.subTest(cmd=cmd, flag=flag):
                    rc, out, err = vqhost(cmd, flag)
                    self.assertEqual(rc, 0, err)
                    self.assertTrue(out.startswith(f"usage: vqhost {cmd}"), out)
                    for w in words:
                        self.assertIn(w, out)
                    self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
