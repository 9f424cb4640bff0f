"""Score functions for the sweep tests, run on the workers: they make a worker die or the client
be interrupted at a chosen run, as a crash or a Ctrl-C would."""
import os
import signal
import time


def _once(marker):
    """True the first time it is called for this marker file (across processes)."""
    try:
        fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return False
    os.close(fd)
    return True


def worker_deaths(result, settings):
    """M11 = 20: the worker dies the first time only; M11 = 25: the worker dies every time."""
    m = settings["plant"].get("M11")
    d = os.environ["VQSWEEP_TEST_DIR"]
    if m == 20.0 and _once(os.path.join(d, "died-once")):
        os._exit(3)
    if m == 25.0:
        os._exit(3)
    return {"final_x": float(result["plant/x"][-1])}


def interrupt_client(result, settings):
    """At K_p_x = 1.5 (when asked to): Ctrl-C to the sweep's client, whose pid the test writes, as a
    terminal sends it: to the client's whole process group, its workers with it (or SIGTERM to the
    client alone, as `kill PID` sends it, when $VQSWEEP_TEST_SIGNAL says so)."""
    d = os.environ.get("VQSWEEP_TEST_INTERRUPT")
    if d and settings["input"].get("Input/Path controller gains/Kp_psi") == 1.5 and _once(os.path.join(d, "interrupted")):
        pid_file = os.path.join(d, "client.pid")
        for _ in range(600):
            if os.path.exists(pid_file) and open(pid_file).read().strip():
                break
            time.sleep(0.05)
        journal = os.path.join(d, "g", "runs.jsonl")
        for _ in range(600):  # until the client has written a finished run
            if os.path.exists(journal) and os.path.getsize(journal) > 0:
                break
            time.sleep(0.05)
        if os.environ.get("VQSWEEP_TEST_SIGNAL") == "SIGTERM":  # as `kill PID` sends it: to the client alone
            os.kill(int(open(pid_file).read()), signal.SIGTERM)
        else:
            os.killpg(os.getpgid(int(open(pid_file).read())), signal.SIGINT)
        time.sleep(1.0)  # the client stops before this run's row reaches it
    return {}


def own_names(result, settings):
    """Values named as the sweep's own columns: the run, a setting, a metric, the status."""
    return {"run": 99.0, "input:Input/Path controller gains/Kp_psi": 0.0, "force_rms": -1.0, "status": 1.0,
            "extra": 2.0}


def extra_value(result, settings):
    return {"extra": 2.0}


def limit_client_files(result, settings):
    """(When $VQSWEEP_TEST_FSIZE asks for it) from the first run on, the files of the sweep's client, whose
    pid the test writes, cannot grow beyond that many bytes: writing them fails as on a full disk."""
    limit = os.environ.get("VQSWEEP_TEST_FSIZE")
    d = os.environ["VQSWEEP_TEST_DIR"]
    if limit and _once(os.path.join(d, "limited")):
        import resource
        pid_file = os.path.join(d, "client.pid")
        for _ in range(600):
            if os.path.exists(pid_file) and open(pid_file).read().strip():
                break
            time.sleep(0.05)
        resource.prlimit(int(open(pid_file).read()), resource.RLIMIT_FSIZE, (int(limit), int(limit)))
    return {}


def kill_scheduler(result, settings):
    """At K_p_x = 1.5 (when $VQSWEEP_TEST_SCHEDULER names the file of its pid): the Dask scheduler is killed,
    as a machine or a batch job's end takes it; this run's row never reaches the client."""
    pid_file = os.environ.get("VQSWEEP_TEST_SCHEDULER")
    if pid_file and settings["input"].get("Input/Controller gains/K_p_x") == 1.5:
        os.kill(int(open(pid_file).read()), signal.SIGKILL)
        time.sleep(2.0)
    return {}
