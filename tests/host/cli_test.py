#!/usr/bin/python3
"""vqhost's command line: error paths, CSV inputs and outputs, MAT-files of
both byte orders, snapshots, inline and background parameter changes, plots.
MAT-files and module files are checked with readers nobody here wrote
(scipy.io, pyelftools).

usage: cli_test.py VQHOST MODULE_DIR SOURCE_DIR
"""
import csv
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import scipy.io
from elftools.elf.elffile import ELFFile

VQHOST, MODULE_DIR, SOURCE_DIR = sys.argv[1:4]
del sys.argv[1:4]
# A cross build's vqhost runs through its emulator (e.g. "qemu-ppc -L /usr/powerpc-linux-gnu").
EMULATOR = os.environ.get("VQHOST_EMULATOR", "").split()


def module(name):
    return os.path.join(MODULE_DIR, name + ".so")


def have(name):
    return os.path.exists(module(name))


def vqhost(*args, cwd=None):
    p = subprocess.run([*EMULATOR, VQHOST, *args], capture_output=True, text=True, cwd=cwd, timeout=600)
    return p.returncode, p.stdout, p.stderr


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    return header, [[float(v) for v in r] for r in rows[1:]]


def column(header, rows, name):
    k = header.index(name)
    return [r[k] for r in rows]


def inspect_json(path):
    """The module's description; a vqhost built without ELF support reads no
    module files, and describes a module only by loading it (--load)."""
    rc, out, err = vqhost("inspect", path, "--json")
    if rc == 2 and "without ELF support" in err:
        rc, out, err = vqhost("inspect", path, "--json", "--load")
    return rc, out, err


def info_source(rc, out):
    try:
        return json.loads(out)["source"] if rc == 0 else None
    except ValueError:
        return None


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vqhost_cli_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text):
        p = self.path(name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def any_controller(self):
        for name in ("velmora_b", "kestrun_b", "velmora_a", "kestrun_a"):
            if have(name):
                return name
        self.skipTest("no controller module built")

    def expect_usage_error(self, args, *fragments):
        rc, out, err = vqhost(*args)
        self.assertEqual(rc, 2, f"exit status for {args}: {rc}\n{out}\n{err}")
        for f in fragments:
            self.assertIn(f, err, f"message for {args}")
        return err


class ErrorPaths(Base):
    def test_file_that_is_not_a_module(self):
        text = self.write("notes.so", "this is not a module\n")
        self.expect_usage_error(["inspect", text], "not a model module", "notes.so")
        for cmd in ("run", "sim"):
            err = self.expect_usage_error([cmd, text, "--workdir", self.path("w")],
                                          f"vqhost: {text}: not a loadable model module: it is not an ELF file")
            self.assertEqual(err.count("notes.so"), 1, err)
        # An ELF file that the dynamic loader refuses (a program): named once too.
        err = self.expect_usage_error(["run", VQHOST, "--workdir", self.path("w")],
                                      f"vqhost: {VQHOST}: not a loadable model module: ")
        self.assertEqual(err.count(VQHOST), 1, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.expect_usage_error(["inspect", self.path("absent.so")], "no such module file")

    def test_refused_module_file_makes_nothing(self):
        """A module file that is not there or not a module (a mistyped name) is
        refused before the run makes its work directory, lock file or --csv."""
        text = self.write("notes.so", "this is not a module\n")
        for cmd in ("run", "sim"):
            for path, says in ((self.path("absent.so"), "no such module file"),
                               (text, "not a loadable model module: it is not an ELF file")):
                with self.subTest(cmd=cmd, module=os.path.basename(path)):
                    wd, out = self.path("new", "wd"), self.path("run.csv")
                    self.expect_usage_error([cmd, path, "--workdir", wd, "--csv", out], says)
                    self.assertFalse(os.path.exists(self.path("new")))
                    self.assertFalse(os.path.exists(out))

    def test_windows_dll_is_named_as_one(self):
        """The engine's win32 build is a DLL: named as what it is, not as a file of no kind."""
        dll = self.write("engine.dll", "MZ\x90\x00 a Windows program header\n")
        says = "is a Windows DLL, not an ELF file: vqhost loads only modules built for this system"
        for args in (["inspect", dll], ["inspect", dll, "--load"], ["run", dll]):
            with self.subTest(args=args):
                err = self.expect_usage_error(args, dll, says)
                self.assertNotIn("is not a model module", err)

    def test_module_of_another_machine_is_named_as_one(self):
        """A module built for another machine (here a copy marked AArch64, as a PowerPC build's
        is to an x86-64 vqhost) is refused before it is loaded, saying what it is, not with the
        loader's 'wrong ELF class' (nor, by inspect --load, its 'cannot open shared object file')."""
        with open(module(self.any_controller()), "rb") as f:
            data = bytearray(f.read())
        data[18:20] = (183).to_bytes(2, "big" if data[5] == 2 else "little")  # e_machine: EM_AARCH64
        other = self.path("other_machine.so")
        with open(other, "wb") as f:
            f.write(data)
        said = {}
        for args in (["run", other, "--workdir", self.path("wd_other")],
                     ["sim", other, "--workdir", self.path("wd_other")], ["inspect", other, "--load"]):
            with self.subTest(args[0]):
                err = self.expect_usage_error(args, f"{other}: not a loadable model module: it is an ELF",
                                              "shared object (AArch64), and this vqhost loads only an ELF",
                                              "give the .so of a build for this machine")
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertNotIn("wrong ELF", err)
                self.assertNotIn("shared object file", err)
                said[args[0]] = err
        self.assertEqual(said["inspect"], said["run"])

    def test_module_of_another_machine_without_tables(self):
        """A 32-bit big-endian PowerPC shared object without descriptor sections
        (the ppc build of the engine; here a header and its one segment) is
        refused by inspect without the advice to --load it, which would be
        refused too, and by inspect --load with the reason run gives."""
        if EMULATOR:
            self.skipTest("a PowerPC file is this vqhost's own kind")
        size = 52 + 32
        header = (b"\x7fELF" + bytes([1, 2, 1, 0]) + bytes(8) +
                  struct.pack(">HHIIIIIHHHHHH", 3, 20, 1, 0, 52, 0, 0, 52, 32, 1, 40, 0, 0))
        segment = struct.pack(">IIIIIIII", 1, 0, 0, 0, size, size, 5, 0x10000)  # PT_LOAD of the whole file
        ppc = self.path("engine_ppc.so")
        with open(ppc, "wb") as f:
            f.write(header + segment)
        kind = "it is an ELF32 big-endian shared object (PowerPC), and this vqhost loads only an ELF"
        err = self.expect_usage_error(["inspect", ppc], f"{ppc} has no .VQCO. descriptor sections to read, and this "
                                      "vqhost cannot load it to ask its API: " + kind)
        self.assertNotIn("--load", err)
        self.assertEqual(len(err.splitlines()), 1, err)
        said = [self.expect_usage_error(args, f"{ppc}: not a loadable model module: " + kind)
                for args in (["inspect", ppc, "--load"], ["run", ppc, "--workdir", self.path("wd")])]
        self.assertEqual(said[0], said[1])

    def test_work_directory_that_cannot_be_written(self):
        """A work directory the user may not write is bad usage (exit 2) named
        as such before the module is loaded, with or without a run record, by
        run and sim alike; nothing is left in it."""
        if EMULATOR:
            self.skipTest("needs the host's own vqhost")
        user = []
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("needs setpriv to run as a user without the rights")
            user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        name = self.any_controller()
        wd = self.path("read-only")
        os.mkdir(wd)
        os.chmod(self.dir, 0o755)
        os.chmod(wd, 0o555)
        for cmd in ("run", "sim"):
            for extra in ([], ["--no-record"]):
                with self.subTest(cmd=cmd, extra=extra):
                    p = subprocess.run([*user, VQHOST, cmd, module(name), "--workdir", wd, "--duration", "0.1",
                                        *extra], capture_output=True, text=True, timeout=60)
                    if p.returncode in (126, 127) or "cannot open shared object" in p.stderr:
                        self.skipTest("the build is not usable by another user: " + p.stderr)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertEqual(p.stderr, f"vqhost: cannot use work directory {wd}: Permission denied "
                                               "(the module writes its MAT-files there)\n")
        self.assertEqual(os.listdir(wd), [])

    def test_current_directory_removed(self):
        """Started in a directory that has been removed: a run given absolute
        paths runs (its MAT-files, CSV and trace where they were asked for);
        one that needs the current directory (no --workdir, a relative path,
        fmu's default output) says that it no longer exists, exit 2."""
        name = self.any_controller()
        gone = self.path("gone")
        wd = self.path("wd")

        def in_removed(*args):
            os.makedirs(gone, exist_ok=True)
            p = subprocess.run([*EMULATOR, VQHOST, *args], capture_output=True, text=True, cwd=gone,
                               preexec_fn=lambda: os.rmdir(gone), timeout=120)
            self.assertFalse(os.path.exists(gone))
            return p

        for cmd in ("run", "sim"):
            with self.subTest(cmd=cmd):
                p = in_removed(cmd, module(name), "--workdir", wd, "--duration", "0.2", "--csv",
                               self.path(cmd + ".csv"), "--trace", self.path(cmd + ".trace"))
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(read_csv(self.path(cmd + ".csv"))[1]), 20)
                self.assertTrue(os.path.exists(self.path(cmd + ".trace")))
                self.assertTrue(os.path.exists(os.path.join(wd, "vqhost-run.json")))
        removed = "the current directory no longer exists (it has been removed)"
        mat = os.path.join(wd, sorted(f for f in os.listdir(wd) if f.endswith(".mat"))[0])
        cases = [(["run", module(name), "--duration", "0.1"], f"vqhost: {removed}; give --workdir DIR"),
                 (["sim", module(name), "--workdir", wd, "--duration", "0.1", "--csv", "out.csv"],
                  f"vqhost: out.csv is a relative path, and {removed}; give an absolute path"),
                 (["run", module(name), "--workdir", "w", "--duration", "0.1"],
                  f"vqhost: w is a relative path, and {removed}"),
                 (["mat", mat, "--csv", "out.csv"], f"vqhost: out.csv is a relative path, and {removed}")]
        if vqhost("fmu", "--help")[0] == 0:
            cases.append((["fmu", module(name)], f"vqhost: {removed}; give -o OUT.fmu"))
        for args, said in cases:
            with self.subTest(args=args[:1] + args[2:]):
                p = in_removed(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertTrue(p.stderr.startswith(said), p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)

    def test_probes_without_an_output_are_noted(self):
        """Probed signals go to the CSV and the trace: a run given neither says,
        in its summary and its run record, that their values were not kept;
        one with either says nothing of it."""
        name = self.any_controller()
        note = ("--probe: the probed signals are recorded in the --csv and the --trace, and neither was given: "
                "their values were not kept")
        for extra, noted in (([], True), (["--csv", self.path("p.csv")], False),
                             (["--trace", self.path("p.trace")], False)):
            with self.subTest(extra=extra):
                wd = self.path("w")
                rc, out, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.1", "--probe", "0",
                                      *extra)
                self.assertEqual(rc, 0, err)
                self.assertEqual(note in out, noted, out)
                with open(os.path.join(wd, "vqhost-run.json")) as f:
                    self.assertEqual(note in json.load(f)["summary"]["notes"], noted)

    def test_unknown_port_in_inputs(self):
        name = self.any_controller()
        inputs = self.write("in.csv", "time,Input/warp drive\n0,1\n")
        err = self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--duration", "0.1",
                                       "--inputs", inputs], "unknown input port \"Input/warp drive\"", "in.csv:1")
        # The valid choices are listed.
        self.assertTrue("Input/x" in err or "Input/Position and velocities/ x" in err, err)

    def test_unknown_parameter(self):
        name = self.any_controller()
        err = self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--duration", "0.1",
                                       "--set", "no/such/param=1"], "unknown parameter \"no/such/param\"")
        self.assertIn("Observers /Derivative filter/Delay/InitialCondition", err)
        self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--tune", "0.5:no/such=2"],
                                "unknown parameter \"no/such\"")

    def test_module_after_probe(self):
        """--probe takes every word up to the next option: a module given after its
        signals is named as what it took, not reported as missing."""
        name = self.any_controller()
        for cmd in ("run", "sim"):
            with self.subTest(cmd=cmd):
                err = self.expect_usage_error([cmd, "--probe", "0", module(name), "--duration", "0.1"],
                                              f"{cmd} needs a module file: --probe takes every word up to the next "
                                              f"option and took the file {module(name)} as a signal")
                self.assertEqual(len(err.splitlines()), 1, err)
        self.expect_usage_error(["run", "--probe", "0", "1"], "run needs a module file (vqhost run --help")
        # A module file whose name begins with '-' is named as a file there.
        shutil.copy(module(name), self.path("-m.so"))
        p = subprocess.run([*EMULATOR, os.path.abspath(VQHOST), "run", "-m.so", "--duration", "0.1"],
                           capture_output=True, text=True, timeout=600, cwd=self.dir)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(p.stderr, "vqhost: unknown option for run: -m.so (a file of that name is here: give a "
                                   "module whose name begins with '-' as ./-m.so)\n")

    def test_bad_values(self):
        name = self.any_controller()
        m = module(name)
        cases = [
            (["--duration", "abc"], "bad number for --duration"),
            (["--duration", "-1"], "--duration must be a positive"),
            (["--set", "0=1,2"], "has 9 element(s), got 2" if name.startswith("kestrun") else "got 2 value(s)"),
            (["--set", "0[99]=1"], "element 99"),
            (["--tune", "soon:0=1"], "bad number for the time of --tune"),
            (["--probe", "nowhere:1"], "unknown signal \"nowhere:1\""),
            (["--probe", "100000"], "out of range"),
            (["--frobnicate"], "unknown option for run: --frobnicate"),
            (["--restore", self.write("snap.txt", "hello\n")], "not a vqhost snapshot file"),
            (["--csv", self.path("no", "such", "dir", "out.csv")], "cannot write"),
            (["--inputs", self.path("absent.csv")], "cannot read inputs file"),
        ]
        for extra, fragment in cases:
            with self.subTest(extra=extra):
                self.expect_usage_error(["run", m, "--workdir", self.dir, *extra], fragment)

    def test_numbers_a_double_cannot_hold(self):
        """A number beyond a double's range either way is out of range, not a
        bad number; a subnormal one is a number."""
        name = self.any_controller()
        port = "Input/x" if name.startswith("velmora") else "Input/Position and velocities/ x"
        big = "out of range (its magnitude is beyond the largest number, about 1.8e308)"
        tiny = "out of range (not 0, but its magnitude is below the smallest number, about 4.9e-324)"
        snap = self.write("big.snap", "vqhost-snapshot 1\nmodel\tx\ntime\t1e999\n")
        cases = [
            (["--duration", "1e999"], f"number {big} for --duration: \"1e999\""),
            (["--input", f"{port}=-1e400"], f"number {big} for --input {port}=-1e400"),
            (["--input", f"{port}=1e-400"], f"number {tiny} for --input {port}=1e-400"),
            (["--set", "0[0]=-1e-999"], f"number {tiny} for parameter"),
            (["--inputs", self.write("big.csv", f'time,"{port}"\n0,1e999\n')], f'big.csv:2: column 2 ("{port}"): {big}'),
            (["--inputs", self.write("tiny.csv", f'time,"{port}"\n0,-1e-999\n')], f'tiny.csv:2: column 2 ("{port}"): {tiny}'),
            (["--restore", snap], f"big.snap:3: {big} for the snapshot time: \"1e999\""),
        ]
        for extra, fragment in cases:
            with self.subTest(extra=extra):
                timed = extra[0] == "--duration"
                self.expect_usage_error(["run", module(name), "--workdir", self.dir, *extra,
                                         *([] if timed else ["--duration", "0.05"])], fragment)
        out = self.path("sub.csv")
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.05", "--csv", out,
                             "--input", f"{port}=1e-310", "--quiet")
        self.assertEqual(rc, 0, err)
        header, rows = read_csv(out)
        self.assertEqual(set(column(header, rows, "input/" + port)), {1e-310})

    def test_malformed_csv(self):
        name = self.any_controller()
        port = "Input/x" if name.startswith("velmora") else "Input/Position and velocities/ x"
        cases = [
            ("wrong field count", f'time,"{port}"\n0,1\n0.5,1,2\n', "in.csv:3: 3 fields"),
            ("not a number", f'time,"{port}"\n0,1\n0.5,east\n', "in.csv:3: column 2"),
            ("no time column", f'"{port}",time\n1,0\n', "first column must be the time column"),
            ("time backwards", f'time,"{port}"\n1,1\n0.5,2\n', "in.csv:3: time 0.5 is before"),
            ("unterminated quote", f'time,"{port}\n0,1\n', "unterminated quoted field"),
            ("empty", "", "empty file"),
            ("repeated port", f'time,"{port}","{port}"\n0,1,2\n', "appears twice"),
            # A spreadsheet's export in a locale of decimal commas.
            ("semicolons", f'time;{port}\n0;1,5\n',
             f'in.csv:1: the header is one column, "time;{port}": its fields seem separated by \';\'; '
             "give comma-separated values, with '.' as"),
            ("tabs", f'time\t{port}\n0\t1.5\n', "in.csv:1: the header is one column, \"time\t"),
            # A comma at the end of every line: the header's last column has no name.
            ("trailing commas", f'time,"{port}",\n0,1,\n',
             "in.csv:1: column 3 of the header has no name (a comma at the end of the line?); each column needs "
             "one: the time first, then input ports"),
            ("unnamed column", f'time, ,"{port}"\n0,1,2\n', "in.csv:1: column 2 of the header has no name; each"),
        ]
        for what, text, fragment in cases:
            with self.subTest(what):
                inputs = self.write("in.csv", text)
                self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--duration", "0.1",
                                         "--inputs", inputs], fragment)
        # A second time column is named as such, in one line, not as an unknown port.
        for first, again in (("time", "time"), ("time", "T"), ("t", "time")):
            with self.subTest(time=first, repeated=again):
                inputs = self.write("in.csv", f'{first},"{port}",{again}\n0,1,0\n')
                err = self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--duration", "0.1",
                                               "--inputs", inputs],
                                              f'in.csv:1: column 3, "{again}": a repeated time column; the time is '
                                              f'the first column ("{first}") and is given once')
                self.assertEqual(len(err.splitlines()), 1, err)
        # A run's own CSV, given back as inputs.
        recorded = self.path("recorded.csv")
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.1", "--csv", recorded)
        self.assertEqual(rc, 0, err)
        for cmd in ("run", "sim"):
            err = self.expect_usage_error([cmd, module(name), "--workdir", self.dir, "--duration", "0.1", "--inputs",
                                           recorded], "recorded.csv:1: column 2, \"input/",
                                          "the file is the CSV of a run (--csv), not an inputs file")
            self.assertEqual(len(err.splitlines()), 1, err)
        with open(self.path("in.csv"), "wb") as f:
            f.write(f'time,"{port}"\n0,1\n'.encode("utf-16"))
        self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--duration", "0.1", "--inputs",
                                 self.path("in.csv")],
                                "in.csv:1: not a text file (NUL byte): UTF-16 text; save it as UTF-8")

    def test_inputs_of_a_header_alone(self):
        """An inputs file with a header and no rows, or with no column but the
        time, runs (a script may make one) and the summary says it gave nothing:
        the run is the one without it."""
        name = self.any_controller()
        port = "Input/x" if name.startswith("velmora") else "Input/Position and velocities/ x"
        for text, says in (("time\n", "has a header and no rows"), (f'time,"{port}"\n', "has a header and no rows"),
                           (f'time,"{port}"\r\n', "has a header and no rows"),
                           ("time\n0\n0.1\n", "has no column but the time")):
            with self.subTest(text=text):
                inputs = self.write("header.csv", text)
                runs = []
                for extra in (["--inputs", inputs], []):
                    out = self.path("run.csv")
                    rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.2",
                                         "--csv", out, *extra)
                    self.assertEqual(rc, 0, err)
                    with open(out) as f:
                        runs.append(f.read())
                    if extra:
                        self.assertIn(f"--inputs {inputs} {says}: it gives no input value; "
                                      "the run's inputs: default scenario", " ".join(so.split()))
                        self.assertIn(f"inputs from {inputs} ({1 if port in text else 0} "
                                      f"{'port' if port in text else 'ports'}; others: default scenario", so)
                self.assertEqual(runs[0], runs[1])

    def test_module_error_ends_the_run(self):
        # A directory in the way of a MAT-file makes the model's start fail.
        name = self.any_controller()
        files = (["u_d", "nu_hat", "tau_contr", "error", "psi_d", "error_XY", "eta"] if name.startswith("velmora")
                 else ["thrust_g", "eta", "eta_d", "lyap_V_s", "s", "s_dot", "u_d_t", "v_s", "nu_hat"])
        for f in files:
            os.makedirs(self.path("work", f + ".mat"))
        rc, out, err = vqhost("run", module(name), "--workdir", self.path("work"), "--duration", "0.5")
        self.assertEqual(rc, 1, err)
        self.assertIn("Error creating .mat file", err)


class ModuleErrorMidRun(Base):
    def test_error_while_logging_keeps_what_was_logged(self):
        """A MAT-file that fills up (here: it is /dev/full) makes the model
        report an error in the middle of the run: the run ends with the
        model's message and status 1, the CSV holds every step taken, and the
        other MAT-files, which the model could not finish, still read back."""
        name = self.any_controller()
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        work = self.path("work")
        os.makedirs(work)
        os.symlink("/dev/full", os.path.join(work, "eta.mat"))
        out = self.path("run.csv")
        rc, so, err = vqhost("run", module(name), "--workdir", work, "--duration", "20", "--csv", out)
        self.assertEqual(rc, 1, so + err)
        self.assertIn("Error writing to MAT-file eta.mat", err)
        self.assertIn("error reported by the module", so)
        header, rows = read_csv(out)
        times = [r[0] for r in rows]
        self.assertTrue(10 < len(rows) < 2000, len(rows))
        mats = [f for f in os.listdir(work) if f.endswith(".mat") and f != "eta.mat"]
        self.assertTrue(mats)
        for f in mats:
            with self.subTest(f):
                got = scipy.io.loadmat(os.path.join(work, f))
                (var, data), = [(k, v) for k, v in got.items() if not k.startswith("__")]
                self.assertGreater(data.shape[1], 10)
                self.assertLessEqual(data.shape[1], len(rows))
                np.testing.assert_allclose(data[0], times[:data.shape[1]], rtol=0, atol=1e-9)


    def test_a_step_that_fails_is_the_one_the_mat_files_lack(self):
        """The module's error at a step ends the run before that step is logged:
        its MAT-files then hold every step the module completed, which is no
        data lost; one column fewer than that is."""
        if not have("vqfixture"):
            self.skipTest("no fixture module")
        out = self.path("f.csv")
        rc, so, err = vqhost("run", module("vqfixture"), "--workdir", self.path("wd"), "--duration", "1",
                             "--set", "Fail/Time=0.5", "--csv", out)
        self.assertEqual(rc, 1, so + err)
        self.assertIn("Fixture model failure.", err)
        self.assertNotIn("DATA LOST", so)
        header, rows = read_csv(out)
        (data,) = [v for k, v in scipy.io.loadmat(self.path("wd", "vqfixture_log.mat")).items()
                   if not k.startswith("__")]
        self.assertEqual(data.shape[1], len(rows) - 1)

    def test_a_write_the_module_refuses_takes_none_of_its_transaction(self):
        """The fixture's "vqfixture/Bad/Value" has a type the module cannot
        convert, so it refuses every write of it: the transaction it is in is
        taken back whole (the module would apply the writes before it as the
        transaction closes), and the one-line message says so; the run record
        tells only the tunes applied."""
        if not have("vqfixture"):
            self.skipTest("no fixture module")
        refused = 'the module refused "Bad/Value=1" (parameter "vqfixture/Bad/Value"); none of {} took effect'
        cases = [
            # (arguments, start of the message, tunes applied)
            (["--tune", "0.2:1=9", "--tune", "0.5:Vec/Value=5,6,7",
              "--tune", "0.5:Bad/Value=1"],
             "run of vqfixture failed: --tune 0.5:Vec/Value=5,6,7; Bad/Value=1: " + refused.format("the tune"),
             ["0.2:1=9 (committed for t = 0.2 s)"]),
            # The tunes of one time are one transaction also when others stand between them.
            (["--tune", "0.5:Vec/Value=5,6,7", "--tune", "0.2:1=9", "--tune", "0.5:Bad/Value=1"],
             "run of vqfixture failed: --tune 0.5:Vec/Value=5,6,7; Bad/Value=1: " + refused.format("the tune"),
             ["0.2:1=9 (committed for t = 0.2 s)"]),
            (["--set", "Vec/Value[1]=4", "--set", "Bad/Value=1"], "--set: " + refused.format("the --set writes"), []),
        ]
        for args, message, applied in cases:
            with self.subTest(args=args):
                record = self.path("rec.json")
                rc, so, err = vqhost("run", module("vqfixture"), "--workdir", self.path("wd"), "--duration", "1",
                                     "--record", record, "--quiet", *args)
                self.assertEqual(rc, 1, so + err)
                self.assertEqual(err, "vqhost: " + message + "\n")
                if args[0] == "--tune":
                    with open(record) as f:
                        rec = json.load(f)
                    self.assertEqual(rec["tunes"]["applied"], applied)
                    self.assertEqual(rec["summary"]["commits"], len(applied))

    def test_an_inline_write_the_module_refuses_ends_the_run_saying_what_took_effect(self):
        """Inline writes are no transaction: the writes of the tune before a
        refused one took effect, and the one-line message says whether any did,
        naming the tune with its time; the refused tune is the run's error, not
        a tune left after the last step."""
        if not have("vqfixture"):
            self.skipTest("no fixture module")
        cases = [
            # (tunes, end of the message, inline writes)
            (["0.2:Vec/Value=5,6,7", "0.2:Bad/Value=1"],
             '0.2:Vec/Value=5,6,7; Bad/Value=1: inline write "Bad/Value=1" failed; the writes of the tune before it '
             "took effect", 3),
            (["0.2:Bad/Value=1", "0.2:Vec/Value=5,6,7"],
             '0.2:Bad/Value=1; Vec/Value=5,6,7: inline write "Bad/Value=1" failed; none of the tune took effect', 0),
        ]
        for tunes, message, writes in cases:
            with self.subTest(tunes=tunes):
                record = self.path("rec.json")
                args = [a for t in tunes for a in ("--tune", t)]
                rc, so, err = vqhost("run", module("vqfixture"), "--workdir", self.path("wd"), "--duration", "1",
                                     "--record", record, "--inline", "--tune", "0.1:1=9", *args, "--tune", "0.5:1=8")
                self.assertEqual(rc, 1, so + err)
                self.assertEqual(err, "vqhost: run of vqfixture failed: --tune " + message + "\n")
                self.assertIn(f"inline writes {writes + 1}\n", so)
                with open(record) as f:
                    rec = json.load(f)
                self.assertEqual(rec["tunes"]["applied"], ["0.1:1=9 (inline at t = 0.1 s)"])
                self.assertEqual(rec["tunes"]["dropped"], ["0.5:1=8 (after the last step, t = 0.19 s)"])

class Ending(Base):
    def test_final_time_and_duration(self):
        for name in ("velmora_b", "kestrun_b", "engine"):
            if not have(name):
                continue
            with self.subTest(name):
                out = self.path("ft.csv")
                rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--final-time", "0.05", "--csv", out)
                self.assertEqual(rc, 0, err)
                self.assertIn("final time reached (0.05 s)", so)
                header, rows = read_csv(out)
                self.assertEqual([r[0] for r in rows], [0.0, 0.01, 0.02, 0.03, 0.04, 0.05])
                rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.05",
                                     "--snapshot-at", "1", self.path("never.snap"))
                self.assertEqual(rc, 0, err)
                self.assertIn("steps taken       5 ", so)
                self.assertIn("duration reached", so)
                self.assertIn("no snapshot written", so)
                self.assertFalse(os.path.exists(self.path("never.snap")))
                self.expect_usage_error(["run", module(name), "--duration", "1", "--final-time", "1"],
                                        "either --duration or --final-time")

    def test_duration_in_whole_steps(self):
        """A duration shorter than the 0.01 s base step is refused (it would run a
        step nobody asked for); others take the nearest whole number of steps,
        half a step up whatever the rounding of the division, and a duration that
        is not whole says so in the summary."""
        name = self.any_controller()
        for cmd in ("run", "sim"):
            for short in ("0.004", "0.006", "0.0099"):
                with self.subTest(cmd=cmd, duration=short):
                    csv_out = self.write("kept.csv", "earlier\n")
                    self.expect_usage_error([cmd, module(name), "--workdir", self.dir, "--duration", short,
                                             "--csv", csv_out, "--no-record"],
                                            f"--duration {short} s is shorter than the module's base step of 0.01 s")
                    with open(csv_out) as f:
                        self.assertEqual(f.read(), "earlier\n")
        # 0.025 / 0.01 is 2.5 in doubles, 0.045 / 0.01 is 4.499999999999999.
        for duration, steps, note in (("0.01", 1, False), ("0.015", 2, True), ("0.025", 3, True),
                                      ("0.045", 5, True), ("0.05", 5, False), ("0.054", 5, True)):
            with self.subTest(duration=duration):
                rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", duration,
                                     "--no-record")
                self.assertEqual(rc, 0, err)
                self.assertIn(f"steps taken       {steps} ", so)
                said = f"--duration {duration} s is not a whole number of 0.01 s steps: the run takes {steps} steps"
                self.assertEqual(said in so, note, so)


class Routes(Base):
    """A waypoint route is a set of positions (finite metres within 1e7 on each
    axis, the bound of the vessel's start and of vqhost plot): a route that is
    not is refused before the run, by run and by sim, whether it comes by
    --set, by --set of one element, by --tune or from the module's defaults."""

    def velmora(self):
        for name in ("velmora_b", "velmora_a"):
            if have(name):
                return name
        self.skipTest("no velmora module built")

    BOUND = "is not a position: its coordinates are finite metres from -1e+07 to 1e+07"
    WP = "velmora/Waypoint generator/WP data/Value"

    def test_routes_given_to_a_run(self):
        name = self.velmora()
        cases = [
            (["--set", "WP data/Value=0,0,1e300,0,10,5,0,5,0,0"], f'parameter "{self.WP}": waypoint 2, (1e+300, 0), '),
            (["--set", "WP data/Value=0,0,10,0,10,5,0,5,0,-10000001"], "waypoint 5, (0, -10000001), "),
            (["--set", "WP data/Value=0,0,nan,0,10,5,0,5,0,0"], "waypoint 2, (nan, 0), "),
            (["--set", "WP data/Value[3]=-2e7"], "the y of waypoint 2, -2e+07, "),
            (["--tune", "0.05:WP data/Value[4]=inf"], "the x of waypoint 3, inf, "),
        ]
        for cmd in ("run", "sim"):
            for args, said in cases:
                with self.subTest(cmd=cmd, args=args):
                    err = self.expect_usage_error([cmd, module(name), "--workdir", self.path("wd"), "--duration",
                                                   "0.1", "--no-record", *args], said + self.BOUND)
                    self.assertEqual(len(err.splitlines()), 1, err)
            with self.subTest(cmd=cmd, route="to the bound"):
                rc, so, err = vqhost(cmd, module(name), "--workdir", self.path("wd"), "--duration", "0.1",
                                     "--no-record", "--set", "WP data/Value=-1e7,1e7,10,0,10,5,0,5,-1e7,1e7")
                self.assertEqual(rc, 0, err)

    def test_default_route_of_the_module(self):
        from far_route import far_route_copy
        far = far_route_copy(module(self.velmora()), self.path("velmora_far.so"))
        said = f'the module\'s default route (parameter "{self.WP}"): waypoint 2, (5e+07, -1.75), ' + self.BOUND
        for cmd in ("run", "sim"):
            with self.subTest(cmd=cmd):
                self.expect_usage_error([cmd, far, "--workdir", self.path("wd"), "--duration", "0.1"], said)
                self.assertFalse(os.path.exists(self.path("wd", "vqhost-run.json")))
                # A route given in its place, whole or where the default is out, is run.
                for route in ("WP data/Value=0,0,10,0,10,5,0,5,0,0", "WP data/Value[2]=7"):
                    rc, so, err = vqhost(cmd, far, "--workdir", self.path("wd"), "--duration", "0.1", "--no-record",
                                         "--set", route)
                    self.assertEqual(rc, 0, err)
                self.expect_usage_error([cmd, far, "--workdir", self.path("wd"), "--duration", "0.1",
                                         "--set", "WP data/Value[5]=0"], said)


class CsvRoundTrip(Base):
    def test_inputs_held_until_next_row_and_written_back(self):
        """Values from the input CSV reach the module, held between rows, and
        come back in the output CSV exactly (velmora echoes its position;
        kestrun's position input is probed)."""
        name = self.any_controller()
        if name.startswith("velmora"):
            xport, yport = "Input/x", "Input/y"
            xcol, ycol, probe = "Input/pos_x", "Input/pos_y", []
        else:
            xport, yport = "Input/Position and velocities/ x", "Input/Position and velocities/ y"
            xcol = "kestrun/Input/Position and velocities/ x:1"
            ycol = "kestrun/Input/Position and velocities/ y:1"
            probe = ["--probe", xcol, ycol]
        table = [(0.0, 1.25, -3.5), (0.05, 0.1 + 0.2, 1e-7), (0.123, -2.0 / 3.0, 12345.678901234567)]
        text = f'time,"{xport}","{yport}"\n'
        text += "".join(f"{t!r},{x!r},{y!r}\n" for t, x, y in table)
        inputs = self.write("in.csv", text)
        out = self.path("out.csv")
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.3", "--inputs", inputs,
                             "--csv", out, *probe)
        self.assertEqual(rc, 0, err)
        header, rows = read_csv(out)
        self.assertEqual(len(rows), 30)
        self.assertEqual(header[0], "time")
        ts = column(header, rows, "time")
        xs = column(header, rows, xcol)
        ys = column(header, rows, ycol)
        for t, x, y in zip(ts, xs, ys):
            row = [r for r in table if r[0] <= t + 1e-9][-1]
            self.assertEqual((x, y), (row[1], row[2]), f"t = {t}")
        # Every output is present, named as the module lists its ports.
        rc, so, err = inspect_json(module(name))
        info = json.loads(so)
        for p in info["outputs"]:
            self.assertIn(p["name"], header)

    def test_inputs_and_input_for_the_same_port(self):
        """A port is given either as a CSV column or by --input: both for one
        port is refused, whichever way it is named; different ports combine."""
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        inputs = self.write("kp.csv", "time,K_p_x\n0,1\n0.05,2\n")
        for cmd in ("run", "sim"):
            for given in ("K_p_x=7", "Input/Controller gains/K_p_x=7", "14=7"):
                with self.subTest(cmd=cmd, given=given):
                    self.expect_usage_error([cmd, module("kestrun_b"), "--workdir", self.dir, "--duration", "0.1",
                                             "--inputs", inputs, "--input", given],
                                            "kp.csv:1: column 2: input port \"Input/Controller gains/K_p_x\" is also "
                                            "set by --input " + given)
        out = self.path("out.csv")
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", self.dir, "--duration", "0.1", "--inputs",
                             inputs, "--input", "K_p_y=7", "--csv", out, "--quiet")
        self.assertEqual(rc, 0, err)
        header, rows = read_csv(out)
        self.assertEqual(column(header, rows, "input/Input/Controller gains/K_p_x"), [1.0] * 5 + [2.0] * 5)
        self.assertEqual(set(column(header, rows, "input/Input/Controller gains/K_p_y")), {7.0})

    def test_input_twice_for_the_same_port(self):
        """A port given twice to --input would take the last value only: refused,
        whichever way each is named, also with another port between them."""
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        for cmd in ("run", "sim"):
            for first, second in (("K_p_x=1", "K_p_x=2"), ("14=1", "Input/Controller gains/K_p_x=1"),
                                  ("Input/Controller gains/K_p_x=7", "14=8")):
                with self.subTest(cmd=cmd, given=(first, second)):
                    err = self.expect_usage_error(
                        [cmd, module("kestrun_b"), "--workdir", self.dir, "--duration", "0.1", "--input", first,
                         "--input", "K_p_y=3", "--input", second],
                        f'--input: input port "Input/Controller gains/K_p_x" is given twice (as "{first}" and as '
                        f'"{second}")')
                    self.assertEqual(err.count("\n"), 1, err)

    def test_integer_input_port_takes_whole_numbers_in_its_range(self):
        """The fixture's int8 port In/n8 would store 128 as -128 and 1.5 as 1:
        such values are refused before the run, given by --input or in a CSV
        column; its bounds reach the module as given."""
        if not have("vqfixture"):
            self.skipTest("no fixture module")
        held = 'input port "In/n8" is int8, which holds the whole numbers -128 to 127'
        cases = [
            # (value, what the message says of it)
            ("128", "128 is out of range"), ("-129", "-129 is out of range"), ("1e10", "1e+10 is out of range"),
            ("1.5", "1.5 is not a whole number"), ("-0.25", "-0.25 is not a whole number"),
        ]
        for value, problem in cases:
            for given in ("In/n8", "2"):
                with self.subTest(value=value, given=given):
                    err = self.expect_usage_error(["run", module("vqfixture"), "--workdir", self.dir, "--duration",
                                                   "0.05", "--input", f"{given}={value}"],
                                                  f"--input {given}={value}: {problem}: {held}")
                    self.assertEqual(err.count("\n"), 1, err)
            with self.subTest(value=value, given="csv"):
                inputs = self.write("n8.csv", f"time,In/a,n8\n0,1,5\n0.02,2,{value}\n")
                self.expect_usage_error(["run", module("vqfixture"), "--workdir", self.dir, "--duration", "0.05",
                                         "--inputs", inputs], f"n8.csv:3: column 3: {problem}: {held}")
        inputs = self.write("n8.csv", "time,n8\n0,-128\n0.02,127\n")
        for extra in (["--input", "In/n8=-128"], ["--inputs", inputs]):
            with self.subTest(extra=extra):
                out = self.path("n8.csv.out")
                rc, so, err = vqhost("run", module("vqfixture"), "--workdir", self.dir, "--duration", "0.05",
                                     "--csv", out, "--quiet", *extra)
                self.assertEqual(rc, 0, err)
                header, rows = read_csv(out)
                want = [-128.0] * 5 if extra[0] == "--input" else [-128.0] * 2 + [127.0] * 3
                self.assertEqual(column(header, rows, "Out/n8"), want)


class MatFiles(Base):
    def check_against(self, path, expected):
        """vqhost mat lists and converts every matrix as scipy reads it."""
        rc, out, err = vqhost("mat", path)
        self.assertEqual(rc, 0, err)
        for name, m in expected.items():
            self.assertIn(f'"{name}"  {m.shape[0]} x {m.shape[1]}', out)
        csv_out = self.path("conv.csv")
        rc, out, err = vqhost("mat", path, "--csv", csv_out)
        self.assertEqual(rc, 0, err)
        names = list(expected)
        for k, name in enumerate(names):
            target = csv_out if len(names) == 1 else self.path(f"conv_{k + 1}_{name}.csv")
            header, rows = read_csv(target)
            m = expected[name]
            self.assertEqual(header, [f"{name}({r + 1})" for r in range(m.shape[0])])
            self.assertEqual(np.array(rows).reshape(m.shape[1], m.shape[0]).T.tolist(), m.tolist())

    def test_little_endian_written_by_scipy(self):
        a = np.array([[0.0, 0.01, 0.02], [1.5, -2.25, 1e-300]])
        b = np.arange(12, dtype=float).reshape(3, 4) / 7.0
        p = self.path("le.mat")
        scipy.io.savemat(p, {"alpha": a, "beta": b}, format="4")
        got = scipy.io.loadmat(p)
        self.check_against(p, {"alpha": got["alpha"], "beta": got["beta"]})

    def test_big_endian_written_by_hand(self):
        m = np.array([[0.0, 0.01, 0.02, 0.03], [3.0, -1.0, math.pi, 2.5e10]])
        p = self.path("be.mat")
        with open(p, "wb") as f:
            name = b"u_d\0"
            f.write(struct.pack(">5i", 1000, m.shape[0], m.shape[1], 0, len(name)) + name)
            f.write(struct.pack(f">{m.size}d", *m.T.flatten()))
        got = scipy.io.loadmat(p)
        self.assertEqual(got["u_d"].tolist(), m.tolist())
        self.check_against(p, {"u_d": m})

    def test_matrices_without_rows_or_columns(self):
        """A matrix of no rows (0 x 3, 0 x 0) has no fields: its CSV is empty, not lines of no fields
        that csv.reader takes for empty records; one of no columns (2 x 0) is its header alone.
        pandas reads them as a file with no columns and as an empty table with the header's columns."""
        import pandas
        p = self.path("empty.mat")
        scipy.io.savemat(p, {"e": np.zeros((0, 3)), "f": np.zeros((2, 0)), "g": np.zeros((0, 0))}, format="4")
        rc, out, err = vqhost("mat", p, "--csv", self.path("empty.csv"))
        self.assertEqual(rc, 0, err)
        for k, name, content in ((1, "e", ""), (2, "f", "f(1),f(2)\n"), (3, "g", "")):
            target = self.path(f"empty_{k}_{name}.csv")
            with self.subTest(name):
                with open(target, newline="") as f:
                    self.assertEqual(f.read(), content)
                self.assertIn(f"wrote {target}" + (" (empty: the matrix has no rows)" if not content else "") + "\n",
                              out)
                if content:
                    frame = pandas.read_csv(target)
                    self.assertEqual((list(frame.columns), len(frame)), (["f(1)", "f(2)"], 0))
                else:
                    with self.assertRaises(pandas.errors.EmptyDataError):
                        pandas.read_csv(target)
        rc, out, err = vqhost("mat", p, "--csv", "-")
        self.assertEqual((rc, out), (0, "\nf(1),f(2)\n\n"), err)

    def test_truncated_and_foreign_files(self):
        m = np.ones((2, 3))
        p = self.path("cut.mat")
        scipy.io.savemat(p, {"x": m}, format="4")
        with open(p, "rb") as f:
            data = f.read()
        with open(p, "wb") as f:
            f.write(data[:-8])
        self.expect_usage_error(["mat", p], "data truncated", "\"x\"")
        q = self.path("v5.mat")
        scipy.io.savemat(q, {"x": m}, format="5")
        self.expect_usage_error(["mat", q], "not a MAT-file Level 4")

    def test_module_mat_files_of_a_run(self):
        name = self.any_controller()
        rc, out, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.5")
        self.assertEqual(rc, 0, err)
        mats = sorted(f for f in os.listdir(self.dir) if f.endswith(".mat"))
        self.assertTrue(mats)
        for f in mats:
            with self.subTest(f):
                got = scipy.io.loadmat(self.path(f))
                got = {k: v for k, v in got.items() if not k.startswith("__")}
                self.assertEqual(len(got), 1)
                (var, data), = got.items()
                self.assertEqual(data.shape[1], 50)  # one column per step
                self.check_against(self.path(f), {var: data})


class Snapshot(Base):
    def test_restore_reproduces_outputs(self):
        for name in ("kestrun_b", "velmora_b", "kestrun_a", "velmora_a"):
            if not have(name):
                continue
            with self.subTest(name):
                snap = self.path(name + ".snap")
                a_csv, b_csv = self.path(name + "_a.csv"), self.path(name + "_b.csv")
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("a"), "--duration", "3",
                                      "--snapshot-at", "1.5", snap, "--csv", a_csv, "--probe", "12", "13")
                self.assertEqual(rc, 0, err)
                self.assertIn("snapshot at t = 1.5 s", out)
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("b"), "--duration", "1.5",
                                      "--restore", snap, "--csv", b_csv, "--probe", "12", "13")
                self.assertEqual(rc, 0, err)
                self.assertIn("the first step after a restore reports the time from before the restore", out)
                # A controller module's note speaks of its clock tick, not of an engine (a module of its own).
                self.assertIn("holds the clock tick, not the time", out)
                self.assertNotIn("engine", out)
                ha, ra = read_csv(a_csv)
                hb, rb = read_csv(b_csv)
                self.assertEqual(ha, hb)
                self.assertEqual(len(rb), 150)
                later = {round(r[0], 6): r for r in ra if r[0] >= 1.5 - 1e-9}
                for r in rb:
                    self.assertEqual(r, later[round(r[0], 6)], f"t = {r[0]}")


    def test_snapshot_of_another_revision_is_refused(self):
        """The two revisions of a model share its name and state items: a snapshot
        names the module build it was taken of (its version and build date) and a
        restore into the other revision is refused in one line naming both. A
        snapshot without that line (one of an earlier vqhost) restores into its
        module as before, continuing the run bit for bit, with a note."""
        pairs = [(a, b) for a, b in (("kestrun_b", "kestrun_a"), ("velmora_b", "velmora_a")) if have(a) and have(b)]
        if not pairs:
            self.skipTest("no model built in both revisions")
        for taken, other in pairs:
            with self.subTest(taken=taken):
                snap, old = self.path(taken + ".snap"), self.path(taken + "_old.snap")
                full = self.path(taken + "_full.csv")
                rc, so, err = vqhost("run", module(taken), "--workdir", self.path("a"), "--duration", "0.4",
                                     "--snapshot-at", "0.2", snap, "--csv", full)
                self.assertEqual(rc, 0, err)
                with open(snap) as f:
                    lines = f.read().splitlines(True)
                self.assertEqual(lines[1], f"model\t{taken.split('_')[0]}\n")
                rc, out, err = vqhost("inspect", module(taken), "--json", "--load")  # its build information
                self.assertEqual(rc, 0, err)
                version, built = json.loads(out)["version"], json.loads(out)["buildDate"]
                self.assertEqual(lines[2], f"revision\t{version}\t{built}\n")
                err = self.expect_usage_error(["run", module(other), "--workdir", self.path("b"), "--duration", "0.1",
                                               "--restore", snap],
                                              f"{snap}: the snapshot is of {taken.split('_')[0]} {version} (built "
                                              f"{built}), the module is ", "another revision or build of the model")
                self.assertEqual(len(err.splitlines()), 1, err)
                with open(old, "w") as f:
                    f.write("".join(lines[:2] + lines[3:]))
                rest = self.path(taken + "_rest.csv")
                rc, so, err = vqhost("run", module(taken), "--workdir", self.path("c"), "--duration", "0.2",
                                     "--restore", old, "--csv", rest)
                self.assertEqual(rc, 0, err)
                self.assertIn("the snapshot names no module build (a file of an earlier vqhost): it was checked by "
                              f"its model name and state items alone ({old})", so)
                hf, rf = read_csv(full)
                hr, rr = read_csv(rest)
                self.assertEqual(hr, hf)
                self.assertEqual(rr, rf[20:])
                for bad in ("revision\t1.65\n", "revision\t\tWed Jun 03 16:18:39 2015\n"):
                    with open(old, "w") as f:
                        f.write("".join(lines[:2] + [bad] + lines[3:]))
                    self.expect_usage_error(["run", module(taken), "--workdir", self.path("c"), "--duration", "0.1",
                                             "--restore", old], f"{old}:3: expected \"revision\" followed by a tab")

    def test_snapshot_at_the_end_of_the_run(self):
        """A snapshot time after the last step, up to the end of the run, holds
        the state the steps left, that of the step at the end: restored, it
        continues as the longer run does. A time after the end writes nothing,
        and the note says so."""
        name = "kestrun_b" if have("kestrun_b") else self.any_controller()
        full_csv, rest_csv, snap = self.path("full.csv"), self.path("rest.csv"), self.path("end.snap")
        rc, out, err = vqhost("run", module(name), "--workdir", self.path("a"), "--duration", "1", "--csv", full_csv,
                              "--probe", "12", "13")
        self.assertEqual(rc, 0, err)
        hf, rf = read_csv(full_csv)
        later = {round(r[0], 6): r for r in rf if r[0] >= 0.5 - 1e-9}
        for at in ("0.495", "0.5"):
            with self.subTest(at=at):
                if os.path.exists(snap):
                    os.remove(snap)
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("b"), "--duration", "0.5",
                                      "--snapshot-at", at, snap)
                self.assertEqual(rc, 0, err)
                self.assertIn("snapshot at t = 0.5 s written to " + snap, out)
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("c"), "--duration", "0.5",
                                      "--restore", snap, "--csv", rest_csv, "--probe", "12", "13")
                self.assertEqual(rc, 0, err)
                hr, rr = read_csv(rest_csv)
                self.assertEqual(hr, hf)
                self.assertEqual(len(rr), 50)
                for r in rr:
                    self.assertEqual(r, later[round(r[0], 6)], f"t = {r[0]}")
        for end, at, says in ((["--duration", "0.5"], "0.501", "t = 0.501 s is after the end of the run (t = 0.5 s)"),
                              (["--final-time", "0.05"], "0.051", "t = 0.051 s is after the end of the run (t = 0.05 s)")):
            with self.subTest(end=end, at=at):
                if os.path.exists(snap):
                    os.remove(snap)
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("b"), *end, "--snapshot-at", at, snap)
                self.assertEqual(rc, 0, err)
                self.assertIn("no snapshot written: " + says, out)
                self.assertFalse(os.path.exists(snap))

    def test_engine_snapshots_at_whole_seconds(self):
        """The engine keeps its clock in whole seconds: a snapshot at a whole
        second restores its clock to that second, also where its running clock
        is a rounding error short of it (3 s: tick 2); a fraction of a second is
        refused when asked for, and in a file at the restore."""
        if not have("engine"):
            self.skipTest("engine not built")
        for second in (1, 3, 18):
            with self.subTest(second=second):
                snap, again = self.path(f"e{second}.snap"), self.path(f"again{second}.snap")
                rc, out, err = vqhost("run", module("engine"), "--workdir", self.path("a"), "--duration",
                                      str(second + 1), "--no-record", "--snapshot-at", str(second), snap)
                self.assertEqual(rc, 0, err)
                # The engine's clock right after the restore, in a snapshot of the first step.
                rc, out, err = vqhost("run", module("engine"), "--workdir", self.path("b"), "--duration", "0.5",
                                      "--no-record", "--restore", snap, "--snapshot-at", str(second), again)
                self.assertEqual(rc, 0, err)
                self.assertIn(f"restored engine at t = {second} s", out)
                self.assertIn(f"clock, in whole seconds, is set to {second} s, the time its first step reports", out)
                self.assertNotIn("the time from before the restore", out)
                with open(again) as f:
                    self.assertTrue(f.read().endswith(f"\ntime\t{second}\ncontinuous\t0\ndiscrete\t0\nclock\t1\n"
                                                      f"0\tclockTick0\t{second}\n"))
        # 20.000000015 is within a whole second's tolerance but after the step
        # at 20 s: taken at 20.01 s, refused before the run, not in its middle.
        for at, says in (("0.25", "the engine keeps its clock in whole seconds"),
                         ("2.5", "the engine keeps its clock in whole seconds"),
                         ("20.000000015", "it would be taken before the step at 20.01 s; the engine keeps its clock "
                                          "in whole seconds")):
            with self.subTest(at=at):
                self.expect_usage_error(["run", module("engine"), "--workdir", self.path("c"), "--duration", "30",
                                         "--snapshot-at", at, self.path("no.snap")], f"--snapshot-at {at}: {says}")
                self.assertFalse(os.path.exists(self.path("no.snap")))

        def engine_snap(time, tick):
            return self.write("hand.snap", f"vqhost-snapshot 1\nmodel\tengine\ntime\t{time}\ncontinuous\t0\n"
                                           f"discrete\t0\nclock\t1\n0\tclockTick0\t{tick}\n")
        for time, tick, fragment in (("0.25", 0, "the snapshot time 0.25 s is not a whole second"),
                                     ("3", 7, "the snapshot time 3 s disagrees with its clock tick 7"),
                                     ("3", 1, "the snapshot time 3 s disagrees with its clock tick 1")):
            with self.subTest(time=time, tick=tick):
                self.expect_usage_error(["run", module("engine"), "--workdir", self.path("d"), "--duration", "1",
                                         "--restore", engine_snap(time, tick)], fragment)

    def test_snapshot_takes_the_place_of_a_file_and_writes_through_a_link(self):
        name = self.any_controller()
        old = self.write("old.snap", "an earlier snapshot\n")
        os.chmod(old, 0o604)
        target = self.write("target.snap", "")
        link = self.path("link.snap")
        os.symlink(target, link)
        for snap in (old, link):
            with self.subTest(snap):
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("wd"), "--duration", "0.3",
                                      "--snapshot-at", "0.2", snap)
                self.assertEqual(rc, 0, err)
                with open(snap) as f:
                    self.assertTrue(f.read().startswith("vqhost-snapshot 1\nmodel\t"))
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.stat(old).st_mode & 0o777, 0o604)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".part")], [])


class ParameterChanges(Base):
    CASES = [
        ("kestrun_b", "kestrun/Saturation1/UpperLimit", "Output/ Thruster forces/u_BT", -0.25),
        ("velmora_b", "velmora/Constant1/Value", "u_BT", 0.5),
        ("velmora_a", "velmora/Constant1/Value", "u_BT", 0.5),
    ]

    def test_tune_in_background_and_inline(self):
        ran = False
        for name, param, out_col, value in self.CASES:
            if not have(name):
                continue
            ran = True
            for mode in ([], ["--inline"]):
                with self.subTest(name=name, mode=mode):
                    out = self.path("tune.csv")
                    rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "1",
                                         "--tune", f"0.5:{param}={value}", *mode, "--csv", out)
                    self.assertEqual(rc, 0, err)
                    header, rows = read_csv(out)
                    for t, v in zip(column(header, rows, "time"), column(header, rows, out_col)):
                        self.assertEqual(v, value if t >= 0.5 - 1e-9 else 0.0, f"t = {t}")
                    self.assertIn("inline writes 1" if mode else "parameter commits 1,", so)
        if not ran:
            self.skipTest("no module with a directly tunable output built")

    def test_writes_of_one_tune_separated_by_semicolons(self):
        """--tune TIME:A=1;B=2 is one transaction of both writes, as two
        --tune of one time are; the run record's text of it runs again."""
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        up, low = "kestrun/Saturation1/UpperLimit", "kestrun/Saturation1/LowerLimit"
        out, wd = self.path("t.csv"), self.path("w")
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", wd, "--duration", "0.1", "--csv", out,
                             "--tune", f"0.05:{up}=-0.25", "--tune", f"0.05:{low}=-0.3")
        self.assertEqual(rc, 0, err)
        with open(os.path.join(wd, "vqhost-run.json")) as f:
            applied = json.load(f)["tunes"]["applied"]
        self.assertEqual(applied, [f"0.05:{up}=-0.25; {low}=-0.3 (committed for t = 0.05 s)"])
        again = applied[0].split(" (")[0]
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", wd, "--duration", "0.1", "--csv", out,
                             "--tune", again)
        self.assertEqual(rc, 0, err)
        self.assertIn("parameter commits 1,", so)
        header, rows = read_csv(out)
        for t, v in zip(column(header, rows, "time"), column(header, rows, "Output/ Thruster forces/u_BT")):
            self.assertEqual(v, -0.25 if t >= 0.05 - 1e-9 else 0.0, f"t = {t}")
        # A write of it that is refused names itself.
        self.expect_usage_error(["run", module("kestrun_b"), "--workdir", wd, "--duration", "0.1",
                                 "--tune", f"0.05:{up}=-0.25;no/such=1"], "unknown parameter \"no/such\"")

    def test_inline_without_a_tune_is_noted(self):
        """--inline changes only the --tune changes: a run given it without
        one says so in its summary and its run record; with one, it does not."""
        name = self.any_controller()
        note = "--inline: no --tune was given, so there was no parameter change to write inline"
        for extra, noted in (([], True), (["--tune", "0.02:DelayLength=2"], False)):
            with self.subTest(extra=extra):
                wd = self.path("w")
                rc, out, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.05", "--inline", *extra)
                self.assertEqual(rc, 0, err)
                self.assertEqual(note in out, noted, out)
                with open(os.path.join(wd, "vqhost-run.json")) as f:
                    self.assertEqual(note in json.load(f)["summary"]["notes"], noted)

    def test_realtime_run_with_background_commit(self):
        for name, param, out_col, value in self.CASES:
            if not have(name):
                continue
            out, record = self.path("rt.csv"), self.path("rt.json")
            rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.3", "--realtime",
                                 "--tune", f"0.1:{param}={value}", "--tune", f"0.29:{param}={value}", "--csv", out,
                                 "--record", record)
            self.assertEqual(rc, 0, err)
            self.assertIn("overruns", so)
            header, rows = read_csv(out)
            seen = column(header, rows, out_col)
            self.assertEqual(len(seen), 30)
            self.assertTrue(set(seen) <= {0.0, value}, seen)
            self.assertEqual(seen, sorted(seen, key=lambda v: v == value), "the old value came back")
            # The steps do not wait for the commits: the record does not claim
            # that a tune took effect at its time, and one committed once the
            # steps had ended is told as used by no step.
            with open(record) as f:
                tunes = json.load(f)["tunes"]
            first = f"0.1:{param}={value} (committed for t = 0.1 s, without waiting"
            self.assertTrue(tunes["applied"] and tunes["applied"][0].startswith(first), tunes)
            last = tunes["applied"][1:] + tunes["dropped"]
            self.assertEqual(len(last), 1, tunes)
            self.assertIn(last[0], [
                f"0.29:{param}={value} (committed for t = 0.29 s, without waiting: in effect from the step after the "
                "commit)",
                f"0.29:{param}={value} (committed for t = 0.29 s, without waiting, as the last step ended: perhaps no "
                "step used it)",
                f"0.29:{param}={value} (committed after the last step, t = 0.29 s: no step used it)"])
            return
        self.skipTest("no module with a directly tunable output built")

    def test_realtime_tune_the_module_refuses_ends_the_run(self):
        """The steps of a real-time run do not wait for a tune's commit; one the
        module refuses still ends the run soon after, as the run's error."""
        if not have("vqfixture"):
            self.skipTest("no fixture module")
        record = self.path("rt.json")
        rc, so, err = vqhost("run", module("vqfixture"), "--workdir", self.path("wd"), "--duration", "1",
                             "--realtime", "--tune", "0.2:Bad/Value=1", "--record", record)
        self.assertEqual(rc, 1, so + err)
        self.assertIn('--tune 0.2:Bad/Value=1: the module refused "Bad/Value=1"', err)
        with open(record) as f:
            rec = json.load(f)
        self.assertEqual(rec["summary"]["ended_because"], "parameter transaction or snapshot failed")
        self.assertEqual(rec["tunes"], {"applied": [], "dropped": []})
        self.assertGreaterEqual(rec["summary"]["last_time_s"], 0.2)
        self.assertLess(rec["summary"]["last_time_s"], 0.9, "the run went on after the refused tune")

    def test_set_before_start_element_and_vector(self):
        name = self.any_controller()
        if name.startswith("velmora"):
            param, n = "velmora/Waypoint generator/WP data/Value", 10
        else:
            param, n = "kestrun/Control law/V_s/M", 9
        values = ",".join(str(float(k + 1)) for k in range(n))
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.05",
                             "--set", f"{param}={values}", "--set", f"{param}[2]=42")
        self.assertEqual(rc, 0, err)
        self.assertIn("parameter commits 1,", so)


class Inspect(Base):
    def test_json_agrees_with_pyelftools(self):
        """The counts and the default image as pyelftools sees the sections."""
        files = [module(n) for n in ("kestrun_a", "kestrun_b", "velmora_a", "velmora_b") if have(n)]
        files += [os.path.join(SOURCE_DIR, "build", "ppc", "modules", n + ext)
                  for n in ("kestrun_a", "kestrun_b", "velmora_a", "velmora_b") for ext in (".o", ".so")]
        files = [f for f in files if os.path.exists(f)]
        if not files:
            self.skipTest("no controller module built")
        rc, out, err = inspect_json(files[0])
        if info_source(rc, out) == "api":
            self.skipTest("this vqhost reads no module files (built without ELF support)")
        for path in files:
            with self.subTest(path):
                rc, out, err = vqhost("inspect", path, "--json")
                self.assertEqual(rc, 0, err)
                info = json.loads(out)
                with open(path, "rb") as f:
                    elf = ELFFile(f)
                    order = ">" if elf.little_endian is False else "<"

                    def count(sec):
                        return struct.unpack(order + "i", elf.get_section_by_name(sec).data()[:4])[0]

                    self.assertEqual(len(info["params"]), count(".VQCO.paramlistsize"))
                    self.assertEqual(len(info["signals"]), count(".VQCO.siglistsize"))
                    self.assertEqual(len(info["inputs"]) + len(info["outputs"]), count(".VQCO.extlistsize"))
                    image = elf.get_section_by_name(".VQCO.defaultparams").data()
                    self.assertEqual(info["defaultImageSize"], len(image))
                    for p in info["params"]:
                        if p["storage"] == "double":
                            raw = struct.unpack_from(f"{order}{p['width']}d", image, p["byteOffset"])
                            self.assertEqual(list(raw), p["defaults"], p["name"])
                        elif p["storage"] == "uint32":
                            raw = struct.unpack_from(f"{order}{p['width']}I", image, p["byteOffset"])
                            self.assertEqual([float(v) for v in raw], p["defaults"], p["name"])

    def test_an_elf_file_that_is_no_module_is_not_loaded(self):
        """A library of this machine (here one of Python's own) has no descriptor sections and does not
        export the module API: inspect says so instead of proposing --load, and neither inspect --load
        nor run loads it (nothing of it runs, no work directory is made)."""
        import _ctypes
        if EMULATOR:
            self.skipTest("the library is of another machine than this vqhost")
        program = os.path.realpath(_ctypes.__file__)
        said = "has no .VQCO. descriptor sections and does not export VQRT_InitializeModel and VQRT_Schedule\n"
        err = self.expect_usage_error(["inspect", program], f"{program} (", f") is not a model module: it {said}")
        self.assertNotIn("--load", err)
        wd = self.path("wd")
        for args in (["inspect", program, "--load"], ["run", program, "--workdir", wd]):
            with self.subTest(args[0]):
                self.expect_usage_error(args, f"{program}: not a loadable model module: it {said}")
        self.assertFalse(os.path.exists(wd))

    def test_engine_is_described_from_its_api(self):
        if not have("engine"):
            self.skipTest("engine not built")
        # Without --load, inspect only reads files: the engine has no tables to read.
        err = self.expect_usage_error(["inspect", module("engine")], "pass --load", "engine.so")
        if "without ELF support" not in err:
            self.assertIn("no .VQCO. descriptor sections", err)
        rc, out, err = vqhost("inspect", module("engine"), "--load")
        self.assertEqual(rc, 0, err)
        self.assertIn("described from its API (--load)", out)
        # Said once: one note on where the description comes from.
        notes = [l for l in out.splitlines() if l.startswith("Note")]
        self.assertEqual(len(notes), 1, notes)
        self.assertIn("described from its API (--load)", notes[0])
        self.assertIn('"engine/idle speed (RPM)"', out)
        rc, out, err = vqhost("inspect", module("engine"), "--json", "--load")
        info = json.loads(out)
        self.assertEqual(info["source"], "api")
        self.assertEqual([p["name"] for p in info["inputs"]], ["command_RPM", "command_EngineOn"])


class Plots(Base):
    def test_plot_script_makes_pngs(self):
        for name in ("kestrun_b", "velmora_b", "engine"):
            if not have(name):
                continue
            with self.subTest(name):
                out = self.path(name + ".csv")
                probe = (["--probe", "kestrun/Input/Position and velocities/ x:1",
                          "kestrun/Input/Position and velocities/ y:1"] if name.startswith("kestrun") else [])
                rc, so, err = vqhost("run", module(name), "--workdir", self.path(name), "--duration", "2",
                                     "--csv", out, *probe)
                self.assertEqual(rc, 0, err)
                rc, so, err = vqhost("plot", out, "--out", self.path(name + "_png"))
                self.assertEqual(rc, 0, err)
                pngs = os.listdir(self.path(name + "_png"))
                self.assertTrue(pngs)
                for p in pngs:
                    with open(self.path(name + "_png", p), "rb") as f:
                        self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


def mutate_snapshot(text, key=None, value=None, group=None, item_value=None):
    """A snapshot with one line changed: the value of a keyed line (model,
    time) or the value of the first item of a group."""
    lines = text.split("\n")
    if key:
        lines = [f"{key}\t{value}" if l.startswith(key + "\t") else l for l in lines]
    if group:
        k = next(i for i, l in enumerate(lines) if l.startswith(group + "\t"))
        f = lines[k + 1].split("\t")
        lines[k + 1] = "\t".join(f[:2] + [item_value])
    return "\n".join(lines)


def start_long_run(args, csv_path):
    """Starts a long run and returns once its CSV is being written (the run
    streams its rows as it goes)."""
    if os.path.exists(csv_path):
        os.remove(csv_path)
    p = subprocess.Popen([*EMULATOR, VQHOST, *args, "--csv", csv_path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    while p.poll() is None and (not os.path.exists(csv_path) or os.path.getsize(csv_path) < 200000):
        os.sched_yield()
    return p


class RunPlanRefusals(Base):
    """Every name, value and path of a run is checked before any output is
    opened: an existing --csv file keeps its bytes whatever the mistake."""

    def test_table(self):
        name = "kestrun_b" if have("kestrun_b") else self.any_controller()
        model = name.split("_")[0]
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        other = "velmora" if model == "kestrun" else "kestrun"
        good = self.path("good.snap")
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("s"), "--duration", "0.3",
                             "--snapshot-at", "0.2", good)
        self.assertEqual(rc, 0, err)
        with open(good) as f:
            text = f.read()
        self.assertIn("\ntime\t0.20000000000000001\n", text)
        # A snapshot saved again by an editor that marks its byte order restores.
        marked = self.path("marked.snap")
        with open(marked, "wb") as f:
            f.write(b"\xef\xbb\xbf" + text.encode())
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("s"), "--duration", "0.3", "--restore",
                             marked, "--no-record", "--quiet")
        self.assertEqual((rc, err), (0, ""))
        snaps = {
            "nan": mutate_snapshot(text, "time", "nan"),
            "huge": mutate_snapshot(text, "time", "1e300"),
            "negative": mutate_snapshot(text, "time", "-0.2"),
            "disagrees": mutate_snapshot(text, "time", "1.5"),
            "other": mutate_snapshot(text, "model", other),
            "badclock": mutate_snapshot(text, group="clock", item_value="-5"),
            "infstate": mutate_snapshot(text, group="continuous", item_value="inf"),
            "cut": text[: len(text) // 2],
            # A group given again after an empty line would go unread.
            "again": text + "\nclock\t1\n0\tclockTick0\t5\n",
        }
        snap = {k: self.write(k + ".snap", v) for k, v in snaps.items()}
        keep = self.write("keep.csv", "precious\n")
        wd = self.path("wd")
        dangling = self.path("dangling.trace")
        os.symlink("fresh.json", dangling)
        # Outputs written through links whose target's directory cannot take them.
        astray = {}
        for ext, target in (("trace", "no_dir/x"), ("snap", "no_dir/x"), ("json", "no_dir/x"), ("csv", "keep.csv/x")):
            astray[ext] = self.path("astray." + ext)
            os.symlink(target + "." + ext, astray[ext])
        cases = [
            # (arguments, fragments of the message)
            (["--probe", "no/such/signal"], ["unknown signal \"no/such/signal\""]),
            # A signal probed twice, by position or once by name: the CSV would name a column twice.
            (["--probe", "53", "0", "53"], ["signal \"kestrun/Control law/controller:1/tau(1,1)\" is given twice"]),
            (["--probe", "tau(1,1)", "53"], ["given twice (as \"tau(1,1)\" and as \"53\")"]),
            (["--set", "no/such=1"], ["unknown parameter \"no/such\""]),
            # A position past the last is said to be one, without names "closest" to a number.
            (["--input", "99=1"], ["input port position 99 is out of range: kestrun has 21 input ports (0 to 20)\n"]),
            (["--set", "99=1"], ["parameter position 99 is out of range: kestrun has 28 parameters (0 to 27)\n"]),
            (["--tune", "0.5:28=1"], ["parameter position 28 is out of range: kestrun has 28 parameters (0 to 27)\n"]),
            (["--probe", "59"], ["signal position 59 is out of range: kestrun has 59 signals (0 to 58)\n"]),
            # A signal of several elements, named without one: its elements are said.
            (["--probe", "controller:1/tau"],
             ["unknown signal \"controller:1/tau\": the module has its elements as signals of their own; probe one or "
              "more of \"kestrun/Control law/controller:1/tau(1,1)\", \"kestrun/Control law/controller:1/tau(1,2)\", "
              "\"kestrun/Control law/controller:1/tau(1,3)\"\n"]),
            (["--probe", "Delay:1"], ["probe one or more of \"kestrun/Observers /Derivative filter/Delay:1/(1,1)\", "]),
            # A position of many digits, or below 0, is one out of range, not an unknown name.
            (["--probe", "4294967299"], ["signal position 4294967299 is out of range: kestrun has 59 signals (0 to 58)\n"]),
            (["--probe", "-1"], ["signal position -1 is out of range: kestrun has 59 signals (0 to 58)\n"]),
            (["--set", "-1=1"], ["parameter position -1 is out of range: kestrun has 28 parameters (0 to 27)\n"]),
            (["--input", "99999999999=1"],
             ["input port position 99999999999 is out of range: kestrun has 21 input ports (0 to 20)\n"]),
            # An element index that is none is said to be one, not an unknown parameter "X0[-1]".
            (["--set", "Memory3/X0[-1]=1"], ["element [-1] of parameter \"kestrun/Observers /Derivative filter/"
                                              "Memory3/X0\": an element is given by its position, a whole number "
                                              "from 0; it has 3 element(s), 0 to 2\n"]),
            (["--tune", "0.5:Memory3/X0[1.5]=1"], ["element [1.5] of parameter"]),
            (["--set", "Memory3/X0[99999999999]=1"],
             ["element 99999999999 of parameter \"kestrun/Observers /Derivative filter/Memory3/X0\" does not exist"]),
            (["--tune", "1:no/such=1"], ["unknown parameter \"no/such\""]),
            (["--set", "DelayLength=nan"], ["uint32", "0 to 4294967295"]),
            (["--set", "DelayLength=-1"], ["-1 cannot be stored", "uint32"]),
            (["--set", "DelayLength=0.5"], ["0.5 cannot be stored", "uint32"]),
            (["--set", "DelayLength=1e10"], ["1e+10 cannot be stored", "uint32"]),
            (["--tune", "0.5:DelayLength=-1"], ["uint32"]),
            # A double takes any finite number, no NaN nor infinity.
            (["--set", "kestrun/Control law/controller/M[0]=nan"], ["nan is not a finite number"]),
            (["--set", "kestrun/Control law/controller/M[0]=-inf"], ["-inf is not a finite number"]),
            (["--tune", "0.5:kestrun/Control law/controller/M[0]=inf"], ["inf is not a finite number"]),
            (["--duration", "1e17"], ["beyond what the module's step counters hold", "2147483647 steps"]),
            (["--duration", "1e12"], ["beyond what the module's step counters hold"]),
            (["--final-time", "1e308"], ["beyond what the module's step counters hold"]),
            (["--duration", "nan"], ["--duration must be a positive"]),
            # Infinity is a number, but no time a run reaches: said so.
            (["--duration", "inf"], ["--duration must be a positive number of seconds, got inf (not a finite number)"]),
            (["--final-time", "inf"], ["--final-time must be a time of 0 s or more, got inf (not a finite number)"]),
            (["--snapshot-at", "inf", self.path("inf.snap")],
             ["--snapshot-at needs a time of 0 s or more, got inf (not a finite number)"]),
            (["--snapshot-at", "-1", self.path("neg.snap")], ["--snapshot-at needs a time of 0 s or more, got -1\n"]),
            (["--tune", "inf:DelayLength=1"],
             ["--tune \"inf:DelayLength=1\": the time must be 0 s or more, got inf (not a finite number)"]),
            (["--trace", keep], ["--csv and --trace name the same file"]),
            (["--snapshot-at", "1", keep], ["--csv and --snapshot-at name the same file"]),
            (["--snapshot-at", "1", "--workdir", wd], ["needs a file after the time, got the option --workdir"]),
            (["--trace", os.path.join(wd, "eta.mat"), "--workdir", wd], ["MAT-files"]),
            (["--record", keep], ["name the same file"]),
            # Writing through a link to no file creates its target.
            (["--trace", dangling, "--record", self.path("fresh.json")], ["--trace and --record name the same file"]),
            (["--inputs", "/dev/zero"], ["/dev/zero is a character device, not a regular file"]),
            (["--inputs", fifo], ["is a FIFO, not a regular file"]),
            (["--restore", fifo], ["is a FIFO, not a regular file"]),
            (["--final-time", "0.1", "--restore", good], ["--final-time 0.1 s is before the restored time 0.2 s"]),
            (["--snapshot-at", "0.1", self.path("early.snap"), "--restore", good],
             ["--snapshot-at 0.1 s is before the restored time 0.2 s: the run has no state of that time\n"]),
            (["--restore", snap["nan"]], ["not a finite number"]),
            (["--restore", snap["huge"]], ["disagrees with its clock tick"]),
            (["--restore", snap["negative"]], ["negative"]),
            (["--restore", snap["disagrees"]], ["disagrees with its clock tick 20"]),
            (["--restore", snap["cut"]], ["cut.snap:"]),
            (["--restore", snap["again"]], ["again.snap:" + str(text.count("\n") + 2) +
                                            ": unexpected text after the clock group"]),
            (["--restore", snap["other"]], [f"the snapshot is of model \"{other}\""]),
            (["--restore", snap["badclock"]], ["whole number of ticks"]),
            (["--restore", snap["infstate"]], ["not a finite number"]),
            (["--input", "Input/warp=1"], ["unknown input port \"Input/warp\""]),
            (["--trace", astray["trace"]],
             ["cannot write --trace", "the directory " + self.path("no_dir") + " does not exist",
              "is a symbolic link to " + self.path("no_dir", "x.trace")]),
            (["--snapshot-at", "0.05", astray["snap"]], ["cannot write --snapshot-at", "no_dir does not exist"]),
            (["--record", astray["json"]], ["cannot write --record", "no_dir does not exist"]),
            (["--trace", astray["csv"]], [keep + " is not a directory", "symbolic link"]),
            (["--trace", os.path.join(keep, "x.trace")], [keep + " is not a directory"]),
            (["--duraton", "1"], ["unknown option for run: --duraton", "did you mean --duration"]),
            # Options that would silently drop or contradict one another, an empty file name.
            (["--snapshot-at", "0.05", self.path("a.snap"), "--snapshot-at", "0.08", self.path("b.snap")],
             ["--snapshot-at is given twice: a run writes one snapshot"]),
            (["--record", self.path("r.json"), "--no-record"], ["--record and --no-record contradict each other"]),
            (["--trace", ""], ["--trace needs a file, got an empty text"]),
        ]
        for extra, fragments in cases:
            with self.subTest(extra=extra):
                timed = extra[0] in ("--duration", "--final-time")
                args = ["run", module(name), "--workdir", self.path("w"), "--csv", keep]
                err = self.expect_usage_error(args + ([] if timed else ["--duration", "0.1"]) + extra, *fragments)
                with open(keep) as f:
                    kept = f.read()
                with open(keep, "w") as f:
                    f.write("precious\n")
                self.assertEqual(kept, "precious\n", f"{extra} touched the CSV; {err}")

    def test_output_named_dash(self):
        """'-', the standard output to mat --csv, is no output file of a run
        (its standard output carries the summary): refused before the run,
        and no file '-' appears; ./- names such a file."""
        name = self.any_controller()
        for cmd in ("run", "sim"):
            for opt in (["--csv"], ["--trace"], ["--record"], ["--snapshot-at", "0.05"]):
                with self.subTest(cmd=cmd, opt=opt[0]):
                    rc, out, err = vqhost(cmd, module(name), "--workdir", self.path("w"), "--duration", "0.1",
                                          *opt, "-", cwd=self.dir)
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(err, f"vqhost: {' '.join(opt[:1] + (['TIME'] if len(opt) > 1 else []))} -: a "
                                          "run writes this output to a file, not to the standard output (which "
                                          "carries its summary); give a file name (./- for a file named '-')\n")
                    self.assertFalse(os.path.exists(self.path("-")))
        rc, out, err = vqhost("run", module(name), "--workdir", self.path("w"), "--duration", "0.1", "--csv", "./-",
                              cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(read_csv(self.path("-"))[1]), 10)

    def test_a_hard_link_is_the_file_it_links(self):
        """An output given as a hard link of a file the run reads, of another
        output or of a work directory's MAT-file is refused as that file named
        directly is, and the file keeps its bytes (a module file written into
        would crash the run that has it loaded)."""
        name = "kestrun_b" if have("kestrun_b") else self.any_controller()
        mod = self.path("module.so")
        shutil.copy(module(name), mod)
        wd = self.path("wd")
        snap = self.path("at.snap")
        rc, so, err = vqhost("run", mod, "--workdir", wd, "--duration", "0.2", "--snapshot-at", "0.1", snap)
        self.assertEqual(rc, 0, err)
        mat = os.path.join(wd, sorted(n for n in os.listdir(wd) if n.endswith(".mat"))[0])
        port = "Input/x" if name.startswith("velmora") else "Input/Controller gains/K_p_x"
        files = {"module": mod, "inputs": self.write("in.csv", f'time,"{port}"\n0,1\n'),
                 "plant": self.write("vessel.txt", "D11 = 2\n"), "snapshot": snap, "mat": mat,
                 "csv": self.write("out.csv", "an earlier run\n")}
        linked = [("run", "inputs", ["--inputs"], "is also --inputs"),
                 ("run", "snapshot", ["--restore"], "is also --restore"),
                 ("sim", "plant", ["--plant-file"], "is also --plant-file"),
                 ("run", "module", [], "is also the module"),
                 ("run", "mat", [], "the work directory's MAT-files"),
                 ("run", "csv", ["--csv"], "--csv and ")]
        outputs = [["--csv"], ["--trace"], ["--snapshot-at", "0.05"], ["--record"]]
        for cmd, what, opt, fragment in linked:
            for out in outputs:
                if out == opt:
                    continue
                with self.subTest(what=what, out=out[0]):
                    link = self.path("link." + out[0].strip("-"))
                    if os.path.lexists(link):
                        os.remove(link)
                    os.link(files[what], link)
                    with open(files[what], "rb") as f:
                        before = f.read()
                    used = [] if what in ("module", "mat") else opt + [files[what]]
                    self.expect_usage_error([cmd, mod, "--workdir", wd, "--duration", "0.1", *used, *out, link],
                                            fragment)
                    with open(files[what], "rb") as f:
                        self.assertEqual(f.read(), before)

    def test_a_module_that_fails_to_start_leaves_the_outputs_as_they_were(self):
        name = self.any_controller()
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("first"), "--duration", "0.05")
        self.assertEqual(rc, 0, err)
        mat = sorted(n for n in os.listdir(self.path("first")) if n.endswith(".mat"))[0]
        # A directory where the module makes a MAT-file: it cannot start.
        os.makedirs(self.path("wd", mat))
        keep = {n: self.write(n, "precious\n") for n in ("keep.csv", "keep.trace")}
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("wd"), "--duration", "0.1",
                             "--csv", keep["keep.csv"], "--trace", keep["keep.trace"])
        self.assertEqual(rc, 1, so + err)
        self.assertIn("model start failed", err)
        self.assertIn(mat + " is a directory", err)
        for n, p in keep.items():
            with open(p) as f:
                self.assertEqual(f.read(), "precious\n", n)

    def test_damaged_module_is_not_loaded(self):
        name = self.any_controller()
        with open(module(name), "rb") as f:
            data = f.read()
        cut = self.path("cut.so")
        with open(cut, "wb") as f:
            f.write(data[:1000])
        for cmd in ("run", "sim"):
            with self.subTest(cmd):
                err = self.expect_usage_error([cmd, cut, "--workdir", self.path("w"), "--duration", "0.1"],
                                              f"vqhost: {cut}: not a loadable model module: ")
                self.assertEqual(err.count("cut.so"), 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)

    def test_names_by_trailing_part_with_suggestions(self):
        name = "kestrun_b" if have("kestrun_b") else None
        if not name:
            self.skipTest("kestrun_b not built")
        out = self.path("k.csv")
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.05", "--csv", out,
                             "--input", "K_p_x=0.25", "--probe", "tau(1,1)", "--set", "Saturation1/UpperLimit=-0.5")
        self.assertEqual(rc, 0, err)
        header, rows = read_csv(out)
        self.assertEqual(set(column(header, rows, "input/Input/Controller gains/K_p_x")), {0.25})
        self.assertIn("kestrun/Control law/controller:1/tau(1,1)", header)
        self.assertEqual(set(column(header, rows, "Output/ Thruster forces/u_BT")), {-0.5})
        # A position is a whole number, also written with leading zeros.
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.05", "--csv", out,
                             "--input", "0000000014=0.25", "--probe", "0000000053", "--set", "000000000023=-0.5")
        self.assertEqual(rc, 0, err)
        header, rows = read_csv(out)
        self.assertEqual(set(column(header, rows, "input/Input/Controller gains/K_p_x")), {0.25})
        self.assertEqual(header[-1], "kestrun/Control law/controller:1/tau(1,1)")
        self.assertEqual(set(column(header, rows, "Output/ Thruster forces/u_BT")), {-0.5})
        err = self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--input", "K_p_z=1"],
                                      "closest: \"Input/Controller gains/K_p_x\"")
        err = self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--set", "K_p_x=1"],
                                      "is an input port: give it with --input")
        err = self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--set", "UpperLimit=1"],
                                      "ambiguous parameter \"UpperLimit\"", "kestrun/Saturation1/UpperLimit")

    def test_a_full_name_two_parameters_share_is_refused(self):
        # velmora's parameters 2 and 3, vqfixture's 1 and 6 have one full name
        # each: more of the name cannot tell them apart, the position can.
        cases = [
            ("velmora_b", ["--set", "velmora/Guidance velocity/omega_n2/Gain=0.5"], "2 or 3"),
            ("velmora_b", ["--set", "omega_n2/Gain=0.5"], "2 or 3"),
            ("velmora_b", ["--set", "velmora/Guidance velocity/omega_n2/Gain[0]=0.5"], "2 or 3"),
            ("velmora_b", ["--tune", "0.05:velmora/Guidance velocity/omega_n2/Gain=0.5"], "2 or 3"),
            ("velmora_a", ["--set", "velmora/Guidance velocity/omega_n2/Gain=0.5"], "2 or 3"),
            ("vqfixture", ["--set", "vqfixture/Gain/Gain=2"], "1 or 6"),
            ("vqfixture", ["--tune", "0.05:vqfixture/Gain/Gain=2"], "1 or 6"),
        ]
        for name, extra, positions in cases:
            if not have(name):
                continue
            with self.subTest(name=name, extra=extra):
                err = self.expect_usage_error(["run", module(name), "--workdir", self.path("w"), "--duration", "0.1",
                                               *extra], "ambiguous parameter",
                                              f"they share one name: give the position ({positions})")
                first = positions.split()[0]
                self.assertIn(f"\n  {first}  \"", err)
        for name, position in (("velmora_b", "3"), ("vqfixture", "6")):
            if have(name):
                rc, out, err = vqhost("run", module(name), "--workdir", self.path("w"), "--duration", "0.1",
                                      "--no-record", "--quiet", "--set", position + "=0.5")
                self.assertEqual(rc, 0, err)


class RunOutputs(Base):
    def test_csv_records_inputs_and_run_record(self):
        name = self.any_controller()
        rc, so, err = vqhost("inspect", module(name), "--json")
        if rc == 2 and "--load" in err:  # a vqhost without a module-file reader
            rc, so, err = vqhost("inspect", module(name), "--json", "--load")
        self.assertEqual(rc, 0, err)
        ports = [p["name"] for p in json.loads(so)["inputs"]]
        out, wd = self.path("run.csv"), self.path("wd")
        rc, so, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.5", "--csv", out,
                             "--tune", "0.2:0=" + ",".join(["0"] * 1), "--tune", "7:DelayLength=2")
        if rc == 2:  # parameter 0 is a matrix in one model: tune the delay only
            rc, so, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.5", "--csv", out,
                                 "--tune", "0.2:DelayLength=1", "--tune", "7:DelayLength=2")
        self.assertEqual(rc, 0, err)
        header, rows = read_csv(out)
        self.assertEqual(header[0], "time")
        self.assertEqual(header[1:1 + len(ports)], ["input/" + p for p in ports])
        self.assertEqual(len(rows), 50)
        self.assertIn("tunes not applied 7:DelayLength=2", so)
        self.assertIn("MAT-files", so)
        self.assertIn(" in " + wd, so)
        with open(os.path.join(wd, "vqhost-run.json")) as f:
            rec = json.load(f)
        self.assertEqual(rec["module"]["model"], name.split("_")[0])
        self.assertEqual(rec["summary"]["steps"], 50)
        self.assertEqual(rec["summary"]["csv_rows"], 50)
        self.assertEqual(rec["mat_files"]["directory"], wd)
        self.assertTrue(rec["mat_files"]["files"])
        for f in rec["mat_files"]["files"]:
            got = scipy.io.loadmat(os.path.join(wd, f))
            (var, data), = [(k, v) for k, v in got.items() if not k.startswith("__")]
            self.assertEqual(data.shape[1], 50, f)
        self.assertEqual(len(rec["tunes"]["applied"]), 1)
        self.assertEqual(len(rec["tunes"]["dropped"]), 1)
        self.assertIn("7:DelayLength=2", rec["tunes"]["dropped"][0])

    def test_files_the_run_did_not_create_are_left_alone(self):
        name = self.any_controller()
        wd = self.path("wd")
        os.makedirs(wd)
        # A MAT-file with a header that still says 0 columns, newer than the run's start.
        stale = struct.pack("<5i", 0, 2, 0, 0, 4) + b"old\0" + struct.pack("<2d", 1.0, 2.0)
        with open(os.path.join(wd, "stale.mat"), "wb") as f:
            f.write(stale)
        rc, so, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.2")
        self.assertEqual(rc, 0, err)
        with open(os.path.join(wd, "stale.mat"), "rb") as f:
            self.assertEqual(f.read(), stale)
        self.assertNotIn("stale.mat", so)

    def test_summary_to_a_full_device(self):
        if EMULATOR or not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full here")
        name = self.any_controller()
        with open("/dev/full", "w") as full:
            p = subprocess.run([VQHOST, "run", module(name), "--workdir", self.dir, "--duration", "0.05"],
                               stdout=full, stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("cannot write the summary to the standard output: No space left on device", p.stderr)

    def test_help(self):
        for cmd, words in (("run", ["--snapshot-at TIME FILE", "--input PORT=VALUE", "128 + N"]),
                           ("sim", ["--plant-file FILE", "--plant-params"]),
                           # --sim and --inputs go together, as in vqhost sim
                           ("serve", ["MODULE [--sim] [--inputs FILE.csv]"])):
            with self.subTest(cmd):
                rc, so, err = vqhost(cmd, "--help")
                if cmd == "serve" and "built without the serve command" in err:
                    continue
                self.assertEqual(rc, 0, err)
                for w in words:
                    self.assertIn(w, so)

    def test_help_of_a_command(self):
        """`vqhost help COMMAND` is `vqhost COMMAND --help`."""
        for cmd in ("run", "sim", "mat", "trace-diff"):
            with self.subTest(cmd):
                asked = vqhost("help", cmd)
                self.assertEqual(asked, vqhost(cmd, "--help"))
                self.assertEqual(asked[0], 0, asked[2])
                self.assertTrue(asked[1].startswith("usage: vqhost " + cmd), asked[1])
        rc, so, err = vqhost("help", "bogus")
        self.assertEqual(rc, 2)
        self.assertIn('unknown command "bogus"', err)

    def test_realtime_report(self):
        name = self.any_controller()
        rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", "0.2", "--realtime")
        self.assertEqual(rc, 0, err)
        lines = {l.split("  ")[1].strip() if l.startswith("  ") else l: l for l in so.splitlines()}
        for what in ("whole step", "wake-up lateness"):
            line = next(l for l in so.splitlines() if l.strip().startswith(what))
            for q in ("median", "99th percentile", "99.9th", "99.99th", "maximum"):
                self.assertIn(q, line)
        rt = next(l for l in so.splitlines() if l.strip().startswith("real time"))
        self.assertTrue("memory locked, SCHED_FIFO granted" in rt or "not granted:" in rt, rt)
        self.assertTrue("not granted:" not in rt or "(" in rt, "the reason is given: " + rt)

    def test_realtime_not_granted_says_why(self):
        """A user without the rights: mlockall's ENOMEM is the locked-memory
        limit and SCHED_FIFO's EPERM the missing right, each said with the
        limit in force, by run --realtime in its summary, by serve (paced by
        default) on stderr, and by both in the run record."""
        if EMULATOR or os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
            self.skipTest("needs root, setpriv and prlimit to run as a user without the rights")
        name = self.any_controller()
        os.chmod(self.dir, 0o777)
        memory = ("memory not locked (mlockall: Cannot allocate memory; the locked-memory limit (ulimit -l) is "
                  "64 KiB); ")
        # A sanitizer's run time answers mlockall itself, with success.
        expected = ("real-time set-up not granted: " + ("" if os.environ.get("VQHOST_SANITIZED") else memory) +
                    "normal priority (SCHED_FIFO priority 50: Operation not permitted; needs CAP_SYS_NICE or a "
                    "real-time priority limit (ulimit -r) of 50 or more, it is 0)")
        for cmd, extra in (("run", ["--realtime"]), ("serve", ["--exit-when-done"])):
            with self.subTest(cmd):
                wd = self.path("wd-" + cmd)
                p = subprocess.run(["prlimit", "--memlock=65536", "--rtprio=0", "setpriv", "--reuid=65534",
                                    "--regid=65534", "--clear-groups", VQHOST, cmd, module(name), "--workdir", wd,
                                    "--duration", "0.05", *extra], capture_output=True, text=True, timeout=60)
                if p.returncode in (126, 127) or "Permission denied" in p.stderr:
                    self.skipTest("the build is not readable by another user: " + p.stderr)
                self.assertEqual(p.returncode, 0, p.stderr)
                if cmd == "run":
                    line = next(l for l in p.stdout.splitlines() if l.strip().startswith("real time"))
                    self.assertEqual(line.split(None, 2)[2], expected)
                else:
                    self.assertIn("vqhost serve: " + expected + "\n", p.stderr)
                with open(os.path.join(wd, "vqhost-run.json")) as f:
                    self.assertEqual(json.load(f)["summary"]["real_time"], expected)


class RunEndings(Base):
    """A run ended by a signal finalises the module, completes every file and
    exits with 128 + the signal; a second run on a work directory is refused;
    a full disk is reported with the file and what it lost."""

    def run_until_signal(self, name, sig):
        wd, out, trace = self.path("wd"), self.path("run.csv"), self.path("run.trace")
        p = start_long_run(["run", module(name), "--workdir", wd, "--duration", "100000", "--trace", trace,
                            "--probe", "0"], out)
        p.send_signal(sig)
        so, err = p.communicate(timeout=600)
        return p.returncode, so, err, wd, out, trace

    def test_signals_complete_every_file(self):
        if EMULATOR:
            self.skipTest("signals go to the emulator")
        name = self.any_controller()
        import signal
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig=sig):
                rc, so, err, wd, out, trace = self.run_until_signal(name, sig)
                self.assertEqual(rc, 128 + sig, so + err)
                self.assertIn(f"interrupted by signal {int(sig)}", so)
                header, rows = read_csv(out)
                steps = int(so.split("steps taken")[1].split()[0])
                self.assertEqual(len(rows), steps)
                with open(trace) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[-1], "end")
                self.assertIn(f"steps\t{steps}", lines)
                mats = [f for f in os.listdir(wd) if f.endswith(".mat")]
                self.assertTrue(mats)
                for f in mats:
                    got = scipy.io.loadmat(os.path.join(wd, f))
                    (var, data), = [(k, v) for k, v in got.items() if not k.startswith("__")]
                    self.assertEqual(data.shape[1], steps, f)
                with open(os.path.join(wd, "vqhost-run.json")) as f:
                    self.assertEqual(json.load(f)["summary"]["signal"], int(sig))
                shutil.rmtree(wd)

    def test_second_run_on_a_work_directory_is_refused(self):
        if EMULATOR:
            self.skipTest("signals go to the emulator")
        name = self.any_controller()
        wd = self.path("wd")
        p = start_long_run(["run", module(name), "--workdir", wd, "--duration", "100000"], self.path("a.csv"))
        try:
            self.expect_usage_error(["run", module(name), "--workdir", wd, "--duration", "0.1"],
                                    "is in use by another run", wd)
        finally:
            p.terminate()
            p.communicate(timeout=600)
        rc, so, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.1")
        self.assertEqual(rc, 0, err)

    def test_new_work_directory_given_with_a_trailing_slash(self):
        """A work directory the run creates, named as a shell completes it ("wd/"),
        takes the run record and a --csv inside it."""
        name = self.any_controller()
        for k, extra in enumerate(([], ["--csv", self.path("wd1", "run.csv")])):
            with self.subTest(extra=extra):
                wd = self.path(f"wd{k}") + "/"
                rc, so, err = vqhost("run", module(name), "--workdir", wd, "--duration", "0.1", *extra)
                self.assertEqual(rc, 0, err)
                self.assertIn(f"run record        {self.path(f'wd{k}', 'vqhost-run.json')}\n", so)
                if extra:
                    self.assertEqual(len(read_csv(self.path(f"wd{k}", "run.csv"))[1]), 10)

    def test_csv_being_written_over_is_refused_as_such(self):
        """A --csv that a command holds locked as it writes over it (mat --csv, a
        trace, a snapshot, a run record: a shared lock) is refused naming that,
        not another run; the file keeps its bytes."""
        import fcntl
        name = self.any_controller()
        target = self.path("over.csv")
        with open(target, "w") as f:
            f.write("earlier\n")
        with open(target) as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            for cmd in ("run", "sim"):
                with self.subTest(cmd=cmd):
                    err = self.expect_usage_error(
                        [cmd, module(name), "--workdir", self.path("w_" + cmd), "--duration", "0.1", "--csv", target],
                        f"cannot write --csv {target}: another command is writing over it (the file is locked)")
                    self.assertNotIn("another run", err)
                    self.assertEqual(len(err.splitlines()), 1, err)
        with open(target) as f:
            self.assertEqual(f.read(), "earlier\n")

    def test_second_run_on_a_csv_file_is_refused(self):
        """Two runs in their own work directories writing one --csv: the second is
        refused before it loads its module and leaves the first's rows alone, by
        sim as by run, and so are the other outputs that would replace it or
        write over it (mat --csv, --trace, --record, --snapshot-at, also through
        a symbolic link); the first completes the file with its own rows only."""
        if EMULATOR:
            self.skipTest("signals go to the emulator")
        import signal
        name = self.any_controller()
        shared = self.path("shared run.csv")
        p = start_long_run(["run", module(name), "--workdir", self.path("a"), "--duration", "100000"], shared)
        try:
            for cmd in ("run", "sim"):
                with self.subTest(cmd=cmd):
                    wd = self.path("b_" + cmd)
                    err = self.expect_usage_error([cmd, module(name), "--workdir", wd, "--duration", "0.1",
                                                   "--csv", shared],
                                                  f"cannot write --csv {shared}: another run is writing it")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertFalse([f for f in os.listdir(wd) if f.endswith(".mat")])
            # Nor does an output written beside and renamed into place (or written
            # in place) replace it: the run would go on writing into a removed file.
            rc, so, err = vqhost("run", module(name), "--workdir", self.path("m"), "--duration", "0.1")
            self.assertEqual(rc, 0, err)
            mat = self.path("m", next(f for f in sorted(os.listdir(self.path("m"))) if f.endswith(".mat")))
            link = self.path("link.csv")
            os.symlink(shared, link)
            run = ["run", module(name), "--workdir", self.path("o"), "--duration", "0.3"]
            for args, what in ((["mat", mat, "--csv", shared], "--csv " + shared),
                               (["mat", mat, "--csv", link], "--csv " + link),
                               ([*run, "--trace", shared], "--trace " + shared),
                               ([*run, "--record", link], "--record " + link),
                               ([*run, "--snapshot-at", "0.1", shared], "--snapshot-at " + shared)):
                with self.subTest(args=args[0:1] + args[-2:]):
                    err = self.expect_usage_error(args, f"cannot write {what}: a run is writing it")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertEqual(os.path.realpath(link), shared)
            self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".part")], [])
        finally:
            p.send_signal(signal.SIGTERM)
            so, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
        header, rows = read_csv(shared)
        self.assertEqual(len(rows), int(so.split("steps taken")[1].split()[0]))
        self.assertEqual({len(r) for r in rows}, {len(header)})
        self.assertEqual([r[0] for r in rows[:3]], [0.0, 0.01, 0.02])
        # Free again once the first has ended.
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("c"), "--duration", "0.1", "--csv", shared)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(read_csv(shared)[1]), 10)

    def test_mat_files_of_a_running_run_are_not_replaced(self):
        """A run holds its MAT-files locked as it holds its --csv: mat --csv, --trace,
        --record, --snapshot-at and another run's --csv onto one of them (also
        through a symbolic link) are refused in one line naming the file, and the
        run completes each file, still the one it made, with every step."""
        if EMULATOR:
            self.skipTest("signals go to the emulator")
        import signal
        name = self.any_controller()
        wd = self.path("a")
        p = start_long_run(["run", module(name), "--workdir", wd, "--duration", "100000"], self.path("a.csv"))
        try:
            mats = sorted(f for f in os.listdir(wd) if f.endswith(".mat"))
            self.assertTrue(mats)
            inodes = {f: os.stat(os.path.join(wd, f)).st_ino for f in mats}
            target = os.path.join(wd, mats[0])
            link = self.path("link.mat")
            os.symlink(target, link)
            rc, so, err = vqhost("run", module(name), "--workdir", self.path("m"), "--duration", "0.1")
            self.assertEqual(rc, 0, err)
            source = self.path("m", mats[0])
            run = ["run", module(name), "--workdir", self.path("o"), "--duration", "0.3"]
            for args, said in ((["mat", source, "--csv", target], f"cannot write --csv {target}: a run is writing it"),
                               (["mat", source, "--csv", link], f"cannot write --csv {link}: a run is writing it"),
                               ([*run, "--trace", target], f"cannot write --trace {target}: a run is writing it"),
                               ([*run, "--record", link], f"cannot write --record {link}: a run is writing it"),
                               ([*run, "--snapshot-at", "0.1", target],
                                f"cannot write --snapshot-at {target}: a run is writing it"),
                               ([*run, "--csv", target], f"cannot write --csv {target}: another run is writing it")):
                with self.subTest(args=args[0:1] + args[-2:]):
                    err = self.expect_usage_error(args, said)
                    self.assertEqual(len(err.splitlines()), 1, err)
            self.assertEqual([f for f in os.listdir(wd) if f.endswith(".part")], [])
        finally:
            p.send_signal(signal.SIGTERM)
            so, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
        self.assertNotIn("DATA LOST", so)
        steps = int(so.split("steps taken")[1].split()[0])
        for f in mats:
            with self.subTest(mat=f):
                self.assertEqual(os.stat(os.path.join(wd, f)).st_ino, inodes[f])
                got = {k: v for k, v in scipy.io.loadmat(os.path.join(wd, f)).items() if not k.startswith("__")}
                self.assertEqual({v.shape[1] for v in got.values()}, {steps})

    def test_mat_file_names_that_are_symbolic_links(self):
        """A MAT-file name of the work directory that is a symbolic link (to a
        file, or to none yet) is written through by the module: the run locks
        the file it leads to as its own, lists the name, says where the link
        led, and checks the file's columns; an output onto that file is
        refused, as two names that are one file are."""
        if EMULATOR:
            self.skipTest("signals go to the emulator")
        import signal
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", self.path("m"), "--duration", "0.1")
        self.assertEqual(rc, 0, err)
        wd, away = self.path("wd"), self.path("away")
        os.mkdir(wd)
        os.mkdir(away)
        old, new = self.write("away/old.mat", "earlier\n"), os.path.join(away, "new.mat")
        os.symlink("../away/old.mat", os.path.join(wd, "eta.mat"))
        os.symlink(new, os.path.join(wd, "s.mat"))
        run = ["run", module("kestrun_b"), "--duration", "0.3"]
        self.expect_usage_error([*run, "--workdir", wd, "--trace", old], "the work directory's MAT-files")
        p = start_long_run(["run", module("kestrun_b"), "--workdir", wd, "--duration", "100000"], self.path("a.csv"))
        try:
            source = self.path("m", "eta.mat")
            for args, said in ((["mat", source, "--csv", old], f"cannot write --csv {old}: a run is writing it"),
                               ([*run, "--workdir", self.path("o"), "--csv", new],
                                f"cannot write --csv {new}: another run is writing it")):
                with self.subTest(args=args[0:1] + args[-2:]):
                    err = self.expect_usage_error(args, said)
                    self.assertEqual(len(err.splitlines()), 1, err)
        finally:
            p.send_signal(signal.SIGTERM)
            so, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
        self.assertNotIn("DATA LOST", so)
        listed = so.split("MAT-files")[1].split(" in ")[0].split(", ")
        self.assertIn("eta.mat", [n.strip() for n in listed])
        self.assertIn("s.mat", [n.strip() for n in listed])
        for name, target in (("eta.mat", old), ("s.mat", new)):
            self.assertIn(f"MAT-file {name} is a symbolic link: the module wrote it to {target}", so)
        steps = int(so.split("steps taken")[1].split()[0])
        for target in (old, new):
            got = {k: v for k, v in scipy.io.loadmat(target).items() if not k.startswith("__")}
            self.assertEqual({v.shape[1] for v in got.values()}, {steps})
        # Two of the module's names that are one file: both would be written into it.
        two = self.path("two")
        os.mkdir(two)
        os.symlink("eta_d.mat", os.path.join(two, "eta.mat"))
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", two, "--duration", "0.1")
        self.assertEqual(rc, 1, so + err)
        self.assertIn(f"the MAT-files eta.mat and eta_d.mat of the work directory {two} are one file (linked), so "
                      "the module would write both into it; remove the link", err)
        self.assertEqual(sorted(os.listdir(two)), [".vqhost.lock", "eta.mat"])
        # A link to another name of the work directory: that file is the one written, once.
        inside = self.path("inside")
        os.mkdir(inside)
        os.symlink("other.mat", os.path.join(inside, "eta.mat"))
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", inside, "--duration", "0.1")
        self.assertEqual(rc, 0, so + err)
        self.assertIn(f"MAT-file eta.mat is a symbolic link: the module wrote it to {inside}/other.mat", so)
        self.assertNotIn("other.mat", so.split("MAT-files")[1], "one file, listed under the name it was written by")
        self.assertEqual(scipy.io.loadmat(os.path.join(inside, "other.mat"))["eta"].shape[1], 10)
        # A link into a directory that is not there: the module cannot make the file, and the reason says why.
        astray = self.path("astray")
        os.mkdir(astray)
        os.symlink(self.path("no_dir", "eta.mat"), os.path.join(astray, "eta.mat"))
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", astray, "--duration", "0.1")
        self.assertEqual(rc, 1, so + err)
        self.assertIn(f"(in the work directory: {astray}/eta.mat (a symbolic link to {self.path('no_dir', 'eta.mat')}): "
                      "No such file or directory)", err)
        # A link to a directory: the module cannot write a file there, and the reason names the link.
        os.mkdir(self.path("a_dir.mat"))
        os.remove(os.path.join(astray, "eta.mat"))
        os.symlink(self.path("a_dir.mat"), os.path.join(astray, "eta.mat"))
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", astray, "--duration", "0.1")
        self.assertEqual(rc, 1, so + err)
        self.assertIn(f"(in the work directory: {astray}/eta.mat (a symbolic link to {self.path('a_dir.mat')}) is a "
                      "directory)", err)

    def test_mat_files_are_locked_before_the_module_makes_them(self):
        """A run locks the MAT-files its module names before the module's start
        makes them: caught in the start (held at kestrun's last file, a FIFO
        whose opening waits for a reader), mat --csv over a file the start has
        made is refused, instead of replacing it (the run would then stop, the
        module's data gone with the file it wrote)."""
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", self.path("m"), "--duration", "0.1")
        self.assertEqual(rc, 0, err)
        wd = self.path("wd")
        os.mkdir(wd)
        os.mkfifo(os.path.join(wd, "nu_hat.mat"))
        first, before_last = os.path.join(wd, "thrust_g.mat"), os.path.join(wd, "lyap_V_s.mat")
        p = subprocess.Popen([*EMULATOR, VQHOST, "run", module("kestrun_b"), "--workdir", wd, "--duration", "0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def writing(path):
            # The process has the file open for writing: the module's start made it.
            for fd in os.listdir(f"/proc/{p.pid}/fd"):
                try:
                    same = os.path.samefile(f"/proc/{p.pid}/fd/{fd}", path)
                    with open(f"/proc/{p.pid}/fdinfo/{fd}") as info:
                        flags = int(next(l for l in info if l.startswith("flags:")).split()[1], 8)
                except OSError:
                    continue
                if same and flags & os.O_ACCMODE != os.O_RDONLY:
                    return True
            return False

        try:
            while p.poll() is None and not (os.path.exists(before_last) and writing(before_last)):
                os.sched_yield()
            self.assertIsNone(p.poll(), "the run ended in its start")
            inode = os.stat(first).st_ino
            err = self.expect_usage_error(["mat", self.path("m", "thrust_g.mat"), "--csv", first],
                                          f"cannot write --csv {first}: a run is writing it")
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertEqual(os.stat(first).st_ino, inode)
        finally:
            p.kill()
            p.communicate(timeout=600)

    def test_mat_file_being_written_over_refuses_the_run_before_the_start(self):
        """A MAT-file that a command holds locked as it writes over it when a run
        starts refuses the run before its module's start: the file keeps its
        bytes and no other MAT-file is made, as the message says nothing was
        lost."""
        import fcntl
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        wd = self.path("wd")
        os.mkdir(wd)
        target = self.write("wd/eta.mat", "earlier\n")
        with open(target) as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", wd, "--duration", "0.1")
        self.assertEqual(rc, 1, so + err)
        self.assertIn(f"cannot keep the MAT-file {target}: another command or run is writing over it "
                      "(the file is locked), so the module's data would be lost; run again when it has ended", err)
        with open(target) as f:
            self.assertEqual(f.read(), "earlier\n")
        self.assertEqual(sorted(f for f in os.listdir(wd) if f.endswith(".mat")), ["eta.mat"])

    def test_start_that_fails_leaves_only_the_files_the_module_made(self):
        """The files a run makes for its locks before the start are gone again
        after a start that failed before the module got to them; those it made
        hold their header, as without the locks; a file already there keeps its
        bytes."""
        if not have("kestrun_b"):
            self.skipTest("kestrun_b not built")
        wd = self.path("wd")
        os.makedirs(os.path.join(wd, "s.mat"))  # kestrun's sixth file: its start fails there
        kept = self.write("wd/nu_hat.mat", "earlier\n")
        rc, so, err = vqhost("run", module("kestrun_b"), "--workdir", wd, "--duration", "0.1")
        self.assertEqual(rc, 1, so + err)
        self.assertIn("Error creating .mat file s.mat", err)
        made = ["eta_d.mat", "s_dot.mat", "thrust_g.mat", "u_d_t.mat", "v_s.mat"]
        self.assertEqual(sorted(f for f in os.listdir(wd) if f.endswith(".mat")), sorted(made + ["nu_hat.mat", "s.mat"]))
        for f in made:
            with self.subTest(mat=f):
                (var, data), = [(k, v) for k, v in scipy.io.loadmat(os.path.join(wd, f)).items()
                                if not k.startswith("__")]
                self.assertEqual(data.shape[1], 0)
        with open(kept) as f:
            self.assertEqual(f.read(), "earlier\n")

    def test_refused_run_leaves_no_csv_behind(self):
        """A --csv the run created for its lock is removed when the run is refused
        after the module is loaded (a parameter name it does not have); an
        existing one keeps its bytes."""
        name = self.any_controller()
        new, old = self.path("new.csv"), self.write("old.csv", "earlier\n")
        for target in (new, old):
            with self.subTest(target=target):
                self.expect_usage_error(["run", module(name), "--workdir", self.dir, "--duration", "0.1",
                                         "--set", "no_such_parameter=1", "--csv", target], "no_such_parameter")
        self.assertFalse(os.path.exists(new))
        with open(old) as f:
            self.assertEqual(f.read(), "earlier\n")
        # Through a dangling symbolic link: the file it leads to is made, and
        # removed again by a refused run; the link stays.
        link, made = self.path("latest.csv"), self.path("made.csv")
        os.symlink("made.csv", link)
        for refused in (True, False):
            with self.subTest(refused=refused):
                args = ["run", module(name), "--workdir", self.dir, "--duration", "0.1", "--csv", link,
                        *(["--set", "no_such_parameter=1"] if refused else [])]
                if refused:
                    self.expect_usage_error(args, "no_such_parameter")
                else:
                    rc, so, err = vqhost(*args)
                    self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.islink(link))
                self.assertEqual(os.path.exists(made), not refused)
        self.assertEqual(len(read_csv(made)[1]), 10)

    def test_files_put_in_the_work_directory_during_a_run_are_not_the_modules(self):
        if EMULATOR:
            self.skipTest("signals go to the emulator")
        import signal
        name = self.any_controller()
        wd, out = self.path("wd"), self.path("run.csv")
        p = start_long_run(["run", module(name), "--workdir", wd, "--duration", "100000"], out)
        try:
            mats = sorted(n for n in os.listdir(wd) if n.endswith(".mat"))
            self.assertTrue(mats)
            # Another program's files, one of them a copy of the module's.
            self.write("wd/notes.mat", "hello\n")
            shutil.copy(os.path.join(wd, mats[0]), self.path("wd/copy.mat"))
        finally:
            p.send_signal(signal.SIGINT)
            so, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 128 + signal.SIGINT, err)
        self.assertNotIn("DATA LOST", so)
        with open(os.path.join(wd, "vqhost-run.json")) as f:
            rec = json.load(f)
        self.assertEqual(rec["mat_files"]["files"], mats, rec["mat_files"])

    def test_full_disk_is_reported(self):
        faultfs = os.environ.get("VQ_FAULTFS", "")
        if EMULATOR or not os.path.exists(faultfs):
            self.skipTest("no faultfs shim in this build")
        name = self.any_controller()
        snap = self.path("at.snap")
        cases = [
            # (faultfs settings, fragments of the report, whether the summary says data were lost)
            # The MAT-files are flushed before they are closed: a close that fails loses
            # nothing, but the module's message reaches the user.
            ({"FAULTFS_OP": "fclose", "FAULTFS_N": "1", "FAULTFS_MODE": "once", "FAULTFS_MATCH": ".mat"},
             ["Error closing MAT-file"], False),
            # A full disk from the 60th MAT-file write on (after the headers): the step
            # that collects the failed buffer ends the run, and the files say what they lack.
            ({"FAULTFS_OP": "fwrite", "FAULTFS_N": "60", "FAULTFS_MODE": "always", "FAULTFS_MATCH": ".mat"},
             ["Error writing to MAT-file", "data lost: MAT-file", " columns"], True),
            ({"FAULTFS_OP": "fwrite", "FAULTFS_N": "50", "FAULTFS_MODE": "always", "FAULTFS_MATCH": "run.csv"},
             ["data lost: CSV", "run.csv", "No space left on device"], True),
            ({"FAULTFS_OP": "fclose", "FAULTFS_N": "1", "FAULTFS_MODE": "once", "FAULTFS_MATCH": "run.csv"},
             ["data lost: CSV", "did not reach the disk", "No space left on device"], True),
            # The trace too is written beside its place (after the snapshot, whose one
            # write is the first): it is lost, and an earlier trace stays as it was.
            ({"FAULTFS_OP": "fwrite", "FAULTFS_N": "3", "FAULTFS_MODE": "always", "FAULTFS_MATCH": ".part"},
             ["data lost: trace", "run.trace", "No space left on device"], True),
            # The run record too is written beside its place, after the snapshot and the trace.
            ({"FAULTFS_OP": "fopen", "FAULTFS_N": "3", "FAULTFS_MODE": "once", "FAULTFS_MATCH": ".part"},
             ["data lost: run record", "vqhost-run.json"], True),
            # The snapshot is written beside its place and renamed into it: a failed
            # write names the snapshot and leaves the file of an earlier one as it was.
            ({"FAULTFS_OP": "fclose", "FAULTFS_N": "1", "FAULTFS_MODE": "once", "FAULTFS_MATCH": ".part"},
             ["cannot write " + snap, "No space left on device"], False),
            ({"FAULTFS_OP": "fwrite", "FAULTFS_N": "1", "FAULTFS_MODE": "once", "FAULTFS_MATCH": ".part"},
             ["cannot write " + snap, "No space left on device"], False),
        ]
        earlier = "an earlier snapshot\n"
        earlier_trace = "an earlier trace\n"
        for env, fragments, lost in cases:
            with self.subTest(env=env):
                wd = self.path("wd")
                shutil.rmtree(wd, ignore_errors=True)
                self.write("at.snap", earlier)
                self.write("run.trace", earlier_trace)
                full = dict(os.environ, LD_PRELOAD=faultfs, FAULTFS_ERRNO="ENOSPC", **env)
                p = subprocess.run([VQHOST, "run", module(name), "--workdir", wd, "--duration", "100", "--csv",
                                    self.path("run.csv"), "--trace", self.path("run.trace"), "--probe", "0",
                                    "--snapshot-at", "50", snap],
                                   capture_output=True, text=True, env=full, timeout=600)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                for f in fragments:
                    self.assertIn(f, p.stderr)
                if lost:
                    self.assertIn("DATA LOST", p.stdout)
                with open(snap) as f:
                    kept = f.read()
                if "cannot write " + snap in fragments:
                    self.assertEqual(kept, earlier)
                else:
                    self.assertTrue(kept == earlier or kept.startswith("vqhost-snapshot 1\n"), kept[:80])
                with open(self.path("run.trace")) as f:
                    trace = f.read()
                if "data lost: trace" in fragments:
                    self.assertEqual(trace, earlier_trace)
                else:
                    self.assertTrue(trace.startswith("vqhost-trace 1\n") and trace.endswith("\nend\n"), trace[:80])
                self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".part")], [])

    def test_run_record_takes_its_place_only_complete(self):
        """A run record that cannot be completed (here: the file size limit stops
        it) leaves the earlier record as it was, says so and exits 1; one that is
        completed replaces it with its permissions kept, also through a symbolic
        link, which stays one. Nothing is left beside it."""
        import resource
        import signal
        name = self.any_controller()
        wd = self.path("wd")
        record = os.path.join(wd, "vqhost-run.json")
        link = self.path("link.json")
        run = ["run", module(name), "--workdir", wd]
        rc, so, err = vqhost(*run, "--duration", "0.05")
        self.assertEqual(rc, 0, err)
        os.chmod(record, 0o640)
        with open(record) as f:
            earlier = f.read()
        os.symlink(record, link)

        def limit_file_size():
            # Below the record, above the MAT-files of 5 steps.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, resource.RLIM_INFINITY))

        for args, shown in (([], record), (["--record", link], link)):
            with self.subTest(args=args):
                p = subprocess.run([*EMULATOR, VQHOST, *run, "--duration", "0.04", *args], capture_output=True,
                                   text=True, timeout=600, preexec_fn=limit_file_size)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(f"data lost: run record: cannot write {shown}: File too large", p.stderr)
                self.assertIn("DATA LOST", p.stdout)
                with open(record) as f:
                    self.assertEqual(f.read(), earlier)
                self.assertEqual([n for n in os.listdir(wd) if n.endswith(".part")], [])
        for args in ([], ["--record", link]):
            with self.subTest(args=args, limit=False):
                rc, so, err = vqhost(*run, "--duration", "0.03", *args)
                self.assertEqual(rc, 0, err)
                with open(record) as f:
                    self.assertEqual(json.load(f)["summary"]["steps"], 3)
                self.assertEqual(os.stat(record).st_mode & 0o777, 0o640)
                self.assertTrue(os.path.islink(link))
                self.assertEqual([n for n in os.listdir(wd) if n.endswith(".part")], [])

    def test_a_trace_takes_its_place_only_complete(self):
        """A run that cannot complete its trace (here: the file size limit
        stops it) leaves an earlier trace of that name as it was; a run that
        completes it replaces that file, not writing through a hard link of it."""
        import resource
        import signal
        name = self.any_controller()
        good, out, linked = self.path("good.trace"), self.path("out.trace"), self.path("linked.trace")
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("wd"), "--duration", "1", "--no-record",
                             "--trace", good)
        self.assertEqual(rc, 0, err)
        with open(good, "rb") as f:
            earlier = f.read()
        shutil.copy(good, out)
        os.link(out, linked)

        def limit_file_size():
            # Below the whole trace, above its rows alone and the MAT-files.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(earlier) - 100, resource.RLIM_INFINITY))

        p = subprocess.run([*EMULATOR, VQHOST, "run", module(name), "--workdir", self.path("wd"), "--duration", "1",
                            "--no-record", "--trace", out], capture_output=True, text=True, timeout=600,
                           preexec_fn=limit_file_size)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("data lost: trace " + out, p.stderr)
        for path in (out, linked):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), earlier, path)
        rc, so, err = vqhost("run", module(name), "--workdir", self.path("wd"), "--duration", "0.5", "--no-record",
                             "--trace", out)
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            self.assertIn("\nsteps\t50\n", f.read())
        with open(linked, "rb") as f:
            self.assertEqual(f.read(), earlier)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".part")], [])

    def test_long_run_memory_stays_bounded(self):
        if EMULATOR:
            self.skipTest("the emulator's memory is measured, not vqhost's")
        name = self.any_controller()
        for name in [n for n in ("kestrun_b", "velmora_b") if have(n)]:
            with self.subTest(name):
                peak = {}
                for seconds in (100, 10000):
                    rc, so, err = vqhost("run", module(name), "--workdir", self.dir, "--duration", str(seconds),
                                         "--quiet")
                    self.assertEqual(rc, 0, err)
                    with open(self.path("vqhost-run.json")) as f:
                        rec = json.load(f)
                    self.assertEqual(rec["summary"]["steps"], seconds * 100)
                    peak[seconds] = rec["summary"]["peak_memory_kib"]
                # A hundred times the steps, a million in all: a row kept per
                # step would take more than 100 MB more.
                self.assertLess(peak[10000] - peak[100], 4 * 1024, f"the process's VmHWM in KiB: {peak}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
