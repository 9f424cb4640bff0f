"""Shared fixtures of the vqmod tests: the built modules, vqhost, and a guard that a run which
collected or passed no test fails instead of passing quietly."""
import os
import subprocess

import numpy as np
import pytest

CONTROLLERS = ["kestrun_a", "kestrun_b", "velmora_a", "velmora_b"]


def module_file(name):
    return os.path.join(os.environ["VQ_MODULE_DIR"], name + ".so")


@pytest.fixture(scope="session")
def vqhost():
    return os.environ["VQHOST"]


def run_vqhost(*args, cwd=None, check=True):
    p = subprocess.run([os.environ["VQHOST"], *map(str, args)], cwd=cwd, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f"vqhost {' '.join(map(str, args))} exited {p.returncode}:\n{p.stderr}")
    return p


def read_csv_bits(path):
    """The CSV of a run as (header, float64 array) parsed with numpy (an outside reader)."""
    with open(path) as f:
        header = f.readline().rstrip("\n").split(",")
    data = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2, dtype=np.float64)
    return header, data


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    passed = len(reporter.stats.get("passed", [])) if reporter is not None else 0
    if exitstatus == 0 and passed == 0:
        session.exitstatus = 1  # every test skipped or none collected: not a pass
