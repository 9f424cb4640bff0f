"""Sweep files: a TOML file saying which module, how long each run lasts, which settings
vary (a grid of every combination or a random sample) and how each run is scored.

    module = "kestrun_b"          # a built module's name, or a path (relative to this file; a name
                                  # with a suffix, "kestrun_b.so", is a file's)
    duration = 60.0               # seconds of each run (default: the scenario's)
    metrics = ["mean_distance", "max_distance", "saturation_time", "s_progress"]
    window = [20.0, 60.0]         # time window of the metrics (optional; [t0] alone: to the end)
    objective = "mean_distance"   # which metric ranks the runs (default: the first)
    maximize = false              # true: the largest is best
    score = "mypkg.scores:extra"  # optional: a function (result, settings) -> {name: value}, run
                                  # on the worker after the metrics; a name of the table's own
                                  # columns (run, a setting, a metric, status, ...) fails the run
    batch = 1                     # runs per Dask task

    [sample]
    kind = "grid"                 # "grid": every combination; "random": `count` draws
    count = 1000                  # random only
    seed = 1                      # random only: a whole number of 0 or more

    [fixed]                       # settings of every run
    input = { "Input/Path generation/r_x" = 3.0 }
    plant = { X_max = 10.0 }
    param = { }

    [axes.input."Input/Controller gains/K_p_x"]
    values = [0.5, 1.0, 2.0]      # a list: the grid's points; random draws pick one
    [axes.plant.m]                # or min/max: grid `steps` points, random uniform (log = true: on a log scale)
    min = 10.0
    max = 30.0
    steps = 5

Settings groups: `input` (the scenario's constant input ports, as --input), `plant` (the vessel's
parameters, as --plant) and `param` (module parameters, written before start as --set: a number,
or a list of one value per element of a vector parameter, whose axis therefore lists its values).
Every error names the field: 'axes.input."K_p".values[1]: expected a number, got "x"'. Refused
too: a parameter value of another length, a duration of more steps than the module's counters
hold, a value no run takes (nan; inf but for a vessel's force limit), a window outside the runs'
duration, two names that resolve to one setting, an input port the vessel drives, a score function
that cannot be imported, more than MAX_RUNS runs, and a file that is not a regular file of at most
MAX_FILE_BYTES."""
import hashlib
import importlib
import itertools
import json
import math
import os
import stat
import tomllib

import numpy as np

from . import _vqmod
from . import metrics as _metrics
from .errors import ModuleError, UsageError
from .paths import absolute, is_module_name, module_path

GROUPS = ("input", "plant", "param")
# The most runs a sweep may have: about a day of runs on 15 cores at the measured rate, and as many
# rows in the journal and the results table.
MAX_RUNS = 1_000_000
# The most steps a run may take (host/core's kMaxRunSteps): a module's snapshot holds its clock tick
# as a signed 32-bit count.
MAX_RUN_STEPS = 2**31 - 1
# The largest sweep file read (a sweep file is a page of settings).
MAX_FILE_BYTES = 1 << 20
TOP_KEYS = ("module", "duration", "metrics", "window", "objective", "maximize", "score", "batch", "sample",
            "fixed", "axes")


class SweepFileError(UsageError):
    """A sweep file that cannot be used; the message names the file and the field."""


def _key(k):
    return k if k.replace("_", "").isalnum() else json.dumps(k)


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


class Axis:
    def __init__(self, group, name, values=None, lo=None, hi=None, steps=None, log=False):
        self.group, self.name = group, name
        self.values, self.lo, self.hi, self.steps, self.log = values, lo, hi, steps, log

    @property
    def column(self):
        return f"{self.group}:{self.name}"

    def grid(self):
        if self.values is not None:
            return list(self.values)
        if self.log:
            return list(np.geomspace(self.lo, self.hi, self.steps))
        return list(np.linspace(self.lo, self.hi, self.steps))

    def draw(self, rng):
        if self.values is not None:
            return self.values[int(rng.integers(len(self.values)))]
        if self.log:
            return float(math.exp(rng.uniform(math.log(self.lo), math.log(self.hi))))
        return float(rng.uniform(self.lo, self.hi))


class SweepFile:
    """A checked sweep file: `runs()` gives the settings of every run, in order."""

    def __init__(self, path, raw):
        self.path = absolute(path)
        self.raw = raw
        self._check()

    def _err(self, field, why):
        raise SweepFileError(f"{self.path}: {field}: {why}")

    def _check(self):
        r = self.raw
        for k in r:
            if k not in TOP_KEYS:
                self._err(_key(k), f"unknown field; the fields are {', '.join(TOP_KEYS)}")
        if "module" not in r:
            self._err("module", "missing: name a built module (\"kestrun_b\") or a module file")
        if not isinstance(r["module"], str) or not r["module"]:
            self._err("module", f"expected a module name or path, got {r['module']!r}")
        m = r["module"]
        here = os.path.dirname(self.path)
        self.module = module_path(m) if is_module_name(m) else os.path.normpath(os.path.join(here, m))
        if not os.path.isfile(self.module):
            self._err("module", f"no such module file: {self.module}")
        self.duration = r.get("duration")
        if self.duration is not None and (not _number(self.duration) or not self.duration > 0
                                          or not math.isfinite(self.duration)):
            self._err("duration", f"expected a positive number of seconds, got {self.duration!r}")
        self._check_module()
        self._check_steps()
        self._check_metrics()
        self._check_sample()
        self.fixed = self._check_fixed()
        self.axes = self._check_axes()
        if self.kind == "grid" and not self.axes:
            self._err("axes", "a grid needs at least one axis ([axes.input.\"NAME\"], [axes.plant.NAME] or "
                      "[axes.param.\"NAME\"])")
        if self.kind == "random" and not self.axes:
            self._err("axes", "a random sample needs at least one axis")
        self.score = r.get("score")
        if self.score is not None and (not isinstance(self.score, str) or ":" not in self.score):
            self._err("score", f"expected \"module:function\", got {self.score!r}")
        if self.score is not None:
            self._check_score()
        self.batch = r.get("batch", 1)
        if not isinstance(self.batch, int) or isinstance(self.batch, bool) or self.batch < 1:
            self._err("batch", f"expected a whole number of runs of 1 or more, got {self.batch!r}")
        if self.total() > MAX_RUNS:
            sizes = " x ".join(str(len(a.values) if a.values is not None else a.steps) for a in self.axes)
            field = "axes" if self.kind == "grid" else "sample.count"
            self._err(field, f"{self.total():,} runs{' (' + sizes + ')' if self.kind == 'grid' else ''} are more "
                      f"than a sweep may have ({MAX_RUNS:,}); use fewer points, or a random sample")

    def _check_score(self):
        """The score function is imported here, as the workers import it, so that a wrong name is
        refused before any run."""
        mod, _, fn = self.score.partition(":")
        try:
            m = importlib.import_module(mod)
        except Exception as e:  # ImportError, or a fault of the module's own code
            self._err("score", f"cannot import {mod!r}: {type(e).__name__}: {e} (the workers import it too: "
                      "it must be importable where they run)")
        f = getattr(m, fn, None)
        if not callable(f):
            self._err("score", f"{mod!r} has no function {fn!r}" if f is None else f"{mod}.{fn} is not a function")

    def _check_module(self):
        from .module import Module
        try:
            m = Module(self.module)
            try:
                d = m.describe()
            except UsageError:  # a file without descriptor sections (the engine's): described from its API
                m.initialize()
                d = m.describe()
            finally:
                m.close()
        except (UsageError, ModuleError) as e:
            self._err("module", str(e))
        self.model = d["modelName"]
        closed = list(_vqmod.sim_models())
        if self.model not in closed:
            self._err("module", f"{self.module} holds model {self.model!r}, which has no closed-loop scenario: a "
                      f"sweep's runs close the loop with the vessel around a model of {' or '.join(closed)}")
        self.names = {
            "input": [p["name"] for p in d["inputs"]],
            "param": [p["name"] for p in d["params"]],
            "plant": [n for n, _ in _vqmod.plant_param_docs()],
        }
        self.param_widths = {p["name"]: p["width"] for p in d["params"]}
        self.base_step = d["tasks"][0]["stepSize"] if d.get("tasks") else None
        self._settings = {}  # the setting a name resolves to -> the field that names it
        try:
            pose = _vqmod.pose_ports(self.model)
            self._plant_driven = {k: n for k, n in zip(_vqmod.resolve_names(self.module, "input", pose), pose)}
        except UsageError:
            self._plant_driven = {}

    def _check_steps(self):
        """A duration the module's step counters cannot hold, or shorter than one base step, is
        refused by every run: refused here, counted as the run counts it (whole steps of the base
        step, rounded to the nearest)."""
        h = self.base_step
        if self.duration is None or h is None or not h > 0:
            return
        steps = self.duration / h
        fmt = _vqmod.format_double
        if steps < 1 - 1e-9:
            self._err("duration", f"{fmt(self.duration)} s is shorter than the module's base step of {fmt(h)} s: "
                      f"a run takes whole steps; give at least {fmt(h)} s")
        if math.isfinite(steps) and round(steps) <= MAX_RUN_STEPS:
            return
        self._err("duration", f"{fmt(self.duration)} s is beyond what the module's step counters hold: at most "
                  f"{MAX_RUN_STEPS} steps of {fmt(h)} s ({fmt(MAX_RUN_STEPS * h)} s); give a shorter duration")

    def _check_metrics(self):
        r = self.raw
        avail = _metrics.available(self.model)
        ms = r.get("metrics")
        if ms is None:
            self._err("metrics", f"missing: name the scores of each run; for {self.model}: {', '.join(avail)}")
        if not isinstance(ms, list) or not ms:
            self._err("metrics", f"expected a list of metric names, got {ms!r}")
        for k, m in enumerate(ms):
            if m not in avail:
                self._err(f"metrics[{k}]", f"unknown metric {m!r} for {self.model}; its metrics are {', '.join(avail)}")
            if m in ms[:k]:  # one column of the table each
                self._err(f"metrics[{k}]", f"{m!r} is listed already (metrics[{ms.index(m)}]); list each metric once")
        self.metrics = list(ms)
        w = r.get("window")
        if w is not None:
            if (not isinstance(w, list) or not 1 <= len(w) <= 2 or not all(_number(x) for x in w)
                    or (len(w) == 2 and not w[0] < w[1])):
                self._err("window", f"expected [t0] or [t0, t1] with t0 < t1 in seconds, got {w!r}")
            w = (float(w[0]), float(w[1]) if len(w) == 2 else None)
            length = self.duration if self.duration is not None else _vqmod.scenario_duration(self.model)
            if w[0] < 0 or w[0] >= length or (w[1] is not None and w[1] > length):
                where = "the run's duration" if self.duration is not None else f"the scenario's duration of {self.model}"
                self._err("window", f"{list(r['window'])!r} is outside the runs: {where} is {length:g} s; give a "
                          f"window within 0 to {length:g} s")
        self.window = w
        self.objective = r.get("objective", self.metrics[0])
        if self.objective not in self.metrics:
            self._err("objective", f"{self.objective!r} is not one of the metrics {self.metrics}")
        self.maximize = r.get("maximize", False)
        if not isinstance(self.maximize, bool):
            self._err("maximize", f"expected true or false, got {self.maximize!r}")

    def _check_sample(self):
        s = self.raw.get("sample", {"kind": "grid"})
        if not isinstance(s, dict):
            self._err("sample", "expected a table ([sample])")
        for k in s:
            if k not in ("kind", "count", "seed"):
                self._err(f"sample.{_key(k)}", "unknown field; the fields are kind, count, seed")
        self.kind = s.get("kind", "grid")
        if self.kind not in ("grid", "random"):
            self._err("sample.kind", f"expected \"grid\" or \"random\", got {self.kind!r}")
        self.count = s.get("count")
        self.seed = s.get("seed", 0)
        if self.kind == "random":
            if not isinstance(self.count, int) or isinstance(self.count, bool) or self.count < 1:
                self._err("sample.count", f"a random sample needs a whole number of runs of 1 or more, got {self.count!r}")
        elif self.count is not None:
            self._err("sample.count", "only a random sample has a count; a grid runs every combination")
        # numpy's generators take seeds of 0 or more (a negative one fails only when the runs are drawn)
        if not isinstance(self.seed, int) or isinstance(self.seed, bool) or self.seed < 0:
            self._err("sample.seed", f"expected a whole number of 0 or more, got {self.seed!r}")

    def _check_name(self, field, group, name):
        if group == "param" and name.isdigit() and int(name) < len(self.names["param"]):
            return
        names = self.names[group]
        if name in names or any(n.replace(" ", "") == name.replace(" ", "") for n in names):
            return
        what = {"input": "input port", "plant": "plant parameter", "param": "module parameter"}[group]
        listing = ", ".join(json.dumps(n) for n in names)
        self._err(field, f"unknown {what} {name!r} of {self.model}; the {what}s are: {listing}")

    def _claim(self, field, group, name):
        """Resolves a setting's name as the run resolves it (host/core's name resolution for ports and
        parameters; the vessel's names without surrounding blanks) and refuses a second name for
        the same setting, and an input port that the vessel drives."""
        if group == "plant":
            key = (group, name.strip())
        else:
            try:
                key = (group, _vqmod.resolve_names(self.module, group, [name])[0])
            except UsageError as e:
                self._err(field, str(e))
        if group == "input" and key[1] in self._plant_driven:
            self._err(field, f"input port \"{self.names['input'][key[1]]}\" is driven by the plant; set the vessel's "
                      "start pose with plant x0, y0, psi0 instead")
        other = self._settings.get(key)
        if other is not None:
            if other.startswith("fixed.") and field.startswith("axes."):
                self._err(field, f"also set in {other}; a setting is either fixed or an axis")
            self._err(field, f"names the same setting as {other}; give each setting once")
        self._settings[key] = field
        return key

    def _width(self, key):
        """The elements of the module parameter a resolved setting is."""
        return self.param_widths[self.names["param"][key[1]]]

    def _check_value(self, field, key, v):
        """A number; for a module parameter (key: the setting _claim resolved) a number or a list, one
        value per element of the parameter, as the run's write takes them."""
        group = key[0]
        if group == "param" and isinstance(v, list):
            if not v or not all(_number(x) for x in v):
                self._err(field, f"expected a number or a list of numbers, got {v!r}")
        elif not _number(v):
            self._err(field, f"expected a number, got {v!r}")
        self._check_finite(field, key, v)
        if group != "param":
            return
        name = self.names["param"][key[1]]
        width, n = self._width(key), len(v) if isinstance(v, list) else 1
        if n != width:
            give = "a number" if width == 1 else f"a list of {width} numbers"
            self._err(field, f"parameter \"{name}\" has {_count(width, 'element')}, got {_count(n, 'value')}; "
                      f"give {give}")

    def _check_finite(self, field, key, v):
        """No run takes nan, nor an infinite input or module parameter, nor an infinite vessel parameter
        but for its force limits (inf: no limit, as the vessel's own check of the value says): refused
        here rather than failing every run that has the value."""
        group = key[0]
        for x in v if isinstance(v, list) else [v]:
            if math.isnan(x):
                self._err(field, "expected a number, got nan, which no run takes")
            if math.isinf(x) and group != "plant":
                what = "an input port" if group == "input" else "a module parameter"
                self._err(field, f"expected a finite number, got {x!r}: {what} takes no infinite value")
            if math.isinf(x) and group == "plant":
                self._check_plant_infinity(field, key[1], x)

    def _check_plant_infinity(self, field, name, x):
        said = f"plant {name}={x!r}"
        try:
            _vqmod.plant_params_text(self.model, [f"{name}={x!r}"])
        except UsageError as e:
            if str(e).startswith(said + ": "):  # the value refused, not the model (one without a vessel)
                self._err(field, f"expected a finite number, got {x!r}: {str(e)[len(said) + 2:]} (inf, for no "
                          "limit, is for the vessel's force limits)")

    def _check_fixed(self):
        f = self.raw.get("fixed", {})
        if not isinstance(f, dict):
            self._err("fixed", "expected a table ([fixed])")
        out = {g: {} for g in GROUPS}
        for g, vals in f.items():
            if g not in GROUPS:
                self._err(f"fixed.{_key(g)}", f"unknown settings group; the groups are {', '.join(GROUPS)}")
            if not isinstance(vals, dict):
                self._err(f"fixed.{g}", "expected a table of NAME = VALUE")
            for n, v in vals.items():
                field = f"fixed.{g}.{_key(n)}"
                self._check_name(field, g, n)
                self._check_value(field, self._claim(field, g, n), v)
                out[g][n] = v
        return out

    def _check_axes(self):
        a = self.raw.get("axes", {})
        if not isinstance(a, dict):
            self._err("axes", "expected tables [axes.GROUP.NAME]")
        axes = []
        for g, group in a.items():
            if g not in GROUPS:
                self._err(f"axes.{_key(g)}", f"unknown settings group; the groups are {', '.join(GROUPS)}")
            if not isinstance(group, dict):
                self._err(f"axes.{g}", "expected tables [axes.GROUP.NAME]")
            for n, ax in group.items():
                axes.append(self._check_axis(f"axes.{g}.{_key(n)}", g, n, ax))
        return axes

    def _check_axis(self, field, g, n, ax):
        self._check_name(field, g, n)
        key = self._claim(field, g, n)
        if not isinstance(ax, dict):
            self._err(field, "expected a table with values = [...] or min, max (and steps for a grid)")
        for k in ax:
            if k not in ("values", "min", "max", "steps", "log"):
                self._err(f"{field}.{k}", "unknown field; the fields are values, min, max, steps, log")
        if "values" in ax:
            vals = ax["values"]
            if "min" in ax or "max" in ax:
                self._err(field, "give either values or min and max, not both")
            if not isinstance(vals, list) or not vals:
                self._err(f"{field}.values", f"expected a non-empty list, got {vals!r}")
            for k, v in enumerate(vals):
                self._check_value(f"{field}.values[{k}]", key, v)
            return Axis(g, n, values=vals)
        for k in ("min", "max"):
            if k not in ax:
                self._err(f"{field}.{k}", "missing: an axis has values = [...] or both min and max")
            if not _number(ax[k]) or not math.isfinite(ax[k]):
                self._err(f"{field}.{k}", f"expected a number, got {ax[k]!r}")
        if g == "param" and self._width(key) != 1:
            self._err(field, f"parameter \"{self.names['param'][key[1]]}\" has {self._width(key)} elements and an axis "
                      "over min..max gives it one number; give values = [[...], ...], a list of its values")
        lo, hi = float(ax["min"]), float(ax["max"])
        if not lo < hi:
            self._err(f"{field}.max", f"must be above min ({lo!r}), got {hi!r}")
        log = ax.get("log", False)
        if not isinstance(log, bool):
            self._err(f"{field}.log", f"expected true or false, got {log!r}")
        if log and lo <= 0:
            self._err(f"{field}.min", f"a log-scaled axis needs min > 0, got {lo!r}")
        if not log and not math.isfinite(hi - lo):  # the grid's points, or the draws, would be inf and nan
            self._err(field, f"the range from min ({lo!r}) to max ({hi!r}) is wider than a floating-point number "
                      "holds (max - min overflows); give a narrower range")
        steps = ax.get("steps")
        if self.kind == "grid":
            if not isinstance(steps, int) or isinstance(steps, bool) or steps < 2:
                self._err(f"{field}.steps", f"a grid axis over min..max needs steps, a whole number of 2 or more, "
                          f"got {steps!r}")
        elif steps is not None:
            self._err(f"{field}.steps", "a random sample draws from min..max; steps is for a grid")
        return Axis(g, n, lo=lo, hi=hi, steps=steps, log=log)

    # -- the runs ------------------------------------------------------------------------------
    @property
    def columns(self):
        return [a.column for a in self.axes]

    def total(self):
        """The number of runs (Python's whole numbers: a grid's size cannot overflow)."""
        if self.kind == "random":
            return self.count
        return math.prod(len(a.values) if a.values is not None else a.steps for a in self.axes)

    def runs(self):
        """Yields (run number, {axis column: value}) for every run, always in the same order."""
        if self.kind == "grid":
            for k, combo in enumerate(itertools.product(*[a.grid() for a in self.axes])):
                yield k, {a.column: _plain(v) for a, v in zip(self.axes, combo)}
        else:
            rng = np.random.default_rng(self.seed)
            for k in range(self.count):
                yield k, {a.column: _plain(a.draw(rng)) for a in self.axes}

    def settings_of(self, values):
        """The groups {input, plant, param} of one run: the fixed settings and the run's axes."""
        s = {g: dict(self.fixed[g]) for g in GROUPS}
        for col, v in values.items():
            g, n = col.split(":", 1)
            s[g][n] = v
        return s

    def digest(self):
        """Identifies what the runs compute: the checked contents, not the file's layout, nor how the
        runs are packed into tasks."""
        raw = {k: v for k, v in self.raw.items() if k != "batch"}
        text = json.dumps({"raw": raw, "module": os.path.abspath(self.module)}, sort_keys=True, default=str)
        return hashlib.sha256(text.encode()).hexdigest()[:16]

    def task(self):
        """What a worker needs to carry out runs (plain data, cheap to send)."""
        return {"module": self.module, "model": self.model, "duration": self.duration, "metrics": self.metrics,
                "window": self.window, "fixed": self.fixed, "score": self.score}


def _count(n, what):
    return f"{n} {what}" + ("" if n == 1 else "s")


def _plain(v):
    if isinstance(v, (np.floating,)):
        return float(v)
    if isinstance(v, (np.integer,)):
        return int(v)
    return v


def _read(path):
    """The bytes of a sweep file: a regular file of at most MAX_FILE_BYTES (a directory, a device or a
    FIFO is refused before it is read; opened without blocking, so a FIFO put there meanwhile does
    not hang the check)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        raise SweepFileError(f"{path}: no such sweep file") from None
    except IsADirectoryError:
        raise SweepFileError(f"{path}: is a directory, not a sweep file") from None
    except OSError as e:
        raise SweepFileError(f"{path}: cannot be read: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise SweepFileError(f"{path}: is a directory, not a sweep file")
        if not stat.S_ISREG(st.st_mode):
            raise SweepFileError(f"{path}: not a regular file; a sweep file is a TOML file")
        if st.st_size > MAX_FILE_BYTES:
            raise SweepFileError(f"{path}: {st.st_size:,} bytes is too large for a sweep file (at most "
                                 f"{MAX_FILE_BYTES:,})")
        data = b""
        while len(data) <= MAX_FILE_BYTES:
            chunk = os.read(fd, MAX_FILE_BYTES + 1 - len(data))
            if not chunk:
                break
            data += chunk
        if len(data) > MAX_FILE_BYTES:
            raise SweepFileError(f"{path}: too large for a sweep file (more than {MAX_FILE_BYTES:,} bytes)")
        return data
    except OSError as e:
        raise SweepFileError(f"{path}: cannot be read: {e.strerror}") from None
    finally:
        os.close(fd)


def load(path):
    """Reads and checks a sweep file; raises SweepFileError naming the field at fault."""
    if os.fspath(path) in ("", b""):
        raise SweepFileError("the sweep file's path is empty; give a sweep file (TOML)")
    path = absolute(path)
    data = _read(path)
    try:
        raw = tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError as e:
        raise SweepFileError(f"{path}: not valid TOML: not UTF-8 text ({e.reason} at byte "
                             f"{e.start})") from None
    except tomllib.TOMLDecodeError as e:
        raise SweepFileError(f"{path}: not valid TOML: {e}") from None
    return SweepFile(path, raw)
