"""What a sweep's workers run: one closed-loop run per setting, scored; every failure becomes a
row with its message instead of an exception, so a bad run never stops the sweep."""
import importlib
import os
import shutil
import stat
import tempfile
import time
import traceback

from . import metrics as _metrics
from .errors import ModuleError, UsageError
from .sim import plant_params, scenario_inputs, sim, value_text


def _loose(name):
    return name.replace(" ", "").replace("\t", "")


def run_inputs(model, given):
    """The constant inputs of a run: the scenario's, with the run's own over them (names matched
    with or without their blanks, as vqhost matches them)."""
    inputs = scenario_inputs(model)
    by_loose = {_loose(k): k for k in inputs}
    for k, v in given.items():
        inputs[by_loose.get(_loose(k), k)] = v
    return inputs


def _score_function(text):
    mod, _, fn = text.partition(":")
    return getattr(importlib.import_module(mod), fn)


def _vessel_takes(model, plant):
    try:
        plant_params(model, **plant)
    except UsageError:
        return False
    return True


def _naming_the_setting(message, values, model, plant, fixed_plant):
    """The vessel's check of its parameters as a whole (of its inertia matrix, say) names none of
    them: when the run's varied vessel settings are what it refuses (it takes the fixed ones alone),
    they go in front: "plant M11=0.0: the plant's inertia matrix M is singular". Every other refusal
    names what it refuses (a parameter, an input port, the duration) and is kept as it is."""
    varied = {col.split(":", 1)[1]: v for col, v in values.items() if col.startswith("plant:")}
    if (not varied or any(n in message for n in varied) or _vessel_takes(model, plant)
            or not _vessel_takes(model, fixed_plant)):
        return message
    return ", ".join(f"plant {n}={value_text(v)}" for n, v in varied.items()) + f": {message}"


_PREFIX = "vqsweep-"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        pass
    return True


def remove_stale_workdirs(workroot=None):
    """The run directories of sweep workers that ended without removing theirs (killed, say):
    "vqsweep-<pid>-run<k>-..." of this user whose process is gone."""
    root = workroot or tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        pid = name[len(_PREFIX):].split("-", 1)[0]
        if not name.startswith(_PREFIX) or not pid.isdigit() or int(pid) == os.getpid():
            continue
        path = os.path.join(root, name)
        try:
            st = os.lstat(path)  # a symbolic link is no directory here
        except OSError:
            continue
        if stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not _alive(int(pid)):
            shutil.rmtree(path, ignore_errors=True)


_cleaned = set()

# The columns of a row besides the run, its settings and its metrics.
_OWN_COLUMNS = ("status", "error", "attempts", "seconds")


def _add_score(task, result, settings, row):
    """The score function's values into the row; a value named as a column of the row (the run, a
    setting, a metric, the status, ...) would replace it: that is the run's error instead (as text)."""
    if not task.get("score"):
        return None
    extra = {k: float(v) for k, v in dict(_score_function(task["score"])(result, settings)).items()}
    taken = sorted(str(k) for k in extra if k in row or k in _OWN_COLUMNS)
    if taken:
        return (f"score {task['score']}: its value(s) {', '.join(taken)} would replace the sweep's own "
                "column(s) of that name; give them other names")
    row.update(extra)
    return None


def run_one(task, run, values, workroot=None):
    """One run of a sweep: {"run", the axis values, the metrics, "status", "error", "seconds"}."""
    start = time.perf_counter()
    row = {"run": run, **values}
    for m in task["metrics"]:
        row[m] = float("nan")
    settings = {g: dict(task["fixed"][g]) for g in ("input", "plant", "param")}
    for col, v in values.items():
        g, n = col.split(":", 1)
        settings[g][n] = v
    if workroot not in _cleaned:  # once per worker process and work root
        _cleaned.add(workroot)
        remove_stale_workdirs(workroot)
    wd = tempfile.mkdtemp(prefix=f"{_PREFIX}{os.getpid()}-run{run}-", dir=workroot)
    try:
        r = sim(task["module"], task["duration"], params=settings["param"], plant=settings["plant"],
                inputs=settings["input"], workdir=wd, record=False, check=False)
        if r.exit_code != 0:
            row.update(status="failed", error=f"module error at t = {r.data[-1, 0] if r.steps else 0:g} s: {r.error}")
        else:
            cols = r.to_dict()
            row.update(_metrics.compute(task["model"], task["metrics"], cols,
                                        run_inputs(task["model"], settings["input"]), task["window"]))
            clash = _add_score(task, r, settings, row)
            row.update(status="failed" if clash else "ok", error=clash or "")
    except UsageError as e:
        why = _naming_the_setting(str(e), values, task["model"], settings["plant"], task["fixed"]["plant"])
        row.update(status="failed", error=f"bad setting: {why}")
    except ModuleError as e:
        row.update(status="failed", error=f"module error: {e}")
    except Exception as e:  # a fault in scoring: recorded with where it happened
        where = traceback.extract_tb(e.__traceback__)[-1]
        row.update(status="failed", error=f"{type(e).__name__}: {e} ({os.path.basename(where.filename)}:{where.lineno})")
    finally:
        shutil.rmtree(wd, ignore_errors=True)
    row["seconds"] = time.perf_counter() - start
    return row


def run_batch(task, runs, workroot=None):
    """Several runs in one task: [(run number, axis values)] -> rows."""
    return [run_one(task, k, values, workroot) for k, values in runs]
