#!/usr/bin/python3
"""vqhost sim from the command line: refused input names its culprit with a
nonzero exit, a run writes the vessel's columns into its CSV, and the plot
script draws the figures of a closed-loop run.

usage: sim_cli_test.py VQHOST MODULE_DIR SOURCE_DIR
"""
import csv
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

VQHOST, MODULE_DIR, SOURCE_DIR = sys.argv[1:4]
del sys.argv[1:4]
EMULATOR = os.environ.get("VQHOST_EMULATOR", "").split()
PY = "/usr/bin/python3"


def module(name):
    return os.path.join(MODULE_DIR, name + ".so")


def vqhost(*args, cwd=None):
    return subprocess.run([*EMULATOR, VQHOST, *args], capture_output=True, text=True, cwd=cwd, timeout=900)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.d, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_table(self):
        bad_file = self.write("bad.txt", "# plant\nX_max = 4\nD22 = seven\n")
        twice_file = self.write("twice.txt", "M = 16,0,0,0,24,0,0,0,2\nX_max = 4\nM22 = 30\n")
        psi_csv = self.write("psi.csv", "time,Input/psi\n0,1\n")
        cases = [
            # (arguments, words the message must hold)
            (["--plant", "mass=3"], ["unknown plant parameter \"mass\"", "M11", "psi0"]),
            (["--plant", "M=1,2"], ["M takes 9 values"]),
            (["--plant", "N_max=-1"], ["N_max", "0 or more"]),
            (["--plant-file", bad_file], [bad_file + ":3", "D22", "\"seven\""]),
            (["--plant-file", twice_file], [twice_file + ":3: plant parameter M22 is given twice", "line 1 (by M)"]),
            (["--plant-file", os.path.join(self.d, "none.txt")], ["cannot read plant parameter file", "none.txt", "No such file"]),
            (["--plant", "M=1,0,0,0,1,0,0,0,0"], ["singular"]),
            (["--input", "Input/x=2"], ["driven by the plant", "x0"]),
            (["--input", "Input/speed=2"], ["unknown input port \"Input/speed\"", "Input/Guidance system/u_r"]),
            (["--inputs", psi_csv], [psi_csv + ":1", "driven by the plant", "psi0="]),
            (["--restore", "snap.txt"], ["--restore is not available with sim"]),
            (["--bogus"], ["unknown option for sim: --bogus", "--plant-file"]),
            # Vessels that are no vessels: refused before anything runs.
            (["--plant", "M11=-16"], ["M must be positive definite"]),
            (["--plant", "M=16,0,0,0,-24,0,0,0,2"], ["M must be positive definite"]),
            (["--plant", "M12=3"], ["M must be symmetric", "M12 = 3", "M21 = 0"]),
            (["--plant", "D11=-100"], ["damping matrix D must not be negative"]),
            (["--plant", "D=0,5,0,-5,-0.1,0,0,0,0"], ["damping matrix D must not be negative"]),
            (["--plant", "D22=1e308"], ["D = 1e+308 is out of range", "at most 1e+09"]),
            (["--plant", "x0=1e308"], ["x0 = 1e+308 is out of range"]),
            (["--plant", "r0=inf"], ["r0", "finite"]),
            (["--plant", "psi0=nan"], ["psi0", "finite"]),
            (["--plant", "X_max=1e999"], ["plant parameter X_max: out of range (its magnitude is beyond", "\"1e999\""]),
            (["--plant", "u0=1e-999"], ["plant parameter u0: out of range (not 0, but", "\"1e-999\""]),
            (["--duration", "1e17"], ["beyond what the module's step counters hold"]),
            (["--snapshot-at", "1", "--workdir", "w"], ["needs a file after the time, got the option --workdir"]),
            # A velocity mode faster than the integration at 0.01 s follows: by D_ii / M_ii for symmetric
            # matrices, by a third of the trace of M^-1 D for any.
            (["--plant", "M=0.001,0,0,0,0.001,0,0,0,0.001"],
             ["cannot be integrated at the base step 0.01 s", "D22 / M22 = 7000 1/s", "beyond 278.6 1/s"]),
            (["--plant", "M=0.02,0,0,0,0.02,0,0,0,0.02"], ["D22 / M22 = 350 1/s"]),
            (["--plant", "M=0.001,0,0,0,0.001,0,0,0,0.001", "--plant", "D12=1e-9"],
             ["a third of the trace of M^-1 D = 3167 1/s", "beyond 300 1/s"]),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                p = vqhost("sim", module("velmora_b"), "--workdir", self.d, "--duration", "0.1", *args)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                for w in words:
                    self.assertIn(w, p.stderr)

    def test_model_without_vessel(self):
        if not os.path.exists(module("engine")):
            self.skipTest("engine not built")
        p = vqhost("sim", module("engine"), "--workdir", self.d, "--duration", "0.1")
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("kestrun and velmora", p.stderr)

    def test_plant_file_with_a_byte_order_mark(self):
        # As an editor may save it; the --inputs CSV takes one too.
        path = os.path.join(self.d, "bom.txt")
        with open(path, "w", encoding="utf-8-sig") as f:
            f.write("X_max = 4\nD22 = 6\n")
        p = vqhost("sim", "--plant-params", "--plant-file", path)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("\nX_max = 4\n", p.stdout)
        self.assertIn("D = 2, 0, 0, 0, 6, 0, 0, 0, 0.5\n", p.stdout)

    def test_parameter_listing_reads_back(self):
        p = vqhost("sim", "--plant-params", "--plant", "D11=3.5", "--plant", "psi0=0.25")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("M = 16.79, 0, 0, 0, 24.79, 0.554625, 0, 0.554625, 2.76\n", p.stdout)
        self.assertIn("D = 3.5, 0, 0, 0, 7, 0, 0, 0, 0.5\n", p.stdout)
        self.assertIn("X_max = 10\nY_max = 10\nN_max = 3\n", p.stdout)
        # The start pose the user did not set stays the model's.
        self.assertIn("# x0 = (the model's start)\n", p.stdout)
        self.assertIn("\npsi0 = 0.25\n", p.stdout)
        f = self.write("round.txt", p.stdout)
        q = vqhost("sim", "--plant-params", "--plant-file", f)
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertEqual(q.stdout, p.stdout)

    def test_parameter_listing_of_a_module_shows_its_start(self):
        """With the module given, the start pose that is not set reads with the
        model's values (still comments: no setting of the listing), as the run
        record of a run of that module does; a module without a vessel scenario
        is refused as its run would be."""
        cases = [("kestrun_b", ["# x0 = 4 (the model's start)\n", "\ny0 = 2\n", "# psi0 = 1.2 (the model's start)\n"]),
                 ("velmora_b", ["# x0 = 3 (the model's start)\n", "\ny0 = 2\n", "# psi0 = 0 (the model's start)\n"])]
        for name, lines in cases:
            with self.subTest(name):
                if not os.path.exists(module(name)):
                    self.skipTest(name + " not built")
                p = vqhost("sim", module(name), "--plant-params", "--plant", "y0=2")
                self.assertEqual(p.returncode, 0, p.stderr)
                for line in lines:
                    self.assertIn(line, p.stdout)
                self.assertNotIn("= (the model's start)", p.stdout)
                f = self.write(name + ".txt", p.stdout)
                q = vqhost("sim", module(name), "--plant-params", "--plant-file", f)
                self.assertEqual(q.stdout, p.stdout, q.stderr)
                r = vqhost("sim", module(name), "--workdir", os.path.join(self.d, name), "--duration", "0.02",
                           "--plant", "y0=2")
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(self.d, name, "vqhost-run.json")) as rec:
                    plant = json.load(rec)["plant"]
                for line in lines:
                    self.assertIn(line, plant)
        p = vqhost("sim", module("engine"), "--plant-params")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertIn("no vessel scenario for model \"engine\"", p.stderr)


class Runs(unittest.TestCase):
    def run_one(self, name, seconds, extra=()):
        if not os.path.exists(module(name)):
            self.skipTest(name + " not built")
        d = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        out = os.path.join(d, "run.csv")
        p = vqhost("sim", module(name), "--workdir", d, "--csv", out, "--duration", str(seconds), *extra)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("plant: 3-DOF vessel", p.stdout)
        self.stdout = p.stdout
        with open(out, newline="") as f:
            rows = list(csv.reader(f))
        return d, out, rows[0], [[float(v) for v in r] for r in rows[1:]]

    def test_velmora_csv_and_figures(self):
        d, out, header, rows = self.run_one("velmora_b", 30, ["--plant", "x0=2.5", "--input", "Input/Guidance system/u_r=0.25"])
        self.assertEqual(len(rows), 3000)
        x = header.index("plant/x")
        self.assertEqual(header[x:x + 12], ["plant/x", "plant/y", "plant/psi", "plant/u", "plant/v", "plant/r",
                                            "plant/X_cmd", "plant/Y_cmd", "plant/N_cmd", "plant/X", "plant/Y",
                                            "plant/N"])
        self.assertEqual(rows[0][x], 2.5)
        self.assertEqual(rows[0][header.index("Input/pos_x")], 2.5)
        if EMULATOR:
            return
        p = subprocess.run([PY, os.path.join(SOURCE_DIR, "scripts", "plot_run.py"), out], capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        for what in ("path", "commands", "errors", "vessel"):
            self.assertTrue(os.path.getsize(os.path.join(d, f"run_{what}.png")) > 1000, what)

    def test_relative_files_are_read_before_the_work_directory(self):
        if not os.path.exists(module("velmora_b")):
            self.skipTest("velmora_b not built")
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "plant.txt"), "w") as f:
                f.write("x0 = 1.5  # start west of the route\n")
            p = vqhost("sim", module("velmora_b"), "--workdir", "work", "--duration", "0.05", "--plant-file",
                       "plant.txt", "--csv", "run.csv", cwd=d)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("from (x, y, psi) = (1.5, -1.75, 0)", p.stdout)

    def test_a_vessel_state_that_is_no_longer_finite_is_noted(self):
        # M = 0.02 with a D that is not quite symmetric passes the stability
        # bounds, but its fastest mode (350 1/s) is beyond what the
        # integration follows at 0.01 s: the state grows until it is inf/NaN.
        plant = ["--plant", "M=0.02,0,0,0,0.02,0,0,0,0.02", "--plant", "D12=1e-9"]
        d, out, header, rows = self.run_one("kestrun_b", 10, plant)
        cols = [header.index("plant/" + c) for c in ("x", "y", "psi", "u", "v", "r")]
        first = next(r[0] for r in rows if not all(math.isfinite(r[k]) for k in cols))
        note = f"the vessel's state is not finite from t = {first:g} s on (plant/x ... plant/r): its integration diverged"
        self.assertIn(note, self.stdout)
        with open(os.path.join(d, "vqhost-run.json")) as f:
            self.assertIn(note, json.load(f)["summary"]["notes"])
        # Just stable (233 1/s at most): no refusal, no note.
        d, out, header, rows = self.run_one("kestrun_b", 10, ["--plant", "M=0.03,0,0,0,0.03,0,0,0,0.03"])
        self.assertTrue(all(math.isfinite(v) for r in rows for v in r))
        self.assertNotIn("not finite", self.stdout)
        with open(os.path.join(d, "vqhost-run.json")) as f:
            self.assertEqual([n for n in json.load(f)["summary"]["notes"] if "vessel" in n], [])

    def test_kestrun_figures(self):
        probes = ["kestrun/Input/Path generation/" + n + ":1" for n in ("x_c", "y_c", "r_x", "r_y")]
        d, out, header, rows = self.run_one("kestrun_b", 5, ["--probe", *probes])
        self.assertEqual(rows[0][header.index("plant/x")], 4.0)
        self.assertEqual(rows[0][header.index("kestrun/Input/Path generation/r_x:1")], 3.0)
        if EMULATOR:
            return
        p = subprocess.run([PY, os.path.join(SOURCE_DIR, "scripts", "plot_run.py"), out], capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        for what in ("path", "commands", "errors", "vessel"):
            self.assertTrue(os.path.getsize(os.path.join(d, f"run_{what}.png")) > 1000, what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
