"""Sweeps on a LocalCluster of 2 workers: failing runs recorded without stopping the sweep, a
worker that dies retried once, resume after an interruption, results and summary files."""
import importlib.util
import json
import os
import re
import subprocess
import sys
import threading
import time

import matplotlib.image
import numpy as np
import pandas as pd
import pytest

import vqmod
from vqmod import metrics, sweep

SWEEP = '''
module = "{module}"
duration = 4.0
metrics = ["mean_distance", "max_distance", "saturation_time", "s_progress"]
window = [1.0]
score = "sweep_hooks.worker_deaths"
[axes.plant.M11]
values = [16.79, 0.0, 20.0, 25.0, 18.0]
'''.replace("sweep_hooks.worker_deaths", "sweep_hooks:worker_deaths")


@pytest.fixture
def sweep_path(tmp_path, monkeypatch):
    monkeypatch.setenv("VQSWEEP_TEST_DIR", str(tmp_path))
    p = tmp_path / "m11.toml"
    p.write_text(SWEEP.format(module=vqmod.module_path("kestrun_b")))
    return p


def test_failures_are_recorded_and_the_sweep_goes_on(sweep_path, tmp_path):
    r = sweep.run(sweep_path, out=tmp_path / "out", workers=2, progress=False)
    t = pd.read_csv(tmp_path / "out" / "results.csv", float_precision="round_trip")
    assert list(t["run"]) == [0, 1, 2, 3, 4]
    assert list(t["plant:M11"]) == [16.79, 0.0, 20.0, 25.0, 18.0]
    by = t.set_index("run")
    # M11 = 0 makes the inertia matrix singular: a bad setting, named, with the vessel's own message.
    assert by.loc[1, "status"] == "failed"
    assert by.loc[1, "error"].startswith("bad setting: plant M11=0.0: the plant's inertia matrix M is singular")
    assert np.isnan(by.loc[1, "mean_distance"])
    # The worker died at M11 = 20 once (retried, then fine) and at M11 = 25 every time.
    assert by.loc[2, "status"] == "ok" and by.loc[2, "attempts"] == 2
    assert by.loc[3, "status"] == "failed" and by.loc[3, "error"].startswith("worker lost (retried once)")
    assert by.loc[3, "attempts"] == 2
    assert by.loc[0, "status"] == by.loc[4, "status"] == "ok"
    # The metrics of a run are those of the same run done here.
    for k, m11 in ((0, 16.79), (2, 20.0), (4, 18.0)):
        s = vqmod.sim("kestrun_b", 4.0, plant={"M11": m11}, workdir=tmp_path / f"here{k}")
        want = metrics.compute("kestrun", ["mean_distance", "max_distance", "saturation_time", "s_progress"],
                               s.to_dict(), vqmod.scenario_inputs("kestrun"), (1.0, None))
        for name, v in want.items():
            assert by.loc[k, name] == v, (k, name)
        assert by.loc[k, "final_x"] == s["plant/x"][-1]
    assert r.best["run"] == t[t.status == "ok"].sort_values("mean_distance").iloc[0]["run"]
    summary = (tmp_path / "out" / "summary.md").read_text()
    assert "5 runs, 3 ok, 2 failed" in summary and "## Best settings" in summary and "worker lost" in summary
    img = matplotlib.image.imread(tmp_path / "out" / "summary.png")
    assert img.shape[0] > 100 and img.shape[1] > 100
    # Called again, every run is found done, failures included, in the progress as in the summary.
    import io
    progress = io.StringIO()
    again = sweep.run(sweep_path, out=tmp_path / "out", workers=2, stream=progress)
    assert again.ran == 0 and again.resumed == 5
    assert "5 / 5 runs done (2 failed)" in progress.getvalue()


GRID = '''
module = "velmora_b"
duration = 3.0
metrics = ["waypoints_reached", "cross_track_mean", "saturation_time"]
objective = "cross_track_mean"
score = "sweep_hooks:interrupt_client"
[axes.input."Input/Controller gains/K_p_x"]
values = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0]
'''.replace("Input/Controller gains/K_p_x", "Input/Path controller gains/Kp_psi").replace(
    'get("Input/Controller gains/K_p_x")', "")


@pytest.mark.parametrize("signal_name, status, said", [("SIGINT", 130, "interrupted"),
                                                       ("SIGTERM", 143, "stopped \\(SIGTERM\\)")])
def test_resume_after_an_interruption(signal_name, status, said, tmp_path):
    sweep_file = tmp_path / "g.toml"
    sweep_file.write_text(GRID)
    out = tmp_path / "g"
    env = dict(os.environ, VQSWEEP_TEST_INTERRUPT=str(tmp_path), VQSWEEP_TEST_SIGNAL=signal_name)
    hooks_dir = os.path.dirname(__file__)
    env["PYTHONPATH"] = os.pathsep.join([hooks_dir, env.get("PYTHONPATH", "")])
    cmd = [sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--workers", "2", "--out", str(out)]
    # A session of its own: the Ctrl-C goes to the sweep's process group, not to the tests'.
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    (tmp_path / "client.pid").write_text(str(p.pid))
    stdout, stderr = p.communicate(timeout=300)
    assert p.returncode == status, stderr
    assert re.search(f"\nvqmod.sweep: {said}; the finished runs are kept: run the same command again to resume\n$",
                     stderr), stderr
    # Only the client answers: no worker stops on it with a traceback of its own; the cluster is closed.
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr and "leaked" not in stderr, stderr
    first = [json.loads(line) for line in open(out / "runs.jsonl")]
    assert 0 < len(first) < 8
    # A row cut short by the interruption is not taken for a finished run.
    with open(out / "runs.jsonl", "a") as f:
        f.write('{"run": 7, "status": "ok", "cross')
    env.pop("VQSWEEP_TEST_INTERRUPT")
    q = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    assert q.returncode == 0, q.stderr
    assert f"resuming: {len(first)} of 8 runs done already, {8 - len(first)} to run" in q.stderr
    assert f"8 / 8 runs done" in q.stderr and "runs/s" in q.stderr
    rows = [json.loads(line) for line in open(out / "runs.jsonl")]
    assert sorted(r["run"] for r in rows) == list(range(8))  # nothing done twice
    assert rows[:len(first)] == first
    t = pd.read_csv(out / "results.csv")
    assert list(t["run"]) == list(range(8)) and (t["status"] == "ok").all()
    # Done: a third call runs nothing; another sweep file in the same directory is refused.
    again = sweep.run(sweep_file, out=out, progress=False)
    assert again.ran == 0 and again.resumed == 8
    other = tmp_path / "other.toml"
    other.write_text(GRID.replace("duration = 3.0", "duration = 2.0"))
    with pytest.raises(vqmod.UsageError, match="holds the results of another sweep"):
        sweep.run(other, out=out, progress=False)


@pytest.mark.parametrize("setting, match", [
    ('duration = "long"', "duration: expected a positive number of seconds"),
    ('duration = 3.0\nsample = { kind = "random", count = 2, seed = -5 }', "sample.seed: expected a whole number of 0 or more"),
    ("duration = 1e12", "duration: 1e\\+12 s is beyond what the module's step counters hold"),
], ids=["duration", "negative seed", "duration too long"])
def test_cli_refuses_a_bad_sweep_file_naming_the_field(tmp_path, setting, match):
    sweep_file = tmp_path / "bad.toml"
    sweep_file.write_text(GRID.replace("duration = 3.0", setting))
    p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file)], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 2
    assert re.fullmatch(f"vqmod.sweep: {re.escape(str(sweep_file))}: {match}[^\n]*\n", p.stderr), p.stderr
    assert not (tmp_path / "bad").exists()  # refused before the results directory is made


def test_runs_on_an_existing_scheduler(tmp_path):
    from distributed import LocalCluster
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace("0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0, 4.0").replace(
        'score = "sweep_hooks:interrupt_client"\n', ""))
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        r = sweep.run(sweep_file, out=tmp_path / "out", scheduler=cluster.scheduler_address, progress=False)
        assert r.ran == 3 and (r.table["status"] == "ok").all()
        assert cluster.scheduler_address  # the cluster is the caller's: still up after the sweep
        assert len(cluster.scheduler_info["workers"]) == 2
    # the same runs on a LocalCluster of the sweep's own, two runs per task, give the same scores
    batched = tmp_path / "batched.toml"
    batched.write_text(sweep_file.read_text().replace("duration = 3.0", "duration = 3.0\nbatch = 2"))
    import dask
    before = {k: dask.config.get(k) for k in ("distributed.scheduler.allowed-failures",
                                              "distributed.scheduler.worker-saturation")}
    alone = sweep.run(batched, out=tmp_path / "alone", workers=1, progress=False)
    # the sweep's settings of its own cluster's scheduler are not left for the caller's clusters
    assert {k: dask.config.get(k) for k in before} == before
    assert list(alone.table["run"]) == [0, 1, 2]
    cols = ["waypoints_reached", "cross_track_mean", "saturation_time"]
    assert alone.table[cols].equals(r.table[cols])


def test_runs_from_a_thread_other_than_the_main_one(tmp_path):
    """As a notebook's background thread runs it: only the main thread may change signal handling."""
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace("0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0").replace(
        'score = "sweep_hooks:interrupt_client"\n', ""))
    out = {}
    t = threading.Thread(target=lambda: out.update(r=sweep.run(sweep_file, out=tmp_path / "out", workers=1,
                                                               progress=False)))
    t.start()
    t.join(timeout=240)
    assert not t.is_alive()
    assert out["r"].ran == 2 and (out["r"].table["status"] == "ok").all()


def test_cli_says_nothing_of_a_taken_http_port(tmp_path):
    """Port 8787, which the scheduler's HTTP server asks for, taken (by another cluster, or here)."""
    import socket
    taken = socket.socket()
    try:
        taken.bind(("127.0.0.1", 8787))
        taken.listen()
    except OSError:
        pass  # taken already
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace("0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0").replace(
        'score = "sweep_hooks:interrupt_client"\n', ""))
    try:
        p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--workers", "1", "--quiet"],
                           capture_output=True, text=True, timeout=240)
    finally:
        taken.close()
    assert p.returncode == 0, p.stderr
    assert p.stderr == ("" if importlib.util.find_spec("pyarrow") else f"vqmod.sweep: {NO_PARQUET}\n")


NO_PARQUET = "no results.parquet: pyarrow is not importable here; results.csv holds the table"


def test_without_pyarrow_the_sweep_says_it_writes_no_parquet(tmp_path):
    """Where pyarrow cannot be imported (Debian has no package of it), the sweep says there is no results.parquet,
    on the standard error and in summary.md, and removes one an earlier call with pyarrow left (it lacks the runs
    done since)."""
    (tmp_path / "no_pyarrow").mkdir()
    (tmp_path / "no_pyarrow" / "pyarrow.py").write_text('raise ImportError("no pyarrow here")\n')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path / "no_pyarrow"), os.environ["PYTHONPATH"]]))
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace("0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5").replace(
        'score = "sweep_hooks:interrupt_client"\n', ""))
    removed = " (the results.parquet of an earlier call, out of date now, is removed)"
    for earlier, said in ((None, NO_PARQUET), (b"PAR1 of an earlier call", NO_PARQUET + removed)):
        if earlier is not None:
            (tmp_path / "s" / "results.parquet").write_bytes(earlier)
        p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--workers", "1", "--quiet"],
                           capture_output=True, text=True, timeout=120, env=env)
        assert (p.returncode, p.stderr) == (0, f"vqmod.sweep: {said}\n")
        assert f"\n- {said}\n" in (tmp_path / "s" / "summary.md").read_text()
        assert sorted(os.listdir(tmp_path / "s")) == ["results.csv", "runs.jsonl", "summary.md", "summary.png",
                                                      "sweep.json"]


@pytest.mark.parametrize("address, match", [
    ("tcp://127.0.0.1:{port}", "--scheduler tcp://127.0.0.1:{port}: cannot connect to a Dask scheduler there: Timed out "
                               "trying to connect to tcp://127.0.0.1:{port} after 2 s"),
    ("foo:bar:baz", "--scheduler foo:bar:baz: cannot connect to a Dask scheduler there: invalid address"),
], ids=["nobody there", "not an address"])
def test_cli_refuses_a_scheduler_it_cannot_reach(address, match, tmp_path):
    import socket
    closed = socket.socket()  # a port of this machine that takes no connection
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    try:
        p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--scheduler",
                            address.format(port=port)], capture_output=True, text=True, timeout=120, env=env)
    finally:
        closed.close()
    assert p.returncode == 2, p.stderr
    assert p.stderr.startswith("vqmod.sweep: " + match.format(port=port)) and p.stderr.count("\n") == 1, p.stderr


def out_is(make):
    def args(tmp_path):
        sweep_file = tmp_path / "s.toml"
        sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
        make(tmp_path / "taken")
        return [str(sweep_file), "--out", str(tmp_path / "taken")]
    return args


out_is_a_file = out_is(lambda p: p.write_text(""))
out_is_unwritable = out_is(lambda p: (p.mkdir(), p.chmod(0o555)))


def unreadable_sweep_file(tmp_path):
    (tmp_path / "u.toml").write_text(GRID)
    (tmp_path / "u.toml").chmod(0)
    return [str(tmp_path / "u.toml")]


def no_toml_ending(tmp_path):
    (tmp_path / "gains").write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    return [str(tmp_path / "gains")]


def fifo(tmp_path):
    os.mkfifo(tmp_path / "f.toml")
    return [str(tmp_path / "f.toml")]


@pytest.mark.parametrize("args, match", [
    (lambda tmp_path: [str(tmp_path)], "is a directory, not a sweep file"),
    (lambda tmp_path: ["/dev/zero"], "/dev/zero: not a regular file"),
    (fifo, "f.toml: not a regular file"),
    (out_is_a_file, "--out .*taken: exists and is not a directory"),
    (unreadable_sweep_file, "u.toml: cannot be read: Permission denied"),
    (out_is_unwritable, "taken/sweep.json: Permission denied"),
    (no_toml_ending, "gains: the results go beside the sweep file, in its name without .toml, which is the file itself "
     "here; give --out"),
], ids=["directory", "device", "fifo", "out is a file", "unreadable", "out unwritable", "no .toml"])
def test_cli_refuses_what_is_not_a_file_or_directory(tmp_path, args, match):
    if args in (unreadable_sweep_file, out_is_unwritable) and os.geteuid() == 0:
        pytest.skip("root reads and writes whatever the modes say")
    p = subprocess.run([sys.executable, "-m", "vqmod.sweep", *args(tmp_path)], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 2, p.stderr
    assert "Traceback" not in p.stderr
    assert re.search("vqmod.sweep: .*" + match, p.stderr), p.stderr


@pytest.mark.parametrize("args, said", [
    (["", "--workers", "1"], "the sweep file's path is empty; give a sweep file (TOML)"),
    (["s.toml", "--out", "", "--workers", "1"], "--out: the path is empty; give the results directory (or leave --out "
     "out for the sweep file's name without .toml)"),
    (["s.toml", "--scheduler", "", "--workers", "1"], "--scheduler: the address is empty; give a Dask scheduler's "
     "address (tcp://HOST:8786), or leave --scheduler out for a LocalCluster"),
], ids=["sweep file", "out", "scheduler"])
def test_cli_refuses_an_empty_option(args, said, tmp_path):
    """An empty value is refused, not taken for the current directory (--out, the sweep file) or for no scheduler
    (--scheduler: a LocalCluster of a worker per core)."""
    here = tmp_path / "here"
    here.mkdir()
    (tmp_path / "s.toml").write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    args = [str(tmp_path / a) if a == "s.toml" else a for a in args]
    p = subprocess.run([sys.executable, "-m", "vqmod.sweep", *args], capture_output=True, text=True, timeout=120,
                       cwd=here)
    assert (p.returncode, p.stderr) == (2, f"vqmod.sweep: {said}\n")
    assert os.listdir(here) == [] and sorted(os.listdir(tmp_path)) == ["here", "s.toml"]


@pytest.mark.parametrize("options, said", [
    (dict(scheduler=""), "--scheduler: the address is empty"),
    (dict(out=""), "--out: the path is empty"),
    (dict(workers=0), "--workers 0: give a whole number of worker processes, 1 or more"),
    (dict(workers=2.5), "--workers 2.5: give a whole number"),
    (dict(scheduler="tcp://127.0.0.1:8786", workers=2),
     "--workers sets the size of the LocalCluster; with --scheduler the cluster's own workers run"),
])
def test_run_refuses_empty_options_and_no_workers(options, said, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    with pytest.raises(vqmod.UsageError, match="^" + re.escape(said)):
        sweep.run(sweep_file, **{"workers": 1, **options}, progress=False)
    assert os.listdir(tmp_path) == ["s.toml"]


def test_workers_with_a_scheduler_are_refused_alike_by_the_cli_and_run(tmp_path):
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    options = ["--scheduler", "tcp://127.0.0.1:8786", "--workers", "2"]
    p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), *options], capture_output=True,
                       text=True, timeout=120, cwd=tmp_path)
    with pytest.raises(vqmod.UsageError) as e:
        sweep.run(sweep_file, scheduler=options[1], workers=2, progress=False)
    assert p.returncode == 2 and p.stderr.endswith(f"error: {e.value}\n"), p.stderr
    assert os.listdir(tmp_path) == ["s.toml"]


@pytest.mark.parametrize("workers", [np.int64(3), np.uint8(1), 2])
def test_run_takes_workers_of_any_whole_number_type(workers):
    """A count computed with numpy (np.int64 from a shape, say) is a whole number as 3 is."""
    sweep._check_options(None, None, workers)


def test_run_directories_of_killed_workers_are_removed(tmp_path):
    """A worker killed in a run leaves that run's directory behind: a worker process removes, before
    its first run, those of processes that are gone, and nothing else."""
    from vqmod import sweep_worker
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    stale = tmp_path / f"vqsweep-{gone.pid}-run3-k2j1"
    stale.mkdir()
    (stale / "u_d.mat").write_bytes(b"MATLAB 4")
    alive = tmp_path / f"vqsweep-{os.getppid()}-run4-x8d2"  # a process that is still there
    alive.mkdir()
    kept = [alive, tmp_path / "vqsweep-notapid-run1", tmp_path / "other-dir"]
    for d in kept[1:]:
        d.mkdir()
    target = tmp_path / "elsewhere"
    target.mkdir()
    link = tmp_path / f"vqsweep-{gone.pid}-run5-link"
    link.symlink_to(target, target_is_directory=True)
    row = sweep_worker.run_one({"module": vqmod.module_path("velmora_b"), "model": "velmora",
                                "duration": 0.5, "metrics": [], "window": [0.0],
                                "fixed": {"input": {}, "plant": {}, "param": {}}},
                               0, {}, workroot=str(tmp_path))
    assert row["status"] == "ok", row
    assert not stale.exists()
    assert all(d.exists() for d in kept) and link.is_symlink() and target.exists()
    # The run's own directory went at its end.
    assert not [n for n in os.listdir(tmp_path) if n.startswith(f"vqsweep-{os.getpid()}-")]


K_P_X = "input:Input/Controller gains/K_p_x"


@pytest.mark.parametrize("values, fixed_plant, duration, error", [
    # the vessel refuses what the run varies: named in front of its message
    ({"plant:M11": 0.0}, {}, 0.5, "bad setting: plant M11=0.0: the plant's inertia matrix M is singular"),
    ({"plant:M11": 0.0, K_P_X: 2.0}, {}, 0.5, "bad setting: plant M11=0.0: the plant's inertia matrix M is singular"),
    # the refusal is not about the varied settings: not blamed on them
    ({K_P_X: 2.0}, {"M11": 0.0}, 0.5, "bad setting: the plant's inertia matrix M is singular"),
    ({"plant:M22": 24.0}, {"M11": 0.0}, 0.5, "bad setting: the plant's inertia matrix M is singular"),
    ({"plant:X_max": 1.0}, {}, 1e12, "bad setting: --duration 1e+12 s is beyond what the module's step counters hold"),
], ids=["varied plant", "varied plant and input", "fixed plant, varied input", "fixed plant, varied plant",
        "duration"])
def test_a_refused_run_names_the_varied_settings_it_is_about(tmp_path, values, fixed_plant, duration, error):
    from vqmod import sweep_worker
    task = {"module": vqmod.module_path("kestrun_b"), "model": "kestrun", "duration": duration,
            "metrics": ["mean_distance"], "window": None, "fixed": {"input": {}, "plant": fixed_plant, "param": {}}}
    row = sweep_worker.run_one(task, 0, values, workroot=str(tmp_path))
    assert row["status"] == "failed" and row["error"].startswith(error), row["error"]
    assert np.isnan(row["mean_distance"]) and all(row[c] == v for c, v in values.items())


def files_of_the_user(out):
    (out / "results.csv").write_text("precious\n")
    (out / "summary.md").write_text("notes\n")


def stray_journal(out):
    (out / "runs.jsonl").write_text('{"run": 0, "status": "ok", "cross_track_mean": -999.0}\n')


def not_a_sweeps_state(out):
    (out / "sweep.json").write_text("{not JSON")
    (out / "results.csv").write_text("precious\n")


NOT_EMPTY = "not empty and not a sweep's results directory \\(it has no sweep.json\\)"


@pytest.mark.parametrize("make, fresh, match", [
    (files_of_the_user, False, NOT_EMPTY),
    (files_of_the_user, True, NOT_EMPTY),
    (stray_journal, False, NOT_EMPTY),
    (stray_journal, True, NOT_EMPTY),
    (not_a_sweeps_state, False, "its sweep.json is not a sweep's"),
    (not_a_sweeps_state, True, "its sweep.json is not a sweep's"),
], ids=["user's files", "user's files, fresh", "stray journal", "stray journal, fresh", "bad sweep.json",
        "bad sweep.json, fresh"])
def test_cli_refuses_an_out_directory_that_is_not_a_sweeps(tmp_path, make, fresh, match):
    out = tmp_path / "mydata"
    out.mkdir()
    make(out)
    before = {f.name: f.read_bytes() for f in out.iterdir()}
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--workers", "1", "--out", str(out)]
                       + ["--fresh"] * fresh, capture_output=True, text=True, timeout=300)
    assert p.returncode == 2, p.stderr
    assert re.fullmatch(f"vqmod.sweep: --out {re.escape(str(out))}: {match}[^\n]*\n", p.stderr), p.stderr
    assert {f.name: f.read_bytes() for f in out.iterdir()} == before  # nothing written, replaced or removed


def test_a_sweep_directory_is_resumed_with_its_own_runs_and_started_anew(tmp_path):
    """An empty directory takes a sweep; called again, only journal lines with a run's own settings
    count as that run done; --fresh runs every run again and leaves other files alone."""
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', "").replace(
        "0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0"))
    out = tmp_path / "out"
    out.mkdir()
    first = sweep.run(sweep_file, out=out, workers=1, progress=False)
    assert first.ran == 2 and (first.table["status"] == "ok").all()
    with open(out / "runs.jsonl", "a") as f:  # lines of no run of this sweep: no settings, other settings
        f.write('{"run": 0, "status": "ok", "cross_track_mean": -999.0}\n')
        f.write(json.dumps({"run": 1, "input:Input/Path controller gains/Kp_psi": 3.0, "status": "ok",
                            "cross_track_mean": -998.0}) + "\n")
    again = sweep.run(sweep_file, out=out, progress=False)
    assert again.ran == 0 and again.resumed == 2
    assert again.table.equals(first.table) and again.best["run"] == first.best["run"]
    assert repr(first) == f"SweepResult(2 runs, 0 failed (2 run now, 0 found done), best run {first.best['run']}; " \
                          f"results in {out})"
    assert repr(again).startswith("SweepResult(2 runs, 0 failed (0 run now, 2 found done), best run")
    (out / "notes.txt").write_text("mine\n")
    fresh = sweep.run(sweep_file, out=out, workers=1, progress=False, fresh=True)
    assert fresh.ran == 2 and fresh.resumed == 0
    assert len(open(out / "runs.jsonl").readlines()) == 2 and (out / "notes.txt").read_text() == "mine\n"
    cols = ["waypoints_reached", "cross_track_mean", "saturation_time"]
    assert fresh.table[cols].equals(first.table[cols])


def test_a_sweep_directory_of_another_build_of_the_module_is_not_resumed(tmp_path):
    module = tmp_path / "v.so"
    module.write_bytes(open(vqmod.module_path("velmora_b"), "rb").read())
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', "").replace(
        "0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0").replace('"velmora_b"', f'"{module}"'))
    out = tmp_path / "out"
    assert sweep.run(sweep_file, out=out, workers=1, progress=False).ran == 2
    journal = (out / "runs.jsonl").read_bytes()
    module.write_bytes(open(vqmod.module_path("velmora_a"), "rb").read())  # rebuilt, say
    with pytest.raises(vqmod.UsageError, match=f"{re.escape(str(out))} holds runs of another build of "
                       f"{re.escape(str(module))} \\(the file has changed since they ran\\)"):
        sweep.run(sweep_file, out=out, workers=1, progress=False)
    assert (out / "runs.jsonl").read_bytes() == journal
    assert sweep.run(sweep_file, out=out, workers=1, progress=False, fresh=True).ran == 2


@pytest.mark.parametrize("fresh", [[], ["--fresh"]], ids=["resume", "fresh"])
def test_a_second_sweep_in_a_directory_where_one_runs_is_refused(fresh, tmp_path):
    """The same command started again while the first still runs (taken for dead, say) would do every run
    again beside it; the directory is the running sweep's until it ends."""
    import fcntl
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', "").replace(
        "0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0"))
    out = tmp_path / "out"
    sweep.run(sweep_file, out=out, workers=1, progress=False)
    before = tree(out)
    running = os.open(out, os.O_RDONLY | os.O_DIRECTORY)  # as the running sweep holds it
    fcntl.flock(running, fcntl.LOCK_EX)
    try:
        p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--out", str(out), *fresh],
                           capture_output=True, text=True, timeout=120)
    finally:
        os.close(running)
    assert p.returncode == 2, p.stderr
    assert p.stderr == f"vqmod.sweep: --out {out}: another sweep is running there (the directory is locked); wait " \
                       "for it to end, or give another --out\n"
    assert tree(out) == before
    assert sweep.run(sweep_file, out=out, progress=False).resumed == 2  # once it has ended


def test_figures_leave_the_callers_matplotlib_backend(tmp_path):
    """As in a notebook, whose inline backend must stay: the figures of a sweep and of vqmod.plot are drawn
    without switching it."""
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', "").replace(
        "0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0", "0.5, 2.0"))
    sweep.run(sweep_file, out=tmp_path / "out", workers=1, progress=False)
    vqmod.sim("velmora_b", 2.0, workdir=tmp_path / "w", csv=tmp_path / "run.csv", record=False)
    os.remove(tmp_path / "out" / "summary.png")
    code = (f"import matplotlib; matplotlib.use('svg'); import vqmod, vqmod.plot; "
            f"vqmod.plot.plot_run({str(tmp_path / 'run.csv')!r}, {str(tmp_path / 'figs')!r}); "
            f"vqmod.sweep.run({str(sweep_file)!r}, out={str(tmp_path / 'out')!r}, progress=False); "
            "print(matplotlib.get_backend())")
    env = {k: v for k, v in os.environ.items() if k != "MPLBACKEND"}
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "svg\n"
    assert (tmp_path / "out" / "summary.png").is_file() and len(list((tmp_path / "figs").glob("run_*.png"))) == 4


RANDOM = """
module = "velmora_b"
duration = 2.0
metrics = ["force_rms"]
sample = { kind = "random", count = 3, seed = 4 }
[axes.input."Input/Path controller gains/Kp_psi"]
min = 0.2
max = 5.0
log = true
[axes.plant.M11]
min = 12.0
max = 30.0
"""


def _scaled(values):
    return (values - values.min()) / (values.max() - values.min())


@pytest.mark.parametrize("text, axes", [
    (RANDOM, [lambda t: _scaled(np.log(t["input:Input/Path controller gains/Kp_psi"])),
              lambda t: _scaled(t["plant:M11"])]),
    # a force limit of none (inf) at the axis's top, the finite ones below it
    (RANDOM.replace("[axes.plant.M11]\nmin = 12.0\nmax = 30.0", "[axes.plant.X_max]\nvalues = [5.0, inf]").replace(
        "count = 3", "count = 4"), [lambda t: _scaled(np.log(t["input:Input/Path controller gains/Kp_psi"])),
                                    lambda t: np.where(np.isinf(t["plant:X_max"]), 1.0, 0.0)]),
], ids=["finite", "inf"])
def test_parallel_coordinates_draw_each_run_through_its_settings_in_its_colour(tmp_path, text, axes):
    """Read from the PNG: at each axis of the figure (the settings, on a log scale for a log axis, and the
    objective), each run's line passes at its value scaled to the axis's range, in the colour of its objective."""
    (tmp_path / "s.toml").write_text(text)
    r = sweep.run(tmp_path / "s.toml", workers=1, progress=False)
    t = r.table
    assert (t["status"] == "ok").all()
    if "plant:X_max" in t:
        assert set(t["plant:X_max"]) == {5.0, np.inf}
    img = matplotlib.image.imread(tmp_path / "s" / "summary.png")[:, :, :3]
    black = (img.sum(axis=2) < 0.3)
    rows, cols = np.flatnonzero(black.mean(axis=1) > 0.5), np.flatnonzero(black.mean(axis=0) > 0.5)
    top, bottom, left, right = rows.min(), rows.max(), cols.min(), cols[cols < img.shape[1] * 0.8].max()
    z = np.column_stack([f(t) for f in axes] + [_scaled(t["force_rms"])])
    obj = t["force_rms"].to_numpy()
    cmap = matplotlib.colormaps["viridis_r"]
    colours = cmap((obj - obj.min()) / (obj.max() - obj.min()))[:, :3]
    for axis in range(3):
        x = round(left + (right - left) * (0.1 + axis) / 2.2)  # x from -0.1 to 2.1: the axes at 0, 1, 2
        for k in range(len(t)):
            y = round(bottom - (bottom - top) * (0.05 + z[k, axis]) / 1.1)
            patch = img[y - 2:y + 3, x - 1:x + 2].reshape(-1, 3)
            ink = 1.0 - patch[np.argmin(patch.sum(axis=1))]  # the line's ink: its colour's share of the white
            cos = (1.0 - colours) @ ink / (np.linalg.norm(1.0 - colours, axis=1) * np.linalg.norm(ink))
            # where lines meet (at a value two runs share), the ink is of one of them (or of a run of its colour)
            same = np.abs(z[:, axis] - z[k, axis]) < 1e-9
            assert ink.sum() > 0.2 and cos[same].max() >= cos.max() - 1e-4, (axis, k, ink, cos)


def test_parallel_coordinates_of_many_runs_drawn_in_bands_are_the_figure_drawn_at_once(tmp_path, monkeypatch):
    """The figure of many runs is drawn in bands of rows by processes of its own: put together, the bands are
    the figure drawn at once (but for the rounding of where the bands cut the lines: a step or so of a colour
    channel in a few pixels), and the processes leave the figure's lines as they were."""
    from vqmod import sweepfile
    (tmp_path / "s.toml").write_text(RANDOM.replace("count = 3", "count = 3000"))
    s = sweepfile.load(tmp_path / "s.toml")
    rng = np.random.default_rng(2)
    rows = [dict(run=k, **v, force_rms=float(rng.uniform(1.0, 4.0)), status="ok", error="", attempts=1, seconds=0.1)
            for k, v in s.runs()]
    t = sweep._table(s, rows)
    images = {}
    for name, bands_from in (("at once", 1 << 40), ("in bands", 1)):
        monkeypatch.setattr(sweep, "_BANDS_FROM", bands_from)
        (tmp_path / name).mkdir()
        sweep._figure(str(tmp_path / name), s, t)
        images[name] = matplotlib.image.imread(tmp_path / name / "summary.png")
    a, b = images["at once"], images["in bands"]
    assert a.shape == b.shape
    diff = np.abs(a - b).max(axis=2) * 255
    inked = (a[:, :, :3] < 0.99).any(axis=2).sum()
    assert diff.max() <= 24 and (diff > 0).sum() < 0.1 * inked and (diff > 2.5).sum() < 0.002 * inked, \
        (diff.max(), (diff > 0).sum(), inked)


def test_the_heat_map_of_a_long_grid_axis_labels_a_dozen_of_its_points(tmp_path, monkeypatch):
    """Every point of a short axis is labelled; of 30 points, 12 evenly apart from the first to the last (30
    labels would print over one another)."""
    import matplotlib.figure
    drawn = []
    save = matplotlib.figure.Figure.savefig
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig",
                        lambda fig, *a, **k: (drawn.append(fig), save(fig, *a, **k)))
    (tmp_path / "s.toml").write_text(RANDOM.replace('sample = { kind = "random", count = 3, seed = 4 }\n', "").replace(
        "log = true", "steps = 30\nlog = true").replace("min = 12.0\nmax = 30.0", "values = [12.0, 30.0]").replace(
        "duration = 2.0", "duration = 0.1"))
    sweep.run(tmp_path / "s.toml", workers=1, progress=False)
    ax = drawn[-1].axes[0]
    points = np.geomspace(0.2, 5.0, 30)
    at = [0, 3, 5, 8, 11, 13, 16, 18, 21, 24, 26, 29]
    assert list(ax.get_xticks()) == at
    assert [x.get_text() for x in ax.get_xticklabels()] == [f"{points[k]:.3g}" for k in at]
    assert [y.get_text() for y in ax.get_yticklabels()] == ["12", "30"]


def test_score_values_named_as_the_sweeps_own_columns_fail_the_run(tmp_path):
    """Else the value would replace the column: the run's number (so the journal's row is another run's), a
    setting, a metric, the status."""
    one = RANDOM.replace("count = 3", "count = 1").replace('metrics = ["force_rms"]', 'metrics = ["force_rms"]\n'
                                                            'score = "sweep_hooks:own_names"')
    (tmp_path / "s.toml").write_text(one)
    t = sweep.run(tmp_path / "s.toml", workers=1, progress=False).table
    assert list(t["run"]) == [0] and list(t["status"]) == ["failed"] and t["force_rms"][0] > 0  # its own
    assert t["error"][0] == ("score sweep_hooks:own_names: its value(s) force_rms, input:Input/Path controller gains/"
                             "Kp_psi, run, status would replace the sweep's own column(s) of that name; give them "
                             "other names")
    (tmp_path / "s.toml").write_text(one.replace("own_names", "extra_value"))
    t = sweep.run(tmp_path / "s.toml", out=tmp_path / "other", workers=1, progress=False).table
    assert list(t["status"]) == ["ok"] and list(t["extra"]) == [2.0] and t["force_rms"][0] > 0


def tree(d):
    """What a directory holds, below it too: each file's bytes, each directory, FIFO or unreadable
    file as such."""
    got = {}
    for root, dirs, files in os.walk(d):
        for n in dirs:
            got[os.path.relpath(os.path.join(root, n), d)] = "directory"
        for n in files:
            p = os.path.join(root, n)
            if os.path.islink(p):
                got[os.path.relpath(p, d)] = f"link to {os.readlink(p)}"
                continue
            got[os.path.relpath(p, d)] = open(p, "rb").read() if os.path.isfile(p) and os.access(p, os.R_OK) \
                else os.stat(p).st_mode
    return got


def a_directory(path):
    path.mkdir()
    (path / "keep").write_text("mine\n")


def unreadable(path):
    path.write_text('{"run": 0}\n')
    path.chmod(0)


def dangling_link(path):
    path.symlink_to("missing/target")


def link_to_a_file(path):
    (path.parent / "mine").mkdir()
    (path.parent / "mine" / "target").write_text("mine\n")
    path.symlink_to("mine/target")


@pytest.mark.parametrize("name, make, fresh, match", [
    ("results.csv", a_directory, False, "its results.csv is a directory"),
    ("results.csv", a_directory, True, "its results.csv is a directory"),
    ("runs.jsonl", a_directory, False, "its runs.jsonl is a directory"),
    ("summary.png", a_directory, True, "its summary.png is a directory"),
    ("summary.md", lambda p: os.mkfifo(p), True, "its summary.md is not a regular file"),
    ("runs.jsonl", unreadable, False, "cannot read its runs.jsonl: Permission denied"),
    ("results.csv", dangling_link, False, "its results.csv is a symbolic link"),
    ("summary.png", dangling_link, True, "its summary.png is a symbolic link"),
    ("runs.jsonl", link_to_a_file, False, "its runs.jsonl is a symbolic link"),
], ids=["results dir", "results dir, fresh", "journal dir", "figure dir, fresh", "summary fifo, fresh",
        "unreadable journal", "results dangling link", "figure dangling link, fresh", "journal link"])
def test_cli_refuses_a_sweep_directory_whose_files_are_not_files(tmp_path, name, make, fresh, match):
    """Refused before anything there is removed or written: with --fresh, the sweep's other files stay."""
    if make is unreadable and os.geteuid() == 0:
        pytest.skip("root reads a file of mode 0")
    sweep_file = tmp_path / "s.toml"
    sweep_file.write_text(GRID.replace('score = "sweep_hooks:interrupt_client"\n', ""))
    out = tmp_path / "out"
    out.mkdir()
    (out / "sweep.json").write_text(json.dumps({"digest": vqmod.sweepfile.load(str(sweep_file)).digest()}))
    for n in ("runs.jsonl", "results.csv", "summary.md", "summary.png"):
        (out / n).write_text(f"{n} of the sweep before\n")
    (out / name).unlink()
    make(out / name)
    before = tree(out)
    p = subprocess.run([sys.executable, "-m", "vqmod.sweep", str(sweep_file), "--workers", "1", "--out", str(out)]
                       + ["--fresh"] * fresh, capture_output=True, text=True, timeout=300)
    assert p.returncode == 2, p.stderr
    assert re.fullmatch(f"vqmod.sweep: --out {re.escape(str(out))}: {match}[^\n]*\n", p.stderr), p.stderr
    assert tree(out) == before



FILL = '''
module = "kestrun_b"
duration = 0.1
metrics = ["mean_distance"]
score = "sweep_hooks:limit_client_files"
[axes.input."Input/Controller gains/K_p_x"]
min = 0.5
max = 2.0
steps = 40
'''


@pytest.mark.parametrize("limit, file", [(2048, "runs.jsonl"), (16384, "summary.png")], ids=["journal", "figure"])
def test_a_file_that_cannot_be_written_is_named_and_the_runs_are_kept(tmp_path, limit, file):
    """A full disk (here: a limit to the size of the client's files, from its first run on) that cuts off the
    journal while the runs go on, or the figure after them, ends the sweep with one line naming the file, not a
    traceback; the same command, with room again, resumes and does no run twice."""
    (tmp_path / "f.toml").write_text(FILL)
    env = dict(os.environ, VQSWEEP_TEST_DIR=str(tmp_path), VQSWEEP_TEST_FSIZE=str(limit))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    cmd = [sys.executable, "-m", "vqmod.sweep", str(tmp_path / "f.toml"), "--workers", "2", "--quiet"]
    import signal
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
    (tmp_path / "client.pid").write_text(str(p.pid))
    _, stderr = p.communicate(timeout=300)
    assert p.returncode == 2 and stderr == f"vqmod.sweep: {tmp_path / 'f' / file}: File too large\n", stderr
    kept = len(open(tmp_path / "f" / "runs.jsonl").readlines())
    assert 0 < kept < 40 if file == "runs.jsonl" else kept == 40
    env.pop("VQSWEEP_TEST_FSIZE")
    q = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    assert q.returncode == 0, q.stderr
    rows = [json.loads(line) for line in open(tmp_path / "f" / "runs.jsonl")]
    assert sorted(r["run"] for r in rows) == list(range(40)) and all(r["status"] == "ok" for r in rows)
    assert list(pd.read_csv(tmp_path / "f" / "results.csv")["run"]) == list(range(40))
    assert matplotlib.image.imread(tmp_path / "f" / "summary.png").shape[2] == 4


def test_a_sweep_that_loses_its_scheduler_stops_and_resumes(tmp_path):
    """The scheduler killed while runs are under way: the runs it took with it are not recorded as failed ones
    (which a resume would not run again), nor does the client wait for them for ever; it stops with one line,
    and the same command resumes."""
    hooks = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([hooks, os.environ.get("PYTHONPATH", "")]),
               VQSWEEP_TEST_SCHEDULER=str(tmp_path / "scheduler.pid"))
    (tmp_path / "s.toml").write_text(FILL.replace("limit_client_files", "kill_scheduler").replace(
        "min = 0.5\nmax = 2.0\nsteps = 40", "values = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0]"))
    info = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--scheduler-file", str(info),
                                  "--port", "0", "--no-dashboard"], env=env, stderr=subprocess.DEVNULL)
    (tmp_path / "scheduler.pid").write_text(str(scheduler.pid))
    worker = None
    try:
        for _ in range(600):
            if info.exists() and info.stat().st_size:
                break
            time.sleep(0.05)
        address = json.loads(info.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--nworkers", "1", "--no-dashboard"], env=env, stderr=subprocess.DEVNULL)
        cmd = [sys.executable, "-m", "vqmod.sweep", str(tmp_path / "s.toml"), "--quiet"]
        p = subprocess.run(cmd + ["--scheduler", address], env=env, capture_output=True, text=True, timeout=300)
    finally:
        for proc in (worker, scheduler):
            if proc is not None:
                proc.kill()
                proc.wait()
    assert p.returncode == 2, p.stderr
    assert p.stderr.endswith(f"vqmod.sweep: lost the connection to the Dask scheduler {address} while runs were "
                             "under way; the finished runs are kept: run the same command again to resume\n"), p.stderr
    assert "Traceback" not in p.stderr, p.stderr
    rows = [json.loads(line) for line in open(tmp_path / "s" / "runs.jsonl")]
    assert sorted(r["run"] for r in rows) == [0, 1] and all(r["status"] == "ok" for r in rows), rows
    env.pop("VQSWEEP_TEST_SCHEDULER")
    q = subprocess.run(cmd + ["--workers", "1"], env=env, capture_output=True, text=True, timeout=300)
    assert q.returncode == 0, q.stderr
    rows = [json.loads(line) for line in open(tmp_path / "s" / "runs.jsonl")]
    assert sorted(r["run"] for r in rows) == list(range(6)) and all(r["status"] == "ok" for r in rows)
