"""vqmod.Module against the module API as vqhost drives it: the description, stepping, parameters,
snapshots, errors, and two instances of one module in one process."""
import csv
import fcntl
import gc
import json
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import scipy.io

import vqmod
from conftest import CONTROLLERS, bits, module_file, read_csv_bits, run_vqhost


@pytest.fixture(autouse=True)
def own_directory(tmp_path, monkeypatch):
    """Each test in a directory of its own: the MAT-files of the instances it starts go there."""
    monkeypatch.chdir(tmp_path)


def started_in(directory, path):
    """An instance started in `directory` (its MAT-files go there); the current directory stays."""
    os.makedirs(directory, exist_ok=True)
    here = os.getcwd()
    m = vqmod.Module(path)
    m.initialize()
    os.chdir(directory)
    try:
        m.start()
    finally:
        os.chdir(here)
    return m


@pytest.mark.parametrize("name", CONTROLLERS + ["engine"])
def test_describe_is_what_inspect_gives(name):
    path = module_file(name)
    # the engine has no descriptor sections: inspect describes it only when let load it
    extra = ["--load"] if name == "engine" else []
    expected = json.loads(run_vqhost("inspect", path, "--json", *extra).stdout)
    m = vqmod.Module(path)
    if name == "engine":  # no descriptor sections: described from the API once initialised
        with pytest.raises(vqmod.UsageError, match="initialise the module first"):
            m.describe()
        m.initialize()
    assert m.describe() == expected
    m.close()


@pytest.mark.parametrize("name", CONTROLLERS)
def test_inspect_reads_the_file_without_loading_it(name, tmp_path):
    # a copy in another folder: what is read is the file's own tables
    path = tmp_path / f"{name}.so"
    path.write_bytes(open(module_file(name), "rb").read())
    want = json.loads(run_vqhost("inspect", path, "--json").stdout)
    assert vqmod.inspect(str(path)) == want
    assert want["source"] == "file"


def test_inspect_refuses_what_it_cannot_read():
    with pytest.raises(vqmod.UsageError, match="no .VQCO. descriptor sections"):
        vqmod.inspect(module_file("engine"))
    with pytest.raises(vqmod.UsageError, match="not an ELF file"):
        vqmod.inspect(__file__)


def scenario_vector(m, **changes):
    ins = vqmod.scenario_inputs(m.model)
    ins.update(changes)
    v = np.zeros(len(m.input_names))
    for k, val in ins.items():
        if k in m.input_names:
            v[m.input_index(k)] = val
    return v


def run_steps(m, n, inputs):
    return np.array([m.step(inputs(k)) for k in range(n)])


def pose_inputs(m, v):
    """Inputs that vary every step, heading wraps included: the pose ports follow a made-up track."""
    names = [n for n in m.input_names if n.replace(" ", "").split("/")[-1] in ("x", "y", "psi")]
    idx = [m.input_index(n) for n in names]

    def at(k):
        w = v.copy()
        t = 0.01 * k
        w[idx[0]], w[idx[1]], w[idx[2]] = 3 * np.cos(0.1 * t), 2 * np.sin(0.1 * t), ((0.7 * t + np.pi) % (2 * np.pi)) - np.pi
        return w
    return at


@pytest.mark.parametrize("name", CONTROLLERS)
def test_steps_equal_vqhost_run_with_the_same_inputs(name, tmp_path):
    m = vqmod.Module(module_file(name))
    m.initialize()
    m.start()
    at = pose_inputs(m, scenario_vector(m))
    n = 400
    ours = run_steps(m, n, at)
    m.finalize()
    # The same inputs through vqhost run, every port given in the CSV for every step.
    inputs = tmp_path / "in.csv"
    with open(inputs, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["time"] + m.input_names)
        for k in range(n):
            w.writerow([repr(0.01 * k)] + [repr(float(x)) for x in at(k)])
    run_vqhost("run", module_file(name), "--inputs", inputs, "--duration", n * 0.01, "--csv", tmp_path / "run.csv",
               "--workdir", tmp_path / "w", "--quiet")
    header, data = read_csv_bits(tmp_path / "run.csv")
    assert data.shape[0] == n
    cols = [header.index(o) for o in m.output_names]
    assert (bits(data[:, cols]) == bits(ours)).all()
    # and the run had the inputs given here
    ins = [header.index("input/" + i) for i in m.input_names]
    assert (bits(data[:, ins]) == bits(np.array([at(k) for k in range(n)]))).all()


def test_two_private_instances_keep_their_own_state():
    path = module_file("kestrun_b")

    def fresh(gain):
        m = started_in(f"gain {gain}", path)
        v = scenario_vector(m, **{"Input/Controller gains/K_p_x": gain})
        return m, pose_inputs(m, v)

    n = 300
    alone = []
    for gain in (1.0, 3.0):
        m, at = fresh(gain)
        alone.append(run_steps(m, n, at))
        m.close()
    (a, at_a), (b, at_b) = fresh(1.0), fresh(3.0)
    together = [[], []]
    for k in range(n):  # stepped alternately in one process
        together[0].append(a.step(at_a(k)))
        together[1].append(b.step(at_b(k)))
    assert not np.array_equal(alone[0], alone[1])  # the two settings do differ
    for k in range(2):
        assert (bits(np.array(together[k])) == bits(alone[k])).all()
    a.close()
    b.close()


def test_shared_instance_of_one_file_is_refused():
    path = module_file("velmora_b")
    first = vqmod.Module(path, private=False)
    with pytest.raises(vqmod.UsageError, match="static state"):
        vqmod.Module(path, private=False)
    vqmod.Module(path).close()  # a private copy beside it is fine
    with pytest.raises(vqmod.UsageError, match="would share its static state"):
        vqmod.sim(path, 0.1)  # the closed loop loads the file itself
    first.close()
    vqmod.Module(path, private=False).close()  # and once closed, the file can be loaded again


def test_a_closed_instance_leaves_nothing_to_the_next_one():
    """close() unloads the library: a Module of the same file made after it starts from the file's
    own state, not from the closed one's (the engine keeps its first error while it is loaded)."""
    path = module_file("engine")
    first = vqmod.Module(path, private=False)
    first.initialize()
    first.start()
    first.schedule([3000.0, 1.0])
    with pytest.raises(vqmod.ModuleError, match="Each call to Schedule\\(\\) MUST be followed"):
        first.schedule([3000.0, 1.0])
    first.close()
    again = vqmod.Module(path, private=False)
    again.initialize()
    again.start()
    assert again.error() == ""
    assert again.step([3000.0, 1.0])[0] > 0.0
    again.close()
    with pytest.raises(vqmod.UsageError, match="the module is closed; make a new vqmod.Module"):
        first.initialize()


KESTRUN_LOGS = "eta.mat, eta_d.mat, lyap_V_s.mat, nu_hat.mat, s.mat, s_dot.mat, thrust_g.mat, u_d_t.mat, v_s.mat"


def mat_columns(directory):
    """{file: the column count of each of its matrices} of the MAT-files in a directory."""
    return {f: {m.shape[1] for m in vqmod.read_mat(os.path.join(directory, f)).values()}
            for f in sorted(os.listdir(directory)) if f.endswith(".mat")}


def test_instances_in_directories_of_their_own_keep_their_own_logs(tmp_path):
    path = module_file("kestrun_b")
    a, b = started_in("a", path), started_in("b", path)
    va = scenario_vector(a)
    vb = scenario_vector(b, **{"Input/Position and velocities/ x": 100.0})
    for k in range(300):
        a.step(va)
        if k < 100:
            b.step(vb)
    os.mkdir("elsewhere")
    os.chdir("elsewhere")  # closed where they were started, wherever the current directory is by then
    a.finalize()
    b.finalize()
    assert os.listdir(".") == []
    assert mat_columns(tmp_path / "a") == {f: {300} for f in KESTRUN_LOGS.split(", ")}
    assert mat_columns(tmp_path / "b") == {f: {100} for f in KESTRUN_LOGS.split(", ")}
    assert (vqmod.read_mat(tmp_path / "b" / "eta.mat")["eta"][1] == 100.0).all()
    x = va[a.input_index("Input/Position and velocities/ x")]
    assert (vqmod.read_mat(tmp_path / "a" / "eta.mat")["eta"][1] == x).all()


def test_threads_start_instances_in_directories_of_their_own(tmp_path):
    """start(workdir=...): each thread's instance logs in its own directory, however their starts meet; the
    current directory stays."""
    barrier = threading.Barrier(6)

    def one(k):
        m = vqmod.Module(module_file("kestrun_b" if k % 2 else "velmora_b"))
        m.initialize()
        barrier.wait()
        m.start(workdir=f"d{k}")
        run_steps(m, 10 + k, lambda _: np.zeros(len(m.input_names)))
        m.finalize()
    joins = [in_a_thread(lambda k=k: one(k)) for k in range(6)]
    for join in joins:
        join()
    assert os.getcwd() == str(tmp_path)
    for k in range(6):
        logs = mat_columns(tmp_path / f"d{k}")
        assert logs and all(c == {10 + k} for c in logs.values()), (k, logs)
    assert not list(tmp_path.glob("*.mat"))


def test_a_mat_file_name_that_links_to_another_file_of_the_workdir(tmp_path):
    """A MAT-file name that is a symbolic link to another name of the work directory: the module writes
    that file through the link, and the start takes it as one file, not as two of the module's."""
    (tmp_path / "w").mkdir()
    os.symlink("other.mat", tmp_path / "w" / "eta.mat")
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    m.start(workdir="w")
    run_steps(m, 5, lambda _: np.zeros(len(m.input_names)))
    m.finalize()
    assert mat_columns(tmp_path / "w")["other.mat"] == {5}


def test_start_in_a_workdir_that_cannot_be_made_is_refused(tmp_path):
    (tmp_path / "f").write_text("")
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    with pytest.raises(vqmod.UsageError, match=f"cannot start .*kestrun_b.so in {re.escape(str(tmp_path / 'f'))}/x: "
                       "cannot make the directory: Not a directory"):
        m.start(workdir="f/x")
    assert os.getcwd() == str(tmp_path)
    m.start(workdir="ok")
    m.finalize()
    assert mat_columns(tmp_path / "ok")


@pytest.mark.parametrize("first, second, shared", [
    ("kestrun_b", "kestrun_b", KESTRUN_LOGS),
    ("kestrun_a", "velmora_b", "eta.mat, nu_hat.mat"),
    ("velmora_a", "vqfixture", "MAT-files of any name: which ones a vqmod.Module of .*/vqfixture.so \\(model "
                               "vqfixture\\) writes is not known"),
])
def test_no_instance_starts_where_another_writes_files_of_the_same_names(first, second, shared, tmp_path):
    a = started_in(".", module_file(first))
    b = vqmod.Module(module_file(second))
    b.initialize()
    where = re.escape(str(tmp_path))
    with pytest.raises(vqmod.UsageError, match=f"cannot start .*/{second}.so in {where}: a vqmod.Module of .*/{first}.so "
                       f"\\(model .*\\) of this process writes its MAT-files in {where} too \\({shared}\\), and the two "
                       "logs would be mixed in those files; finalize\\(\\) that instance first, or start this one "
                       "from another directory"):
        b.start()
    if second != "vqfixture":  # a closed loop of the same model, its work directory the current one
        with pytest.raises(vqmod.UsageError, match=f"sim of .*/{second}.so in {where}: a vqmod.Module of .*/{first}.so"):
            vqmod.sim(module_file(second), 0.1)
    run_steps(a, 50, lambda k: scenario_vector(a))
    a.finalize()
    assert {n for cols in mat_columns(tmp_path).values() for n in cols} == {50}  # the first one's logs alone
    b.start()  # once the first one's files are closed
    b.step(np.zeros(len(b.input_names)))
    b.finalize()


def test_engines_write_no_files_and_start_beside_any_instance(tmp_path):
    """The engine writes no MAT-files: instances of it start in the directory of any other one, as
    many as wanted, each with its own state, and a controller starts beside them."""
    engines = [started_in(".", module_file("engine")) for _ in range(2)]
    kestrun = started_in(".", module_file("kestrun_b"))
    for k in range(300):
        engines[0].step([3000.0, 1.0])
        engines[1].step([0.0, 0.0])
        kestrun.step(scenario_vector(kestrun))
    assert engines[0].step([3000.0, 1.0])[0] > 900.0 and engines[1].step([0.0, 0.0])[0] == 0.0
    for m in engines + [kestrun]:
        m.finalize()
    assert sorted(f for f in os.listdir(tmp_path) if f.endswith(".mat")) == KESTRUN_LOGS.split(", ")


def held_sim(workdir):
    """A kestrun sim in a thread of its own, held in its course: its module writes v_s.mat into a FIFO
    that nobody reads until release() (which returns the run's result)."""
    os.mkfifo(workdir / "v_s.mat")
    fifo = os.open(workdir / "v_s.mat", os.O_RDONLY | os.O_NONBLOCK)
    result = {}
    thread = threading.Thread(target=lambda: result.update(r=vqmod.sim("kestrun_b", workdir=workdir, record=False)))
    thread.start()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:  # until the module has opened the FIFO
        try:
            if os.read(fifo, 1 << 16):
                break
        except BlockingIOError:
            break
        time.sleep(0.01)

    def release():
        try:
            while time.monotonic() < deadline + 240:
                try:
                    if not os.read(fifo, 1 << 16):
                        break  # the module closed it
                except BlockingIOError:
                    time.sleep(0.001)
        finally:
            os.close(fifo)
        thread.join(timeout=240)
        assert not thread.is_alive()
        return result.get("r")
    return release


def test_no_instance_starts_or_closes_its_files_while_a_sim_of_another_thread_runs(tmp_path):
    """The run of a sim moves the process's current directory to its work directory."""
    a = started_in("here", module_file("kestrun_b"))
    run_steps(a, 50, lambda k: scenario_vector(a))
    b = vqmod.Module(module_file("velmora_b"))
    b.initialize()
    (tmp_path / "work").mkdir()
    release = held_sim(tmp_path / "work")
    try:
        with pytest.raises(vqmod.UsageError, match=f"cannot start .*/velmora_b.so: a vqmod.sim of .*/kestrun_b.so is "
                           f"running in this process, and while it runs the current directory is its work directory "
                           f"{re.escape(str(tmp_path / 'work'))}, where this module's MAT-files would go"):
            b.start()
        closing = threading.Thread(target=a.finalize)
        closing.start()
        closing.join(timeout=5)
        assert closing.is_alive()  # it waits for the run to end
    finally:
        r = release()
    closing.join(timeout=120)
    assert not closing.is_alive()
    assert r.exit_code == 0 and r.steps == 12000
    assert mat_columns(tmp_path / "here") == {f: {50} for f in KESTRUN_LOGS.split(", ")}
    os.remove(tmp_path / "work" / "v_s.mat")  # the FIFO
    assert mat_columns(tmp_path / "work") == {f: {12000} for f in KESTRUN_LOGS.split(", ") if f != "v_s.mat"}
    b.start()  # after the run
    b.close()


def in_a_thread(call):
    """call() in a thread of its own; the returned join() gives what it returned (or raises what it raised)."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as e:
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()

    def join():
        t.join(timeout=240)
        assert not t.is_alive()
        if "error" in out:
            raise out["error"]
        return out["value"]
    return join


def relative_path_cases(tmp_path):
    """What vqmod is given with paths relative to tmp_path, the current directory: each case's call
    (made while a sim of another thread runs) and its check (once the run has ended)."""
    (tmp_path / "mods").mkdir()
    (tmp_path / "mods" / "k.so").write_bytes(open(module_file("kestrun_b"), "rb").read())
    scipy.io.savemat(tmp_path / "m.mat", {"a": np.arange(6.0).reshape(2, 3)}, format="4")
    m = vqmod.Module("kestrun_b")
    m.initialize()
    m.save_snapshot(tmp_path / "snap.json")
    vqmod.sim("kestrun_b", 1.0, workdir="w0", csv="run.csv", record=False)
    (tmp_path / "s.toml").write_text(f'module = "mods/k.so"\nduration = 1.0\nmetrics = ["mean_distance"]\n'
                                     '[axes.plant.X_max]\nvalues = [8.0]\n')
    return {
        "Module": (lambda: vqmod.Module("mods/k.so").describe()["modelName"], lambda v: v == "kestrun"),
        "inspect": (lambda: vqmod.inspect("mods/k.so")["modelName"], lambda v: v == "kestrun"),
        "read_mat": (lambda: vqmod.read_mat("m.mat")["a"].shape, lambda v: v == (2, 3)),
        "load_snapshot": (lambda: vqmod.Module.load_snapshot("snap.json")["model"], lambda v: v == "kestrun"),
        "save_snapshot": (lambda: m.save_snapshot("snap2.json"), lambda v: (tmp_path / "snap2.json").is_file()),
        "sweep file": (lambda: vqmod.sweepfile.load("s.toml").module, lambda v: v == str(tmp_path / "mods" / "k.so")),
        "plot": (lambda: vqmod.plot.plot_run("run.csv", "figs"),
                 lambda v: v and all(os.path.dirname(f) == str(tmp_path / "figs") for f in v)),
        # taking its turn after the run, its paths those of the call (velmora's: no FIFO of its name there)
        "sim": (lambda: in_a_thread(lambda: vqmod.sim("velmora_b", 1.0, workdir="w1", csv="r1.csv")),
                lambda join: join().workdir == str(tmp_path / "w1") and (tmp_path / "r1.csv").is_file()
                and (tmp_path / "w1" / "error.mat").is_file()),
        "sim default workdir": (lambda: in_a_thread(lambda: vqmod.sim("velmora_b", 1.0, record=False)),
                                lambda join: join().workdir == str(tmp_path) and (tmp_path / "error.mat").is_file()),
    }


RELATIVE_PATH_CASES = ["Module", "inspect", "read_mat", "load_snapshot", "save_snapshot", "sweep file", "plot", "sim",
                       "sim default workdir"]


@pytest.mark.parametrize("case", RELATIVE_PATH_CASES)
def test_relative_paths_are_the_callers_while_a_sim_of_another_thread_runs(case, tmp_path):
    """The run moves the process's current directory to its work directory; a relative path given to vqmod
    by another thread meanwhile names the file beside the caller, not one in the run's work directory."""
    call, check = relative_path_cases(tmp_path)[case]
    (tmp_path / "work").mkdir()
    release = held_sim(tmp_path / "work")
    try:
        assert os.getcwd() == str(tmp_path / "work")  # the run holds the directory
        value = call()
    finally:
        r = release()
    assert r.exit_code == 0
    # Checked first: a sim case's check joins its thread, whose run, let go by the release, may have moved
    # the current directory to its own work directory meanwhile.
    assert check(value)
    assert os.getcwd() == str(tmp_path)
    assert not any(p.name in ("mods", "figs", "w1", "snap2.json", "r1.csv", "error.mat") for p in (tmp_path / "work").iterdir())


def test_absolute_paths_and_names_need_no_current_directory(tmp_path):
    """A notebook whose current directory was removed (a temporary one, say) gives vqmod absolute paths,
    and runs with them."""
    vqmod.sim("kestrun_b", 1.0, workdir=tmp_path / "w", record=False)
    os.mkdir("gone")
    os.chdir("gone")
    os.rmdir(tmp_path / "gone")
    assert vqmod.read_mat(tmp_path / "w" / "eta.mat")["eta"].shape == (4, 100)
    assert vqmod.Module("kestrun_b").path == module_file("kestrun_b")
    with pytest.raises(vqmod.UsageError, match="^w/eta.mat: a relative path, and the current directory has been "
                       "removed; give an absolute path$"):
        vqmod.read_mat("w/eta.mat")
    # A run given its work directory runs, and the process is back in the removed directory after it; one
    # without says that the MAT-files have no place.
    r = vqmod.sim("kestrun_b", 0.5, workdir=tmp_path / "w2", csv=tmp_path / "w2.csv")
    assert r.exit_code == 0 and len(r.time) == 50
    assert vqmod.read_mat(tmp_path / "w2" / "eta.mat")["eta"].shape == (4, 50)
    assert os.stat(".").st_nlink == 0
    with pytest.raises(vqmod.UsageError, match="^no workdir given, and the current directory no longer exists \\(it "
                       "has been removed\\); give workdir= for the module's MAT-files$"):
        vqmod.sim("kestrun_b", 0.5)


def test_a_directory_named_as_a_module_is_not_taken_for_it(tmp_path):
    """A workdir (or a sweep's results) named after the module, in the current directory: the next call by
    the module's name runs the built module again, not the directory."""
    vqmod.sim("kestrun_b", 0.1, workdir="kestrun_b", record=False)
    assert vqmod.Module("kestrun_b").path == module_file("kestrun_b")
    vqmod.sim("kestrun_b", 0.1, workdir="kestrun_b", record=False)
    (tmp_path / "velmora_a").write_bytes(open(module_file("velmora_a"), "rb").read())
    assert vqmod.Module("velmora_a").path == str(tmp_path / "velmora_a")  # a file of the name still is


def vqhost_run_in(directory):
    return run_vqhost("run", module_file("kestrun_b"), "--duration", "0.1", "--workdir", directory, check=False)


def in_use_by_another_run(directory):
    return (f"the work directory {directory} is in use by another run ({directory}/.vqhost.lock is locked); give "
            "each run its own --workdir")


def dropped(instances):
    instances.pop()


@pytest.mark.parametrize("release", [lambda ms: ms[0].finalize(), dropped], ids=["finalize", "dropped"])
def test_a_started_instance_holds_the_directory_against_other_processes(tmp_path, release):
    """As a vqhost run does: neither a vqhost run nor a vqmod of another process writes its MAT-files there
    until the instance is finalised (or dropped)."""
    instances = [started_in(".", module_file("kestrun_b"))]
    run_steps(instances[0], 50, lambda k: scenario_vector(instances[0]))
    p = vqhost_run_in(tmp_path)
    assert p.returncode == 2 and in_use_by_another_run(tmp_path) in p.stderr, p.stderr
    other = subprocess.run([sys.executable, "-c", "import vqmod; m = vqmod.Module('velmora_b'); m.initialize(); "
                            "m.start()"], cwd=tmp_path, capture_output=True, text=True)
    assert other.returncode == 1
    assert (f"UsageError: cannot start {module_file('velmora_b')}: the directory {tmp_path} is in use by another "
            f"run ({tmp_path}/.vqhost.lock is locked: a vqhost run, or a vqmod of another process); start this one "
            "from another directory") in other.stderr, other.stderr
    assert not (tmp_path / "vqhost-run.json").exists() and not (tmp_path / "u_d.mat").exists()
    release(instances)
    assert mat_columns(tmp_path) == {f: {50} for f in KESTRUN_LOGS.split(", ")}  # its logs alone
    assert vqhost_run_in(tmp_path).returncode == 0


HOLD_THE_LOCK = """
import fcntl, os, sys
fd = os.open(".vqhost.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)  # as host/core's WorkdirLock takes it
print("held", flush=True)
sys.stdin.read()
"""


def held_by_another_process(directory):
    holder = subprocess.Popen([sys.executable, "-c", HOLD_THE_LOCK], cwd=directory, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    return lambda: holder.communicate("")


def a_directory_for_lock_file(directory):
    (directory / ".vqhost.lock").mkdir()
    return lambda: (directory / ".vqhost.lock").rmdir()


@pytest.mark.parametrize("hold, error, match, sim_match", [
    (held_by_another_process, vqmod.UsageError, ": the directory {d} is in use by another run \\({d}/.vqhost.lock "
     "is locked: a vqhost run, or a vqmod of another process\\)", "the work directory {d} is in use by another run"),
    (a_directory_for_lock_file, vqmod.ModuleError, " in {d}: cannot create the lock file {d}/.vqhost.lock: Is a "
     "directory", "cannot create the lock file {d}/.vqhost.lock: Is a directory"),
], ids=["held by another process", "lock file a directory"])
def test_no_instance_starts_where_the_directory_cannot_be_locked(tmp_path, hold, error, match, sim_match):
    d = re.escape(str(tmp_path))
    release = hold(tmp_path)
    try:
        m = vqmod.Module(module_file("kestrun_b"))
        m.initialize()
        with pytest.raises(error, match=f"cannot start .*/kestrun_b.so{match.format(d=d)}"):
            m.start()
        assert not (tmp_path / "eta.mat").exists()
        with pytest.raises(error, match=sim_match.format(d=d)):  # the run's own lock
            vqmod.sim("kestrun_b", 0.1)
    finally:
        release()
    m.start()  # the refused start left nothing claimed
    m.step(scenario_vector(m))
    m.finalize()
    assert mat_columns(tmp_path) == {f: {1} for f in KESTRUN_LOGS.split(", ")}


def refusal(call):
    """The one line a command or a run refuses with: a vqhost's stderr (exit status 2), or vqmod's error."""
    try:
        p = call()
    except (vqmod.UsageError, vqmod.ModuleError) as e:
        return str(e)
    assert p.returncode == 2, (p.returncode, p.stderr)
    return p.stderr.removeprefix("vqhost: ").rstrip("\n")


WRITING_OVER = [  # (what, call(target, a MAT-file of another run, another directory), what it says)
    ("mat --csv", lambda t, src, d: run_vqhost("mat", src, "--csv", t, check=False),
     "cannot write --csv {t}: a run is writing it"),
    ("run --trace", lambda t, src, d: run_vqhost("run", module_file("kestrun_b"), "--workdir", d, "--duration", "0.1",
                                                 "--trace", t, check=False),
     "cannot write --trace {t}: a run is writing it"),
    ("sim csv", lambda t, src, d: vqmod.sim("kestrun_b", 0.1, workdir=d, csv=t, record=False),
     "cannot write --csv {t}: another run is writing it"),
    ("save_snapshot", lambda t, src, d: vqmod.Module.save_snapshot(WRITING_OVER_MODULE[0], t),
     "cannot write {t}: a run is writing it"),
]
WRITING_OVER_MODULE = []


@pytest.mark.parametrize("release", [lambda ms: ms[0].finalize(), lambda ms: ms[0].close(), dropped],
                         ids=["finalize", "close", "dropped"])
def test_a_started_instance_holds_its_mat_files_against_writes_over_them(tmp_path, release):
    """As a vqhost run holds its MAT-files: from start() until the instance is finalised (closed, dropped),
    no command or run replaces one or writes over it (its data would go on into a file no longer there),
    each refused in one line naming the file; the instance's files stay its own, with every step."""
    run_vqhost("run", module_file("kestrun_b"), "--workdir", tmp_path / "src", "--duration", "0.1")
    instances = [started_in("live", module_file("kestrun_b"))]
    WRITING_OVER_MODULE[:] = instances
    run_steps(instances[0], 20, lambda k: scenario_vector(instances[0]))
    live = tmp_path / "live"
    inodes = {f: os.stat(live / f).st_ino for f in KESTRUN_LOGS.split(", ")}
    target = str(live / "eta.mat")
    try:
        for what, call, said in WRITING_OVER:
            text = refusal(lambda: call(target, tmp_path / "src" / "eta.mat", tmp_path / what.replace(" ", "_")))
            assert said.format(t=target) in text and "\n" not in text, (what, text)
        run_steps(instances[0], 10, lambda k: scenario_vector(instances[0]))
    finally:
        WRITING_OVER_MODULE.clear()
    release(instances)
    assert {f: os.stat(live / f).st_ino for f in inodes} == inodes
    assert mat_columns(live) == {f: {30} for f in KESTRUN_LOGS.split(", ")}
    run_vqhost("mat", tmp_path / "src" / "eta.mat", "--csv", target)  # the instance's lock is gone


def test_no_instance_starts_where_a_command_writes_over_its_mat_file(tmp_path):
    """A MAT-file that a command holds as it writes over it (mat --csv, a snapshot: a shared lock) would take
    the module's data into a file about to be replaced: start() is refused with vqhost's own line before the
    module starts, as vqhost run refuses it (the locks are taken on the names the module file gives), so the
    file keeps every byte the command is writing; the instance stays initialised, nothing left claimed, and
    starts once the command has ended."""
    assert vqhost_run_in(tmp_path).returncode == 0
    kept = (tmp_path / "eta.mat").read_bytes()
    held = os.open(tmp_path / "eta.mat", os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_SH)  # as host/core's TargetLock holds it
        p = vqhost_run_in(tmp_path)
        said = (f"cannot keep the MAT-file {tmp_path}/eta.mat: another command or run is writing over it (the file "
                "is locked), so the module's data would be lost; run again when it has ended")
        assert p.returncode == 1 and p.stderr == f"vqhost: {said}\n", p.stderr
        m = vqmod.Module(module_file("kestrun_b"))
        m.initialize()
        with pytest.raises(vqmod.ModuleError) as e:
            m.start()
        assert str(e.value) == said
        assert (tmp_path / "eta.mat").read_bytes() == kept
        assert repr(m) == "<vqmod.Module kestrun_b.so, model kestrun, initialised, not started, 0 steps>"
        assert vqmod.module._log_writers == set() and vqmod.module._directory_locks == {}
    finally:
        os.close(held)
    m.start()
    m.step(scenario_vector(m))
    m.finalize()
    assert mat_columns(tmp_path) == {f: {1} for f in KESTRUN_LOGS.split(", ")}
    assert vqhost_run_in(tmp_path).returncode == 0


def test_instances_of_one_process_share_the_directory_lock(tmp_path, monkeypatch):
    """Two instances whose files are apart may start in one directory (no two of the models built write
    apart: the test fixture, whose files vqmod does not know, is told its one log here); the lock stays
    until the last of them is finalised."""
    monkeypatch.setitem(vqmod.module._MODEL_LOGS, "vqfixture", ("vqfixture_log.mat",))
    a = started_in(".", module_file("kestrun_b"))
    b = started_in(".", module_file("vqfixture"))
    a.finalize()
    assert in_use_by_another_run(tmp_path) in vqhost_run_in(tmp_path).stderr
    b.finalize()
    assert vqhost_run_in(tmp_path).returncode == 0


def test_an_instance_the_garbage_collector_finalises_while_a_sim_checks_the_instances(tmp_path, monkeypatch):
    """A dropped instance held by a reference cycle is finalised whenever the collector runs, also while a
    vqmod.sim looks over the started instances (here: as it compares its files with the instance's); the
    instance leaves the set being looked over, and the sim runs on."""
    m = started_in("a", module_file("kestrun_b"))
    for _ in range(5):
        m.step(scenario_vector(m))
    m.cycle = m
    compare = vqmod.module._LogWriter.shared_files

    def collecting(self, other):
        gc.collect()
        return compare(self, other)

    monkeypatch.setattr(vqmod.module._LogWriter, "shared_files", collecting)
    gc.disable()  # the cycle is broken only by the collect() in the check
    try:
        del m
        r = vqmod.sim("kestrun_b", 1.0, workdir="w", record=False)
    finally:
        gc.enable()
    assert r.end_reason == "duration reached (1 s)"
    assert scipy.io.loadmat(tmp_path / "a" / "eta.mat")["eta"].shape == (4, 5)  # closed, with its steps


@pytest.mark.parametrize("bad, match", [
    ({"kestrun/no such": 1.0}, 'unknown parameter "kestrun/no such"'),
    ({"kestrun/Saturation/UpperLimit": "high"}, "is not a number"),
    ({"kestrun/Saturation/UpperLimit": [1.0, 2.0]}, "has 1 element\\(s\\), got 2 value\\(s\\)"),
], ids=["unknown", "not a number", "too many values"])
def test_a_refused_set_params_leaves_none_of_its_writes_to_the_next_commit(bad, match):
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    before = m.get("kestrun/Control law/V_s/M").copy()
    with pytest.raises(vqmod.UsageError, match=match):
        m.set_params({"kestrun/Control law/V_s/M": np.full(9, 7.0), **bad})
    m.commit()
    assert (bits(m.get("kestrun/Control law/V_s/M")) == bits(before)).all()
    m.set_params({"kestrun/Control law/V_s/M": np.full(9, 7.0)})
    assert (m.get("kestrun/Control law/V_s/M") == 7.0).all()


@pytest.mark.parametrize("n8, why", [(128, "is out of range"), (-129, "is out of range"),
                                     (1.5, "is not a whole number")])
def test_an_integer_input_port_takes_only_what_it_holds(n8, why):
    """As vqhost refuses --input n8=128, rather than the port wrapping it round to -128."""
    m, fresh = started_in("m", module_file("vqfixture")), started_in("fresh", module_file("vqfixture"))
    m.step([1.0, 2.0, 3.0])
    with pytest.raises(vqmod.UsageError, match=f'^step: {n8:g} {why}: input port "In/n8" is int8, which holds the '
                       "whole numbers -128 to 127$"):
        m.step([1.0, 2.0, n8])
    assert m.steps == 1 and m.error() == ""
    fresh.step([1.0, 2.0, 3.0])
    ends = [1.0, 2.0, 127.0], [1.0, 2.0, -128.0]
    assert (bits(run_steps(m, 2, lambda k: ends[k])) == bits(run_steps(fresh, 2, lambda k: ends[k]))).all()
    assert m.step(ends[1])[3] == -128.0  # its output copies the port
    m.finalize()
    fresh.finalize()


@pytest.mark.parametrize("final_time", [-5, -0.01, float("nan"), float("inf"), "10", True])
def test_a_final_time_that_is_no_time_is_refused(final_time):
    """The module takes a negative final time for none and would run without end, as with NaN."""
    m = vqmod.Module(module_file("vqfixture"))
    with pytest.raises(vqmod.UsageError, match=re.escape(f"initialize: final_time must be a time of 0 s or more (or "
                                                         f"None for no end), got {final_time!r}")):
        m.initialize(final_time=final_time)
    assert repr(m) == "<vqmod.Module vqfixture.so, not initialised>"
    m.initialize(final_time=np.float64(0.0))  # a number of any type
    m.start()
    m.step([0.0, 0.0, 0.0])
    assert m.finished
    m.close()


FIXTURE_VEC, FIXTURE_GAIN = "vqfixture/Vec/Value", 1  # 3 doubles; the first "vqfixture/Gain/Gain"
FIXTURE_NO_TYPE = "vqfixture/Bad/Value"  # a type code the module has no conversion for: it refuses every write


@pytest.mark.parametrize("refused", [
    lambda m: m.set(FIXTURE_NO_TYPE, 1.0),
    lambda m: m.set(FIXTURE_NO_TYPE, 1.0, element=0),
    lambda m: m.set_params({FIXTURE_GAIN: 9.0, FIXTURE_NO_TYPE: 1.0}),
], ids=["set", "set element", "set_params"])
def test_a_write_the_module_refuses_takes_effect_in_no_part_and_the_open_transaction_waits(refused):
    """The module applies the accepted writes of a transaction one of whose writes it refused, as the
    transaction closes: vqmod takes the refused call back whole instead, and the writes made before it
    wait for commit() as they did."""
    m = vqmod.Module(module_file("vqfixture"))
    m.initialize()
    m.start()
    vec, gain = m.get(FIXTURE_VEC).copy(), m.get(FIXTURE_GAIN).copy()
    m.set(FIXTURE_VEC, [5.0, 6.0, 7.0])
    with pytest.raises(vqmod.ModuleError, match=f'the module refused the write of parameter "{FIXTURE_NO_TYPE}"; '
                       "none of this write takes effect"):
        refused(m)
    assert m.error() == ""  # the run goes on
    m.step([1.0, 2.0, 3.0])
    assert m.get(FIXTURE_VEC).tolist() == vec.tolist() and m.get(FIXTURE_GAIN).tolist() == gain.tolist()
    m.commit()  # the write before the refused one, and nothing of that
    assert m.get(FIXTURE_VEC).tolist() == [5.0, 6.0, 7.0] and m.get(FIXTURE_GAIN).tolist() == gain.tolist()
    m.set_params({FIXTURE_GAIN: 9.0})
    assert m.get(FIXTURE_GAIN).tolist() == [9.0]
    m.finalize()


FIXTURE_MAT = "vqfixture/Mat/Value"  # 3 x 3, the defaults 1 to 9 in storage order: column after column


def test_a_matrix_goes_in_by_its_rows_and_columns_and_is_read_back_as_stored():
    """The modules store a matrix's elements column after column (element e of a 3 x 3 at row e % 3,
    column e // 3, as vqhost inspect lists them): an array of the parameter's shape is written element
    (i, j) to row i, column j, and get() gives the flat storage order, which set() takes back as is."""
    m = vqmod.Module(module_file("vqfixture"))
    m.initialize()
    m.start()
    dims = m.info["params"][m.param_index(FIXTURE_MAT)]["dims"]
    stored = m.get(FIXTURE_MAT)
    assert dims == [3, 3] and stored.tolist() == [1, 2, 3, 4, 5, 6, 7, 8, 9]
    matrix = stored.reshape(dims, order="F")
    assert matrix[1, 0] == 2 and matrix[0, 1] == 4
    for back in (stored, stored.tolist(), matrix, matrix.tolist()):
        m.set(FIXTURE_MAT, np.zeros(9))
        m.set(FIXTURE_MAT, back)
        m.commit()
        assert m.get(FIXTURE_MAT).tolist() == stored.tolist(), back
    rows = np.arange(10.0, 19.0).reshape(3, 3)  # row i: 10 + 3 i, 11 + 3 i, 12 + 3 i
    for write in (lambda v: (m.set(FIXTURE_MAT, v), m.commit()), lambda v: m.set_params({FIXTURE_MAT: v})):
        m.set_params({FIXTURE_MAT: stored})
        write(rows)
        assert m.get(FIXTURE_MAT).tolist() == [10, 13, 16, 11, 14, 17, 12, 15, 18]
        assert (m.get(FIXTURE_MAT).reshape(dims, order="F") == rows).all()
    # A row of a 1 x 3 parameter is its shape.
    m.set_params({FIXTURE_VEC: np.array([[4.0, 5.0, 6.0]])})
    assert m.get(FIXTURE_VEC).tolist() == [4, 5, 6]
    m.finalize()


@pytest.mark.parametrize("name, value, shape", [
    (FIXTURE_MAT, np.zeros((2, 3)), "2 x 3"),
    (FIXTURE_MAT, np.zeros((9, 1)), "9 x 1"),
    (FIXTURE_MAT, np.zeros((1, 9)), "1 x 9"),
    (FIXTURE_MAT, np.zeros((3, 3, 1)), "3 x 3 x 1"),
    (FIXTURE_MAT, [[1, 2, 3], [4, 5, 6]], "2 x 3"),
    (FIXTURE_VEC, np.zeros((3, 1)), "3 x 1"),
])
def test_an_array_of_another_shape_than_the_parameters_is_refused(name, value, shape):
    m = vqmod.Module(module_file("vqfixture"))
    m.initialize()
    m.start()
    dims = m.info["params"][m.param_index(name)]["dims"]
    size = dims[0] * dims[1]
    before = m.get(name).tolist()
    want = (f'^parameter "{name}" is {dims[0]} x {dims[1]}, got an array of {shape} \\(give a {dims[0]} x {dims[1]} '
            f"array, or its {size} values as a flat list, column after column\\)$")
    for write in (lambda: m.set(name, value), lambda: m.set_params({name: value})):
        with pytest.raises(vqmod.UsageError, match=want):
            write()
    m.commit()
    assert m.get(name).tolist() == before
    m.finalize()


def stopped_by_an_error(m):
    m.set("kestrun/Saturation/UpperLimit", 0.3)
    m.set_inline("kestrun/Saturation/UpperLimit", 0.4)
    with pytest.raises(vqmod.ModuleError):
        m.commit()


REPR_CASES = [
    ("new", lambda m: None, "<vqmod.Module kestrun_b.so, not initialised>"),
    ("initialised", lambda m: m.initialize(), "<vqmod.Module kestrun_b.so, model kestrun, initialised, not started, 0 steps>"),
    ("started", lambda m: (m.initialize(), m.start()), "<vqmod.Module kestrun_b.so, model kestrun, started in {here}, 0 steps>"),
    ("stepped", lambda m: (m.initialize(), m.start(), m.step(), m.step()),
     "<vqmod.Module kestrun_b.so, model kestrun, started in {here}, 2 steps, t = 0.01 s>"),
    ("final time", lambda m: (m.initialize(final_time=0.01), m.start(), m.step(), m.step()),
     "<vqmod.Module kestrun_b.so, model kestrun, at its final time, 2 steps, t = 0.01 s>"),
    ("error", lambda m: (m.initialize(), m.start(), stopped_by_an_error(m)),
     "<vqmod.Module kestrun_b.so, model kestrun, stopped by the module's error: Parameters have been set inline and from "
     "the background loop at the same time"),
    ("finalised", lambda m: (m.initialize(), m.start(), m.step(), m.finalize()), "<vqmod.Module kestrun_b.so, finalised>"),
    ("closed", lambda m: (m.initialize(), m.close()), "<vqmod.Module kestrun_b.so, finalised>"),
]


@pytest.mark.parametrize("steps, want", [c[1:] for c in REPR_CASES], ids=[c[0] for c in REPR_CASES])
def test_repr_says_where_the_run_stands(steps, want):
    m = vqmod.Module(module_file("kestrun_b"))
    steps(m)
    assert repr(m).startswith(want.format(here=os.getcwd()))
    m.close()


def test_repr_after_a_restore_says_where_the_run_stands(tmp_path):
    """After a restore the repr counts the run's steps from where the snapshot stands, as restore() sets the
    time of the next step: not every step the instance took."""
    m = started_in(".", module_file("kestrun_b"))
    run_steps(m, 150, lambda k: scenario_vector(m))
    snap = m.snapshot()
    m.save_snapshot(tmp_path / "s.snap")
    run_steps(m, 100, lambda k: scenario_vector(m))
    fresh = started_in("b", module_file("kestrun_b"))
    for instance, snapshot in ((m, snap), (fresh, vqmod.Module.load_snapshot(tmp_path / "s.snap"))):
        instance.restore(snapshot)
        assert repr(instance).endswith(", 150 steps>"), repr(instance)
        instance.step(scenario_vector(instance))
        assert repr(instance).endswith(", 151 steps, t = 1.5 s>") and instance.time == 1.5, repr(instance)
        instance.close()


@pytest.mark.parametrize("inputs", [None, {"Input/Controller gains/K_p_x": 1.0}, [0.0] * 21],
                         ids=["none", "dict", "list"])
def test_a_step_before_initialize_says_so(inputs):
    m = vqmod.Module(module_file("kestrun_b"))
    for call in (m.step, m.schedule):
        with pytest.raises(vqmod.UsageError, match=r"^schedule: the module is not initialised \(call initialize\(\) "
                                                   r"first\)$"):
            call(inputs)
    m.close()


def test_repr_of_a_shared_instance_says_so():
    with vqmod.Module(module_file("velmora_b"), private=False) as m:
        assert repr(m) == "<vqmod.Module velmora_b.so, not initialised, private=False>"


def test_parameters_take_effect_at_commit_and_inline_at_once():
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    m.start()
    name = "kestrun/Saturation/UpperLimit"
    before = m.get(name).copy()
    m.set(name, 0.25)
    assert (m.get(name) == before).all()  # written, not committed
    m.commit()
    m.step(scenario_vector(m))
    assert m.get(name).tolist() == [0.25]
    m.set_inline(name, 0.5)
    assert m.get(name).tolist() == [0.5]
    matrix = "kestrun/Control law/V_s/M"
    m.set(matrix, np.arange(9.0))
    m.commit()
    m.step(scenario_vector(m))
    assert m.get(matrix).tolist() == list(np.arange(9.0))
    m.set(matrix, 7.0, element=4)
    m.commit()
    m.step(scenario_vector(m))
    assert m.get(matrix)[4] == 7.0
    m.close()


def nan_state(m):
    s = m.snapshot()
    s["continuous"]["values"][0] = np.nan
    return s


def clock_state(m, tick):
    s = m.snapshot()
    s["clock"]["values"][0] = tick
    return s


@pytest.mark.parametrize("call, error, match", [
    (lambda m: m.set("no such parameter", 1.0), vqmod.UsageError, "unknown parameter \"no such parameter\""),
    (lambda m: m.probe("kestrun/none:1"), vqmod.UsageError, "unknown signal"),
    (lambda m: m.step(np.zeros(3)), vqmod.UsageError, "expected 21 input values"),
    (lambda m: m.step({"Input/nothing": 1.0}), vqmod.UsageError, "unknown input port"),
    (lambda m: m.step({99: 1.0}), vqmod.UsageError, "input port position 99 does not exist: kestrun has 21 input "
                                                    "ports \\(positions 0 to 20\\)"),
    (lambda m: m.step({-1: 1.0}), vqmod.UsageError, "input port position -1 does not exist"),
    (lambda m: m.step({True: 1.0}), vqmod.UsageError, "input port True: give its name or its position \\(a whole "
                                                      "number from 0\\), not a bool"),
    (lambda m: m.step({1.5: 2.0}), vqmod.UsageError, "input port 1.5: give its name or its position"),
    (lambda m: m.step({"Input/Controller gains/K_p_x": None}), vqmod.UsageError,
     "input port \"Input/Controller gains/K_p_x\": None is not a number"),
    (lambda m: m.step({"Input/Controller gains/K_p_x": float("nan")}), vqmod.UsageError,
     "step: input port \"Input/Controller gains/K_p_x\": nan is not a finite number"),
    (lambda m: m.step(np.full(21, -np.inf)), vqmod.UsageError,
     "step: input port \"Input/Position and velocities/ x\": -inf is not a finite number"),
    (lambda m: m.schedule(["a"] * 21), vqmod.UsageError, "step: the inputs are not numbers"),
    (lambda m: m.get(None), vqmod.UsageError, "parameter None: give its name or its position"),
    (lambda m: m.probe(2.0), vqmod.UsageError, "signal 2.0: give its name or its position"),
    (lambda m: m.probe(0), vqmod.UsageError, "between schedule\\(\\) and update\\(\\)"),
    (lambda m: m.update(), vqmod.UsageError, "no step is scheduled"),
    (lambda m: m.restore({}), vqmod.UsageError, "restore: not a snapshot: it lacks the group\\(s\\) continuous, "
                                                "discrete, clock"),
    (lambda m: m.restore(nan_state(m)), vqmod.UsageError, "continuous item 0 \"Integrator_CSTATE\" is not a finite"),
    (lambda m: m.restore(clock_state(m, -1)), vqmod.UsageError, "clock item 0 .* must be a whole number of ticks"),
    (lambda m: m.restore(clock_state(m, 2.5)), vqmod.UsageError, "clock item 0 .* must be a whole number of ticks"),
    (lambda m: m.set_params([("kestrun/Saturation/UpperLimit", 0.5)]), vqmod.UsageError,
     r"^set_params: expected a dict \{parameter: value\}, got list$"),
    (lambda m: vqmod.plant_params("nope"), vqmod.UsageError, "no closed-loop scenario for model 'nope'; the models "
                                                             "with one are kestrun, velmora"),
    (lambda m: vqmod.scenario_inputs("nope"), vqmod.UsageError, "no closed-loop scenario for model 'nope'"),
])
def test_bad_calls_name_the_culprit(call, error, match, tmp_path):
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    m.start()
    with pytest.raises(error, match=match):
        call(m)
    m.step(scenario_vector(m))  # the module is unharmed
    m.save_snapshot(tmp_path / "s.snap")  # and its state can be saved and read back
    vqmod.Module.load_snapshot(tmp_path / "s.snap")
    assert m.error() == ""
    m.finalize()


MATRIX = "kestrun/Control law/V_s/M"  # 3 x 3 doubles
DELAY = "kestrun/Observers /Derivative filter/Delay/DelayLength"  # uint32
UINT32 = "the parameter is uint32, which holds the whole numbers 0 to 4294967295"


@pytest.mark.parametrize("call, match", [
    (lambda m: m.set(MATRIX, [1.0, 2.0]), "\"kestrun/Control law/V_s/M\" has 9 element\\(s\\), got 2 value\\(s\\)"),
    (lambda m: m.set(MATRIX, 1.0, element=9), "element 9 of parameter .* does not exist: it has 9 element\\(s\\), 0 to 8"),
    (lambda m: m.set(MATRIX, 1.0, element=-1), "element -1 of .*: elements count from 0"),
    (lambda m: m.set(MATRIX, 1.0, element=True), "element True of .*: expected a whole number from 0"),
    (lambda m: m.set_inline(MATRIX, 1.0, element=False), "element False of .*: expected a whole number from 0"),
    (lambda m: m.set(MATRIX, [1.0, 2.0], element=0), "one value expected for element 0"),
    (lambda m: m.set_inline(MATRIX, 1.0, element=50), "element 50 of parameter .* does not exist"),
    (lambda m: m.set_inline(MATRIX, 1.0, element=-1), "elements count from 0"),
    (lambda m: m.set(DELAY, float("nan")), "nan cannot be stored: " + UINT32),
    (lambda m: m.set(DELAY, -1), "-1 cannot be stored: " + UINT32),
    (lambda m: m.set(DELAY, 1e10), "1e\\+10 cannot be stored: " + UINT32),
    (lambda m: m.set(DELAY, float("inf")), "inf cannot be stored: " + UINT32),
    (lambda m: m.set(DELAY, 0.5), "0.5 cannot be stored: " + UINT32),
    (lambda m: m.set_inline(DELAY, float("nan")), "nan cannot be stored: " + UINT32),
    (lambda m: m.set_inline(DELAY, 4294967296.0), "4294967296 cannot be stored: " + UINT32),
    (lambda m: m.set("kestrun/Saturation/UpperLimit", None), "\"kestrun/Saturation/UpperLimit\": None is not a number"),
    (lambda m: m.set(MATRIX, [1.0] * 8 + [None]), "None is not a number"),
    (lambda m: m.set_inline(DELAY, None), "\"" + DELAY + "\": None is not a number"),
    (lambda m: m.set(True, 1.0), "parameter True: give its name or its position"),
])
def test_a_refused_write_does_not_reach_the_module(call, match):
    """Refused as vqhost refuses --set, before the module sees it: the run goes on as if it had not
    been tried (a write the module refuses would stop its run)."""
    path = module_file("kestrun_b")
    m, fresh = started_in("written", path), started_in("fresh", path)
    v = scenario_vector(m)
    before = [m.get(MATRIX).copy(), m.get(DELAY).copy()]
    with pytest.raises(vqmod.UsageError, match=match):
        call(m)
    assert m.error() == ""
    m.commit()
    assert (bits(run_steps(m, 20, lambda k: v)) == bits(run_steps(fresh, 20, lambda k: v))).all()
    assert (m.get(MATRIX) == before[0]).all() and (m.get(DELAY) == before[1]).all()
    m.set(DELAY, before[1][0])  # a whole number in range is written
    m.commit()
    m.step(v)
    m.finalize()  # no error to report
    fresh.finalize()


ROUTE = "velmora/Waypoint generator/WP data/Value"  # x and y of five waypoints
NOT_A_POSITION = "is not a position: its coordinates are finite metres from -1e\\+07 to 1e\\+07"


@pytest.mark.parametrize("call, match", [
    (lambda m: m.set(ROUTE, 2e7, element=3), "the y of waypoint 2, 2e\\+07, " + NOT_A_POSITION),
    (lambda m: m.set(ROUTE, [3.0, 0.0] * 4 + [-1.5e7, 0.0]), "waypoint 5, \\(-1.5e\\+07, 0\\), " + NOT_A_POSITION),
    (lambda m: m.set_inline(ROUTE, -1e7 - 1, element=0), "the x of waypoint 1, -10000001, " + NOT_A_POSITION),
    (lambda m: m.set_params({"velmora/Path controller/Heading controller/R_lim": 0.3, ROUTE: [0.0] * 9 + [1e8]}),
     "waypoint 5, \\(0, 1e\\+08\\), "),
], ids=["set element", "set", "set_inline", "set_params"])
def test_a_waypoint_beyond_the_bound_is_refused_as_vqhost_refuses_it(call, match):
    m = vqmod.Module(module_file("velmora_b"))
    m.initialize()
    before = m.get(ROUTE).copy()
    with pytest.raises(vqmod.UsageError, match=f'^parameter "{ROUTE}": {match}'):
        call(m)
    m.commit()
    assert (m.get(ROUTE) == before).all()
    m.set(ROUTE, 1e7, element=3)  # at the bound
    m.commit()
    assert m.get(ROUTE)[3] == 1e7
    m.close()


@pytest.mark.parametrize("again_in", [".", "elsewhere"])
def test_a_second_start_is_refused_and_the_logs_keep_every_step(again_in, tmp_path):
    m = started_in("here", module_file("kestrun_b"))
    v = scenario_vector(m)
    run_steps(m, 10, lambda k: v)
    open_files = len(os.listdir("/proc/self/fd"))
    os.makedirs(again_in, exist_ok=True)
    os.chdir(again_in)
    with pytest.raises(vqmod.UsageError, match=f"start: the module is started already \\(its MAT-files are open in "
                       f"{re.escape(str(tmp_path / 'here'))}\\); finalize\\(\\) it and initialize\\(\\) it again"):
        m.start()
    os.chdir(tmp_path)
    assert len(os.listdir("/proc/self/fd")) == open_files
    run_steps(m, 5, lambda k: v)
    m.finalize()
    assert mat_columns(tmp_path / "here") == {f: {15} for f in KESTRUN_LOGS.split(", ")}
    assert not list((tmp_path / again_in).glob("*.mat"))


def test_module_errors_carry_the_modules_message_and_initialize_starts_again():
    path = module_file("kestrun_b")
    m = vqmod.Module(path)
    m.initialize()
    m.start()
    v = scenario_vector(m)
    conflict = "Parameters have been set inline and from the background loop at the same time"
    # A write in a transaction and an inline one before its commit: the module refuses the commit.
    m.set("kestrun/Saturation/UpperLimit", 0.3)
    m.set_inline("kestrun/Saturation/UpperLimit", 0.4)
    with pytest.raises(vqmod.ModuleError, match="the parameter commit failed: " + conflict):
        m.commit()
    assert m.error().startswith(conflict)
    # The error stops the module's run, as it would on the target.
    with pytest.raises(vqmod.ModuleError, match="step at t = 0 s: " + conflict):
        m.step(v)
    # A new initialize() starts it again, as from the beginning.
    m.initialize()
    m.start()
    assert m.error() == ""
    again = run_steps(m, 30, lambda k: v)
    fresh = started_in("fresh", path)
    assert (bits(again) == bits(run_steps(fresh, 30, lambda k: v))).all()
    # Stopped again, finalize() does not raise the error the run raised already; initialize() follows.
    m.set("kestrun/Saturation/UpperLimit", 0.3)
    m.set_inline("kestrun/Saturation/UpperLimit", 0.4)
    with pytest.raises(vqmod.ModuleError):
        m.commit()
    m.finalize()
    m.initialize()
    with pytest.raises(vqmod.UsageError, match="initialised already; finalise it first"):
        m.initialize()  # a run the module did not stop is not dropped unasked
    m.close()
    fresh.close()
    with pytest.raises(vqmod.UsageError, match="not an ELF file") as refused:
        vqmod.Module(__file__)
    assert str(refused.value) == f"{__file__}: not loaded: it is not an ELF file"  # the file named once
    with pytest.raises(vqmod.UsageError, match="no such module file"):
        vqmod.Module("/nonexistent/kestrun_b.so")


@pytest.mark.parametrize("name", ["kestrun_b.o", "engine.dll", "velmora_b.so"])
@pytest.mark.parametrize("call", [vqmod.Module, vqmod.inspect], ids=["Module", "inspect"])
def test_a_name_with_a_suffix_is_a_file_as_given(call, name):
    """Only a name without a suffix is a built module's; a name with one is the file's, not looked for
    as NAME.so among the built modules."""
    assert vqmod.module_path(name[:name.index(".")]) == module_file(name[:name.index(".")])
    with pytest.raises(vqmod.UsageError, match=f"^no such module file: {re.escape(os.path.join(os.getcwd(), name))}$"):
        call(name)


@pytest.mark.parametrize("call", [vqmod.Module, vqmod.inspect, lambda p: vqmod.sim(p, 1.0)],
                         ids=["Module", "inspect", "sim"])
def test_an_empty_module_name_is_refused(call):
    """Not taken for a built module named ".so"."""
    with pytest.raises(vqmod.UsageError, match="^the module is empty: give a built module's name"):
        call("")


WINDOWS_DLL = ("{} is a Windows DLL, not an ELF file: vqmod loads only modules built for this system (the win32 "
               "preset's DLL runs under wine, in its own test programs)")


@pytest.mark.parametrize("call", [
    lambda path: vqmod.Module(path),
    lambda path: vqmod.Module(path, private=False),
    lambda path: vqmod.inspect(path),
    lambda path: vqmod.sim(path, 1.0, record=False),
    lambda path: vqmod.sweepfile.load(os.path.join(os.path.dirname(path), "s.toml")),
], ids=["Module", "Module shared", "inspect", "sim", "sweep file"])
def test_a_windows_dll_is_refused_in_one_line(call, tmp_path):
    """The engine's win32 build cannot be loaded into this process: said once, in vqmod's name."""
    path = tmp_path / "engine.dll"
    path.write_bytes(b"MZ\x90\x00" + bytes(124))  # as a DLL begins: the DOS header's signature
    (tmp_path / "s.toml").write_text('module = "engine.dll"\n[axes.input.x]\nvalues = [1.0]\n')
    with pytest.raises(vqmod.UsageError) as e:
        call(str(path))
    assert str(e.value).endswith(WINDOWS_DLL.format(path))
    assert str(e.value).count(str(path)) == 1 and "\n" not in str(e.value)


@pytest.mark.parametrize("name", ["kestrun_b", "velmora_a"])
def test_snapshot_restores_the_run(name, tmp_path):
    m = vqmod.Module(module_file(name))
    m.initialize()
    m.start()
    at = pose_inputs(m, scenario_vector(m))
    run_steps(m, 150, at)
    snap = m.snapshot()
    m.save_snapshot(tmp_path / "s.snap")
    after = run_steps(m, 100, lambda k: at(150 + k))
    last = m.time
    m.restore(snap)
    # Not the time of the last step before the restore (2.49 s): none until a step is taken.
    assert m.time is None and " t = " not in repr(m)
    again = run_steps(m, 100, lambda k: at(150 + k))
    assert (bits(after) == bits(again)).all() and m.time == last
    m.restore(vqmod.Module.load_snapshot(tmp_path / "s.snap"))
    from_file = run_steps(m, 100, lambda k: at(150 + k))
    assert (bits(after) == bits(from_file)).all()
    m.close()


def test_a_snapshot_of_another_revision_is_refused(tmp_path):
    """kestrun_b's state has kestrun_a's model name and items: a snapshot names the build it is of
    (version and build date), and a restore into the other revision is refused, from snapshot() as
    from a file. One without a revision (of an earlier vqmod) restores as before."""
    b = started_in(tmp_path / "b", module_file("kestrun_b"))
    a = started_in(tmp_path / "a", module_file("kestrun_a"))
    builds = {m: vqmod.inspect(module_file(m)) for m in ("kestrun_a", "kestrun_b")}
    build = {m: f'{i["version"]} (built {i["buildDate"]})' for m, i in builds.items()}
    at = pose_inputs(b, scenario_vector(b))
    run_steps(b, 20, at)
    snap = b.snapshot()
    assert snap["revision"] == build["kestrun_b"] and a.snapshot()["revision"] == build["kestrun_a"]
    b.save_snapshot(tmp_path / "b.snap")
    assert vqmod.Module.load_snapshot(tmp_path / "b.snap")["revision"] == build["kestrun_b"]
    said = (f"the snapshot is of kestrun {build['kestrun_b']}, the module is kestrun {build['kestrun_a']}: "
            "another revision or build of the model, whose state it is not; restore it into the module it was "
            "taken of")
    for given in (snap, vqmod.Module.load_snapshot(tmp_path / "b.snap")):
        with pytest.raises(vqmod.UsageError) as refused:
            a.restore(given)
        assert str(refused.value) == said
    after = run_steps(b, 30, lambda k: at(20 + k))
    b.restore({k: v for k, v in snap.items() if k != "revision"})
    assert (bits(run_steps(b, 30, lambda k: at(20 + k))) == bits(after)).all()
    a.close()
    b.close()


@pytest.mark.parametrize("name", ["kestrun_b", "engine"])
def test_a_saved_snapshot_is_one_vqhost_restores(name, tmp_path):
    """A snapshot's time is that of the step a restore of it continues with (after 300 steps, 3 s),
    as in vqhost's snapshots: vqhost run restores the file (for the engine, whose clock is kept in
    whole seconds, it must say 3 s), and an instance restored from it counts on from there."""
    m = vqmod.Module(module_file(name))
    m.initialize()
    m.start()
    for _ in range(300):
        m.step()
    assert m.snapshot()["time"] == 3.0
    m.save_snapshot(tmp_path / "s.snap")
    m.close()
    assert vqmod.Module.load_snapshot(tmp_path / "s.snap")["time"] == 3.0
    run_vqhost("run", module_file(name), "--restore", tmp_path / "s.snap", "--duration", "0.5",
               "--workdir", tmp_path / "run", "--no-record", "--quiet")
    fresh = vqmod.Module(module_file(name))
    fresh.initialize()
    fresh.start()
    fresh.restore(vqmod.Module.load_snapshot(tmp_path / "s.snap"))
    for _ in range(100):
        fresh.step()
    assert fresh.snapshot()["time"] == 4.0
    fresh.save_snapshot(tmp_path / "later.snap")
    fresh.close()


@pytest.mark.parametrize("time", [-0.01, float("nan"), float("inf"), "0.1", True])
def test_restore_refuses_a_snapshot_time_that_is_no_time(time):
    """As load_snapshot() refuses such a time in a file, rather than restoring the state and counting on
    from wherever the run was."""
    m = started_in("m", module_file("kestrun_b"))
    snap = m.snapshot()
    run_steps(m, 5, lambda k: None)
    state = m.snapshot()
    with pytest.raises(vqmod.UsageError, match=re.escape(f"restore: the snapshot time must be a finite number of "
                                                         f"seconds, 0 or more (or none), got {time!r}")):
        m.restore({**snap, "time": time})
    assert (bits(m.snapshot()["continuous"]["values"]) == bits(state["continuous"]["values"])).all()
    m.restore({**snap, "time": None})  # none given: the count goes on
    assert m.snapshot()["time"] == 0.05
    m.close()


@pytest.mark.parametrize("name, steps", [("kestrun_b", 30), ("engine", 300)])
@pytest.mark.parametrize("into", ["a fresh instance", "the same instance"])
def test_the_steps_after_a_restore_have_the_times_vqhost_gives_them(name, steps, into, tmp_path):
    """The module reports its time from before the restore once more (0 in a fresh instance): the first
    step after it has the snapshot's time, as vqhost run --restore counts it; the next ones the module's
    own (the engine sums its steps, 3.0199999999999996 s where vqhost counts 3.02 s)."""
    m = started_in("m", module_file(name))
    run_steps(m, steps, lambda k: None)
    m.save_snapshot(tmp_path / "s.snap")
    run_steps(m, 7, lambda k: None)
    if into == "a fresh instance":
        m.close()
        m = started_in("fresh", module_file(name))
    m.restore(vqmod.Module.load_snapshot(tmp_path / "s.snap"))
    times = [(m.step(), m.time)[1] for _ in range(3)]
    run_vqhost("run", module_file(name), "--restore", tmp_path / "s.snap", "--duration", 3 * m.base_step,
               "--no-scenario", "--csv", tmp_path / "run.csv", "--workdir", tmp_path / "run", "--no-record", "--quiet")
    header, rows = read_csv_bits(tmp_path / "run.csv")
    vqhost_times = rows[:, header.index("time")]
    assert bits(times[0]) == bits(vqhost_times[0]) and np.allclose(times, vqhost_times, rtol=1e-14, atol=0), times
    m.close()


def test_probe_gives_the_signals_of_the_step():
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    m.start()
    v = scenario_vector(m)
    m.schedule(v)
    tau = m.probe("kestrun/Control law/controller:1/tau(1,1)", "kestrun/Control law/controller:1/tau(1,2)")
    x = m.probe("kestrun/Input/Position and velocities/ x:1")
    m.update()
    assert tau.shape == (2,) and np.isfinite(tau).all()
    assert x[0] == v[m.input_index("Input/Position and velocities/ x")]
    m.close()


def test_final_time_ends_the_run():
    m = vqmod.Module(module_file("velmora_b"))
    m.initialize(final_time=0.05)
    m.start()
    v = scenario_vector(m)
    k = 0
    while not m.finished and k < 100:
        m.step(v)
        k += 1
    assert m.finished and k == 6  # t = 0 to 0.05 s
    with pytest.raises(vqmod.UsageError, match="final time"):
        m.step(v)
    m.close()


@pytest.mark.parametrize("name, places", [("velmora_b", (2, 3)), ("vqfixture", (1, 6))])
def test_a_name_two_parameters_share_asks_for_the_position(name, places):
    """Two parameters of one full name: the name is refused, not taken as the first of them."""
    m = vqmod.Module(module_file(name))
    m.initialize()
    shared = m.param_names[places[0]]
    assert m.param_names[places[1]] == shared
    with pytest.raises(vqmod.UsageError, match=f"share this name; give the position \\({places[0]} or {places[1]}\\)"):
        m.param_index(shared)
    assert [m.param_index(k) for k in places] == list(places)
    m.finalize()


def initialised(name):
    m = vqmod.Module(name)
    m.initialize()
    return m


@pytest.mark.parametrize("what, call", [
    ("workdir", lambda: vqmod.sim("kestrun_b", 0.05, workdir="")),
    ("csv", lambda: vqmod.sim("kestrun_b", 0.05, workdir="w", csv="")),
    ("trace", lambda: vqmod.sim("kestrun_b", 0.05, workdir="w", trace="")),
    ("record", lambda: vqmod.sim("kestrun_b", 0.05, workdir="w", record="")),
    ("plant_file", lambda: vqmod.sim("kestrun_b", 0.05, workdir="w", plant_file="")),
    ("inputs_csv", lambda: vqmod.sim("kestrun_b", 0.05, workdir="w", inputs_csv="")),
    ("snapshot_file", lambda: vqmod.sim("kestrun_b", 0.05, workdir="w", snapshot_at=0.02, snapshot_file="")),
    ("start: workdir", lambda: initialised("kestrun_b").start(workdir="")),
    ("save_snapshot", lambda: initialised("kestrun_b").save_snapshot("")),
    ("load_snapshot", lambda: vqmod.Module.load_snapshot("")),
    ("read_mat", lambda: vqmod.read_mat("")),
    ("plot_run: out", lambda: vqmod.plot.plot_run({"time": [0.0]}, "", model="engine")),
])
def test_an_empty_path_is_refused(what, call, tmp_path):
    """An empty text given for a file or directory is refused in one line naming it, as vqhost refuses an empty
    --workdir or --record, instead of standing for the current directory (a sim ran its MAT-files into it; an
    empty record path was 'cannot write --record DIR: it is a directory')."""
    with pytest.raises(vqmod.UsageError) as e:
        call()
    assert str(e.value) == f"{what}: expected the name of a file or directory, got an empty text"
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".mat") or f.endswith(".json")]


def test_a_start_that_cannot_make_a_mat_file_says_why_as_vqhost_run_does(tmp_path):
    """The module's own message names neither the file's trouble nor where: start() adds what the directory
    says of it, in vqhost run's words, and leaves the files vqhost run leaves."""
    for d in ("py", "cli"):
        (tmp_path / d / "s.mat").mkdir(parents=True)
    p = run_vqhost("run", module_file("kestrun_b"), "--workdir", tmp_path / "cli", "--duration", "0.1", "--no-record",
                   check=False)
    m = vqmod.Module(module_file("kestrun_b"))
    m.initialize()
    with pytest.raises(vqmod.ModuleError) as e:
        m.start(workdir="py")
    said = "model start failed: Error creating .mat file s.mat (in the work directory: {}/s.mat is a directory)"
    assert str(e.value) == said.format(tmp_path / "py")
    assert p.returncode == 1 and p.stderr.endswith(f"vqhost: {said.format(tmp_path / 'cli')}\n"), p.stderr
    m.finalize()
    assert sorted(os.listdir(tmp_path / "py")) == sorted(os.listdir(tmp_path / "cli"))
