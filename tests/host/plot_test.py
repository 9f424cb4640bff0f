#!/usr/bin/python3
"""vqhost plot on real runs (vqhost sim and run CSVs): one run, several runs
overlaid, a run with its inputs recorded as input/<port> columns; and on bad
input, where it gives a one-line message and exit 2, never a traceback.
The figures are checked with Pillow, a PNG reader nobody here wrote.

usage: plot_test.py VQHOST MODULE_DIR
"""
import csv
import fcntl
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

VQHOST, MODULE_DIR = sys.argv[1:3]
del sys.argv[1:3]
EMULATOR = os.environ.get("VQHOST_EMULATOR", "").split()
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def vqhost(*args):
    p = subprocess.run([*EMULATOR, VQHOST, *args], capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def module(name):
    return os.path.join(MODULE_DIR, name + ".so")


class Plot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vqhost_plot_")
        cls.csv = {}
        runs = [("kestrun", "kestrun_b", ["sim", "--duration", "6"]),
                ("kestrun2", "kestrun_b", ["sim", "--duration", "6", "--plant", "x0=1", "--plant", "y0=-2"]),
                ("velmora", "velmora_b", ["sim", "--duration", "6"]),
                ("engine", "engine", ["run", "--duration", "1"])]
        for key, name, args in runs:
            if not os.path.exists(module(name)):
                continue
            out = os.path.join(cls.dir, key + ".csv")
            wd = os.path.join(cls.dir, "wd_" + key)
            os.mkdir(wd)
            rc, so, err = vqhost(args[0], module(name), *args[1:], "--csv", out, "--workdir", wd, "--quiet")
            if rc != 0:
                raise RuntimeError(f"{key}: {err}")
            cls.csv[key] = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def need(self, *keys):
        for k in keys:
            if k not in self.csv:
                self.skipTest(f"{k} not built")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def plot(self, *args, out):
        rc, so, err = vqhost("plot", *args, "--out", out)
        self.assertEqual(rc, 0, err)
        written = [l.split("wrote ", 1)[1] for l in so.splitlines() if "wrote " in l]
        self.assertTrue(written, so)
        for w in written:
            with Image.open(w) as im:
                self.assertEqual(im.format, "PNG")
                im.verify()
            with Image.open(w) as im:
                self.assertGreater(im.size[0], 300)
                grey = im.convert("L")
                self.assertGreater(len(set(grey.getdata())), 8, f"{w} is blank")
                # Everything drawn lies inside the figure: its outermost pixels are
                # background (a title wider than the figure runs off its edge).
                width, height = grey.size
                edge = [(x, y) for x in range(width) for y in (0, height - 1)] + \
                       [(x, y) for y in range(height) for x in (0, width - 1)]
                cut = [xy for xy in edge if grey.getpixel(xy) != 255]
                self.assertEqual(cut[:3], [], f"{w}: drawn up to its edge")
        return sorted(os.path.basename(w) for w in written)

    def test_single_runs(self):
        for key, figures in (("kestrun", ["kestrun_commands.png", "kestrun_errors.png", "kestrun_path.png",
                                          "kestrun_vessel.png"]),
                             ("velmora", ["velmora_commands.png", "velmora_errors.png", "velmora_path.png",
                                          "velmora_vessel.png"]),
                             ("engine", ["engine_outputs.png"])):
            if key not in self.csv:
                continue
            with self.subTest(key):
                self.assertEqual(self.plot(self.csv[key], out=self.path("one_" + key)), figures)

    def test_runs_overlaid(self):
        self.need("kestrun", "kestrun2")
        got = self.plot(self.csv["kestrun"], self.csv["kestrun2"], out=self.path("overlay"))
        self.assertEqual(got, ["overlay_kestrun_kestrun2_commands.png", "overlay_kestrun_kestrun2_errors.png",
                               "overlay_kestrun_kestrun2_path.png", "overlay_kestrun_kestrun2_vessel.png"])
        # The overlay differs from the plot of either run alone.
        single = self.plot(self.csv["kestrun"], out=self.path("alone"))
        with Image.open(self.path("overlay", got[2])) as a, Image.open(self.path("alone", single[2])) as b:
            self.assertNotEqual(a.tobytes(), b.tobytes())

    def test_overlaid_runs_of_one_file_name_are_told_apart(self):
        """Two runs whose CSVs share a name (run.csv in two work directories, as the demo and
        the docs write them) are named by their directories, and no run is drawn in the
        desired ellipse's orange."""
        self.need("kestrun", "kestrun2")
        for key in ("kestrun", "kestrun2"):
            os.makedirs(self.path("same", key), exist_ok=True)
            shutil.copy(self.csv[key], self.path("same", key, "run.csv"))
        got = self.plot(self.path("same", "kestrun", "run.csv"), self.path("same", "kestrun2", "run.csv"),
                        out=self.path("same_out"))
        self.assertEqual(got, ["overlay_kestrun_run_kestrun2_run_commands.png",
                               "overlay_kestrun_run_kestrun2_run_errors.png",
                               "overlay_kestrun_run_kestrun2_run_path.png",
                               "overlay_kestrun_run_kestrun2_run_vessel.png"])
        alone = self.plot(self.csv["kestrun"], out=self.path("same_alone"))

        def orange(path):  # pixels of the ellipse's colour, tab:orange
            with Image.open(path) as im:
                return sum(1 for p in im.convert("RGB").getdata() if p == (0xff, 0x7f, 0x0e))

        ellipse = orange(self.path("same_alone", alone[2]))
        self.assertGreater(ellipse, 100)
        print(ellipse, orange(self.path("same_out", got[2])))
        self.assertLess(orange(self.path("same_out", got[2])), 1.15 * ellipse)

    def test_overlays_of_long_names_are_named_apart(self):
        """Runs whose names together pass 60 characters give overlay_FIRST_and_N_more_HASH: two
        overlays of as many runs from the same first run write figures of their own, and the same
        runs again write the same names."""
        self.need("kestrun", "kestrun2")
        d = self.path("long_names")
        os.makedirs(d, exist_ok=True)
        first, second, third = (os.path.join(d, f"kestrun_closed_loop_run_number_{k}_of_three.csv") for k in (1, 2, 3))
        shutil.copy(self.csv["kestrun"], first)
        shutil.copy(self.csv["kestrun2"], second)
        shutil.copy(self.csv["kestrun"], third)
        out = self.path("long_out")
        a = self.plot(first, second, out=out)
        b = self.plot(first, third, out=out)
        stem = "overlay_kestrun_closed_loop_run_number_1_of_three_and_1_more_"
        for got in (a, b):
            self.assertTrue(all(f.startswith(stem) for f in got), got)
        self.assertTrue(set(a).isdisjoint(b), (a, b))
        self.assertEqual(sorted(os.listdir(out)), sorted(a + b))
        with Image.open(os.path.join(out, a[2])) as x, Image.open(os.path.join(out, b[2])) as y:
            self.assertNotEqual(x.tobytes(), y.tobytes())
        self.assertEqual(self.plot(first, second, out=out), a)

    def test_runs_of_different_models_are_not_overlaid(self):
        self.need("kestrun", "velmora")
        rc, so, err = vqhost("plot", self.csv["kestrun"], self.csv["velmora"], "--out", self.path("mixed"))
        self.assertEqual(rc, 2, err)
        self.assertIn("different models", err)

    def with_inputs(self, key, columns):
        """The run's CSV with the given input columns set to constants: columns the
        run recorded are overwritten, others added right after the time."""
        with open(self.csv[key], newline="") as f:
            rows = list(csv.reader(f))
        header = rows[0]
        fixed = {"input/" + n: str(v) for n, v in columns}
        added = [n for n in fixed if n not in header]
        out = self.path(key + "_inputs.csv")
        with open(out, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow([header[0], *added, *header[1:]])
            for r in rows[1:]:
                kept = [fixed.get(n, v) for n, v in zip(header[1:], r[1:])]
                w.writerow([r[0], *(fixed[n] for n in added), *kept])
        return out

    def test_desired_path_from_the_recorded_inputs(self):
        """kestrun's ellipse comes from the input columns: the path figure
        changes with them, and no probe is needed."""
        self.need("kestrun")
        figures = []
        for k, (rx, ry) in enumerate(((3, 2), (5, 1))):
            p = self.with_inputs("kestrun", [("Input/Path generation/x_c", 0), ("Input/Path generation/y_c", 0),
                                             ("Input/Path generation/r_x", rx), ("Input/Path generation/r_y", ry)])
            out = self.path(f"inputs{k}")
            self.plot(p, out=out)
            with Image.open(os.path.join(out, "kestrun_inputs_path.png")) as im:
                figures.append(im.tobytes())
        self.assertNotEqual(figures[0], figures[1])

    def test_velmora_route(self):
        self.need("velmora")
        if EMULATOR:
            self.skipTest("the plot script runs vqhost inspect natively; the cross build's vqhost needs its emulator")
        shapes = []
        # Without --module, the first velmora module beside vqhost's build gives the route.
        first = "velmora_a" if os.path.exists(module("velmora_a")) else "velmora_b"
        for k, args in enumerate((["--module", module(first)], ["--waypoints", "0,0;10,0;10,5"], [])):
            out = self.path(f"route{k}")
            self.plot(self.csv["velmora"], *args, out=out)
            with Image.open(os.path.join(out, "velmora_path.png")) as im:
                shapes.append(im.tobytes())
        self.assertNotEqual(shapes[0], shapes[1])
        self.assertEqual(shapes[0], shapes[2])

    def test_velmora_route_given_by_hand_to_its_bounds(self):
        """A route may start at a negative x (a value that begins with '-') and reach 1e7 m."""
        self.need("velmora")
        for k, route in enumerate(("-10,-5;10,0;10,5", "-1e7,0;1e7,-1e7")):
            self.assertEqual(self.plot(self.csv["velmora"], "--waypoints", route, out=self.path(f"by_hand{k}"))[2],
                             "velmora_path.png")

    def velmora_run_dir(self, name):
        """A directory of its own holding a copy of the velmora run's CSV: (directory, CSV path)."""
        d = self.path(name)
        os.makedirs(d, exist_ok=True)
        csv_path = os.path.join(d, "velmora.csv")
        shutil.copy(self.csv["velmora"], csv_path)
        return d, csv_path

    def test_velmora_route_from_the_run_record(self):
        """The run record beside the CSV gives the route a --set changed, the
        route named as the run read it: its full name, any unique last part
        (blanks left out or not) or its position; also after the run's
        directory was moved (the CSV it names is gone, the file name is the
        same)."""
        self.need("velmora")
        if EMULATOR:
            self.skipTest("the plot script runs vqhost inspect natively; the cross build's vqhost needs its emulator")
        d, csv_path = self.velmora_run_dir("recorded")
        route = "velmora/Waypoint generator/WP data/Value=0,0,10,0,10,5,0,5,0,0"
        # One waypoint moved, by a --set of its element and by one of the whole route.
        moved = "velmora/Waypoint generator/WP data/Value=3,-1.75,10,-1.75,7,1.75,3,1.75,3,-1.75"
        element = "WP data/Value[2]=10"
        figures = []
        recorded = {"path": module("velmora_b")}
        for k, rec in enumerate(({"module": recorded, "settings": {"csv": csv_path, "sets": [route]}},
                                 {"module": recorded, "settings": {"csv": csv_path, "sets": []}},
                                 {"settings": {"csv": "/elsewhere.csv", "sets": [route]}},
                                 {"module": recorded, "settings": {"csv": csv_path, "sets": [moved]}},
                                 {"module": recorded, "settings": {"csv": csv_path, "sets": [element]}},
                                 # The same waypoint moved, the route named otherwise.
                                 *({"module": recorded, "settings": {"csv": csv_path, "sets": [named]}}
                                   for named in ("1[2]=10", "WPdata/Value[2]=10",
                                                 "Waypointgenerator/WPdata/Value[2]=10")),
                                 # Another parameter, by its position: the route stays.
                                 {"module": recorded, "settings": {"csv": csv_path, "sets": ["0=0.5"]}},
                                 # The run's directory moved whole: its CSV is no longer where it was.
                                 {"module": recorded, "settings": {"csv": "/moved/away/velmora.csv",
                                                                   "sets": [route]}},
                                 # Another file of the same name that is still there.
                                 {"module": recorded, "settings": {"csv": self.csv["velmora"], "sets": [route]}})):
            with open(os.path.join(d, "vqhost-run.json"), "w") as f:
                json.dump(rec, f)
            out = self.path(f"recorded{k}")
            self.plot(csv_path, out=out)
            with Image.open(os.path.join(out, "velmora_path.png")) as im:
                figures.append(im.tobytes())
        self.assertNotEqual(figures[0], figures[1])
        self.assertNotEqual(figures[0], figures[2])  # a record of another CSV is not used
        self.assertEqual(figures[4], figures[3])
        self.assertNotEqual(figures[4], figures[1])
        for k in (5, 6, 7):
            self.assertEqual(figures[k], figures[3], k)
        self.assertEqual(figures[8], figures[1])
        self.assertEqual(figures[9], figures[0])
        self.assertEqual(figures[10], figures[2])

    def test_run_record_of_another_shape_is_none(self):
        """A run record beside the CSV that is not shaped as vqhost writes it
        (edited by hand, damaged) is taken as no record, not a traceback's last
        line."""
        self.need("velmora")
        if EMULATOR:
            self.skipTest("the plot script runs vqhost inspect natively; the cross build's vqhost needs its emulator")
        d, csv_path = self.velmora_run_dir("shapes")
        figures = []
        for k, rec in enumerate(([], {"module": "velmora_b.so"}, {"module": {"path": 5}, "tunes": [1]},
                                 {"sets": 5}, {"tunes": {"applied": 5}},
                                 # Digits that are not 0 to 9 are no element nor position.
                                 {"sets": ["WP data/Value[\u00b2]=3", "\u00b2=4"]})):
            if rec != []:
                settings = {"csv": csv_path, **({"sets": rec.pop("sets")} if "sets" in rec else {})}
                with open(os.path.join(d, "vqhost-run.json"), "w") as f:
                    json.dump({**rec, "settings": settings}, f)
            out = self.path(f"shapes{k}")
            self.plot(csv_path, out=out)
            with Image.open(os.path.join(out, "velmora_path.png")) as im:
                figures.append(im.tobytes())
        for k in range(1, len(figures)):
            self.assertEqual(figures[k], figures[0], k)

    def test_velmora_route_tuned_during_the_run(self):
        """A --tune of the run that wrote the route (by any name the run read) is
        said in the route's legend: the route drawn is the one the run started
        with. A tune of another parameter says nothing."""
        self.need("velmora")
        if EMULATOR:
            self.skipTest("the plot script runs vqhost inspect natively; the cross build's vqhost needs its emulator")
        d, csv_path = self.velmora_run_dir("tuned")
        figures = []
        for k, applied in enumerate(([], ["2:R_lim=1 (committed for t = 2 s)"],
                                     ["2:R_lim=1; 1[3]=-3 (committed for t = 2 s)"],
                                     ["2:WP data/Value[3]=-3 (inline at t = 2 s)"],
                                     ["2:WP data/Value[3]=-3 (committed for t = 2 s, without waiting: in effect "
                                      "from the step after the commit)"])):
            with open(os.path.join(d, "vqhost-run.json"), "w") as f:
                json.dump({"module": {"path": module("velmora_b")}, "settings": {"csv": csv_path, "sets": []},
                           "tunes": {"applied": applied, "dropped": []}}, f)
            out = self.path(f"tuned{k}")
            self.plot(csv_path, out=out)
            with Image.open(os.path.join(out, "velmora_path.png")) as im:
                figures.append(im.tobytes())
        self.assertEqual(figures[1], figures[0])
        self.assertNotEqual(figures[2], figures[0])
        self.assertEqual(figures[3], figures[2])
        self.assertEqual(figures[4], figures[2])

    def test_velmora_route_that_is_not_positions(self):
        """A route from the run record's --set or from a module's defaults is held
        to the bound of --waypoints and of the runs: refused with one line, exit 2,
        never replaced by another route."""
        self.need("velmora")
        if EMULATOR:
            self.skipTest("the plot script runs vqhost inspect natively; the cross build's vqhost needs its emulator")
        from far_route import far_route_copy
        far = far_route_copy(module("velmora_b" if os.path.exists(module("velmora_b")) else "velmora_a"),
                             self.path("velmora_far.so"))
        d, csv_path = self.velmora_run_dir("far")
        bound = "is not a position: its coordinates are finite metres from -1e+07 to 1e+07"
        wp = "velmora/Waypoint generator/WP data/Value="
        cases = [
            ({"sets": [wp + "0,0,10,0,1e300,5,0,5,0,0"]}, [],
             f"the run record beside {csv_path}, its --set of the route: waypoint 3, (1e+300, 5), " + bound),
            ({"sets": [wp + "0,0,10,0,10,5,0,5,0,-2e7"]}, [], "waypoint 5, (0, -2e+07), " + bound),
            ({"sets": []}, ["--module", far],
             f"{far}: the module's default route: waypoint 2, (5e+07, -1.75), " + bound),
            ({"sets": [], "module": far}, [], f"{far}: the module's default route: waypoint 2, "),
            ({"sets": ["WP data/Value[5]=3e7"], "module": far}, [],
             f"the run record beside {csv_path}, its --set of the route: waypoint 2, (5e+07, -1.75), "),
        ]
        for k, (settings, args, said) in enumerate(cases):
            with self.subTest(settings=settings, args=args):
                rec = {"module": {"path": settings.pop("module", module("velmora_b"))},
                       "settings": {"csv": csv_path, **settings}}
                with open(os.path.join(d, "vqhost-run.json"), "w") as f:
                    json.dump(rec, f)
                rc, so, err = vqhost("plot", csv_path, *args, "--out", self.path(f"far{k}"))
                self.assertEqual(rc, 2, so + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(said, err)
        # A --set that moves the far waypoint back makes the route one to draw.
        with open(os.path.join(d, "vqhost-run.json"), "w") as f:
            json.dump({"module": {"path": far}, "settings": {"csv": csv_path, "sets": ["WP data/Value[2]=7"]}}, f)
        self.plot(csv_path, out=self.path("far_moved_back"))

    def test_csv_of_a_run_still_writing_it(self):
        """A run's CSV read while the run writes it ends in part of a row: that
        row is left out with a note, and the figures are those of the complete
        rows: also one cut in its last field, which has all its fields, while the
        run holds the file locked, or when that field is empty. A last row
        without its newline but whole, in a file no run writes (made by hand), is
        kept."""
        self.need("kestrun")
        with open(self.csv["kestrun"]) as f:
            lines = f.read().splitlines(keepends=True)
        whole = "".join(lines[:301])
        # A last row far out: the figures show whether it was drawn.
        t, *values = lines[301].strip().split(",")
        far = whole + ",".join([t] + [repr(float(v) * 10 + 5) for v in values]) + "\n"
        # (name, text, noted, held by a run as it writes it)
        cases = [("cut", whole + lines[301][:len(lines[301]) // 2], True, False),
                 ("cut_after_a_comma", whole + lines[301][:lines[301].index(",") + 1], True, False),
                 ("cut_after_the_last_comma", far[:far.rindex(",") + 1], True, False),
                 ("cut_in_the_last_field", far[:-3], True, True),
                 ("no_newline", far[:-1], False, False),
                 ("far", far, False, False),
                 ("whole", whole, False, False)]
        figures = {}
        for key, text, noted, held in cases:
            with self.subTest(key):
                path = self.path(key + ".csv")
                with open(path, "w") as f:
                    f.write(text)
                with open(path, "rb") as lock:
                    if held:
                        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
                    rc, so, err = vqhost("plot", path, "--out", self.path("partial"))
                self.assertEqual(rc, 0, err)
                note = f"note: {path}:302: the last line is part of a row (a run still writing the file?): left out"
                self.assertEqual(note in so, noted, so)
                with Image.open(self.path("partial", key + "_path.png")) as im:
                    figures[key] = im.tobytes()
        self.assertEqual(figures["cut"], figures["whole"])
        self.assertEqual(figures["cut_after_a_comma"], figures["whole"])
        self.assertEqual(figures["cut_after_the_last_comma"], figures["whole"])
        self.assertEqual(figures["cut_in_the_last_field"], figures["whole"])
        self.assertEqual(figures["no_newline"], figures["far"])
        self.assertNotEqual(figures["far"], figures["whole"])

    def test_figures_without_their_columns(self):
        """A figure none of whose columns the CSV holds is left out with a note
        (the others are drawn), not a traceback's last line with exit 1."""
        d = self.path("few_columns")
        os.makedirs(d)
        few = os.path.join(d, "few.csv")
        with open(few, "w") as f:
            f.write("time,Output/Maneuvering/ x_d,Output/Maneuvering/ y_d\n0,1,0\n0.01,0.9,0.1\n0.02,0.8,0.2\n")
        rc, so, err = vqhost("plot", few)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(so.splitlines(),
                         [f"  note: {d}/few_{what}.png not drawn: none of its columns in the CSV"
                          for what in ("commands", "errors")] + [f"  wrote {d}/few_path.png"])
        with Image.open(os.path.join(d, "few_path.png")) as im:
            self.assertEqual(im.format, "PNG")
        # A closed-loop run's CSV cut down to part of the vessel's pose: drawn as a run's.
        self.need("kestrun")
        with open(self.csv["kestrun"], newline="") as f:
            rows = list(csv.reader(f))
        gone = rows[0].index("plant/y")
        part = os.path.join(d, "part.csv")
        with open(part, "w", newline="") as f:
            csv.writer(f).writerows(r[:gone] + r[gone + 1:] for r in rows)
        self.assertEqual(self.plot(part, out=d), ["part_commands.png", "part_errors.png", "part_path.png"])

    def test_csv_saved_with_a_byte_order_mark(self):
        """A run's CSV saved again by an editor that marks its byte order is the
        run's CSV, as vqhost's own CSV reader (--inputs) takes it."""
        self.need("engine")
        d = self.path("marked")
        os.makedirs(d)
        marked = os.path.join(d, "marked.csv")
        with open(self.csv["engine"], "rb") as f, open(marked, "wb") as g:
            g.write(b"\xef\xbb\xbf" + f.read())
        self.assertEqual(self.plot(marked, out=d), ["marked_outputs.png"])

    def test_csv_whose_name_begins_with_a_dash(self):
        """A run's CSV named "-run.csv", given as such from its directory, is a
        file to plot, not an option of the script."""
        self.need("engine")
        d = self.path("dash")
        os.makedirs(d, exist_ok=True)
        shutil.copy(self.csv["engine"], os.path.join(d, "-run.csv"))
        p = subprocess.run([*EMULATOR, os.path.abspath(VQHOST), "plot", "-run.csv", "--out", "figs"],
                           capture_output=True, text=True, timeout=600, cwd=d)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("wrote figs/-run_outputs.png", p.stdout)

    def test_out_that_cannot_be_written(self):
        """A --out directory that takes no file is refused before any figure is
        drawn (exit 2, as vqhost's other outputs), also for root: /sys/kernel."""
        self.need("engine")
        unwritable = "/sys/kernel"
        try:
            tempfile.TemporaryFile(dir=unwritable).close()
            self.skipTest(f"{unwritable} takes files here")
        except OSError:
            pass
        rc, so, err = vqhost("plot", self.csv["engine"], "--out", unwritable)
        self.assertEqual(rc, 2, so + err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertTrue(err.startswith(f"vqhost plot: cannot write the figures into {unwritable}: "), err)
        self.assertNotIn("wrote", so)

    def test_figure_that_cannot_be_written_whole(self):
        """A figure that cannot be written whole (here past the file size limit, as
        a full disk would cut it) is one line and exit 1, and the earlier figure
        of that name stays as it was, with no part file left beside it; a figure
        written anew keeps the permissions of the one it replaces."""
        self.need("engine")
        d = self.path("whole_figures")
        os.makedirs(d)
        run = os.path.join(d, "run.csv")
        shutil.copy(self.csv["engine"], run)
        figure = os.path.join(d, "run_outputs.png")
        self.plot(run, out=d)
        os.chmod(figure, 0o640)
        with open(figure, "rb") as f:
            before = f.read()
        with open(self.csv["engine"]) as f:
            lines = f.readlines()
        with open(run, "w") as f:
            f.writelines(lines[:len(lines) // 2])
        limit = len(before) // 2
        p = subprocess.run([*EMULATOR, VQHOST, "plot", run, "--out", d], capture_output=True, text=True,
                           timeout=600, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertEqual(p.stderr.splitlines(), [f"vqhost plot: cannot write {figure}: File too large"])
        with open(figure, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(d)), ["run.csv", "run_outputs.png"])
        self.plot(run, out=d)
        with open(figure, "rb") as f:
            self.assertNotEqual(f.read(), before)
        self.assertEqual(os.stat(figure).st_mode & 0o777, 0o640)

    def test_standard_output_that_cannot_be_written(self):
        self.need("engine")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([*EMULATOR, VQHOST, "plot", self.csv["engine"], "--out", self.path("full")],
                               stdout=full, stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr.strip().splitlines(),
                         ["vqhost plot: cannot write the standard output: No space left on device"])

    def test_demo_figures_are_those_of_vqhost_plot(self):
        """The demo (make demo) draws its figures as vqhost plot draws them from its runs: velmora's
        route named as the defaults of the module run, not as the modules' built-in route."""
        if EMULATOR:
            self.skipTest("the demo runs the native build's vqhost")
        for name in ("kestrun_b", "velmora_b"):
            if not os.path.exists(module(name)):
                self.skipTest(f"{name} not built")
        # A copy of the demo's script in a tree of its own: it writes into out/ of its tree.
        tree = self.path("demo")
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "run-demo-scenarios.sh"), os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "plot_run.py"), os.path.join(tree, "scripts"))
        p = subprocess.run(["bash", os.path.join(tree, "scripts", "run-demo-scenarios.sh")], capture_output=True,
                           text=True, timeout=600, env={**os.environ, "VQHOST": os.path.abspath(VQHOST),
                                                        "VQ_MODULE_DIR": os.path.abspath(MODULE_DIR)})
        self.assertEqual(p.returncode, 0, p.stderr)
        run = os.path.join(tree, "out", "velmora_b")
        self.plot(os.path.join(run, "run.csv"), out=self.path("demo_again"))
        for figure in ("run_path.png", "run_commands.png"):
            with Image.open(os.path.join(run, figure)) as a, Image.open(self.path("demo_again", figure)) as b:
                self.assertEqual(a.tobytes(), b.tobytes(), figure)

    def test_bad_input(self):
        self.need("kestrun")
        binary = self.path("binary.csv")
        with open(binary, "wb") as f:
            f.write(bytes(range(256)) * 16)
        header_only = self.path("header.csv")
        with open(self.csv["kestrun"]) as f:
            head = f.readline()
        with open(header_only, "w") as f:
            f.write(head)
        latin = self.path("latin.csv")
        with open(latin, "wb") as f:
            f.write(b"time,x\xe9\n0,1\n")
        words = self.path("words.csv")
        with open(words, "w") as f:
            f.write(head + "a,b,c\n")
        empty = self.path("empty.csv")
        open(empty, "w").close()
        afile = self.path("afile")
        open(afile, "w").close()
        fifo = self.path("fifo.csv")
        os.mkfifo(fifo)
        dangling = self.path("dangling_out")
        os.symlink(self.path("gone", "figures"), dangling)
        times = self.path("times.csv")
        with open(times, "w") as f:
            f.write("time\n0\n0.01\n")
        good = self.csv["kestrun"]
        # Beyond what plot holds to draw (sparse: no disk space taken).
        huge = self.path("huge.csv")
        with open(huge, "wb") as f:
            f.truncate((256 << 20) + 1)
        too_large = (f"run CSV {huge} is too large to plot ({(256 << 20) + 1} bytes; at most {256 << 20}): record "
                     "fewer columns (vqhost run --probe only the signals to draw; --trace without --probe puts "
                     "every signal in the CSV) or a shorter run (--duration)")
        script = os.path.join(SOURCE_DIR, "scripts", "plot_run.py")
        p = subprocess.run(["/usr/bin/python3", script, huge], capture_output=True, text=True, timeout=600)
        self.assertEqual((p.returncode, p.stderr), (2, f"vqhost plot: {too_large}\n"))
        cases = [
            ([huge], too_large),
            ([times, "--model", "engine"], f"{times}: none of the columns the engine figures draw"),
            ([self.path("missing.csv")], "missing.csv"),
            ([binary], "binary"),
            ([header_only], "no rows"),
            ([latin], "UTF-8"),
            ([words], "fields"),
            ([empty], "empty"),
            ([self.dir], "directory"),
            ([fifo], "FIFO"),
            (["/dev/zero"], "character device"),
            ([good, "--out", afile], "is a file"),
            ([good, "--out", dangling], f"--out {dangling} is a symbolic link to {self.path('gone', 'figures')}, "
                                        "which does not exist"),
            ([good, "--waypoints", "1,2;x"], "--waypoints"),
            ([good, "--waypoints", ""], "--waypoints: expected"),
            ([good, "--waypoints", "1,2,3;4,5"], "--waypoints: expected"),
            ([good, "--waypoints", "1e308,0;1,1"], "waypoint 1, '1e308,0', is not a position"),
            ([good, "--waypoints", "0,0;nan,1"], "waypoint 2, 'nan,1', is not a position"),
            ([good, "--waypoints", "0,0;1,-inf;2,2"], "waypoint 2, '1,-inf', is not a position"),
            ([good, "--waypoints", "-inf,0;1,1"], "waypoint 1, '-inf,0', is not a position"),
            ([good, "--waypoints", "0,0;10000001,0"], "waypoint 2, '10000001,0', is not a position"),
            ([good, "--waypoints", "0,0;1,1"], "--waypoints gives a velmora route, and these are kestrun runs"),
            ([good, "--module", module("velmora_b")], "--module gives a velmora route, and these are kestrun runs"),
            ([good, "--model", "boat"], "boat"),
            ([good, "--model", "engine"], "those of a kestrun run, not of engine"),
            ([good, "--model", "velmora"], "those of a kestrun run, not of velmora"),
            ([good, "--bogus"], "--bogus"),
            ([good, "--module", self.path("missing.so")], "missing.so"),
            ([], "CSV"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                rc, so, err = vqhost("plot", *args, "--out" if "--out" not in args else "--model",
                                     self.path("never") if "--out" not in args else "kestrun")
                self.assertEqual(rc, 2, f"{args}: {so}\n{err}")
                self.assertNotIn("Traceback", err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(fragment, err)
                self.assertTrue(err.startswith("vqhost"), err)
        self.assertFalse(os.path.exists(self.path("never")) and os.listdir(self.path("never")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
