"""Sweep files: what a good one yields, and that every bad one is refused with a message
naming the field at fault."""
import os

import numpy as np
import pytest

from vqmod import sweepfile as vqsweepfile
from vqmod.sweepfile import SweepFileError

GOOD = '''
module = "kestrun_b"
duration = 30.0
metrics = ["mean_distance", "saturation_time"]
window = [10.0, 30.0]
[fixed]
plant = { X_max = 8.0 }
[axes.input."Input/Controller gains/K_p_x"]
values = [0.5, 1.0, 2.0]
[axes.plant.M11]
min = 10.0
max = 40.0
steps = 4
log = true
'''


def write(tmp_path, text):
    p = tmp_path / "s.toml"
    p.write_text(text)
    return p


def test_grid_runs_every_combination_in_order(tmp_path):
    s = vqsweepfile.load(write(tmp_path, GOOD))
    runs = list(s.runs())
    assert s.total() == 12 == len(runs)
    assert [k for k, _ in runs] == list(range(12))
    assert runs[0][1] == {"input:Input/Controller gains/K_p_x": 0.5, "plant:M11": 10.0}
    assert runs[-1][1]["plant:M11"] == pytest.approx(40.0)
    assert runs[1][1]["plant:M11"] == pytest.approx(10.0 * 4 ** (1 / 3))  # log spacing
    assert s.settings_of(runs[0][1])["plant"] == {"X_max": 8.0, "M11": 10.0}
    assert s.objective == "mean_distance" and s.window == (10.0, 30.0)


def test_random_sample_is_reproducible(tmp_path):
    text = GOOD.replace("steps = 4\n", "").replace("window", "sample = { kind = \"random\", count = 50, seed = 7 }\nwindow")
    a, b = vqsweepfile.load(write(tmp_path, text)), vqsweepfile.load(write(tmp_path, text))
    ra, rb = list(a.runs()), list(b.runs())
    assert len(ra) == 50 and ra == rb
    m = np.array([v["plant:M11"] for _, v in ra])
    assert (m >= 10).all() and (m <= 40).all() and len(set(m)) == 50
    assert {v["input:Input/Controller gains/K_p_x"] for _, v in ra} <= {0.5, 1.0, 2.0}
    assert vqsweepfile.load(write(tmp_path, text.replace("seed = 7", "seed = 8"))).digest() != a.digest()


def fixed_param(assignments):
    return GOOD.replace('plant = { X_max = 8.0 }', f'param = {{ {assignments} }}')


def param_axis(name, table):
    """GOOD with an axis of a module parameter in place of its plant axis."""
    return GOOD.replace('[axes.plant.M11]\nmin = 10.0\nmax = 40.0\nsteps = 4\nlog = true\n',
                        f'[axes.param.{name}]\n{table}\n')


BAD = [
    ("module = ", "not valid TOML"),
    (GOOD.replace('module = "kestrun_b"', ''), "module: missing"),
    (GOOD.replace('"kestrun_b"', '"kestrun_z"'), "module: no such module file"),
    (GOOD.replace('"kestrun_b"', '"vqfixture"'), "module: .*/vqfixture.so holds model 'vqfixture', which has no "
     "closed-loop scenario: a sweep's runs close the loop with the vessel around a model of kestrun or velmora$"),
    (GOOD.replace('"kestrun_b"', '"engine"'), "module: .*/engine.so holds model 'engine', which has no closed-loop"),
    (GOOD.replace('duration = 30.0', 'duration = -2'), "duration: expected a positive number"),
    (GOOD.replace('duration = 30.0', 'duration = 1e12'),
     r"duration: 1e\+12 s is beyond what the module's step counters hold: at most 2147483647 steps of 0.01 s"),
    (GOOD.replace('duration = 30.0', 'duration = 1e308'), r"duration: 1e\+308 s is beyond what the module's step"),
    (GOOD.replace('duration = 30.0', 'duration = 0.005'),
     r"duration: 0.005 s is shorter than the module's base step of 0.01 s: a run takes whole steps"),
    (GOOD.replace('"saturation_time"]', '"laps"]'), r"metrics\[1\]: unknown metric 'laps' for kestrun"),
    (GOOD.replace('metrics = ["mean_distance", "saturation_time"]', ''), "metrics: missing"),
    (GOOD.replace('"saturation_time"]', '"saturation_time", "mean_distance"]'),
     r"metrics\[2\]: 'mean_distance' is listed already \(metrics\[0\]\); list each metric once$"),
    (GOOD.replace('window = [10.0, 30.0]', 'window = [30.0, 10.0]'), "window: expected"),
    (GOOD.replace('duration = 30.0', 'duration = 30.0\nobjective = "s_progress"'), "objective: 's_progress' is not one"),
    (GOOD.replace('duration = 30.0', 'duraton = 30.0'), "duraton: unknown field"),
    (GOOD.replace('K_p_x"]', 'K_p_q"]'), r'axes.input."Input/Controller gains/K_p_q": unknown input port'),
    (GOOD.replace('values = [0.5, 1.0, 2.0]', 'values = [0.5, "x"]'),
     r'axes.input."Input/Controller gains/K_p_x".values\[1\]: expected a number'),
    (GOOD.replace('values = [0.5, 1.0, 2.0]', 'values = []'), r'\.values: expected a non-empty list'),
    # values no run takes (the vessel's force limits take inf: no limit)
    (GOOD.replace('values = [0.5, 1.0, 2.0]', 'values = [0.5, nan]'),
     r'axes.input."Input/Controller gains/K_p_x".values\[1\]: expected a number, got nan, which no run takes'),
    (GOOD.replace('values = [0.5, 1.0, 2.0]', 'values = [-inf]'),
     r'K_p_x".values\[0\]: expected a finite number, got -inf: an input port takes no infinite value'),
    (GOOD.replace('X_max = 8.0', 'X_max = nan'), "fixed.plant.X_max: expected a number, got nan, which no run takes"),
    (GOOD.replace('min = 10.0\nmax = 40.0\nsteps = 4\nlog = true', 'values = [20.0, inf]'),
     r"axes.plant.M11.values\[1\]: expected a finite number, got inf: plant parameter M11 must be a finite number, "
     r"got inf \(inf, for no limit, is for the vessel's force limits\)$"),
    (GOOD.replace('X_max = 8.0', 'X_max = -inf'), "fixed.plant.X_max: expected a finite number, got -inf: plant "
     r"parameter X_max must be a number of 0 or more \(inf: no limit\), got -inf"),
    (fixed_param('"kestrun/Saturation/UpperLimit" = 1e400'),
     r'fixed.param."kestrun/Saturation/UpperLimit": expected a finite number, got inf: a module parameter takes no'),
    (fixed_param('"kestrun/Control law/V_s/M" = [16.0, 0.0, 0.0, 0.0, 16.0, 0.0, 0.0, 0.0, nan]'),
     r'fixed.param."kestrun/Control law/V_s/M": expected a number, got nan'),
    (GOOD.replace('steps = 4\n', ''), r"axes.plant.M11.steps: a grid axis over min..max needs steps"),
    (GOOD.replace('max = 40.0', 'max = 5.0'), r"axes.plant.M11.max: must be above min"),
    (GOOD.replace('min = 10.0', 'min = -1.0'), r"axes.plant.M11.min: a log-scaled axis needs min > 0"),
    # a range whose width overflows: a grid's points, or a random sample's draws, of inf and nan
    (GOOD.replace('min = 10.0\nmax = 40.0\nsteps = 4\nlog = true', 'min = -1e308\nmax = 1e308\nsteps = 3'),
     r"axes.plant.M11: the range from min \(-1e\+308\) to max \(1e\+308\) is wider than a floating-point number "
     r"holds \(max - min overflows\); give a narrower range$"),
    (GOOD.replace("steps = 4\nlog = true\n", "").replace("min = 10.0", "min = -1.7e308").replace("max = 40.0", "max = 1.7e308")
     .replace("window", "sample = { kind = \"random\", count = 2 }\nwindow"), r"axes.plant.M11: the range from min"),
    (GOOD.replace('[axes.plant.M11]', '[axes.plant.M99]'), "axes.plant.M99: unknown plant parameter"),
    (GOOD.replace('[axes.plant.M11]', '[axes.vessel.M11]'), "axes.vessel: unknown settings group"),
    (GOOD.replace('X_max = 8.0', 'X_max = "big"'), "fixed.plant.X_max: expected a number"),
    (GOOD.replace('X_max = 8.0', 'M11 = 8.0'), "axes.plant.M11: also set in fixed.plant"),
    (GOOD + '[sample]\nkind = "latin"\n', "sample.kind: expected \"grid\" or \"random\""),
    (GOOD + '[sample]\nkind = "random"\n', "sample.count: a random sample needs"),
    (GOOD + '[sample]\ncount = 5\n', "sample.count: only a random sample has a count"),
    (GOOD.replace("steps = 4\n", "").replace("window", "sample = { kind = \"random\", count = 2, seed = -5 }\nwindow"),
     "sample.seed: expected a whole number of 0 or more, got -5"),
    (GOOD.replace('duration = 30.0', 'duration = 30.0\nbatch = 0'), "batch: expected a whole number"),
    (GOOD.replace('duration = 30.0', 'duration = 30.0\nscore = "nofunction"'), "score: expected \"module:function\""),
    (GOOD.replace('[axes.input."Input/Controller gains/K_p_x"]\nvalues = [0.5, 1.0, 2.0]\n', '')
     .replace('[axes.plant.M11]\nmin = 10.0\nmax = 40.0\nsteps = 4\nlog = true\n', ''), "axes: a grid needs at least one axis"),
    # a window the runs do not reach
    (GOOD.replace('window = [10.0, 30.0]', 'window = [10.0, 40.0]'),
     r"window: \[10.0, 40.0\] is outside the runs: the run's duration is 30 s"),
    (GOOD.replace('window = [10.0, 30.0]', 'window = [30.0]'), "window: .* is outside the runs"),
    (GOOD.replace('window = [10.0, 30.0]', 'window = [-1.0]'), "window: .* is outside the runs"),
    (GOOD.replace('duration = 30.0', '').replace('window = [10.0, 30.0]', 'window = [10.0, 200.0]'),
     "window: .* the scenario's duration of kestrun is 120 s"),
    # two names of one setting, resolved as the run resolves them
    (GOOD + '[axes.input."Input/Controller gains/K_p_x "]\nvalues = [1.0]\n',
     r'axes.input."Input/Controller gains/K_p_x ": names the same setting as axes.input."Input/Controller gains/K_p_x"'),
    (GOOD + '[axes.plant." M11"]\nvalues = [1.0]\n', r'axes.plant." M11": names the same setting as axes.plant.M11'),
    (GOOD.replace('plant = { X_max = 8.0 }', 'plant = { X_max = 8.0 }\ninput = { "Input/Controller gains/K_p_x " = 1.0 }'),
     r'axes.input."Input/Controller gains/K_p_x": also set in fixed.input."Input/Controller gains/K_p_x "'),
    (GOOD.replace('plant = { X_max = 8.0 }', 'param = { "kestrun/Saturation/UpperLimit" = 1.0, "kestrun/Saturation/ UpperLimit" = 2.0 }'),
     r'fixed.param."kestrun/Saturation/ UpperLimit": names the same setting as fixed.param."kestrun/Saturation/UpperLimit"'),
    # a module parameter given another number of values than it has elements
    (fixed_param('"kestrun/Control law/V_s/M" = [16.0, 24.0]'),
     r'fixed.param."kestrun/Control law/V_s/M": parameter "kestrun/Control law/V_s/M" has 9 elements, got 2 '
     r'values; give a list of 9 numbers'),
    (fixed_param('"kestrun/Control law/V_s/M" = 16.0'), r'fixed.param.".*/V_s/M": parameter .* has 9 elements, got 1 value;'),
    (fixed_param('"0" = [1.0, 2.0, 3.0]'), r'fixed.param.0: parameter ".*/V_s/M" has 9 elements, got 3 values'),
    (param_axis('"kestrun/Saturation/ UpperLimit"', 'values = [0.5, [0.6, 0.7]]'),
     r'axes.param."kestrun/Saturation/ UpperLimit".values\[1\]: parameter "kestrun/Saturation/UpperLimit" has 1 '
     r'element, got 2 values; give a number'),
    (param_axis('"kestrun/Control law/Constant/Value"', 'min = 1.0\nmax = 2.0\nsteps = 2'),
     r'axes.param."kestrun/Control law/Constant/Value": parameter .* has 3 elements and an axis over min..max gives '
     r'it one number'),
    # an input the vessel drives
    (GOOD.replace('plant = { X_max = 8.0 }', 'input = { "Input/Position and velocities/ x" = 1.0 }'),
     r'fixed.input."Input/Position and velocities/ x": input port "Input/Position and velocities/ x" is driven by the plant'),
    (GOOD.replace('K_p_x"]', 'K_p_x"]').replace('[axes.plant.M11]', '[axes.input."Input/Position and velocities/ psi"]'),
     "axes.input.*psi\": input port .* is driven by the plant"),
    # a score function that is not there
    (GOOD.replace('duration = 30.0', 'duration = 30.0\nscore = "nosuchmod:f"'),
     "score: cannot import 'nosuchmod': ModuleNotFoundError"),
    (GOOD.replace('duration = 30.0', 'duration = 30.0\nscore = "json:nosuch"'), "score: 'json' has no function 'nosuch'"),
    (GOOD.replace('duration = 30.0', 'duration = 30.0\nscore = "json:decoder"'), "score: json.decoder is not a function"),
    # more runs than a sweep may have
    (GOOD.replace('values = [0.5, 1.0, 2.0]', 'min = 0.5\nmax = 2.0\nsteps = 100000').replace('steps = 4', 'steps = 100000')
     + "".join(f'[axes.input."Input/Controller gains/K_d_{c}"]\nmin = 1.0\nmax = 2.0\nsteps = 100000\n' for c in "uv"),
     "axes: 100,000,000,000,000,000,000 runs \\(100000 x 100000 x 100000 x 100000\\) are more than a sweep may "
     "have \\(1,000,000\\)"),
    (GOOD.replace("steps = 4\n", "").replace("window", "sample = { kind = \"random\", count = 1000001 }\nwindow"),
     "sample.count: 1,000,001 runs are more than a sweep may have"),
]


@pytest.mark.parametrize("text, match", BAD, ids=[m.split(":")[0][:30] for _, m in BAD])
def test_bad_sweep_file_names_the_field(tmp_path, text, match):
    with pytest.raises(SweepFileError, match=match) as e:
        vqsweepfile.load(write(tmp_path, text))
    assert str(e.value).startswith(str(tmp_path / "s.toml"))


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "python", "examples")


@pytest.mark.parametrize("name, model, kind, total", [("kestrun_gains.toml", "kestrun", "grid", 1000),
                                                      ("velmora_random.toml", "velmora", "random", 200)])
def test_the_example_sweep_files_are_good(name, model, kind, total):
    s = vqsweepfile.load(os.path.join(EXAMPLES, name))
    assert (s.model, s.kind, s.total()) == (model, kind, total)
    assert len(list(s.runs())) == total


@pytest.mark.parametrize("module", ["kestrun.module", "lib/kestrun.module"])
def test_a_module_file_with_a_suffix_is_taken_beside_the_sweep_file(tmp_path, monkeypatch, module):
    """A name with a suffix is a file's, relative to the sweep file, not a built module's name."""
    (tmp_path / "sweeps" / "lib").mkdir(parents=True)
    target = tmp_path / "sweeps" / module
    target.write_bytes(open(os.path.join(os.environ["VQ_MODULE_DIR"], "kestrun_b.so"), "rb").read())
    p = tmp_path / "sweeps" / "s.toml"
    p.write_text(GOOD.replace('"kestrun_b"', f'"{module}"'))
    monkeypatch.chdir(tmp_path)  # elsewhere
    s = vqsweepfile.load(p)
    assert (s.module, s.model) == (str(target), "kestrun")


def test_a_force_limit_takes_inf_for_none(tmp_path):
    s = vqsweepfile.load(write(tmp_path, GOOD.replace('X_max = 8.0', 'X_max = inf')))
    assert s.settings_of(next(s.runs())[1])["plant"]["X_max"] == float("inf")


def test_parameters_take_as_many_values_as_they_have_elements(tmp_path):
    m = [16.79, 0, 0, 0, 24.79, 0.55, 0, 0.55, 2.76]
    text = param_axis('"kestrun/Saturation/UpperLimit"', 'values = [0.5, [0.6]]').replace(
        'plant = { X_max = 8.0 }', f'param = {{ "kestrun/Control law/V_s/M" = {m} }}')
    s = vqsweepfile.load(write(tmp_path, text))
    assert s.fixed["param"] == {"kestrun/Control law/V_s/M": m}
    assert [v["param:kestrun/Saturation/UpperLimit"] for _, v in s.runs()] == [0.5, [0.6]] * 3


def test_the_longest_duration_is_the_runs_own(tmp_path):
    """The run takes duration / step rounded to whole steps, up to 2^31 - 1 of them."""
    assert vqsweepfile.load(write(tmp_path, GOOD.replace('duration = 30.0', 'duration = 21474836.47'))).duration
    with pytest.raises(SweepFileError, match=r"duration: 21474836.48 s is beyond .* \(21474836.47 s\)"):
        vqsweepfile.load(write(tmp_path, GOOD.replace('duration = 30.0', 'duration = 21474836.48')))


def test_grid_at_the_limit_is_sized_without_building_it(tmp_path):
    text = GOOD.replace('values = [0.5, 1.0, 2.0]', 'values = [0.5, 1.0]').replace('steps = 4', 'steps = 500000')
    assert vqsweepfile.load(write(tmp_path, text)).total() == 1_000_000


def fifo(tmp_path):
    p = tmp_path / "fifo.toml"
    os.mkfifo(p)
    return p


def too_large(tmp_path):
    p = tmp_path / "big.toml"
    with open(p, "wb") as f:
        f.truncate(vqsweepfile.MAX_FILE_BYTES + 1)
    return p


NOT_A_FILE = [
    (lambda tmp_path: tmp_path, "is a directory, not a sweep file"),
    (lambda tmp_path: "/dev/zero", "not a regular file"),
    (fifo, "not a regular file"),
    (too_large, "1,048,577 bytes is too large for a sweep file \\(at most 1,048,576\\)"),
    (lambda tmp_path: tmp_path / "none.toml", "no such sweep file"),
]


@pytest.mark.parametrize("make, match", NOT_A_FILE, ids=["directory", "device", "fifo", "too large", "missing"])
def test_what_is_not_a_sweep_file_is_refused_unread(tmp_path, make, match):
    with pytest.raises(SweepFileError, match=match):
        vqsweepfile.load(make(tmp_path))
