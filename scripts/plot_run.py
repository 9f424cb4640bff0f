#!/usr/bin/python3
"""PNG figures of a vqhost run: the path in the x-y plane with the desired
path (kestrun) or the waypoint route (velmora), and the commands and errors
over time.

usage: /usr/bin/python3 scripts/plot_run.py RUN.csv [--out DIR] [--model kestrun|velmora|engine]
           [--waypoints "x1,y1;x2,y2;..."]

RUN.csv is the file `vqhost run --csv` writes: a time column, every output
and every probed signal. For kestrun the vessel position comes from the probed
input signals ".../ x:1" and ".../ y:1" (and the heading from ".../ psi:1");
velmora echoes its position in its outputs.

A closed-loop run (`vqhost sim --csv`) also holds the simulated vessel's
columns plant/x, plant/y, plant/psi, plant/u, plant/v, plant/r and its force
plant/X_cmd ... (commanded) and plant/X ... (applied, after the limits). The
figures then show the vessel's true path, the commanded and the applied force
over time, and a figure *_vessel.png with the true against the estimated
velocities, the heading wraps marked (the yaw-rate estimate jumps there) and,
for kestrun, the distance to the ellipse.
"""
import argparse
import csv
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

VELMORA_ROUTE = [(3.0, -1.75), (7.0, -1.75), (7.0, 1.75), (3.0, 1.75), (3.0, -1.75)]


def read_run(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows:
        sys.exit(f"plot_run: {path}: empty file")
    header = rows[0]
    cols = {name: [] for name in header}
    for n, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            sys.exit(f"plot_run: {path}:{n}: {len(row)} fields, the header has {len(header)}")
        for name, v in zip(header, row):
            try:
                cols[name].append(float(v))
            except ValueError:
                sys.exit(f"plot_run: {path}:{n}: column \"{name}\": not a number: {v!r}")
    if "time" not in cols:
        sys.exit(f"plot_run: {path}: no time column")
    return header, cols


def find(cols, *suffixes):
    """The first column whose name ends with one of the suffixes."""
    for s in suffixes:
        for name in cols:
            if name.endswith(s):
                return cols[name]
    return None


def wrap(a):
    return (a + math.pi) % (2 * math.pi) - math.pi


def is_sim(cols):
    return "plant/x" in cols


def wrap_times(cols):
    """Times at which the vessel's heading (as the module gets it) jumps across +-pi."""
    t, psi = cols["time"], cols.get("plant/psi")
    if psi is None:
        return []
    return [t[k] for k in range(1, len(psi)) if abs(psi[k] - psi[k - 1]) > math.pi]


def desired_wrap_times(cols):
    """Times at which kestrun's desired heading psi_d jumps across +-pi."""
    t, psid = cols["time"], find(cols, "Maneuvering/ psi_d")
    if psid is None:
        return []
    return [t[k] for k in range(1, len(psid)) if abs(psid[k] - psid[k - 1]) > math.pi]


def mark_wraps(fig, cols):
    """Dotted red: the measured heading wraps; dashed purple: the desired heading wraps."""
    if not is_sim(cols):
        return
    for ax in fig.axes:
        for w in wrap_times(cols):
            ax.axvline(w, color="tab:red", linestyle=":", linewidth=0.8)
        for w in desired_wrap_times(cols):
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


def plot_vessel(cols, out, stem, written, model, est, geometry=None):
    """True against estimated velocities of a closed-loop run, heading wraps marked."""
    t = cols["time"]
    panels = [
        ("surge u [m/s]", [("true u", cols.get("plant/u")), ("u_hat", est[0])]),
        ("sway v [m/s]", [("true v", cols.get("plant/v")), ("v_hat", est[1])]),
        ("yaw rate r [rad/s]", [("true r", cols.get("plant/r")), ("r_hat", est[2])]),
        ("heading [rad]", [("psi (to the module)", cols.get("plant/psi"))]),
    ]
    if geometry is not None:
        xs, ys = cols["plant/x"], cols["plant/y"]
        dist = [ellipse_distance(a, b, *g) for a, b, g in zip(xs, ys, zip(*geometry))]
        panels.append(("distance to the ellipse [m]", [("distance", dist)]))
    title = f"{model}: true and estimated velocities (red dotted: heading wraps at +-pi"
    title += "; purple dashed: psi_d wraps)" if model == "kestrun" else ")"
    fig = time_panels(cols, t, panels, title)
    mark_wraps(fig, cols)
    fig.axes[2].set_ylim(*robust_limits([cols.get("plant/r"), est[2]]))
    fig.axes[2].text(0.01, 0.03, "r_hat clipped to the range of the true r; its jumps at the wraps go further",
                     transform=fig.axes[2].transAxes, fontsize=7)
    save(fig, out, stem, "vessel", written)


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


def save(fig, out, stem, what, written):
    path = os.path.join(out, f"{stem}_{what}.png")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    written.append(path)


def time_panels(cols, t, panels, title):
    panels = [(label, series) for label, series in panels if any(s is not None for _, s in series)]
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, 2.2 * len(panels) + 0.6), sharex=True, squeeze=False)
    for ax, (label, series) in zip(axes[:, 0], panels):
        for name, s in series:
            if s is not None:
                ax.plot(t, s, label=name, linewidth=1)
        if "symlog" in label:
            ax.set_yscale("symlog", linthresh=1.0)
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right", fontsize=8)
    axes[-1, 0].set_xlabel("time [s]")
    axes[0, 0].set_title(title)
    return fig


def plot_kestrun(cols, out, stem, written):
    t = cols["time"]
    sim = is_sim(cols)
    x = cols["plant/x"] if sim else find(cols, "/ x:1")
    y = cols["plant/y"] if sim else find(cols, "/ y:1")
    psi = cols["plant/psi"] if sim else find(cols, "/ psi:1")
    xd = find(cols, "Maneuvering/ x_d")
    yd = find(cols, "Maneuvering/ y_d")
    psid = find(cols, "Maneuvering/ psi_d")
    fig, ax = plt.subplots(figsize=(7, 6))
    # The elliptic path from its inputs, when they were probed (each distinct
    # setting once).
    geometry = [find(cols, f"Path generation/{n}:1") for n in ("x_c", "y_c", "r_x", "r_y")]
    if all(g is not None for g in geometry):
        shown = set()
        for xc, yc, rx, ry in zip(*geometry):
            if (xc, yc, rx, ry) in shown:
                continue
            shown.add((xc, yc, rx, ry))
            th = [2 * math.pi * k / 360 for k in range(361)]
            ax.plot([xc + rx * math.cos(a) for a in th], [yc + ry * math.sin(a) for a in th], "-",
                    color="tab:orange", linewidth=1, label="path (x_c, y_c, r_x, r_y)" if len(shown) == 1 else None)
    ax.plot(xd, yd, ".", markersize=1.5, color="tab:gray", label="desired path point (x_d, y_d)")
    if x is not None and y is not None:
        ax.plot(x, y, color="tab:blue", label="simulated vessel" if sim else "vessel")
        ax.plot(x[0], y[0], "o", color="tab:blue")
    else:
        ax.text(0.02, 0.02, "vessel position not in the CSV: probe the x and y input signals",
                transform=ax.transAxes, fontsize=8)
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x [m]")
    ax.set_ylabel("y [m]")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    ax.set_title("kestrun: path in the x-y plane" + (" (closed loop with the simulated vessel)" if sim else ""))
    save(fig, out, stem, "path", written)

    fig = time_panels(cols, t, [
        ("VSP thrust", [("u_VSP1", find(cols, "u_VSP1")), ("u_VSP2", find(cols, "u_VSP2"))]),
        ("VSP angle [rad]", [("alpha_VSP1", find(cols, "alpha_VSP1")), ("alpha_VSP2", find(cols, "alpha_VSP2"))]),
        ("bow thruster / VSP speed", [("u_BT", find(cols, "u_BT")), ("omega_VSP1", find(cols, "omega_VSP1"))]),
        ("path parameter", [("s", find(cols, "Maneuvering/ s")), ("s_dot", find(cols, "s_dot"))]),
        ("tau (X, Y, N)", [(f"tau(1,{k})", find(cols, f"tau(1,{k})")) for k in (1, 2, 3)]),
    ] + force_panels(cols), "kestrun: commands" + (" (purple dashed: psi_d wraps at +-pi)" if sim else ""))
    mark_wraps(fig, cols)
    save(fig, out, stem, "commands", written)

    ex = [a - b for a, b in zip(x, xd)] if x is not None else None
    ey = [a - b for a, b in zip(y, yd)] if y is not None else None
    epsi = [wrap(a - b) for a, b in zip(psi, psid)] if psi is not None else None
    fig = time_panels(cols, t, [
        ("position error [m]", [("x - x_d", ex), ("y - y_d", ey)]),
        ("heading error [rad]", [("psi - psi_d", epsi)]),
        ("velocity error z_2", [(f"z_2(1,{k})", find(cols, f"z_2(1,{k})")) for k in (1, 2, 3)]),
        ("estimated velocity", [("u_hat", find(cols, "u_hat")), ("v_hat", find(cols, "v_hat")),
                                ("r_hat", find(cols, "r_hat"))]),
    ], "kestrun: errors")
    save(fig, out, stem, "errors", written)
    if sim:
        est = (find(cols, "u_hat"), find(cols, "v_hat"), find(cols, "r_hat"))
        plot_vessel(cols, out, stem, written, "kestrun", est,
                    geometry if all(g is not None for g in geometry) else None)


def plot_velmora(cols, out, stem, written, route):
    t = cols["time"]
    sim = is_sim(cols)
    x = cols["plant/x"] if sim else find(cols, "Input/pos_x")
    y = cols["plant/y"] if sim else find(cols, "Input/pos_y")
    fig, ax = plt.subplots(figsize=(7, 6))
    rx, ry = zip(*route)
    ax.plot(rx, ry, "--s", color="tab:gray", label="waypoint route")
    for k, (a, b) in enumerate(route[:-1] if route[0] == route[-1] else route, start=1):
        ax.annotate(f"WP{k}", (a, b), textcoords="offset points", xytext=(5, 5), fontsize=8)
    ax.plot(x, y, color="tab:blue", label="simulated vessel" if sim else "vessel")
    ax.plot(x[0], y[0], "o", color="tab:blue")
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x [m]")
    ax.set_ylabel("y [m]")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    ax.set_title("velmora: path in the x-y plane" + (" (closed loop with the simulated vessel)" if sim else ""))
    save(fig, out, stem, "path", written)

    fig = time_panels(cols, t, [
        ("VSP angle [rad]", [("alpha_VSP1", find(cols, "alpha_VSP1")), ("delta", find(cols, "controller/delta"))]),
        ("VSP thrust", [("u_VSP1", find(cols, "u_VSP1")), ("u_BT", find(cols, "u_BT"))]),
        ("speed [m/s]", [("u_d", find(cols, "Guidance system/u_d")), ("u_hat", find(cols, "u_hat"))]),
        ("VSP speed", [("omega_VSP1", find(cols, "omega_VSP1"))]),
    ] + force_panels(cols), "velmora: commands" + (" (red dotted: heading wraps at +-pi)" if sim else ""))
    mark_wraps(fig, cols)
    save(fig, out, stem, "commands", written)

    fig = time_panels(cols, t, [
        ("heading [rad]", [("error_psi", find(cols, "error_psi")), ("psi_d", find(cols, "controller/psi_d")),
                           ("psi", find(cols, "Input/pos_psi"))]),
        ("speed error [m/s]", [("error_u", find(cols, "error_u"))]),
        ("to waypoint [m]", [("error_X", find(cols, "error_X", "WP_x1")), ("error_Y", find(cols, "error_Y", "WP_y1"))]),
        ("waypoint index", [("i_path", find(cols, "i_path"))]),
    ], "velmora: errors")
    save(fig, out, stem, "errors", written)
    if sim:
        est = (find(cols, "u_hat"), find(cols, "v_hat"), find(cols, "r_hat"))
        plot_vessel(cols, out, stem, written, "velmora", est)


def plot_engine(cols, out, stem, written):
    t = cols["time"]
    fig = time_panels(cols, t, [
        ("speed [RPM]", [("RPM", cols.get("RPM"))]),
        ("temperature [C]", [("EngineTemp", cols.get("EngineTemp"))]),
    ], "engine")
    save(fig, out, stem, "outputs", written)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("csv")
    p.add_argument("--out", help="directory of the figures (default: the CSV's directory)")
    p.add_argument("--model", choices=["kestrun", "velmora", "engine"])
    p.add_argument("--waypoints", help='velmora route "x1,y1;x2,y2;..." (default: the model default route)')
    a = p.parse_args()
    header, cols = read_run(a.csv)
    model = a.model or guess_model(cols)
    if model is None:
        sys.exit(f"plot_run: {a.csv}: cannot tell the model from the columns; give --model")
    out = a.out or os.path.dirname(os.path.abspath(a.csv))
    os.makedirs(out, exist_ok=True)
    stem = os.path.splitext(os.path.basename(a.csv))[0]
    route = VELMORA_ROUTE
    if a.waypoints:
        try:
            route = [tuple(float(v) for v in wp.split(",")) for wp in a.waypoints.split(";")]
            if any(len(wp) != 2 for wp in route):
                raise ValueError
        except ValueError:
            sys.exit(f"plot_run: --waypoints: expected \"x1,y1;x2,y2;...\", got {a.waypoints!r}")
    written = []
    if model == "kestrun":
        plot_kestrun(cols, out, stem, written)
    elif model == "velmora":
        plot_velmora(cols, out, stem, written, route)
    else:
        plot_engine(cols, out, stem, written)
    for w in written:
        print(f"  wrote {w}")


if __name__ == "__main__":
    main()
