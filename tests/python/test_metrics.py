"""The sweep metrics on runs whose answers are known, and on a real closed-loop run."""
import math

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import vqmod
from vqmod import metrics
from vqmod import plot_run


def brute_distance(x, y, xc, yc, rx, ry):
    f = lambda th: math.hypot(x - xc - rx * math.cos(th), y - yc - ry * math.sin(th))  # noqa: E731
    starts = np.linspace(0, 2 * math.pi, 73)
    best = min(starts, key=f)
    r = minimize_scalar(f, bounds=(best - 0.1, best + 0.1), method="bounded", options={"xatol": 1e-12})
    return min(f(best), r.fun)


@pytest.mark.parametrize("x, y, geom", [
    (6.0, 0.0, (0, 0, 3, 2)), (0.0, 0.0, (0, 0, 3, 2)), (0.0, 5.0, (0, 0, 3, 2)), (1.1, 1.3, (0, 0, 3, 2)),
    (-2.9, 0.4, (0.5, -1, 3, 2)), (3.0, 0.0, (0, 0, 3, 2)), (10.0, -7.0, (1, 1, 1.5, 4)), (0.2, 0.01, (0, 0, 4, 0.5)),
])
def test_ellipse_distance(x, y, geom):
    d = metrics.ellipse_distance(np.array([x]), np.array([y]), *geom)[0]
    assert d == pytest.approx(brute_distance(x, y, *geom), abs=1e-7)
    assert d == pytest.approx(plot_run.ellipse_distance(x, y, *geom), abs=1e-6)


def circle_run(radius=3.5, n=1001, h=0.01):
    t = np.arange(n) * h
    th = 0.3 * t
    cmd = np.where((t >= 2.0) & (t < 2.3), 15.0, 4.0)
    return {
        "time": t, "plant/x": radius * np.cos(th), "plant/y": radius * np.sin(th),
        "plant/X_cmd": cmd, "plant/X": np.minimum(cmd, 10.0), "plant/Y_cmd": np.zeros(n), "plant/Y": np.zeros(n),
        "plant/N_cmd": np.full(n, 1.0), "plant/N": np.full(n, 1.0), "Output/Maneuvering/ s": 0.5 * t,
    }


def test_kestrun_metrics_of_a_known_run():
    cols = circle_run()
    inputs = {"Input/Path generation/r_x": 3.0, "Input/Path generation/r_y": 3.0}
    got = metrics.compute("kestrun", ["mean_distance", "max_distance", "saturation_time", "s_progress", "force_rms"],
                          cols, inputs, (1.0, 9.0))
    assert got["mean_distance"] == pytest.approx(0.5, abs=1e-9)
    assert got["max_distance"] == pytest.approx(0.5, abs=1e-9)
    assert got["saturation_time"] == pytest.approx(0.30)
    assert got["s_progress"] == pytest.approx(4.0)
    assert got["force_rms"] > 4.0
    # Outside the window nothing counts; an empty window has no value.
    assert metrics.saturation_time(cols, inputs, (3.0, 9.0)) == 0.0
    assert math.isnan(metrics.mean_distance(cols, inputs, (20.0, 30.0)))


def route_run():
    # Legs: start (0, 0) -> (4, 0) for 0..4 s, -> (4, 3) for 4..7 s, then towards (0, 3).
    t = np.arange(0, 9.0, 0.01)
    wx = np.where(t < 4 - 1e-9, 4.0, np.where(t < 7 - 1e-9, 4.0, 0.0))
    wy = np.where(t < 4 - 1e-9, 0.0, 3.0)
    x = np.where(t < 4, t, np.where(t < 7, 4.2, 4 - (t - 7)))
    y = np.where(t < 4, 0.2, np.where(t < 7, t - 4, 2.9))
    y[0] = 0.0  # the start pose: the first leg runs from (0, 0)
    z = np.zeros(t.size)
    return {"time": t, "plant/x": x, "plant/y": y, "Output/Path controller/WP_x": wx,
            "Output/Path controller/WP_y": wy, "plant/X_cmd": z, "plant/X": z, "plant/Y_cmd": z, "plant/Y": z,
            "plant/N_cmd": z, "plant/N": z}


def test_velmora_metrics_of_a_known_route():
    cols = route_run()
    got = metrics.compute("velmora", ["waypoints_reached", "time_per_leg", "cross_track_mean", "cross_track_max"],
                          cols, {}, None)
    assert got["waypoints_reached"] == 2
    assert got["time_per_leg"] == pytest.approx(3.5)  # legs of 4 s and 3 s
    assert got["cross_track_max"] == pytest.approx(0.2, abs=1e-9)
    assert got["cross_track_mean"] == pytest.approx((399 * 0.2 + 300 * 0.2 + 200 * 0.1) / 900, abs=1e-9)
    assert metrics.waypoints_reached(cols, {}, (5.0, 9.0)) == 1


def test_unknown_metric_names_the_choices():
    with pytest.raises(vqmod.UsageError, match="unknown metric \"laps\" for kestrun; its metrics are"):
        metrics.compute("kestrun", ["laps"], circle_run(), {})


def test_metrics_of_a_result_as_sim_returns_it(tmp_path):
    """A SimResult is taken as its columns are (its names iterate as a dict's or a DataFrame's keys), one
    metric's name alone as that metric, no inputs as the scenario's defaults; a column the run lacks is
    named."""
    r = vqmod.sim("kestrun_b", 0.5, workdir=tmp_path, record=False)
    assert list(r) == r.columns
    assert metrics.compute("kestrun", "force_rms", r, None) == metrics.compute("kestrun", ["force_rms"], r.to_dict(), {})
    with pytest.raises(vqmod.UsageError, match="^the run has no column '"):
        metrics.compute("velmora", ["cross_track_mean"], r, {})


@pytest.mark.parametrize("window", [(), 5.0, (0.0, 1.0, 2.0), ("a", None)])
def test_a_window_that_is_no_time_span_is_refused(window):
    with pytest.raises(vqmod.UsageError, match=r"^window: expected \(t0, t1\) or \(t0,\) in seconds \(None: from "
                                               r"the start, to the end\), got "):
        metrics.compute("kestrun", ["force_rms"], circle_run(), {}, window)


def test_a_window_of_its_start_alone_goes_to_the_end():
    """As a sweep file's window [t0]."""
    run = circle_run()
    assert metrics.compute("kestrun", ["force_rms"], run, {}, [2.5]) == \
        metrics.compute("kestrun", ["force_rms"], run, {}, (2.5, None))


def test_closed_loop_kestrun_keeps_to_the_ellipse(tmp_path):
    r = vqmod.sim("kestrun_b", 120, workdir=tmp_path)
    got = metrics.compute("kestrun", ["mean_distance", "s_progress"], r.to_dict(), vqmod.scenario_inputs("kestrun"),
                          (80.0, None))
    assert got["mean_distance"] < 0.5
    assert got["s_progress"] > 0


def test_ellipse_distance_over_a_cloud_of_points():
    rng = np.random.default_rng(3)
    x, y = rng.uniform(-7, 7, 300), rng.uniform(-5, 5, 300)
    got = metrics.ellipse_distance(x, y, 0.5, -0.25, 3.0, 2.0)
    want = np.array([brute_distance(a, b, 0.5, -0.25, 3.0, 2.0) for a, b in zip(x, y)])
    np.testing.assert_allclose(got, want, atol=1e-7, rtol=0)
