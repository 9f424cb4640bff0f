"""vqmod.sim against `vqhost sim` for the same settings: equal bits in every column, the same CSV
bytes when vqmod writes it, the same MAT-files; and its errors."""
import filecmp
import os
import re

import numpy as np
import pytest

import vqmod
from conftest import bits, module_file, read_csv_bits, run_vqhost

# kestrun's inertia matrix (the default's 16.79, 24.79, 2.76 on its diagonal), made unsymmetric, so that
# its transpose is another matrix.
INERTIA = np.array([[16.79, 0.0, 0.0], [0.0, 24.79, 0.5546], [0.0, 1.5, 2.76]])

# A damping matrix whose transpose is another one (its symmetric part positive semidefinite, as the
# vessel takes it).
DAMPING = np.array([[2.0, 0.0, 0.0], [0.0, 7.0, 0.3], [0.0, -0.3, 0.5]])

# (module, keyword arguments of vqmod.sim, the same settings on vqhost's command line)
CASES = [
    ("kestrun_b", dict(duration=3), []),
    ("kestrun_a", dict(duration=2.5, params={"kestrun/Saturation/UpperLimit": 0.4}, plant={"X_max": 6, "M22": 30.5}),
     ["--set", "kestrun/Saturation/UpperLimit=0.4", "--plant", "X_max=6", "--plant", "M22=30.5"]),
    ("kestrun_b", dict(duration=2, inputs={"Input/Controller gains/K_p_x": 2.5, "Input/Controller gains/my": 0.01},
                       probes=["kestrun/s_generator/Integrator:1", "7"]),
     ["--input", "Input/Controller gains/K_p_x=2.5", "--input", "Input/Controller gains/my=0.01",
      "--probe", "kestrun/s_generator/Integrator:1", "7"]),
    ("velmora_b", dict(duration=4, plant={"x0": 2.5, "psi0": 3.1, "D": [2, 0, 0, 0, 7, 0, 0, 0, 0.75]},
                       inputs={"Input/Guidance system/u_r": 0.45}),
     ["--plant", "x0=2.5", "--plant", "psi0=3.1", "--plant", "D=2.0,0.0,0.0,0.0,7.0,0.0,0.0,0.0,0.75",
      "--input", "Input/Guidance system/u_r=0.45"]),
    ("velmora_a", dict(final_time=1.5, tunes=[(0.5, {"velmora/Path controller/Constant2/Value": 0.3})], inline=True),
     ["--final-time", "1.5", "--tune", "0.5:velmora/Path controller/Constant2/Value=0.3", "--inline"]),
    ("velmora_b", dict(duration=1.2, tunes=[(0.3, {"velmora/Path controller/Constant2/Value": 0.2})]),
     ["--tune", "0.3:velmora/Path controller/Constant2/Value=0.2"]),
    # A matrix parameter as a 2-D array of its rows and columns: stored column after column.
    ("kestrun_b", dict(duration=2, params={"controller/M": INERTIA}, tunes=[(1.0, {"V_s/M": INERTIA.T})]),
     ["--set", "controller/M=" + ",".join(map(repr, INERTIA.ravel(order="F"))),
      "--tune", "1.0:V_s/M=" + ",".join(map(repr, INERTIA.T.ravel(order="F")))]),
    # A vessel matrix as a 2-D array: element (i, j) is D(i+1)(j+1), the nine values row by row as the plant
    # stores them.
    ("velmora_a", dict(duration=1, plant={"D": DAMPING}), ["--plant", "D=" + ",".join(map(repr, DAMPING.ravel()))]),
]


def cli_args(kw, extra):
    args = list(extra)
    if "duration" in kw:
        args += ["--duration", repr(float(kw["duration"]))]
    return args


@pytest.mark.parametrize("name, kw, extra", CASES, ids=[f"{c[0]}-{k}" for k, c in enumerate(CASES)])
def test_sim_equals_vqhost_sim_bit_for_bit(name, kw, extra, tmp_path):
    run_vqhost("sim", module_file(name), *cli_args(kw, extra), "--csv", tmp_path / "host.csv",
               "--workdir", tmp_path / "host", "--quiet")
    r = vqmod.sim(module_file(name), workdir=tmp_path / "py", csv=tmp_path / "py.csv", **kw)
    header, data = read_csv_bits(tmp_path / "host.csv")
    assert r.columns == header
    assert r.data.shape == data.shape and r.steps == data.shape[0] > 0
    # The time column is printed with 12 digits, every other with 17 (exact).
    assert (bits(r.data[:, 1:]) == bits(data[:, 1:])).all()
    assert [f"{t:.12g}" for t in r.time] == [f"{t:.12g}" for t in data[:, 0]]
    assert filecmp.cmp(tmp_path / "host.csv", tmp_path / "py.csv", shallow=False)
    mats = sorted(f for f in os.listdir(tmp_path / "host") if f.endswith(".mat"))
    assert mats and mats == sorted(f for f in os.listdir(tmp_path / "py") if f.endswith(".mat"))
    assert sorted(r.mat_files) == mats
    for f in mats:
        assert filecmp.cmp(tmp_path / "host" / f, tmp_path / "py" / f, shallow=False), f


def test_result_as_columns_and_frame(tmp_path):
    r = vqmod.sim("velmora_b", 0.5, workdir=tmp_path)
    df = r.frame()
    assert list(df.columns) == r.columns
    assert (bits(df["plant/x"].to_numpy()) == bits(r["plant/x"])).all()
    assert r["time"][-1] == pytest.approx(0.49)
    with pytest.raises(KeyError, match="no column"):
        r["plant/z"]


@pytest.mark.parametrize("kw, match", [
    (dict(plant={"X_mx": 3}), "X_mx"),
    (dict(plant={"X_max": -1}), "X_max must be a number of 0 or more"),
    (dict(params={"kestrun/nothing": 1}), "unknown parameter \"kestrun/nothing\""),
    (dict(inputs={"Input/Position and velocities/ x": 1}), "driven by the plant"),
    (dict(inputs={"Input/none": 1}), "unknown input port"),
    (dict(duration=-1), "--duration must be a positive number"),
    (dict(params={"kestrun/Saturation/UpperLimit": "high"}), "not a number"),
    (dict(probes=[True]), "probes: True is neither a signal identifier \\(text\\) nor a position"),
    (dict(probes=2.5), "probes: expected signal identifiers or positions \\(one, or a list\\), got 2.5"),
    (dict(params={"kestrun/Saturation/UpperLimit": None}), '^params "kestrun/Saturation/UpperLimit": not a number: None$'),
    (dict(plant={"M11": [1, None]}), '^plant "M11": not a number: None$'),
    (dict(duration="ten"), "^duration: expected a number of seconds, got 'ten'$"),
    (dict(duration=True), "^duration: expected a number of seconds, got True$"),
    (dict(duration=None, final_time=False), "^final_time: expected a number of seconds, got False$"),
    (dict(tunes=[(True, {"kestrun/Saturation/UpperLimit": 0.3})]), "^tunes: expected a number of seconds, got True$"),
    (dict(params={"controller/M": np.eye(3)[:, :2]}), r'^parameter "kestrun/Control law/controller/M" is 3 x 3, got '
                                                      r"an array of 3 x 2 \(give a 3 x 3 array, or its 9 values as a "
                                                      r"flat list, column after column\)$"),
    (dict(tunes=[(0.05, {"V_s/M": np.eye(9).reshape(9, 1, 9)})]), 'parameter "kestrun/Control law/V_s/M" is 3 x 3, '
                                                                  "got an array of 9 x 1 x 9"),
    (dict(params={"kestrun/M": np.eye(3)}), r'^unknown parameter "kestrun/M" \(closest: '),
    (dict(plant={"M": np.eye(3).reshape(9, 1)}), r"^plant parameter M is 3 x 3, got an array of 9 x 1 \(give a 3 x 3 "
                                                 r"array, or its 9 values as a flat list, row after row\)$"),
    (dict(plant={"D": [DAMPING]}), "^plant parameter D is 3 x 3, got an array of 1 x 3 x 3 "),
    (dict(plant={"X_max": [[6.0]]}), r"^plant parameter X_max takes 1 value, got an array of 1 x 1$"),
    (dict(final_time=None, duration=None, snapshot_at=[1], snapshot_file="s.snap"),
     r"^snapshot_at: expected a number of seconds, got \[1\]$"),
    (dict(snapshot_file="s.snap"), r"^snapshot_file needs snapshot_at, the time of the snapshot \(without it no "
                                   r"snapshot is taken\)$"),
])
def test_bad_settings_raise_usage_error(kw, match, tmp_path):
    kw.setdefault("duration", 0.1)
    with pytest.raises(vqmod.UsageError, match=match):
        vqmod.sim("kestrun_b", workdir=tmp_path, **kw)


def test_plant_params_take_a_matrix_row_by_row():
    """plant_params() takes a vessel matrix as sim() does: a 2-D array of its shape, element (i, j) at row i,
    column j; an array of another shape is refused."""
    text = vqmod.plant_params("velmora", D=DAMPING)
    assert text == vqmod.plant_params("velmora", D=DAMPING.ravel().tolist())
    assert text != vqmod.plant_params("velmora", D=DAMPING.T.ravel().tolist())
    with pytest.raises(vqmod.UsageError, match="^plant parameter D is 3 x 3, got an array of 1 x 9 "):
        vqmod.plant_params("velmora", D=DAMPING.reshape(1, 9))


@pytest.mark.parametrize("module, model, plant", [("kestrun_b", "kestrun", {}), ("velmora_b", "velmora", {"y0": 2}),
                                                   ("kestrun_a", "KESTRUN", {"x0": -3.5, "psi0": 0})])
def test_plant_params_show_the_model_start_as_vqhost_sim_does(module, model, plant):
    """The listing of a model's vessel parameters gives the start pose that is not set with its values, in the
    comments `vqhost sim MODULE --plant-params` prints them in (not '# x0 = (the model's start)'): vqmod's text
    is the end of vqhost's, bit for bit."""
    text = vqmod.plant_params(model, **plant)
    given = [a for k, v in plant.items() for a in ("--plant", f"{k}={v}")]
    listed = run_vqhost("sim", module_file(module), *given, "--plant-params").stdout
    assert listed.endswith("\n" + text), (listed, text)
    start = vqmod.default_start_pose(model)
    for name, value in zip(("x0", "y0", "psi0"), start):
        line = f"{name} = {plant[name]:g}\n" if name in plant else f"# {name} = {value:g} (the model's start)\n"
        assert line in text, (line, text)


@pytest.mark.parametrize("one", ["55", 55, "kestrun/s_generator/Integrator:1"], ids=["text", "position", "identifier"])
def test_one_probe_given_alone_is_one_signal(one, tmp_path):
    r, listed, unprobed = (vqmod.sim("kestrun_b", 0.2, probes=p, workdir=tmp_path / str(k), record=False)
                           for k, p in enumerate([one, [one], []]))
    assert r.columns == listed.columns and len(r.columns) == len(unprobed.columns) + 1
    assert (bits(r.data) == bits(listed.data)).all()


def test_module_error_raises_with_the_modules_message(tmp_path):
    # The module cannot create one of its MAT-files: a directory holds the name.
    (tmp_path / "s.mat").mkdir()
    with pytest.raises(vqmod.ModuleError, match="Error creating .mat file s.mat"):
        vqmod.sim("kestrun_b", 1.0, workdir=tmp_path)
    p = run_vqhost("sim", module_file("kestrun_b"), "--duration", "1", "--workdir", tmp_path, "--quiet", check=False)
    assert p.returncode != 0 and "Error creating .mat file s.mat" in p.stderr


@pytest.mark.parametrize("name, figures", [("kestrun_b", 4), ("velmora_b", 4)])
def test_figures_of_vqhost_plot(name, figures, tmp_path):
    import matplotlib.image
    r = vqmod.sim(name, 3.0, workdir=tmp_path / "w", csv=tmp_path / "run.csv")
    from vqmod import plot
    written = plot.plot_run(r, tmp_path / "figs")
    assert len(written) == figures
    for path in written:
        img = matplotlib.image.imread(path)
        assert img.shape[0] > 200 and img.shape[1] > 200
    # the same figures from the CSV, as vqhost plot draws them
    from_csv = plot.plot_run(tmp_path / "run.csv", tmp_path / "figs-csv")
    assert [os.path.basename(p).replace("run_", "") for p in from_csv] == \
        [os.path.basename(p).replace("run_", "") for p in written]


@pytest.mark.parametrize("make, model, match", [
    (lambda r: r, "kestrun_b", "^model='kestrun_b': give one of kestrun, velmora, engine \\(the model's name"),
    (lambda r: r, "velmora", "^model='velmora': the columns are those of a kestrun run; give the right model= or none$"),
    (lambda r: r.frame().iloc[:0], None, "^the run has no rows to plot$"),
    (lambda r: r.frame().drop(columns="time"), "kestrun", "^the run has no time column: not a run's columns$"),
    (lambda r: None, None, "^plot_run: expected a SimResult, a DataFrame, a dict {column: values} or a CSV file's "
                           "path, got NoneType$"),
    (lambda r: [1, 2], "kestrun", "^plot_run: expected a SimResult, .* or a CSV file's path, got list$"),
], ids=["module's name", "another model", "no rows", "no time", "none", "a list"])
def test_figures_of_what_cannot_be_drawn_are_refused(make, model, match, tmp_path):
    from vqmod import plot
    r = vqmod.sim("kestrun_b", 0.1, workdir=tmp_path / "w", record=False)
    with pytest.raises(ValueError, match=match):
        plot.plot_run(make(r), tmp_path / "figs", model=model)
    assert not (tmp_path / "figs").exists()


@pytest.mark.parametrize("out, why", [("a_file", "it is a file, not a directory"),
                                      ("a_file/figs", "a_file is a file, not a directory")])
def test_figures_where_no_directory_can_be_are_refused(out, why, tmp_path):
    from vqmod import plot
    r = vqmod.sim("kestrun_b", 0.1, workdir=tmp_path / "w", record=False)
    (tmp_path / "a_file").write_text("kept")
    with pytest.raises(ValueError, match=f"^cannot write the figures into {re.escape(str(tmp_path / out))}: "
                                         f"{re.escape(str(tmp_path) + '/' if '/' in out else '')}{why}$"):
        plot.plot_run(r, tmp_path / out)
    assert (tmp_path / "a_file").read_text() == "kept"


def test_routes_that_are_not_positions_are_refused(tmp_path):
    """A waypoint route beyond the bound of positions is refused by a run as by vqhost sim, and by
    the figures' waypoints=, with the same words."""
    bound = "is not a position: its coordinates are finite metres from -1e\\+07 to 1e\\+07"
    with pytest.raises(vqmod.UsageError, match=r"waypoint 2, \(1e\+08, 0\), " + bound):
        vqmod.sim("velmora_b", 0.1, params={"WP data/Value": [0, 0, 1e8, 0, 10, 5, 0, 5, 0, 0]},
                  workdir=tmp_path / "w", record=False)
    with pytest.raises(vqmod.UsageError, match=r"the x of waypoint 3, inf, " + bound):
        vqmod.sim("velmora_b", 0.1, tunes=[(0.05, {"WP data/Value[4]": float("inf")})], workdir=tmp_path / "w",
                  record=False)
    r = vqmod.sim("velmora_b", 0.1, workdir=tmp_path / "w", record=False)
    from vqmod import plot
    with pytest.raises(ValueError, match=r"waypoints=: waypoint 2, \(1e\+08, 0\), " + bound):
        plot.plot_run(r, tmp_path / "figs", waypoints=[(0, 0), (1e8, 0)])
    assert len(plot.plot_run(r, tmp_path / "figs", waypoints=[(0, 0), (1e7, -1e7)])) == 4
    # Not pairs of numbers: said of waypoints=, not as Python's unpacking.
    for bad in ([(0, 0), (1,)], [(0, "x")], "ab", [None]):
        with pytest.raises(ValueError, match=r"^waypoints=: expected the route's \(x, y\) positions in metres, pairs "
                                             r"of numbers, got "):
            plot.plot_run(r, tmp_path / "figs", waypoints=bad)
    # A route as a numpy array of rows (x, y), as a notebook has it.
    assert len(plot.plot_run(r, tmp_path / "figs", waypoints=np.array([[0.0, 0.0], [10.0, 5.0]]))) == 4


@pytest.mark.parametrize("tunes, said", [(None, None), ((), None), (iter([]), None),
                                         ({0.1: {"V_s/M": 1}}, "^tunes: expected a list of \\(time, {NAME: VALUE}\\) "
                                                               "pairs, got dict$"),
                                         (0.1, "^tunes: expected a list of .* pairs, got float$")])
def test_no_tunes_and_tunes_not_in_a_list(tunes, said, tmp_path):
    """tunes=None is none, as probes=None is (it was a TypeError, 'NoneType' object is not iterable); a dict or a
    number is refused in one line saying what the tunes are."""
    run = lambda: vqmod.sim("kestrun_b", 0.05, tunes=tunes, workdir=tmp_path, record=False)
    if said is None:
        r = run()
        assert r.dropped_tunes == [] and r.end_reason == "duration reached (0.05 s)"
    else:
        with pytest.raises(vqmod.UsageError, match=said):
            run()


def test_tunes_after_the_last_step_are_noted_as_vqhost_reports_them(tmp_path):
    tunes = [(0.2, {"kestrun/Saturation/UpperLimit": 0.3}), (5, {"kestrun/Saturation/UpperLimit": 0.4})]
    r = vqmod.sim("kestrun_b", 0.5, tunes=tunes, workdir=tmp_path / "py")
    dropped = "5:kestrun/Saturation/UpperLimit=0.4 (after the last step, t = 0.49 s)"
    assert r.dropped_tunes == [dropped]
    assert f"tune not applied: {dropped}" in r.notes
    p = run_vqhost("sim", module_file("kestrun_b"), "--duration", "0.5", "--tune", "0.2:kestrun/Saturation/UpperLimit=0.3",
                   "--tune", "5:kestrun/Saturation/UpperLimit=0.4", "--workdir", tmp_path / "host")
    assert f"tunes not applied {dropped}" in " ".join((p.stdout + p.stderr).split())
    # every tune in time: nothing noted
    assert vqmod.sim("kestrun_b", 0.5, tunes=tunes[:1], workdir=tmp_path / "py2").dropped_tunes == []
