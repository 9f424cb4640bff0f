#!/usr/bin/python3
"""PNG figures of one vqhost run, or of several runs overlaid: the path in
the x-y plane with the desired path (kestrun) or the waypoint route
(velmora), and the commands and errors over time.

usage: /usr/bin/python3 scripts/plot_run.py RUN.csv [MORE.csv ...] [--out DIR]
           [--model kestrun|velmora|engine] [--module FILE] [--waypoints "x1,y1;x2,y2;..."]

RUN.csv is the file `vqhost run --csv` writes: a time column, the inputs as
columns input/<port name> (when the run recorded them), every output and
every probed signal. For kestrun the vessel position and the elliptic path's
settings (x_c, y_c, r_x, r_y) come from the input columns, or else from the
probed input signals ".../ x:1", ".../ y:1", ".../x_c:1", ...; velmora echoes
its position in its outputs, and its route is the module's waypoint
parameter: from --waypoints, else the defaults that `vqhost inspect --json`
reads from --module, else from the run record vqhost-run.json beside the CSV
(its --set of the waypoints, whole or element by element over the defaults of
the module it names, or those defaults), else the
defaults of the velmora module beside vqhost, else the route the modules are
built with.

A closed-loop run (`vqhost sim --csv`) also holds the simulated vessel's
columns plant/x, plant/y, plant/psi, plant/u, plant/v, plant/r and its force
plant/X_cmd ... (commanded) and plant/X ... (applied, after the limits). The
figures then show the vessel's true path, the commanded and the applied force
over time, and a figure *_vessel.png with the true against the estimated
velocities, the heading wraps marked (the yaw-rate estimate jumps there) and,
for kestrun, the distance to the ellipse.

Several CSV files give one set of figures named overlay_<names>_*.png (for names
longer than 60 characters overlay_<first>_and_<N>_more_<hash of the files>_*.png), every
run in its own colour and named by its file name in the legends (with its
directories when files share a name: k1/run.csv, k2/run.csv).

Every problem with the input (a missing, unreadable, binary or empty file,
an --out that names a file or a directory that takes no file) is one line on
the standard error and exit status 2. A CSV that ends in part of a row, without its newline (a run still
writing the file), is drawn without that row, and a note says so.
"""
import argparse
import csv
import decimal
import fcntl
import glob
import hashlib
import io
import json
import math
import os
import re
import stat
import subprocess
import sys
import tempfile

import matplotlib
import matplotlib.colors
# Figures of their own, drawn without pyplot: no display is needed, and a caller's backend (a
# notebook's, when vqmod.plot draws them) is left as it is.
from matplotlib.figure import Figure

# The route the velmora modules are built with (WP data, column after column).
VELMORA_ROUTE = [(3.0, -1.75), (7.0, -1.75), (7.0, 1.75), (3.0, 1.75), (3.0, -1.75)]
CSV_LIMIT = 256 << 20
# A route given by hand lies within this distance of the origin on each axis, in metres: the
# simulated vessel starts no further out (the plant's bound on x0 and y0), and beyond it the route
# and the vessel's path share no useful axes (towards the largest doubles the axis ticks overflow).
WAYPOINT_BOUND = 1e7
COLOURS = matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]
# The runs of an overlay, each in its own colour: not those of the desired ellipse (orange) and
# of the waypoint route (gray), which every overlay draws too.
RUN_COLOURS = [c for c in COLOURS if matplotlib.colors.to_hex(c) not in
               (matplotlib.colors.to_hex("tab:orange"), matplotlib.colors.to_hex("tab:gray"))]


class PlotError(Exception):
    """A problem with the input, reported as one line (exit status 2)."""


class BadRoute(PlotError):
    """A route whose waypoints are not positions: refused wherever it comes from, never replaced
    by another route."""


class OutputError(Exception):
    """A figure or the standard output could not be written (exit status 1)."""


class Run:
    def __init__(self, path, header, cols, note=None):
        self.path, self.header, self.cols = path, header, cols
        self.label = os.path.basename(path)
        self.note = note  # what was left out of the file, or None


def being_written(f):
    """Whether a run holds the file locked as it writes it (vqhost run --csv)."""
    try:
        fcntl.flock(f.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    fcntl.flock(f.fileno(), fcntl.LOCK_UN)
    return False


def is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def read_run(path):
    try:
        st = os.stat(path)
    except OSError as e:
        raise PlotError(f"cannot read {path}: {e.strerror}")
    if stat.S_ISDIR(st.st_mode):
        raise PlotError(f"{path} is a directory, not a run's CSV file")
    if not stat.S_ISREG(st.st_mode):
        raise PlotError(f"{path} is not a regular file")
    if st.st_size > CSV_LIMIT:
        # Every value of the file is held to draw it (some 10 times the file's size).
        raise PlotError(f"run CSV {path} is too large to plot ({st.st_size} bytes; at most {CSV_LIMIT}): record "
                        "fewer columns (vqhost run --probe only the signals to draw; --trace without --probe puts "
                        "every signal in the CSV) or a shorter run (--duration)")
    try:
        with open(path, "rb") as f:
            raw = f.read()
            writing = being_written(f)
    except OSError as e:
        raise PlotError(f"cannot read {path}: {e.strerror}")
    if b"\0" in raw:
        raise PlotError(f"{path} is not a CSV file (it holds binary data)")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise PlotError(f"{path} is not a CSV file (not UTF-8 text at byte {e.start})")
    # A byte order mark (an editor's), as vqhost's CSV reader takes it.
    text = text[1:] if text.startswith("\ufeff") else text
    try:
        rows = list(csv.reader(text.splitlines()))
    except csv.Error as e:
        raise PlotError(f"{path}: not a CSV file: {e}")
    if not rows:
        raise PlotError(f"{path}: empty file, not a run's CSV")
    header = rows[0]
    if "time" not in header:
        raise PlotError(f"{path}: no time column: not a run's CSV")
    if len(set(header)) != len(header):
        raise PlotError(f"{path}: a column name appears twice in the header")
    note = None
    if len(rows) >= 2 and not text.endswith(("\n", "\r")) and \
            (writing or len(rows[-1]) < len(header) or not all(is_number(v) for v in rows[-1])):
        # The CSV of a run still writing it (or of one killed outright) ends in part of a row. One
        # cut in its last field has all its fields, the last short ("1.2e-05" as "1.2") or empty:
        # left out too while the run holds the file, or when that field is no number. A whole row
        # without its newline in a file no run writes (one made by hand) is kept.
        note = f"{path}:{len(rows)}: the last line is part of a row (a run still writing the file?): left out"
        rows.pop()
    if len(rows) < 2:
        raise PlotError(f"{path}: only a header, no rows to plot")
    cols = {name: [] for name in header}
    for n, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise PlotError(f"{path}:{n}: {len(row)} fields, the header has {len(header)}")
        for name, v in zip(header, row):
            try:
                cols[name].append(float(v))
            except ValueError:
                raise PlotError(f"{path}:{n}: column \"{name}\": not a number: {v[:40]!r}")
    return Run(path, header, cols, note)


def input_column(cols, port_suffix):
    """The recorded input whose port name ends with `port_suffix`."""
    for name in cols:
        if name.startswith("input/") and name.endswith(port_suffix):
            return cols[name]
    return None


def find(cols, *suffixes):
    """The first output or signal column whose name ends with one of the suffixes."""
    for s in suffixes:
        for name in cols:
            if name.endswith(s) and not name.startswith("input/"):
                return cols[name]
    return None


def wrap(a):
    return (a + math.pi) % (2 * math.pi) - math.pi


def is_sim(cols):
    """A closed-loop run: the simulated vessel's pose is in the columns (all of it: a CSV cut down
    by hand may hold some of them)."""
    return all(f"plant/{n}" in cols for n in ("x", "y", "psi"))


def jump_times(t, angle):
    """Times at which an angle jumps across +-pi."""
    if angle is None:
        return []
    return [t[k] for k in range(1, len(angle)) if abs(angle[k] - angle[k - 1]) > math.pi]


def mark_wraps(fig, runs):
    """Dotted red: the measured heading wraps; dashed purple: the desired heading
    wraps (one run only: with several, the marks of one would hide the others)."""
    if fig is None or len(runs) != 1 or not is_sim(runs[0].cols):
        return
    cols = runs[0].cols
    for ax in fig.axes:
        for w in jump_times(cols["time"], cols.get("plant/psi")):
            ax.axvline(w, color="tab:red", linestyle=":", linewidth=0.8)
        for w in jump_times(cols["time"], find(cols, "Maneuvering/ psi_d")):
            ax.axvline(w, color="tab:purple", linestyle="--", linewidth=0.8)


def ellipse_distance(x, y, xc, yc, rx, ry):
    """Distance from (x, y) to the ellipse, by the nearest of 720 points refined on its interval."""
    n = 720
    best, at = min((math.hypot(x - xc - rx * math.cos(2 * math.pi * k / n), y - yc - ry * math.sin(2 * math.pi * k / n)), k)
                   for k in range(n))
    lo, hi = 2 * math.pi * (at - 1) / n, 2 * math.pi * (at + 1) / n
    for _ in range(40):
        a, b = lo + (hi - lo) / 3, hi - (hi - lo) / 3
        if math.hypot(x - xc - rx * math.cos(a), y - yc - ry * math.sin(a)) < \
                math.hypot(x - xc - rx * math.cos(b), y - yc - ry * math.sin(b)):
            hi = b
        else:
            lo = a
    th = (lo + hi) / 2
    return min(best, math.hypot(x - xc - rx * math.cos(th), y - yc - ry * math.sin(th)))


def force_panels(cols):
    """The simulated vessel's force: commanded (the module's, spikes included, on a
    symmetric log scale) and applied (after the plant's limits)."""
    if not is_sim(cols):
        return []
    return [
        ("commanded force (symlog)", [(f"{n}_cmd", cols.get(f"plant/{n}_cmd")) for n in ("X", "Y", "N")]),
        ("applied force [N, N m]", [(n, cols.get(f"plant/{n}")) for n in ("X", "Y", "N")]),
    ]


def robust_limits(series):
    vals = sorted(v for s in series if s is not None for v in s if math.isfinite(v))
    if not vals:
        return (-1, 1)
    lo, hi = vals[int(0.01 * (len(vals) - 1))], vals[int(0.99 * (len(vals) - 1))]
    pad = 0.3 * (hi - lo) + 1e-3
    return (lo - pad, hi + pad)


def guess_model(cols):
    if any(n.endswith("Maneuvering/ x_d") for n in cols):
        return "kestrun"
    if any(n.endswith("Path controller/psi_d") for n in cols):
        return "velmora"
    if "RPM" in cols:
        return "engine"
    return None


def write_whole(path, data):
    """Writes `data` to `path` complete or not at all: beside its place and renamed into it, so a
    figure that cannot be written whole (a full disk) leaves an earlier file of that name as it was.
    A symbolic link stays and its file is replaced; the file keeps the permissions it had. Where
    no file can be made beside it, it is written in place, as vqhost writes its other outputs."""
    place = os.path.realpath(path)
    try:
        st = os.stat(place)
    except FileNotFoundError:
        st = None
    fd = None
    if st is None or stat.S_ISREG(st.st_mode):
        try:
            fd, tmp = tempfile.mkstemp(dir=os.path.dirname(place), prefix="." + os.path.basename(place) + ".",
                                       suffix=".part")
        except OSError:
            pass
    if fd is None:
        # A device or a pipe, or a place beside which no file can be made: written through.
        with open(place, "wb") as f:
            f.write(data)
        return
    if st is not None:
        mode = stat.S_IMODE(st.st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, place)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class Written(list):
    """The figures written, in order, and the figures left out (`skipped`: their paths) because
    the CSV holds none of their columns."""

    def __init__(self):
        super().__init__()
        self.skipped = []


def save(fig, out, stem, what, written):
    """Writes the figure; a figure that is None (no column of it in the CSV) is left out, and
    named in `written.skipped` where `written` has that list."""
    path = os.path.join(out, f"{stem}_{what}.png")
    if fig is None:
        if hasattr(written, "skipped"):
            written.skipped.append(path)
        return
    fig.tight_layout()
    png = io.BytesIO()
    fig.savefig(png, format="png", dpi=110)
    try:
        write_whole(path, png.getvalue())
    except OSError as e:
        raise OutputError(f"cannot write {path}: {e.strerror}")
    written.append(path)


def run_style(runs, k):
    """Colour and label prefix of run k: one colour per run when several are overlaid."""
    if len(runs) == 1:
        return None, ""
    return RUN_COLOURS[k % len(RUN_COLOURS)], runs[k].label + ": "


def time_panels(runs, panels_of, title):
    """Panels over time; `panels_of(cols)` gives (label, [(name, series)]) for a run.
    Every run's series of a panel share its axes. None when no run has a series of any panel."""
    per_run = [panels_of(r.cols) for r in runs]
    labels = []
    for panels in per_run:
        for label, series in panels:
            if label not in labels and any(s is not None for _, s in series):
                labels.append(label)
    if not labels:
        return None
    fig = Figure(figsize=(9, 2.2 * len(labels) + 0.6))
    axes = fig.subplots(len(labels), 1, sharex=True, squeeze=False)
    styles = ["-", "--", "-.", ":"]
    for ax, label in zip(axes[:, 0], labels):
        for k, (run, panels) in enumerate(zip(runs, per_run)):
            colour, prefix = run_style(runs, k)
            for j, (name, s) in enumerate(dict(panels).get(label, [])):
                if s is None:
                    continue
                kw = {"color": colour, "linestyle": styles[j % len(styles)]} if colour else {}
                ax.plot(run.cols["time"], s, label=prefix + name, linewidth=1, **kw)
        if "symlog" in label:
            ax.set_yscale("symlog", linthresh=1.0)
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right", fontsize=7 if len(runs) > 1 else 8)
    axes[-1, 0].set_xlabel("time [s]")
    axes[0, 0].set_title(title)
    return fig


def overlay_title(runs, title):
    return title if len(runs) == 1 else f"{title} ({len(runs)} runs)"


def plot_vessel(runs, out, stem, written, model, geometries=None, overlaid=1):
    """True against estimated velocities of closed-loop runs, heading wraps marked; `overlaid`: the
    number of runs of the figures, the closed-loop ones among them `runs`."""
    def panels(cols):
        p = [
            ("surge u [m/s]", [("true u", cols.get("plant/u")), ("u_hat", find(cols, "u_hat"))]),
            ("sway v [m/s]", [("true v", cols.get("plant/v")), ("v_hat", find(cols, "v_hat"))]),
            ("yaw rate r [rad/s]", [("true r", cols.get("plant/r")), ("r_hat", find(cols, "r_hat"))]),
            ("heading [rad]", [("psi (to the module)", cols.get("plant/psi"))]),
        ]
        g = geometries.get(id(cols)) if geometries else None
        if g is not None:
            dist = [ellipse_distance(a, b, *e) for a, b, e in zip(cols["plant/x"], cols["plant/y"], zip(*g))]
            p.append(("distance to the ellipse [m]", [("distance", dist)]))
        return p

    title = f"{model}: true and estimated velocities"
    if len(runs) == 1 and overlaid > 1:
        title += f" of {runs[0].label}, the closed-loop run"
    if len(runs) == 1:
        # On a line of its own: with kestrun's it is wider than the figure.
        title += "\n(red dotted: heading wraps at +-pi" + ("; purple dashed: psi_d wraps)" if model == "kestrun" else ")")
    fig = time_panels(runs, panels, overlay_title(runs, title))
    mark_wraps(fig, runs)
    for ax in fig.axes if fig is not None else []:
        if ax.get_ylabel() == "yaw rate r [rad/s]":
            ax.set_ylim(*robust_limits([s for r in runs for s in (r.cols.get("plant/r"), find(r.cols, "r_hat"))]))
            ax.text(0.01, 0.03, "r_hat clipped to the range of the true r; its jumps at the wraps go further",
                    transform=ax.transAxes, fontsize=7)
    save(fig, out, stem, "vessel", written)


def kestrun_position(cols):
    """The vessel's pose: the simulated vessel's, else the recorded inputs, else probed input signals."""
    if is_sim(cols):
        return cols["plant/x"], cols["plant/y"], cols["plant/psi"]
    pose = [input_column(cols, f"Position and velocities/ {n}") for n in ("x", "y", "psi")]
    if all(p is not None for p in pose):
        return tuple(pose)
    return find(cols, "/ x:1"), find(cols, "/ y:1"), find(cols, "/ psi:1")


def kestrun_geometry(cols):
    """The elliptic path's settings over time (x_c, y_c, r_x, r_y): the recorded
    inputs, else probed input signals; None when the run has neither."""
    g = [input_column(cols, f"Path generation/{n}") for n in ("x_c", "y_c", "r_x", "r_y")]
    if any(v is None for v in g):
        g = [find(cols, f"Path generation/{n}:1") for n in ("x_c", "y_c", "r_x", "r_y")]
    return g if all(v is not None for v in g) else None


def path_axes(runs, model):
    fig = Figure(figsize=(7, 6))
    ax = fig.subplots()
    sim = any(is_sim(r.cols) for r in runs)
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x [m]")
    ax.set_ylabel("y [m]")
    ax.grid(True, alpha=0.3)
    ax.set_title(overlay_title(runs, f"{model}: path in the x-y plane" +
                               (" (closed loop with the simulated vessel)" if sim else "")))
    return fig, ax


def draw_vessel(ax, runs, k, x, y):
    colour, prefix = run_style(runs, k)
    name = "simulated vessel" if is_sim(runs[k].cols) else "vessel"
    ax.plot(x, y, color=colour or "tab:blue", label=prefix + name, linewidth=1.2)
    ax.plot(x[0], y[0], "o", color=colour or "tab:blue")


def plot_kestrun(runs, out, stem, written):
    fig, ax = path_axes(runs, "kestrun")
    shown = set()
    geometries = {}
    for k, run in enumerate(runs):
        cols = run.cols
        colour, prefix = run_style(runs, k)
        x, y, _ = kestrun_position(cols)
        g = kestrun_geometry(cols)
        if g is not None:
            geometries[id(cols)] = g
            # Each distinct setting of the path once, over all the runs.
            for xc, yc, rx, ry in zip(*g):
                if (xc, yc, rx, ry) in shown:
                    continue
                shown.add((xc, yc, rx, ry))
                th = [2 * math.pi * j / 360 for j in range(361)]
                ax.plot([xc + rx * math.cos(a) for a in th], [yc + ry * math.sin(a) for a in th], "-",
                        color="tab:orange", linewidth=1,
                        label="desired path (x_c, y_c, r_x, r_y)" if len(shown) == 1 else None)
        else:
            xd, yd = find(cols, "Maneuvering/ x_d"), find(cols, "Maneuvering/ y_d")
            if xd is not None and yd is not None:
                ax.plot(xd, yd, ".", markersize=1.5, color=colour or "tab:gray",
                        label=prefix + "desired path point (x_d, y_d)")
        if x is not None and y is not None:
            draw_vessel(ax, runs, k, x, y)
        elif len(runs) == 1:
            ax.text(0.02, 0.02, "vessel position not in the CSV: record the inputs or probe the x and y input signals",
                    transform=ax.transAxes, fontsize=8)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="best", fontsize=8)
    save(fig, out, stem, "path", written)

    sim = any(is_sim(r.cols) for r in runs)
    fig = time_panels(runs, lambda cols: [
        ("VSP thrust", [("u_VSP1", find(cols, "u_VSP1")), ("u_VSP2", find(cols, "u_VSP2"))]),
        ("VSP angle [rad]", [("alpha_VSP1", find(cols, "alpha_VSP1")), ("alpha_VSP2", find(cols, "alpha_VSP2"))]),
        ("bow thruster / VSP speed", [("u_BT", find(cols, "u_BT")), ("omega_VSP1", find(cols, "omega_VSP1"))]),
        ("path parameter", [("s", find(cols, "Maneuvering/ s")), ("s_dot", find(cols, "s_dot"))]),
        ("tau (X, Y, N)", [(f"tau(1,{j})", find(cols, f"tau(1,{j})")) for j in (1, 2, 3)]),
    ] + force_panels(cols), overlay_title(runs, "kestrun: commands" +
                                          (" (purple dashed: psi_d wraps at +-pi)" if sim and len(runs) == 1 else "")))
    mark_wraps(fig, runs)
    save(fig, out, stem, "commands", written)

    def errors(cols):
        x, y, psi = kestrun_position(cols)
        xd, yd, psid = (find(cols, f"Maneuvering/ {n}") for n in ("x_d", "y_d", "psi_d"))
        ex = [a - b for a, b in zip(x, xd)] if x is not None and xd is not None else None
        ey = [a - b for a, b in zip(y, yd)] if y is not None and yd is not None else None
        epsi = [wrap(a - b) for a, b in zip(psi, psid)] if psi is not None and psid is not None else None
        return [
            ("position error [m]", [("x - x_d", ex), ("y - y_d", ey)]),
            ("heading error [rad]", [("psi - psi_d", epsi)]),
            ("velocity error z_2", [(f"z_2(1,{j})", find(cols, f"z_2(1,{j})")) for j in (1, 2, 3)]),
            ("estimated velocity", [("u_hat", find(cols, "u_hat")), ("v_hat", find(cols, "v_hat")),
                                    ("r_hat", find(cols, "r_hat"))]),
        ]
    fig = time_panels(runs, errors, overlay_title(runs, "kestrun: errors"))
    save(fig, out, stem, "errors", written)
    sims = [r for r in runs if is_sim(r.cols)]
    if sims:
        plot_vessel(sims, out, stem, written, "kestrun", geometries, len(runs))


def plot_velmora(runs, out, stem, written, route, route_note):
    fig, ax = path_axes(runs, "velmora")
    rx, ry = zip(*route)
    ax.plot(rx, ry, "--s", color="tab:gray", label="waypoint route" + (f" ({route_note})" if route_note else ""))
    for k, (a, b) in enumerate(route[:-1] if route[0] == route[-1] else route, start=1):
        ax.annotate(f"WP{k}", (a, b), textcoords="offset points", xytext=(5, 5), fontsize=8)
    for k, run in enumerate(runs):
        cols = run.cols
        x = cols["plant/x"] if is_sim(cols) else find(cols, "Input/pos_x")
        y = cols["plant/y"] if is_sim(cols) else find(cols, "Input/pos_y")
        if x is None:
            x, y = input_column(cols, "pos_x"), input_column(cols, "pos_y")
        if x is not None and y is not None:
            draw_vessel(ax, runs, k, x, y)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="best", fontsize=8)
    save(fig, out, stem, "path", written)

    sim = any(is_sim(r.cols) for r in runs)
    fig = time_panels(runs, lambda cols: [
        ("VSP angle [rad]", [("alpha_VSP1", find(cols, "alpha_VSP1")), ("delta", find(cols, "controller/delta"))]),
        ("VSP thrust", [("u_VSP1", find(cols, "u_VSP1")), ("u_BT", find(cols, "u_BT"))]),
        ("speed [m/s]", [("u_d", find(cols, "Guidance system/u_d")), ("u_hat", find(cols, "u_hat"))]),
        ("VSP speed", [("omega_VSP1", find(cols, "omega_VSP1"))]),
    ] + force_panels(cols), overlay_title(runs, "velmora: commands" +
                                          (" (red dotted: heading wraps at +-pi)" if sim and len(runs) == 1 else "")))
    mark_wraps(fig, runs)
    save(fig, out, stem, "commands", written)

    fig = time_panels(runs, lambda cols: [
        ("heading [rad]", [("error_psi", find(cols, "error_psi")), ("psi_d", find(cols, "controller/psi_d")),
                           ("psi", find(cols, "Input/pos_psi"))]),
        ("speed error [m/s]", [("error_u", find(cols, "error_u"))]),
        ("to waypoint [m]", [("error_X", find(cols, "error_X", "WP_x1")), ("error_Y", find(cols, "error_Y", "WP_y1"))]),
        ("waypoint index", [("i_path", find(cols, "i_path"))]),
    ], overlay_title(runs, "velmora: errors"))
    save(fig, out, stem, "errors", written)
    sims = [r for r in runs if is_sim(r.cols)]
    if sims:
        plot_vessel(sims, out, stem, written, "velmora", overlaid=len(runs))


def plot_engine(runs, out, stem, written):
    fig = time_panels(runs, lambda cols: [
        ("speed [RPM]", [("RPM", cols.get("RPM"))]),
        ("temperature [C]", [("EngineTemp", cols.get("EngineTemp"))]),
    ], overlay_title(runs, "engine"))
    save(fig, out, stem, "outputs", written)


def _number(v):
    """`v` as vqhost writes numbers in its messages: the shortest text that reads back as `v`,
    plain or with an exponent, whichever is shorter (plain on a tie)."""
    v = float(v)
    if not math.isfinite(v):
        return repr(v)
    plain = repr(v)
    plain = plain[:-2] if plain.endswith(".0") else plain
    if "e" in plain:
        plain = format(decimal.Decimal(plain), "f")
    sci = next(t for t in (format(v, f".{n}e") for n in range(17)) if float(t) == v)
    return plain if len(plain) <= len(sci) else sci


def check_route(route, where):
    """The route, when each waypoint is a position (the bound vqhost's runs apply); else BadRoute."""
    for k, (x, y) in enumerate(route, start=1):
        if not all(math.isfinite(v) and abs(v) <= WAYPOINT_BOUND for v in (x, y)):
            raise BadRoute(f"{where}: waypoint {k}, ({_number(x)}, {_number(y)}), is not a position: "
                           f"its coordinates are finite metres from -{WAYPOINT_BOUND:g} to {WAYPOINT_BOUND:g}")
    return route


def module_params(vqhost, module):
    """The module's parameters, in their order (vqhost inspect --json)."""
    try:
        p = subprocess.run([vqhost, "inspect", module, "--json"], capture_output=True, text=True, timeout=120)
    except OSError as e:
        raise PlotError(f"cannot run {vqhost}: {e.strerror}")
    if p.returncode != 0:
        raise PlotError(f"--module {module}: {p.stderr.strip() or 'vqhost inspect failed'}")
    try:
        params = json.loads(p.stdout).get("params", [])
    except (ValueError, AttributeError):
        raise PlotError(f"--module {module}: vqhost inspect gave no JSON")
    return [par for par in params if isinstance(par, dict)]


def route_from_module(vqhost, module, check=True, params=None):
    """The waypoint route as the module's own parameter defaults (vqhost inspect --json, or
    `params` as module_params gave them), held to the bound of positions unless `check` is false."""
    for par in module_params(vqhost, module) if params is None else params:
        d = par.get("defaults") or []
        if par.get("name", "").endswith("WP data/Value") and len(d) >= 4 and len(d) % 2 == 0:
            route = [(float(d[k]), float(d[k + 1])) for k in range(0, len(d), 2)]
            return check_route(route, f"{module}: the module's default route") if check else route
    raise PlotError(f"--module {module}: no waypoint parameter (\"... WP data/Value\") with defaults")


def parse_waypoints(text):
    try:
        route = [tuple(float(v) for v in wp.split(",")) for wp in text.split(";")]
        if len(route) < 2 or any(len(wp) != 2 for wp in route):
            raise ValueError
    except ValueError:
        raise PlotError(f"--waypoints: expected \"x1,y1;x2,y2;...\", got {text!r}")
    for k, (wp, given) in enumerate(zip(route, text.split(";")), start=1):
        if not all(math.isfinite(v) and abs(v) <= WAYPOINT_BOUND for v in wp):
            raise PlotError(f"--waypoints: waypoint {k}, {given.strip()!r}, is not a position: "
                            f"its coordinates are finite metres from -{WAYPOINT_BOUND:g} to {WAYPOINT_BOUND:g}")
    return route


def names_this_csv(recorded, csv_path):
    """Whether a run record beside `csv_path` whose CSV was `recorded` is that CSV's record: the
    same path (or the same file through a link), or the same name where the recorded path is gone
    (the directory was moved or copied whole)."""
    if not isinstance(recorded, str) or not recorded:
        return False
    if recorded == os.path.abspath(csv_path) or os.path.realpath(recorded) == os.path.realpath(csv_path):
        return True
    return not os.path.lexists(recorded) and os.path.basename(recorded) == os.path.basename(csv_path)


def run_record(csv_path):
    """The run record (vqhost-run.json) that names this CSV as its output, when it
    lies beside the CSV; None when there is none."""
    path = os.path.join(os.path.dirname(os.path.abspath(csv_path)), "vqhost-run.json")
    try:
        if not os.path.isfile(path) or os.path.getsize(path) > CSV_LIMIT:
            return None
        with open(path, encoding="utf-8") as f:
            rec = json.load(f)
    except (OSError, ValueError):
        return None
    settings = rec.get("settings") if isinstance(rec, dict) else None
    if not isinstance(settings, dict) or not names_this_csv(settings.get("csv"), csv_path):
        return None
    # A record of another shape than vqhost writes (edited by hand, damaged) is none.
    tunes = rec.get("tunes") or {}
    if not (isinstance(rec.get("module") or {}, dict) and isinstance(settings.get("sets") or [], list) and
            isinstance(tunes, dict) and isinstance(tunes.get("applied") or [], list)):
        return None
    return rec


def _digits(text):
    """Whether `text` is a whole number in the digits 0 to 9 (as vqhost reads a position)."""
    return text.isascii() and text.isdigit()


def _strip_blanks(text):
    return text.replace(" ", "").replace("\t", "")


def _ends_with_part(name, part):
    if not part or len(part) > len(name) or not name.endswith(part):
        return False
    return len(part) == len(name) or name[-len(part) - 1] == "/" or part[0] == "/"


def param_named(names, text):
    """The position in `names` of the parameter `text` names as vqhost's --set reads it: the full
    name, the name without blanks, a trailing part (with or without blanks), the first of these
    that fits any name deciding, else the position; None when it names none, or several."""
    bare = _strip_blanks(text)
    for fits in (lambda n: n == text, lambda n: _strip_blanks(n) == bare, lambda n: _ends_with_part(n, text),
                 lambda n: _ends_with_part(_strip_blanks(n), bare)):
        hits = [k for k, n in enumerate(names) if fits(n)]
        if hits:
            return hits[0] if len(hits) == 1 else None
    if _digits(text) and len(text) < 10 and int(text) < len(names):
        return int(text)
    return None


def route_element(name, names):
    """What the left side of a write (NAME or NAME[k]) names of the waypoint parameter: None for
    the whole route, k for element k, False when it names another parameter. With `names`, the
    module's parameter names, it is read as vqhost reads it (by position or any unique last part
    too); without them, by a name that ends in the route's."""
    element = None
    if name.endswith("]") and "[" in name and (names is None or name not in names):
        name, _, index = name[:-1].rpartition("[")
        if not _digits(index):
            return False
        element = int(index)
    if names is not None:
        k = param_named(names, name)
        return element if k is not None and names[k].endswith("WP data/Value") else False
    return element if name.endswith("WP data/Value") or name.endswith("WP data") else False


def route_tuned_at(rec, names=None):
    """The time of the first --tune of the recorded run that wrote the waypoint parameter, or None.
    `names`: as for route_element."""
    for entry in (rec.get("tunes") or {}).get("applied") or []:
        m = re.match(r"^[^:]*:(.*) \((?:committed for|inline at) t = (\S+) s(?:, [^()]*)?\)$", str(entry))
        if m and any(route_element(w.rpartition("=")[0], names) is not False for w in m.group(1).split("; ")):
            return float(m.group(2))
    return None


def route_writes(rec, names=None):
    """The --set writes of the recorded run on the waypoint parameter, in order: (element, values),
    element None for the whole route; None when one of them cannot be read. With `names`, the
    recorded module's parameter names, a write names the parameter as the run read it (by position
    or any unique last part too); without them, by a name that ends in the route's."""
    writes = []
    for s in rec["settings"].get("sets") or []:
        name, _, value = str(s).rpartition("=")
        element = route_element(name, names)
        if element is False:
            continue
        try:
            v = [float(x) for x in value.split(",")]
        except ValueError:
            return None
        if element is None and (len(v) < 4 or len(v) % 2):
            return None
        if element is not None and len(v) != 1:
            return None
        writes.append((element, v))
    return writes


def route_from_record(rec, where, base, names=None):
    """The route as the recorded run's --set writes left it, from `base` (a function giving the
    route they started from); None when it set none. `names`: as for route_writes."""
    writes = route_writes(rec, names)
    if not writes:
        return None
    flat = None
    for element, v in writes:
        if element is None:
            flat = v
            continue
        if flat is None:
            flat = [c for wp in base() for c in wp]
        if element >= len(flat):
            return None
        flat[element] = v[0]
    return check_route([(flat[k], flat[k + 1]) for k in range(0, len(flat) - 1, 2)], where)


def velmora_route(a):
    """The route and a note on where it came from, and on a --tune of the run that changed it."""
    route, note = route_and_source(a)
    rec = run_record(a.csv[0]) if a.waypoints is None and a.module is None else None
    if rec is not None:
        recorded = (rec.get("module") or {}).get("path")
        names = None
        if isinstance(recorded, str) and os.path.isfile(recorded) and a.vqhost:
            try:
                names = [str(par.get("name", "")) for par in module_params(a.vqhost, recorded)]
            except PlotError:
                pass
        t = route_tuned_at(rec, names)
        if t is not None:
            note += f"; as the run started: a --tune changed it at t = {_number(t)} s"
    return route, note


def route_and_source(a):
    """The route and a note on where it came from."""
    if a.waypoints is not None:
        return parse_waypoints(a.waypoints), "--waypoints"
    module = a.module
    rec = run_record(a.csv[0]) if module is None else None
    if rec is not None:
        where = "the run record beside " + a.csv[0] + ", its --set of the route"
        recorded = (rec.get("module") or {}).get("path")
        known = isinstance(recorded, str) and os.path.isfile(recorded) and a.vqhost
        params = None
        if known:
            try:
                params = module_params(a.vqhost, recorded)
            except PlotError:
                pass

        def recorded_defaults():
            # What the writes started from; the route they leave is checked.
            try:
                return route_from_module(a.vqhost, recorded, False, params) if params is not None else VELMORA_ROUTE
            except PlotError:
                return VELMORA_ROUTE

        names = [str(par.get("name", "")) for par in params] if params is not None else None
        route = route_from_record(rec, where, recorded_defaults, names)
        if route is not None:
            return route, "--set of the run"
        if known:
            try:
                return route_from_module(a.vqhost, recorded), "defaults of " + os.path.basename(recorded)
            except BadRoute:
                raise
            except PlotError:
                pass
    if module is None and a.vqhost:
        # The velmora module of the build this vqhost belongs to.
        here = os.path.dirname(os.path.abspath(a.vqhost))
        found = sorted(glob.glob(os.path.join(here, "..", "..", "modules", "velmora_*.so")))
        module = found[0] if found else None
        if module is not None:
            try:
                return route_from_module(a.vqhost, module), "defaults of " + os.path.basename(module)
            except BadRoute:
                raise
            except PlotError:
                module = None
    if module is not None:
        return route_from_module(a.vqhost or "vqhost", module), "defaults of " + os.path.basename(module)
    return VELMORA_ROUTE, "the modules' built-in route"


def output_dir(a):
    out = a.out or os.path.dirname(os.path.abspath(a.csv[0]))
    if os.path.exists(out) and not os.path.isdir(out):
        raise PlotError(f"--out {out} is a file, not a directory")
    if os.path.islink(out) and not os.path.exists(out):
        raise PlotError(f"--out {out} is a symbolic link to {os.readlink(out)}, which does not exist; "
                        "give an existing directory or a new name")
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise PlotError(f"cannot create the directory {out}: {e.strerror}")
    # Refused before any figure is drawn, as vqhost's other outputs are.
    try:
        tempfile.TemporaryFile(dir=out).close()
    except OSError as e:
        raise PlotError(f"cannot write the figures into {out}: {e.strerror}")
    return out


def distinct_labels(paths):
    """The runs' names in the legends: their file names, with as many of the directories above
    them as it takes to tell different files apart (a/run.csv, b/run.csv)."""
    parts = [os.path.abspath(p).split(os.sep) for p in paths]
    files = len({os.path.abspath(p) for p in paths})
    for n in range(1, max(len(p) for p in parts) + 1):
        labels = ["/".join(p[-n:]) for p in parts]
        if len(set(labels)) == files:
            return labels
    return labels


def figure_stem(runs):
    """The figures' names: the run's, or overlay_ and the runs' names. Where these run longer
    than 60 characters, the first run's, how many more and 8 hexadecimal digits of a hash of all
    the files, in order: another overlay of as many runs from the same first one is named apart."""
    stems = [os.path.splitext(r.label)[0].replace("/", "_") for r in runs]
    if len(stems) == 1:
        return stems[0]
    joined = "_".join(stems)
    if len(joined) <= 60:
        return "overlay_" + joined
    files = "\n".join(os.path.abspath(r.path) for r in runs)
    digest = hashlib.sha256(files.encode("utf-8", "surrogateescape")).hexdigest()[:8]
    return f"overlay_{stems[0]}_and_{len(stems) - 1}_more_{digest}"


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise PlotError(message)


def main():
    p = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("csv", nargs="+")
    p.add_argument("--out", help="directory of the figures (default: the first CSV's directory)")
    p.add_argument("--model", choices=["kestrun", "velmora", "engine"])
    p.add_argument("--module", help="velmora: the module whose waypoint defaults are the route")
    p.add_argument("--waypoints", help='velmora route "x1,y1;x2,y2;..."')
    p.add_argument("--vqhost", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.waypoints is not None:
        parse_waypoints(a.waypoints)
    runs = [read_run(c) for c in a.csv]
    for r, label in zip(runs, distinct_labels(a.csv)):
        r.label = label
    if a.model:
        for r in runs:
            seen = guess_model(r.cols)
            if seen is not None and seen != a.model:
                raise PlotError(f"{r.path}: its columns are those of a {seen} run, not of {a.model}; "
                                "give the right --model or none")
    models = {a.model or guess_model(r.cols) for r in runs}
    if None in models:
        bad = next(r.path for r in runs if guess_model(r.cols) is None)
        raise PlotError(f"{bad}: cannot tell the model from the columns; give --model")
    if len(models) > 1:
        raise PlotError("the runs are of different models (" + ", ".join(sorted(models)) + "); overlay runs of one model")
    model = models.pop()
    if model != "velmora":
        for opt, given in (("--waypoints", a.waypoints), ("--module", a.module)):
            if given is not None:
                raise PlotError(f"{opt} gives a velmora route, and these are {model} runs; leave it out")
    out = output_dir(a)
    stem = figure_stem(runs)
    written = Written()
    if model == "kestrun":
        plot_kestrun(runs, out, stem, written)
    elif model == "velmora":
        route, note = velmora_route(a)
        plot_velmora(runs, out, stem, written, route, note)
    else:
        plot_engine(runs, out, stem, written)
    if not written:
        raise PlotError(", ".join(r.path for r in runs) + f": none of the columns the {model} figures draw "
                        "(not a run's CSV of " + model + "?)")
    try:
        for r in runs:
            if r.note:
                print(f"  note: {r.note}")
        for w in written.skipped:
            print(f"  note: {w} not drawn: none of its columns in the CSV")
        for w in written:
            print(f"  wrote {w}")
        sys.stdout.flush()
    except OSError as e:
        # Nothing more reaches the standard output, not even at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise OutputError(f"cannot write the standard output: {e.strerror}")


if __name__ == "__main__":
    try:
        main()
    except PlotError as e:
        print(f"vqhost plot: {e}", file=sys.stderr)
        sys.exit(2)
    except OutputError as e:
        print(f"vqhost plot: {e}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as e:  # noqa: BLE001 - one line, never a traceback
        print(f"vqhost plot: cannot draw the figures: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
