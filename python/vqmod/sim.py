"""vqmod.sim: the closed loop of `vqhost sim` (the module steering the
simulated vessel), carried out by host/core's run plan and runner, not
rewritten here.

The settings become the same texts vqhost's command line takes (a number as
its shortest round-trip text), so vqmod.sim and `vqhost sim` with equal
settings compute equal bits: the arrays returned here hold exactly the
values the CSV of `vqhost sim --csv` holds, in the same columns: time, input/<port> for every
input port, the outputs, the probed signals, the vessel (its time column is printed with 12
significant digits, every other column with 17)."""
import json
import os

import numpy as np

from . import _vqmod
from .errors import ModuleError, UsageError
from .paths import absolute, caller_directory, module_path


def number_text(v):
    """The shortest text that reads back to the same double (Python's repr)."""
    if isinstance(v, bool):
        v = float(v)
    try:
        f = float(v)
    except (TypeError, ValueError):
        raise UsageError(f"not a number: {v!r}") from None
    return repr(f)


def value_text(v):
    if isinstance(v, (list, tuple, np.ndarray)):
        return ",".join(number_text(x) for x in np.asarray(v, dtype=object).ravel())
    return number_text(v)


class SimResult:
    """The recorded table of a run: `columns` (the CSV header) and `data` (one row per step).
    r["plant/x"] is one column; r.frame() a pandas DataFrame."""

    def __init__(self, raw, workdir):
        self.columns = list(raw["header"])
        self.data = raw["data"]
        self.model = raw["model"]
        self.steps = raw["steps"]
        self.end_reason = raw["end_reason"]
        self.error = raw["error"]
        self.exit_code = raw["exit_code"]
        self.inputs_from = raw["inputs_from"]
        # Tunes timed after the run's last step, as vqhost's summary lists them ("tunes not applied").
        self.dropped_tunes = list(raw["dropped_tunes"])
        self.notes = [f"tune not applied: {t}" for t in self.dropped_tunes] + list(raw["notes"])
        self.lost_data = list(raw["lost_data"])
        self.mat_files = list(raw["mat_files"])
        self.record_path = raw["record_path"]
        self.workdir = workdir
        self._index = {c: k for k, c in enumerate(self.columns)}

    def __getitem__(self, name):
        try:
            return self.data[:, self._index[name]]
        except KeyError:
            raise KeyError(f"no column \"{name}\"; the columns are {self.columns}") from None

    def __contains__(self, name):
        return name in self._index

    def __iter__(self):
        """The column names, as a dict's keys or a DataFrame's columns iterate."""
        return iter(self.columns)

    @property
    def time(self):
        return self["time"]

    def frame(self):
        import pandas as pd
        return pd.DataFrame(self.data, columns=self.columns)

    def to_dict(self):
        return {c: self.data[:, k] for k, c in enumerate(self.columns)}

    def __repr__(self):
        return f"SimResult({self.model}, {self.steps} steps, {len(self.columns)} columns, ended: {self.end_reason})"


class SimError(ModuleError):
    """The module (or the run) failed part way; `result` holds the steps taken until then."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


def _param_dims(path):
    """name -> (full name, dims) of a module file's parameters, the name resolved as the run resolves it:
    what an array of two or more dimensions given for a parameter is taken by."""
    info = []

    def dims(name):
        if not hasattr(_vqmod, "resolve_names"):
            raise UsageError(f"parameter \"{name}\": this vqmod reads no module descriptions to take an array of "
                             "its shape by; give its values as a flat list, column after column")
        if not info:
            info.append(json.loads(_vqmod.inspect_json(path)))
        (k,) = _vqmod.resolve_names(path, "param", [str(name)])
        p = info[0]["params"][k]
        return p["name"], p["dims"]
    return dims


def _assignments(values, what, param_dims=None):
    """NAME=VALUE texts; with param_dims (of _param_dims) a module parameter's array of two or more
    dimensions is written in storage order (Module.set takes it so)."""
    from .module import storage_order
    if values is None:
        return []
    if not isinstance(values, dict):
        raise UsageError(f"{what}: expected a dict {{NAME: VALUE}}, got {type(values).__name__}")
    texts = []
    for k, v in values.items():
        if param_dims is not None and np.asarray(v, dtype=object).ndim >= 2:
            name, dims = param_dims(k)
            v = storage_order(v, dims, name)
        try:
            texts.append(f"{k}={value_text(v)}")
        except UsageError as e:
            raise UsageError(f"{what} \"{k}\": {e}") from None
    return texts


def _plant_values(values):
    """The vessel's parameters {name: value}, each whole matrix's (M, D) array of two or more dimensions checked
    against its 3 x 3 shape and given row after row, element (i, j) as M(i+1)(j+1), as the plant takes and
    stores the nine values (not column after column as a module parameter); any other parameter takes one
    number, not an array of two or more dimensions."""
    from .module import _shape_text
    if not isinstance(values, dict):
        return values  # refused by _assignments
    names = {n for n, _ in _vqmod.plant_param_docs()}
    out = {}
    for k, v in values.items():
        a = np.asarray(v, dtype=object)
        if a.ndim >= 2 and k in names:
            if f"{k}11" not in names:
                raise UsageError(f"plant parameter {k} takes 1 value, got an array of {_shape_text(a.shape)}")
            if a.shape != (3, 3):
                raise UsageError(f"plant parameter {k} is 3 x 3, got an array of {_shape_text(a.shape)} (give a 3 x 3 "
                                 "array, or its 9 values as a flat list, row after row)")
            v = a.ravel(order="C")
        out[k] = v
    return out


def _seconds(v, what):
    """A time given in seconds, as a float (the run checks its range); True is no time, as
    Module.initialize() holds."""
    if isinstance(v, bool):
        raise UsageError(f"{what}: expected a number of seconds, got {v!r}")
    try:
        return float(v)
    except (TypeError, ValueError):
        raise UsageError(f"{what}: expected a number of seconds, got {v!r}") from None


def _probe_texts(probes):
    """The probes as --probe takes them. One identifier or position is one probe, as Module.probe takes
    it (not a string of one-character identifiers)."""
    from .module import _whole
    if probes is None:
        return []
    if isinstance(probes, str) or _whole(probes):
        probes = [probes]
    try:
        items = list(probes)
    except TypeError:
        raise UsageError(f"probes: expected signal identifiers or positions (one, or a list), got {probes!r}") from None
    for p in items:
        if not (isinstance(p, str) or _whole(p)):
            raise UsageError(f"probes: {p!r} is neither a signal identifier (text) nor a position (a whole number)")
    return [str(p) for p in items]


def sim(module, duration=None, params=None, plant=None, workdir=None, *, inputs=None, final_time=None,
        plant_file=None, inputs_csv=None, probes=(), tunes=(), inline=False, csv=None, trace=None,
        record=True, snapshot_at=None, snapshot_file=None, check=True):
    """Runs `module` (a path, a built module's name or a vqmod.Module) in closed loop with the vessel.

    duration / final_time   seconds (default: the scenario's, 120 s kestrun, 200 s velmora); a
                            duration runs the nearest whole number of base steps (half a step
                            up), and one shorter than a step is refused, as by vqhost
    params                  {module parameter: value or values}, written before start (vqhost --set); a
                            flat list in storage order, or an array of the parameter's shape (rows,
                            columns), as Module.set takes them
    plant                   {vessel parameter: value}, as --plant NAME=VALUE (vqmod.plant_params()); a whole
                            matrix (M, D) as a 3 x 3 array, or its nine values row after row as the
                            plant stores them (not column after column as a module parameter)
    plant_file              a vessel parameter file (--plant-file), applied before `plant`
    inputs                  {input port: value} over the scenario's constant inputs (--input)
    inputs_csv              a CSV of timed inputs (--inputs)
    probes                  signal identifiers or positions to record (--probe): a list, or one
    tunes                   [(time, {parameter: value})] changes during the run (--tune), inline=True
                            for inline writes (--inline)
    workdir                 where the module writes its MAT-files (default: the current directory, which
                            must still exist); refused where a started vqmod.Module writes files of the
                            same names
    csv, trace              also write the CSV / the bit-exact trace as vqhost does
    record                  write the JSON run record (vqhost-run.json in the work directory) as vqhost
                            does; a path, True (there) or False (none)
    check                   raise SimError when the module reports an error (else see result.error)

    Returns a SimResult with the same columns as the CSV of `vqhost sim`."""
    from .module import Module, _shared_open, _sim_writing, refuse_windows_dll
    q = _vqmod.SimRequest()
    q.module = module.path if isinstance(module, Module) else module_path(module)
    refuse_windows_dll(q.module)
    # The run loads the file itself; a Module(private=False) of the same file would share its state.
    if _shared_open.get(os.path.realpath(q.module)):
        raise UsageError(f"{q.module}: a Module(private=False) of this file is open in this process and the run "
                         "would share its static state; close it, or open it with private=True (the default)")
    if duration is not None:
        q.duration = _seconds(duration, "duration")
    if final_time is not None:
        q.final_time = _seconds(final_time, "final_time")
    param_dims = _param_dims(q.module)
    q.sets = _assignments(params, "params", param_dims)
    src = []
    if plant_file is not None:
        src.append((True, absolute(plant_file, "plant_file")))
    src += [(False, a) for a in _assignments(_plant_values(plant), "plant")]
    q.plant = src
    q.inputs = _assignments(inputs, "inputs")
    if inputs_csv is not None:
        q.inputs_csv = absolute(inputs_csv, "inputs_csv")
    q.probes = _probe_texts(probes)
    tune_texts = []
    if tunes is None:
        tunes = ()
    elif isinstance(tunes, dict) or not hasattr(tunes, "__iter__"):
        raise UsageError(f"tunes: expected a list of (time, {{NAME: VALUE}}) pairs, got {type(tunes).__name__}")
    for item in tunes:
        try:
            t, values = item
        except (TypeError, ValueError):
            raise UsageError(f"tunes: expected (time, {{NAME: VALUE}}) pairs, got {item!r}") from None
        tune_texts += [f"{number_text(_seconds(t, 'tunes'))}:{a}" for a in _assignments(values, "tunes", param_dims)]
    q.tunes = tune_texts
    q.inline_writes = bool(inline)
    if csv is not None:
        q.csv = absolute(csv, "csv")
    if trace is not None:
        q.trace = absolute(trace, "trace")
    wd = absolute(workdir, "workdir") if workdir is not None else _default_workdir()
    q.workdir = wd
    if isinstance(record, (str, os.PathLike)):
        q.record_path = absolute(record, "record")
    else:
        q.record = bool(record)
    if snapshot_at is not None:
        if snapshot_file is None:
            raise UsageError("snapshot_at needs snapshot_file")
        q.snapshot_at = _seconds(snapshot_at, "snapshot_at")
        q.snapshot_file = absolute(snapshot_file, "snapshot_file")
    elif snapshot_file is not None:
        raise UsageError("snapshot_file needs snapshot_at, the time of the snapshot (without it no snapshot is taken)")
    with _sim_writing(q.module, wd):
        raw = _vqmod.run_sim(q)
    result = SimResult(raw, wd)
    if check and result.exit_code != 0:
        why = result.error or "; ".join(f"data lost: {x}" for x in result.lost_data) or result.end_reason
        raise SimError(f"sim of {result.model} failed: {why}", result)
    return result


def _default_workdir():
    """The caller's current directory, where a sim given no workdir writes its MAT-files."""
    try:
        return caller_directory()
    except FileNotFoundError:
        raise UsageError("no workdir given, and the current directory no longer exists (it has been removed); give "
                         "workdir= for the module's MAT-files") from None


def _sim_model(model):
    """The model's name as its closed-loop scenario knows it (any case); UsageError listing the models
    that have one."""
    known = list(_vqmod.sim_models())
    if isinstance(model, str):
        for k in known:
            if k.lower() == model.lower():
                return k
    raise UsageError(f"no closed-loop scenario for model {model!r}; the models with one are {', '.join(known)} "
                     "(the model's name, as Module.model gives it, not the module file's)")


def plant_params(model="kestrun", **assignments):
    """The vessel's parameter file text for a model's scenario, after NAME=VALUE assignments (a whole matrix, M
    or D: a 3 x 3 array, or its nine values row after row, as sim() takes them), as `vqhost sim MODULE
    --plant-params` ends: the start pose not set in comments with the model's values."""
    assignments = _plant_values(assignments)
    return _vqmod.plant_params_text(_sim_model(model), [f"{k}={value_text(v)}" for k, v in assignments.items()])


def scenario_inputs(model):
    """The constant inputs of a model's closed-loop scenario: {port: value}."""
    return dict(_vqmod.scenario_inputs(_sim_model(model)))


def default_start_pose(model):
    return tuple(_vqmod.default_start_pose(_sim_model(model)))
