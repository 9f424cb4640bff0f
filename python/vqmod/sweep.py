"""Sweeps of closed-loop runs on Dask: a grid or a random sample of module parameters, vessel
parameters and scenario inputs, every run scored by the sweep file's metrics.

    python3 -m vqmod.sweep SWEEP.toml [--scheduler ADDRESS] [--workers N] [--out DIR]

Without --scheduler the sweep starts a Dask LocalCluster of N worker processes (default: one per
core), one thread each; with --scheduler it runs on that cluster's workers (which need vqmod
importable and the module file at the same path). What it leaves in DIR (default: the sweep file's name
beside it, without .toml; a new or empty directory, or one a sweep left: a directory of other files
is refused, and so is one where another sweep is running):

    runs.jsonl     one line per finished run, written as runs finish: the journal a resumed sweep
                   reads, so finished runs are never redone
    results.csv    one row per run: run, the varied settings, the metrics, status, error,
                   attempts, seconds
    results.parquet
                   the same table, when pyarrow is importable; without it the sweep says so
                   (on the standard error, in summary.md and in SweepResult.notes)
    summary.md     counts, the best runs and their settings, the failures
    summary.png    a heat-map of the objective over the first two axes of a grid, else
                   parallel coordinates of the settings coloured by the objective
    sweep.json     which sweep file the directory belongs to (another one is refused), and the
                   module file's SHA-256 (a resume with another build of it is refused)

A run that fails (a bad setting, a module error) is a row with its message. A task whose worker
died is retried once, then recorded as "worker lost". Interrupted (Ctrl-C, SIGTERM, a lost client),
the same command resumes where it stopped."""
import argparse
import contextlib
import errno
import fcntl
import hashlib
import json
import math
import numbers
import os
import stat
import sys
import threading
import time
import warnings

from . import sweepfile as _sweepfile
from .errors import UsageError
from .paths import absolute
from .sweep_worker import run_batch

__all__ = ["run", "main", "SweepResult", "SchedulerLost"]


class SchedulerLost(Exception):
    """The connection to the Dask scheduler was lost while runs were under way (the scheduler stopped, its
    machine or the network lost): the runs finished until then are in the journal, and the same call
    resumes the sweep."""


class SweepResult:
    """What a sweep left: `table` (a DataFrame, one row per run), `best` (the best row), the
    paths of its files, and how many runs this call carried out (`ran`) and found done (`resumed`)."""

    def __init__(self, table, best, out, ran, resumed, seconds, run_seconds, notes=()):
        self.table, self.best, self.out = table, best, out
        self.notes = list(notes)  # what the call says besides, such as a file it did not write
        self.ran, self.resumed, self.seconds = ran, resumed, seconds
        self.run_seconds = run_seconds  # without starting the cluster

    def __repr__(self):
        failed = int((self.table["status"] != "ok").sum())
        best = f", best run {self.best['run']}" if self.best is not None else ", no run ok"
        return (f"SweepResult({len(self.table)} runs, {failed} failed ({self.ran} run now, {self.resumed} found "
                f"done){best}; results in {self.out})")

    @property
    def rate(self):
        """Runs per second once the cluster is up."""
        return self.ran / self.run_seconds if self.run_seconds > 0 else math.nan


# -- the journal ---------------------------------------------------------------------------------

def _of_the_run(row, runs):
    """A journal row is run k's when it has a status and run k's settings (JSON's texts of equal
    numbers are equal: the journal holds each value's shortest round-trip text)."""
    k = row.get("run")
    values = runs.get(k) if isinstance(k, int) and not isinstance(k, bool) else None
    return values is not None and row.get("status") in ("ok", "failed") and all(
        json.dumps(row.get(c)) == json.dumps(v) for c, v in values.items())


def _read_journal(path, runs):
    """Rows of finished runs by run number (runs: {run number: its settings}). A last line cut short
    by an interruption is dropped (and cut off the file), so the run is done again; a line that is
    not one of these runs with its settings is passed over."""
    done = {}
    if not os.path.exists(path):
        return done
    good = 0
    with open(path, "rb") as f:
        data = f.read()
    for line in data.splitlines(keepends=True):
        if not line.endswith(b"\n"):
            break
        try:
            row = json.loads(line)
        except ValueError:
            break
        if isinstance(row, dict) and _of_the_run(row, runs):
            done[row["run"]] = row
        good += len(line)
    if good != len(data):
        with open(path, "r+b") as f:
            f.truncate(good)
    return done


def _read_state(out, state):
    """What sweep.json says about the sweep whose results `out` holds; refused when it is not what a
    sweep writes there."""
    try:
        st = os.lstat(state)
        if not stat.S_ISREG(st.st_mode) or st.st_size > 1 << 16:
            raise ValueError("not a small regular file")
        with open(state, "rb") as f:
            old = json.loads(f.read())
        if not isinstance(old, dict) or not isinstance(old.get("digest"), str):
            raise ValueError("no sweep's digest in it")
    except (OSError, ValueError, RecursionError) as e:
        why = e.strerror if isinstance(e, OSError) else str(e)
        raise UsageError(f"--out {out}: its sweep.json is not a sweep's ({why}); give another --out") from None
    return old


# What a sweep writes in its results directory besides sweep.json (--fresh removes them).
_FILES = ("runs.jsonl", "results.csv", "results.parquet", "summary.md", "summary.png")


def _check_files(out, fresh):
    """Those of the sweep's files that exist are regular files, and the journal a resumed sweep reads
    can be read: a directory, a symbolic link (which would be written through, to wherever it points)
    or a FIFO, ... in the place of one is refused before anything there is removed, read or written."""
    for n in _FILES:
        path = os.path.join(out, n)
        try:
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and n == "runs.jsonl" and not fresh:
                open(path, "rb").close()
        except FileNotFoundError:
            continue
        except OSError as e:
            raise UsageError(f"--out {out}: cannot read its {n}: {e.strerror}") from None
        if not stat.S_ISREG(st.st_mode):
            what = "a directory" if stat.S_ISDIR(st.st_mode) else \
                "a symbolic link" if stat.S_ISLNK(st.st_mode) else "not a regular file"
            raise UsageError(f"--out {out}: its {n} is {what}, not the sweep's file; move it away or give another --out")


def _file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _check_out(out, sweep_file, fresh):
    """The results directory (made by _hold_out): a new or empty one, or one that sweep.json says is a sweep's: this
    sweep's is resumed, another's refused; --fresh starts anew in either. A directory of other files
    is refused before anything is written there (its files are not a sweep's to replace, nor its
    journal a sweep's runs)."""
    try:
        entries = os.listdir(out)
    except OSError as e:
        raise UsageError(f"--out {out}: cannot read the results directory: {e.strerror}") from None
    state = os.path.join(out, "sweep.json")
    me = {"digest": sweep_file.digest(), "file": sweep_file.path, "total": sweep_file.total(), "module": sweep_file.module,
          "module_sha256": _file_sha256(sweep_file.module)}
    old = _read_state(out, state) if "sweep.json" in entries else None
    if old is None and entries:
        raise UsageError(f"--out {out}: not empty and not a sweep's results directory (it has no sweep.json); "
                         "give a new or empty directory")
    if old is not None and old.get("digest") != me["digest"] and not fresh:
        raise UsageError(f"{out} holds the results of another sweep ({old.get('file')}); give another --out, "
                         "or --fresh to start this sweep there anew")
    # A directory of a sweep from before the module's digest was kept takes the module as it is now.
    if old is not None and old.get("module_sha256") not in (None, me["module_sha256"]) and not fresh:
        raise UsageError(f"{out} holds runs of another build of {sweep_file.module} (the file has changed since "
                         "they ran), which the runs to come would be mixed with; give another --out, or --fresh to "
                         "start this sweep there anew")
    if old is not None:
        _check_files(out, fresh)
    if old is not None and fresh:
        for n in _FILES:
            if os.path.exists(os.path.join(out, n)):
                os.remove(os.path.join(out, n))
    if old != me:
        with _writing(state), open(state, "w") as f:
            json.dump(me, f, indent=1)


# -- progress ------------------------------------------------------------------------------------

class _Progress:
    def __init__(self, total, done, stream, enabled):
        """done: the rows of the runs finished before (a resumed sweep), counted in as done and failed."""
        self.total, self.done = total, len(done)
        self.failed = sum(1 for r in done if r.get("status") != "ok")
        self.stream, self.enabled = stream, enabled
        self.start = time.monotonic()
        self.ran = 0
        self.last = 0.0
        self.last_row = None
        self.tty = enabled and hasattr(stream, "isatty") and stream.isatty()

    def add(self, row):
        self.done += 1
        self.ran += 1
        self.last_row = time.monotonic()
        if row.get("status") != "ok":
            self.failed += 1
        self.show()

    def line(self):
        el = time.monotonic() - self.start
        rate = self.ran / el if el > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else math.nan
        eta = f", {left:.0f} s left" if math.isfinite(left) and self.done < self.total else ""
        return f"{self.done} / {self.total} runs done ({self.failed} failed), {rate:.1f} runs/s{eta}"

    def show(self, final=False):
        if not self.enabled:
            return
        now = time.monotonic()
        if not final and now - self.last < (0.5 if self.tty else 5.0) and self.done < self.total:
            return
        self.last = now
        text = self.line()
        if final and getattr(self, "_shown", None) == (self.done, self.failed) and not self.tty:
            return
        self._shown = (self.done, self.failed)
        if self.tty:
            self.stream.write("\r" + text + ("\n" if final else ""))
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


# -- the cluster ---------------------------------------------------------------------------------

def _client(scheduler, workers):
    import dask
    from distributed import Client, LocalCluster
    if scheduler:
        try:
            return Client(scheduler), None
        except (OSError, ValueError, TypeError) as e:  # not reached in time, or not an address
            why = " ".join(str(e).split()) or type(e).__name__
            raise UsageError(f"--scheduler {scheduler}: cannot connect to a Dask scheduler there: {why}") from None
    # A worker that dies is noticed at once; the sweep itself retries its task once.
    # Each worker holds only the task it runs (none queued behind it), so a worker that dies
    # takes no other run with it. Set for this cluster's scheduler alone (it reads them as it starts), not
    # for the clusters the caller makes afterwards.
    settings = {"distributed.scheduler.allowed-failures": 0, "distributed.scheduler.worker-saturation": 1.0}
    pkg_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.pathsep.join([pkg_parent] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    import logging
    import signal
    # Ctrl-C is for this process, which stops the cluster: the worker processes (and the ones
    # their nannies start again) inherit SIGINT ignored, so that they do not each stop on it with
    # a traceback of their own. Only the main thread may change how a signal is handled: a sweep
    # run from another thread (a notebook's, say) leaves it as it is.
    main = threading.current_thread() is threading.main_thread()
    interrupt = signal.signal(signal.SIGINT, signal.SIG_IGN) if main else None
    try:
        with warnings.catch_warnings(), dask.config.set(settings):
            # The scheduler's HTTP server (no dashboard here) takes another port when 8787 is taken, by
            # another cluster say: no news to the sweep's user.
            warnings.filterwarnings("ignore", message="Port 8787 is already in use", category=UserWarning)
            cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR, env={"PYTHONPATH": path})
    finally:
        if interrupt is not None:
            signal.signal(signal.SIGINT, interrupt)
    return Client(cluster), cluster


def _address(client):
    try:
        return f" {client.scheduler.address}"
    except AttributeError:
        return ""


def _close_lost(client):
    """Closes a client that lost its scheduler and is trying to reach it again: Dask logs the attempt, cut
    short, with tracebacks (under the names of the modules it runs in) that are no news to the sweep's user."""
    import logging
    logging.disable(logging.CRITICAL)
    try:
        client.close()
    finally:
        logging.disable(logging.NOTSET)


def _lost(exc):
    return type(exc).__name__ in ("KilledWorker", "CommClosedError", "StreamClosedError") or \
        "worker" in str(exc).lower()


def _execute(client, sweep_file, todo, journal, progress, on_row):
    """Submits the runs in batches (at most a few per worker in flight) and writes each finished
    run to the journal."""
    from distributed import as_completed
    task = sweep_file.task()
    batches = [todo[k:k + sweep_file.batch] for k in range(0, len(todo), sweep_file.batch)]
    nworkers = max(1, len(client.scheduler_info().get("workers", {})))
    cap = max(8, 4 * nworkers)
    pending = iter(batches)
    attempts = {}
    ac = as_completed()

    def submit(batch, attempt):
        f = client.submit(run_batch, task, batch, pure=False, retries=0)
        attempts[f.key] = (batch, attempt)
        ac.add(f)

    for b in batches[:cap]:
        submit(b, 1)
    for _ in range(min(cap, len(batches))):
        next(pending)
    for f in ac:
        batch, attempt = attempts.pop(f.key)
        if f.status == "cancelled":  # the sweep cancels none of its tasks: the client lost the scheduler
            raise SchedulerLost(f"lost the connection to the Dask scheduler{_address(client)} while runs were under "
                                "way; the finished runs are kept: run the same command again to resume")
        if f.status == "finished":
            rows = f.result()
        else:
            exc = f.exception()
            if attempt == 1:
                submit(batch, 2)
                f.release()
                continue
            why = "worker lost (retried once)" if _lost(exc) else "task failed (retried once)"
            rows = [dict(run=k, **values, **{m: math.nan for m in sweep_file.metrics}, status="failed",
                         error=f"{why}: {type(exc).__name__}: {exc}", seconds=math.nan) for k, values in batch]
        f.release()
        for row in rows:
            row["attempts"] = attempt
        with _writing(journal.name):
            journal.writelines(json.dumps(row) + "\n" for row in rows)
            journal.flush()
        for row in rows:
            on_row(row)
            progress.add(row)
        b = next(pending, None)
        if b is not None:
            submit(b, 1)


@contextlib.contextmanager
def _writing(path):
    """An error writing the file at path (a full disk, a file size limit) names it, as an error opening it
    does: the command line says which file it could not write, in one line."""
    try:
        yield
    except OSError as e:
        if e.filename is not None or not e.errno:
            raise
        raise OSError(e.errno, e.strerror, path) from None


# -- results and summary -------------------------------------------------------------------------

def _table(sweep_file, rows):
    import pandas as pd
    cols = ["run"] + sweep_file.columns + sweep_file.metrics
    extra = sorted({k for r in rows for k in r} - set(cols) - {"status", "error", "attempts", "seconds"})
    cols += extra + ["status", "error", "attempts", "seconds"]
    t = pd.DataFrame(rows, columns=cols).sort_values("run").reset_index(drop=True)
    return t


def _write_results(out, t):
    """Writes results.csv, and results.parquet when pyarrow is importable; returns a note when it is not
    (a results.parquet an earlier call wrote, which the table has outgrown, is removed then)."""
    with _writing(os.path.join(out, "results.csv")):
        t.to_csv(os.path.join(out, "results.csv"), index=False)
    parquet = os.path.join(out, "results.parquet")
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        note = "no results.parquet: pyarrow is not importable here; results.csv holds the table"
        if os.path.exists(parquet):
            os.remove(parquet)
            note += " (the results.parquet of an earlier call, out of date now, is removed)"
        return note
    with _writing(parquet):
        t.to_parquet(parquet, index=False)
    return None


def _best(sweep_file, t):
    ok = t[(t["status"] == "ok") & t[sweep_file.objective].notna()]
    if ok.empty:
        return None, ok
    ranked = ok.sort_values(sweep_file.objective, ascending=not sweep_file.maximize, kind="stable")
    return ranked.iloc[0], ranked


def _summary(out, sweep_file, t, ranked, seconds, ran, notes):
    ok = int((t["status"] == "ok").sum())
    lines = [f"# Sweep {os.path.basename(sweep_file.path)}", "",
             f"- module: {sweep_file.module} ({sweep_file.model}), duration {sweep_file.duration if sweep_file.duration else 'the scenario'}"
             f"{' s' if sweep_file.duration else ''} per run",
             f"- {sweep_file.kind}: {len(t)} runs, {ok} ok, {len(t) - ok} failed",
             f"- this call: {ran} runs in {seconds:.1f} s" + (f" ({ran / seconds:.1f} runs/s, cluster start included)"
                                                             if seconds > 0 and ran else ""),
             f"- objective: {'largest' if sweep_file.maximize else 'smallest'} {sweep_file.objective}"
             + (f" over t = {sweep_file.window[0]:g} to {sweep_file.window[1]:g} s" if sweep_file.window and sweep_file.window[1] else
                (f" from t = {sweep_file.window[0]:g} s" if sweep_file.window else ""))]
    lines += [f"- {n}" for n in notes] + [""]
    fixed = {f"{g}:{n}": v for g, d in sweep_file.fixed.items() for n, v in d.items()}
    if fixed:
        lines += ["Fixed settings: " + ", ".join(f"`{k}` = {v}" for k, v in fixed.items()), ""]
    show = sweep_file.columns + sweep_file.metrics
    if not ranked.empty:
        lines += ["## Best settings", "", "| rank | run | " + " | ".join(show) + " |",
                  "|" + "---|" * (len(show) + 2)]
        for k, (_, r) in enumerate(ranked.head(10).iterrows(), start=1):
            lines.append(f"| {k} | {r['run']} | " + " | ".join(f"{r[c]:.6g}" if isinstance(r[c], float) else str(r[c])
                                                              for c in show) + " |")
        lines.append("")
    bad = t[t["status"] != "ok"]
    if not bad.empty:
        lines += ["## Failed runs", ""]
        for _, r in bad.head(20).iterrows():
            lines.append(f"- run {r['run']} (" + ", ".join(f"{c} = {r[c]}" for c in sweep_file.columns) + f"): {r['error']}")
        if len(bad) > 20:
            lines.append(f"- ... and {len(bad) - 20} more (results.csv)")
        lines.append("")
    lines += ["![summary](summary.png)", ""]
    with _writing(os.path.join(out, "summary.md")), open(os.path.join(out, "summary.md"), "w") as f:
        f.write("\n".join(lines))


def _grid_ticks(values, most=12):
    """Where the heat-map labels an axis of a grid, and the labels: every point of a short axis, else
    `most` of them evenly apart, the first and the last among them (a label for each of 100 points
    would print them over one another)."""
    k = range(len(values)) if len(values) <= most else \
        sorted({round(i) for i in [j * (len(values) - 1) / (most - 1) for j in range(most)]})
    return list(k), [f"{values[i]:.3g}" for i in k]


def _axis_positions(z):
    """Where the values go on an axis of parallel coordinates: 0 to 1 over the finite ones; inf (a force
    limit of none) at the axis's top end, the finite values then up to 0.9 (-inf alike at the bottom)."""
    import numpy as np
    finite = np.isfinite(z)
    if not finite.any():
        return np.where(np.isnan(z), np.nan, (z > 0).astype(float))
    zlo, zhi = z[finite].min(), z[finite].max()
    at = (z - zlo) / (zhi - zlo if zhi > zlo else 1.0)
    low, high = (0.1 if (z == -np.inf).any() else 0.0), (0.9 if (z == np.inf).any() else 1.0)
    if (low, high) != (0.0, 1.0):
        at = low + at * (high - low)
    at[z == np.inf], at[z == -np.inf] = 1.0, 0.0
    return at


def _figure(out, sweep_file, t):
    # Drawn without pyplot, so that a caller's backend (a notebook's) is left as it is.
    import matplotlib
    import matplotlib.cm
    import matplotlib.colors
    import numpy as np
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure
    ok = t[(t["status"] == "ok") & t[sweep_file.objective].notna()]
    obj = sweep_file.objective
    cols = [c for c in sweep_file.columns if t[c].map(lambda v: isinstance(v, (int, float))).all()]
    fig, lines = None, None
    if sweep_file.kind == "grid" and len(cols) >= 2 and not ok.empty:
        a, b = cols[0], cols[1]
        agg = ok.groupby([b, a])[obj].agg("max" if sweep_file.maximize else "min").unstack(a)
        fig = Figure(figsize=(7, 5.5))
        ax = fig.subplots()
        im = ax.imshow(agg.values, origin="lower", aspect="auto", cmap="viridis" if sweep_file.maximize else "viridis_r")
        ax.set_xticks(*_grid_ticks(agg.columns), rotation=45)
        ax.set_yticks(*_grid_ticks(agg.index))
        ax.set_xlabel(a)
        ax.set_ylabel(b)
        others = " (best over the other axes)" if len(cols) > 2 else ""
        ax.set_title(f"{obj}{others}")
        fig.colorbar(im, ax=ax, label=obj)
    elif cols and not ok.empty:
        show = cols + [obj]
        v = ok[show].astype(float).values
        logs = {a.column for a in sweep_file.axes if a.log}
        z = v.copy()
        for i, c in enumerate(show):  # log-scaled axes drawn on their log scale
            if c in logs and (v[:, i] > 0).all():
                z[:, i] = np.log(v[:, i])
        lo, hi = np.nanmin(v, axis=0), np.nanmax(v, axis=0)
        z = np.column_stack([_axis_positions(z[:, i]) for i in range(z.shape[1])])
        fig = Figure(figsize=(max(6, 1.9 * len(show)), 5))
        ax = fig.subplots()
        order = np.argsort(v[:, -1])[::-1] if not sweep_file.maximize else np.argsort(v[:, -1])
        cmap = matplotlib.colormaps["viridis_r" if not sweep_file.maximize else "viridis"]
        norm = matplotlib.colors.Normalize(lo[-1], hi[-1])
        # One line per run, all in one collection (a Line2D each would take about 1 ms per run to make and
        # draw): drawn in order, the best last, on top.
        x = np.broadcast_to(np.arange(len(show), dtype=float), z.shape)
        lines = LineCollection(np.stack([x, z], axis=-1)[order], colors=cmap(norm(v[order, -1])), alpha=0.5,
                               linewidths=0.8, capstyle="projecting", joinstyle="round")
        ax.add_collection(lines)
        ax.autoscale_view()
        short = [c.split(":", 1)[0] + ":" + c.rsplit("/", 1)[-1] if "/" in c else c for c in show]
        ax.set_xticks(range(len(show)), [f"{c}{' (log)' if show[i] in logs else ''}\n[{lo[i]:.3g}, {hi[i]:.3g}]"
                                         for i, c in enumerate(short)], fontsize=8)
        ax.set_yticks([])
        ax.set_title(f"parallel coordinates, coloured by {obj}")
        fig.colorbar(matplotlib.cm.ScalarMappable(norm=norm, cmap=cmap), ax=ax, label=obj)
    if fig is None:
        fig = Figure(figsize=(6, 3))
        ax = fig.subplots()
        ax.text(0.5, 0.5, "no successful run to show", ha="center", va="center")
        ax.set_axis_off()
    fig.tight_layout()
    with _writing(os.path.join(out, "summary.png")):
        _save(fig, lines, os.path.join(out, "summary.png"))


# Parallel coordinates of this many runs or more are drawn in bands of rows, a process each (below).
_BANDS_FROM = 50_000
_band_job = None  # (figure, its lines, dpi): what the processes that draw the bands draw


def _save(fig, lines, path, dpi=110):
    """Saves the figure (lines: its collection of lines, or None) as PNG. Of a figure of many lines nearly
    all the time is their pixels (some 60 microseconds a line of a thousand pixels), so then forked processes
    each draw the figure with its lines clipped to a band of rows, and the bands make up the image: the figure
    drawn at once, each pixel's lines blended in the same order, but for where a band's edge cuts a line
    (placed to 1/256 of a pixel, it moves the coverage of that line's pixels by a step or so)."""
    import concurrent.futures
    import multiprocessing
    import matplotlib.image
    import numpy as np
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    if (lines is None or len(lines.get_paths()) < _BANDS_FROM or cpus < 2
            or "fork" not in multiprocessing.get_all_start_methods()):
        fig.savefig(path, dpi=dpi)
        return
    global _band_job
    n = min(cpus, 16)
    h = int(fig.get_figheight() * dpi)
    edges = [round(k * h / n) for k in range(n)] + [1 << 30]  # the last band to the bottom, whatever its row
    _band_job = (fig, lines, dpi)
    try:
        with concurrent.futures.ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("fork")) as pool:
            bands = list(pool.map(_draw_band, zip(edges[:-1], edges[1:])))
    finally:
        _band_job = None
    h, w = bands[0][:2]
    image = np.frombuffer(b"".join(b for _, _, b in bands), dtype=np.uint8).reshape(h, w, 4)
    matplotlib.image.imsave(path, image, format="png", origin="upper", dpi=dpi)


def _draw_band(rows):
    """In a forked process: the figure of _band_job drawn with its lines clipped to rows [r0, r1) (from the
    top) -> (the image's height, width, those rows' RGBA bytes)."""
    import io
    from matplotlib.transforms import Bbox
    fig, lines, dpi = _band_job
    fig.dpi = dpi
    w, h = (int(v) for v in fig.bbox.size)
    r0, r1 = min(rows[0], h), min(rows[1], h)
    box = Bbox.intersection(lines.axes.bbox.frozen(), Bbox([[0, h - r1], [w, h - r0]]))
    if box is None or r0 == r1:
        lines.set_visible(False)
    else:
        lines.set_clip_box(box)
    raw = io.BytesIO()
    fig.savefig(raw, format="rgba", dpi=dpi)
    return h, w, raw.getvalue()[r0 * w * 4:r1 * w * 4]


# -- the sweep -----------------------------------------------------------------------------------

def run(sweep_file, out=None, scheduler=None, workers=None, progress=True, fresh=False, stream=None):
    """Runs (or resumes) a sweep; returns a SweepResult. sweep_file: a path or a loaded SweepFile.
    workers: the size of the LocalCluster the sweep starts without a scheduler (default: one per core);
    with a scheduler the cluster's own workers run, and workers is refused, as --workers is."""
    _check_options(out, scheduler, workers)
    workers = None if workers is None else int(workers)
    if not isinstance(sweep_file, _sweepfile.SweepFile):
        sweep_file = _sweepfile.load(sweep_file)
    if out is None:
        out = os.path.splitext(sweep_file.path)[0]
        if out == sweep_file.path:
            raise UsageError(f"{sweep_file.path}: the results go beside the sweep file, in its name without .toml, "
                             "which is the file itself here; give --out (out=), or name the file NAME.toml")
    else:
        out = absolute(out, "out")
    held = _hold_out(out)
    try:
        return _run_in(out, sweep_file, scheduler, workers, progress, fresh, stream)
    finally:
        os.close(held)


# workers= (--workers) is the size of the LocalCluster the sweep starts; with a scheduler there is none.
_WORKERS_WITH_SCHEDULER = "--workers sets the size of the LocalCluster; with --scheduler the cluster's own workers run"


def _check_options(out, scheduler, workers):
    """An empty --out or --scheduler is refused rather than taken for the current directory or for no
    scheduler (a LocalCluster of a worker per core); so is a LocalCluster of no workers, and a number
    of workers given with a scheduler, as the command line refuses it."""
    if out is not None and os.fspath(out) in ("", b""):
        raise UsageError("--out: the path is empty; give the results directory (or leave --out out for the sweep "
                         "file's name without .toml)")
    if scheduler is not None and not str(scheduler).strip():
        raise UsageError("--scheduler: the address is empty; give a Dask scheduler's address (tcp://HOST:8786), "
                         "or leave --scheduler out for a LocalCluster")
    # Any whole number type (numpy's too: a count a notebook computed), but not True or False.
    if workers is not None and (not isinstance(workers, numbers.Integral) or isinstance(workers, bool)
                                or workers < 1):
        raise UsageError(f"--workers {workers!r}: give a whole number of worker processes, 1 or more")
    if workers is not None and scheduler is not None:
        raise UsageError(_WORKERS_WITH_SCHEDULER)


def _hold_out(out):
    """Makes the results directory and takes its lock (an flock on the directory itself, so that no file
    is added to it), held while the sweep runs: a second sweep there (the same command started again
    while the first still runs, say) would run every run again and write the same files; it is refused
    before anything there is read or removed."""
    if os.path.lexists(out) and not os.path.isdir(out):
        raise UsageError(f"--out {out}: exists and is not a directory; give a directory for the results")
    try:
        os.makedirs(out, exist_ok=True)
        fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise UsageError(f"--out {out}: cannot make the results directory: {e.strerror}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno == errno.EWOULDBLOCK:
            os.close(fd)
            raise UsageError(f"--out {out}: another sweep is running there (the directory is locked); wait for it "
                             "to end, or give another --out") from None
        # A file system without such locks: the sweep runs unguarded, as before.
    return fd


def _run_in(out, sweep_file, scheduler, workers, progress, fresh, stream):
    _check_out(out, sweep_file, fresh)
    total = sweep_file.total()
    jpath = os.path.join(out, "runs.jsonl")
    runs = dict(sweep_file.runs())
    done = _read_journal(jpath, runs)
    todo = [(k, v) for k, v in runs.items() if k not in done]
    stream = stream or sys.stderr
    prog = _Progress(total, list(done.values()), stream, progress)
    if progress and done:
        stream.write(f"resuming: {len(done)} of {total} runs done already, {len(todo)} to run\n")
    rows = list(done.values())
    start = time.monotonic()
    ready = start
    if todo:
        client, cluster = _client(scheduler, workers)
        ready = time.monotonic()
        prog.start = ready
        try:
            journal = open(jpath, "a")
            try:
                _execute(client, sweep_file, todo, journal, prog, rows.append)
            finally:
                with _writing(jpath):
                    journal.close()
        except SchedulerLost:
            _close_lost(client)
            raise
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    end = prog.last_row or time.monotonic()
    seconds = time.monotonic() - start
    prog.show(final=True)
    t = _table(sweep_file, rows)
    notes = [n for n in [_write_results(out, t)] if n]
    best, ranked = _best(sweep_file, t)
    _summary(out, sweep_file, t, ranked, seconds, prog.ran, notes)
    _figure(out, sweep_file, t)
    return SweepResult(t, best, out, prog.ran, len(done), seconds, end - ready if todo else 0.0, notes)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m vqmod.sweep", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("sweep_file", metavar="SWEEP.toml", help="the sweep file (TOML)")
    p.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    p.add_argument("--workers", type=int, help="worker processes of the LocalCluster (default: one per core)")
    p.add_argument("--out", help="results directory: new, empty or a sweep's (default: the sweep file's path "
                   "without .toml)")
    p.add_argument("--fresh", action="store_true", help="start anew, dropping the runs already in --out (a sweep's "
                   "results directory)")
    p.add_argument("--quiet", action="store_true", help="no progress lines")
    a = p.parse_args(argv)
    if a.workers is not None and a.workers < 1:
        p.error("--workers must be 1 or more")
    if a.workers is not None and a.scheduler:
        p.error(_WORKERS_WITH_SCHEDULER)
    import signal
    # `kill PID` (a batch system's or a service manager's stop, `timeout`) stops the sweep as Ctrl-C does:
    # the cluster is closed and the finished runs are kept.
    term = signal.signal(signal.SIGTERM, _terminated)
    try:
        r = run(a.sweep_file, out=a.out, scheduler=a.scheduler, workers=a.workers, progress=not a.quiet, fresh=a.fresh)
    except (UsageError, SchedulerLost) as e:
        print(f"vqmod.sweep: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        if e.filename is None:
            raise
        # A file the sweep cannot read or write, such as a results directory of no write permission (the
        # runs finished until then stay in the journal).
        print(f"vqmod.sweep: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    except KeyboardInterrupt as e:
        how = "stopped (SIGTERM)" if isinstance(e, _Terminated) else "interrupted"
        print(f"\nvqmod.sweep: {how}; the finished runs are kept: run the same command again to resume",
              file=sys.stderr)
        return 128 + signal.SIGTERM if isinstance(e, _Terminated) else 130
    finally:
        signal.signal(signal.SIGTERM, term)
    for n in r.notes:
        print(f"vqmod.sweep: {n}", file=sys.stderr)
    failed = int((r.table["status"] != "ok").sum())
    print(f"vqmod.sweep: {len(r.table)} runs ({r.ran} run now, {r.resumed} found done), {failed} failed; "
          f"results in {r.out}")
    if r.best is not None:
        settings = ", ".join(f"{c} = {r.best[c]}" for c in _setting_columns(r))
        print(f"  best: run {r.best['run']}: {settings}")
    return 0


class _Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the sweep is, as Ctrl-C raises KeyboardInterrupt."""


def _terminated(signum, frame):
    raise _Terminated()


def _setting_columns(r):
    return [c for c in r.table.columns if ":" in c]


if __name__ == "__main__":
    sys.exit(main())
