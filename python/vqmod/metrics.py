"""Scores of a closed-loop run, computed from the columns of vqmod.sim (or of the CSV of
`vqhost sim`). Each metric takes the run's columns, the run's constant inputs (the path or the
route settings) and a time window [t0, t1] (t1 None: to the end); NaN when the window holds no
step or the run did not get that far.

kestrun (path maneuvering round the ellipse x_c + r_x cos th, y_c + r_y sin th):
  mean_distance, max_distance  distance of the vessel (plant/x, plant/y) to the ellipse [m]
  saturation_time              seconds in which the vessel limited the commanded force on any axis
  s_progress                   the path parameter s at the window's end minus at its start
  force_rms                    root mean square of the applied force vector (X, Y, N)
velmora (waypoint route):
  waypoints_reached            switches of the active waypoint (WP_x, WP_y) in the window
  time_per_leg                 mean duration of the legs completed in the window [s]
  cross_track_mean, cross_track_max
                               distance to the line of the active leg, from the previous active
                               waypoint (the start pose for the first leg) to the active one [m]
  saturation_time, force_rms   as for kestrun
"""
import math

import numpy as np

from .errors import UsageError


def _col(cols, *names):
    for n in names:
        if n in cols:
            return np.asarray(cols[n], dtype=np.float64)
    for n in names:  # a name given without its blanks
        for c in cols:
            if c.replace(" ", "") == n.replace(" ", ""):
                return np.asarray(cols[c], dtype=np.float64)
    raise UsageError(f"the run has no column {names[0]!r}")


def _window(cols, window):
    t = _col(cols, "time")
    t0, t1 = window if window is not None else (None, None)
    m = np.ones(t.shape, dtype=bool)
    if t0 is not None:
        m &= t >= t0 - 1e-9
    if t1 is not None:
        m &= t <= t1 + 1e-9
    return t, m


def ellipse_distance(x, y, xc, yc, rx, ry):
    """Distance of each point (x, y) to the ellipse: the nearest of 96 points on it, refined by
    Newton steps on the ellipse's angle (agrees with a search over 720 points so refined to
    within 2e-15 m over 200,000 points around the ellipse)."""
    x = np.asarray(x, dtype=np.float64) - xc
    y = np.asarray(y, dtype=np.float64) - yc
    th = np.linspace(0.0, 2.0 * math.pi, 96, endpoint=False)
    out = np.empty(x.shape)
    for a in range(0, x.size, 4096):  # in blocks, to keep the table small
        xs, ys = x[a:a + 4096], y[a:a + 4096]
        d2 = (xs[:, None] - rx * np.cos(th)) ** 2 + (ys[:, None] - ry * np.sin(th)) ** 2
        k = np.argmin(d2, axis=1)
        best = np.sqrt(d2[np.arange(xs.size), k])
        phi = th[k]
        for _ in range(8):
            c, s = np.cos(phi), np.sin(phi)
            ex, ey = rx * c - xs, ry * s - ys
            g = -ex * rx * s + ey * ry * c                                # half the derivative of the distance squared
            h = (rx * s) ** 2 + (ry * c) ** 2 - ex * rx * c - ey * ry * s  # and of g
            phi = phi - np.where(h > 1e-12, g / np.where(h > 1e-12, h, 1.0), 0.0)
        refined = np.hypot(rx * np.cos(phi) - xs, ry * np.sin(phi) - ys)
        out[a:a + 4096] = np.minimum(best, refined)
    return out


def _ellipse(inputs):
    g = lambda n, d: float(inputs.get(f"Input/Path generation/{n}", d))  # noqa: E731
    return g("x_c", 0.0), g("y_c", 0.0), g("r_x", 3.0), g("r_y", 2.0)


def _path_distance(cols, inputs, window):
    _, m = _window(cols, window)
    if not m.any():
        return np.array([])
    return ellipse_distance(_col(cols, "plant/x")[m], _col(cols, "plant/y")[m], *_ellipse(inputs))


def mean_distance(cols, inputs, window):
    d = _path_distance(cols, inputs, window)
    return float(d.mean()) if d.size else math.nan


def max_distance(cols, inputs, window):
    d = _path_distance(cols, inputs, window)
    return float(d.max()) if d.size else math.nan


def saturation_time(cols, inputs, window):
    t, m = _window(cols, window)
    if not m.any():
        return math.nan
    limited = np.zeros(int(m.sum()), dtype=bool)
    for n in ("X", "Y", "N"):
        limited |= _col(cols, f"plant/{n}_cmd")[m] != _col(cols, f"plant/{n}")[m]
    h = float(np.median(np.diff(t))) if t.size > 1 else 0.01
    return float(limited.sum()) * h


def force_rms(cols, inputs, window):
    _, m = _window(cols, window)
    if not m.any():
        return math.nan
    f2 = sum(_col(cols, f"plant/{n}")[m] ** 2 for n in ("X", "Y", "N"))
    return float(np.sqrt(f2.mean()))


def s_progress(cols, inputs, window):
    _, m = _window(cols, window)
    if not m.any():
        return math.nan
    s = _col(cols, "Output/Maneuvering/ s")[m]
    return float(s[-1] - s[0])


def _legs(cols):
    """Times at which the active waypoint changed, and the leg each step belongs to: (previous
    target, target) per step."""
    t = _col(cols, "time")
    wx, wy = _col(cols, "Output/Path controller/WP_x"), _col(cols, "Output/Path controller/WP_y")
    x, y = _col(cols, "plant/x"), _col(cols, "plant/y")
    switch = np.flatnonzero((wx[1:] != wx[:-1]) | (wy[1:] != wy[:-1])) + 1
    px, py = np.empty(t.size), np.empty(t.size)
    start = 0
    ax, ay = (x[0], y[0]) if t.size else (0.0, 0.0)
    for k in list(switch) + [t.size]:
        px[start:k], py[start:k] = ax, ay
        if k < t.size:
            ax, ay = wx[k - 1], wy[k - 1]
        start = k
    return t, switch, px, py, wx, wy, x, y


def waypoints_reached(cols, inputs, window):
    t, m = _window(cols, window)
    if not m.any():
        return math.nan
    _, switch, *_ = _legs(cols)
    return float(np.count_nonzero(m[switch])) if switch.size else 0.0


def time_per_leg(cols, inputs, window):
    t, m = _window(cols, window)
    _, switch, *_ = _legs(cols)
    if not m.any():
        return math.nan
    ends = [0] + list(switch)
    legs = [t[b] - t[a] for a, b in zip(ends[:-1], ends[1:]) if m[a] and m[b]]
    return float(np.mean(legs)) if legs else math.nan


def _cross_track(cols, window):
    _, m = _window(cols, window)
    t, switch, px, py, wx, wy, x, y = _legs(cols)
    dx, dy = wx - px, wy - py
    n = np.hypot(dx, dy)
    with np.errstate(invalid="ignore", divide="ignore"):
        e = np.where(n > 1e-12, np.abs(dx * (y - py) - dy * (x - px)) / np.where(n > 1e-12, n, 1.0),
                     np.hypot(x - wx, y - wy))
    return e[m]


def cross_track_mean(cols, inputs, window):
    e = _cross_track(cols, window)
    return float(e.mean()) if e.size else math.nan


def cross_track_max(cols, inputs, window):
    e = _cross_track(cols, window)
    return float(e.max()) if e.size else math.nan


KESTRUN = {"mean_distance": mean_distance, "max_distance": max_distance, "saturation_time": saturation_time,
           "s_progress": s_progress, "force_rms": force_rms}
VELMORA = {"waypoints_reached": waypoints_reached, "time_per_leg": time_per_leg,
           "cross_track_mean": cross_track_mean, "cross_track_max": cross_track_max,
           "saturation_time": saturation_time, "force_rms": force_rms}
BY_MODEL = {"kestrun": KESTRUN, "velmora": VELMORA}


def available(model):
    return sorted(BY_MODEL.get(model, {}))


def _time_span(window):
    """(t0, t1) in seconds, either None; None for the whole run; (t0,) alone to the end, as a sweep file's
    window [t0]."""
    if window is None:
        return None
    try:
        t0, t1 = (*window, None) if len(window) == 1 else window
        return tuple(None if t is None else float(t) for t in (t0, t1))
    except (TypeError, ValueError):
        raise UsageError(f"window: expected (t0, t1) or (t0,) in seconds (None: from the start, to the end), got "
                         f"{window!r}") from None


def compute(model, names, cols, inputs, window=None):
    """{metric: value} for the named metrics (a list, or one name) of a model's run: its columns (a SimResult,
    a DataFrame or a dict of them), its constant inputs (None: the scenario's defaults) and a time window
    (t0, t1) (None: the whole run)."""
    table = BY_MODEL.get(model)
    if table is None:
        raise UsageError(f"no metrics for model \"{model}\"; metrics exist for {sorted(BY_MODEL)}")
    if isinstance(names, str):
        names = [names]
    inputs = {} if inputs is None else inputs
    window = _time_span(window)
    out = {}
    for n in names:
        if n not in table:
            raise UsageError(f"unknown metric \"{n}\" for {model}; its metrics are {sorted(table)}")
        out[n] = table[n](cols, inputs, window)
    return out
