#!/usr/bin/python3
"""The benchmark scripts' error handling, on small stand-in trees: a copy of
the script, stand-ins for what it drives (a step driver, valgrind, a git
repository with a CMake project of empty targets), so that each case takes
a second. What is checked: a failure says what failed in a line of its own
and leaves the earlier results (build/bench/instr.json, build/bench/baseline/)
as they were; a good run puts its output where README.md says.

usage: bench_scripts_test.py SOURCE_DIR [VQ_BENCH]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = sys.argv[1]
VQ_BENCH = None
if len(sys.argv) > 2 and (sys.argv[2] == "" or os.sep in sys.argv[2]):  # empty where vq_bench is not built
    VQ_BENCH = sys.argv[2] or None
    del sys.argv[2]
del sys.argv[1]

# valgrind as bench_instr.sh calls it: --callgrind-out-file=OUT DRIVER FILE MODULE STEPS.
# "ok" writes per-thread files with 7 instructions a step on the step thread and
# 3 on the other; "fail" fails as valgrind does; "silent" writes nothing.
FAKE_VALGRIND = r"""#!/bin/bash
mode=%s
for a in "$@"; do case $a in --callgrind-out-file=*) out=${a#*=};; esac; done
steps=${@: -1}
case $mode in
  fail) echo "valgrind: the tool could not start" >&2; exit 1;;
  silent) exit 0;;
esac
echo "summary: $((1000 + 7 * steps))" > "$out-01"
echo "summary: $((50 + 3 * steps))" > "$out-02"
"""

# A project whose targets only write the files bench_baseline.sh copies.
BASELINE_PROJECT = """cmake_minimum_required(VERSION 3.16)
project(stand_in NONE)
foreach(t kestrun_a kestrun_b velmora_a velmora_b)
  add_custom_target(${t} ALL COMMAND ${CMAKE_COMMAND} -E make_directory modules
                    COMMAND ${CMAKE_COMMAND} -E touch modules/${t}.so)
endforeach()
add_custom_target(vqhost ALL COMMAND ${CMAKE_COMMAND} -E make_directory host/vqhost
                  COMMAND ${CMAKE_COMMAND} -E touch host/vqhost/vqhost)
"""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def run(args, cwd, path_prefix=None, path=None):
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    elif path_prefix:
        env["PATH"] = path_prefix + os.pathsep + env["PATH"]
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr


def error_lines(err):
    return [l for l in err.splitlines() if l.startswith(("bench-", "bench:"))]


class Tree(unittest.TestCase):
    script = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vq_bench_scripts_")
        self.tree = os.path.join(self.tmp, "tree")
        src = os.path.join(SOURCE_DIR, "scripts", self.script)
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(src, os.path.join(self.tree, "scripts", self.script))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def at(self, *parts):
        return os.path.join(self.tree, *parts)


class BenchInstr(Tree):
    script = "bench_instr.sh"

    def setUp(self):
        super().setUp()
        write(self.at("build/native/bench/vq_step_driver"), "#!/bin/sh\nexit 0\n", 0o755)
        write(self.at("build/native/modules/kestrun_a.so"), "")
        write(self.at("build/native/modules/velmora_b.so"), "")
        self.earlier = '{"earlier": true}\n'
        write(self.at("build/bench/instr.json"), self.earlier)

    def valgrind(self, mode):
        bindir = os.path.join(self.tmp, "bin-" + mode)
        write(os.path.join(bindir, "valgrind"), FAKE_VALGRIND % mode, 0o755)
        return bindir

    def instr(self, bindir=None, env=None, path=None):
        args = ["env", *[f"{k}={v}" for k, v in (env or {}).items()], "bash", "scripts/bench_instr.sh"]
        return run(args, self.tree, bindir, path)

    def kept(self):
        with open(self.at("build/bench/instr.json")) as f:
            return f.read() == self.earlier

    def test_counts_land_in_the_json(self):
        rc, out, err = self.instr(self.valgrind("ok"))
        self.assertEqual(rc, 0, err)
        with open(self.at("build/bench/instr.json")) as f:
            results = json.load(f)["results"]
        self.assertEqual([(r["module"], r["instructions_per_step"], r["writer_per_step"]) for r in results],
                         [("kestrun_a", 7, 3), ("velmora_b", 7, 3)])
        self.assertIn("written: build/bench/instr.json", out)
        self.assertFalse(os.path.exists(self.at("build/bench/instr.json.part")))

    def test_failures_keep_the_earlier_json(self):
        cases = [("valgrind fails", self.valgrind("fail"), {}, "the callgrind run of kestrun_a"),
                 ("no count", self.valgrind("silent"), {}, "no instruction count for kestrun_a"),
                 ("bad lengths", self.valgrind("ok"), {"VQ_INSTR_SHORT": "500", "VQ_INSTR_LONG": "500"},
                  "VQ_INSTR_SHORT (500) and VQ_INSTR_LONG (500)")]
        for what, bindir, env, message in cases:
            with self.subTest(what):
                rc, out, err = self.instr(bindir, env)
                self.assertNotEqual(rc, 0)
                lines = error_lines(err)
                self.assertEqual(len(lines), 1, err)
                self.assertIn(message, lines[0])
                self.assertTrue(self.kept(), "the earlier instr.json was replaced")
                self.assertFalse(os.path.exists(self.at("build/bench/instr.json.part")))

    def test_valgrind_missing(self):
        # Every command of the system but valgrind.
        bindir = os.path.join(self.tmp, "no-valgrind")
        os.makedirs(bindir)
        for d in ("/usr/local/bin", "/usr/bin", "/bin"):
            for name in os.listdir(d) if os.path.isdir(d) else []:
                link = os.path.join(bindir, name)
                if not name.startswith("valgrind") and not os.path.lexists(link):
                    os.symlink(os.path.join(d, name), link)
        rc, out, err = self.instr(path=bindir)
        self.assertEqual(rc, 1)
        self.assertEqual(error_lines(err), ["bench-instr: valgrind is not installed"])
        self.assertTrue(self.kept())


# vq_bench as bench.sh calls it: --benchmark_out=FILE ... ; "ok" writes JSON,
# "fail" starts the file and fails, as a filter that matches nothing does.
FAKE_BENCH = r"""#!/bin/bash
mode=%s
for a in "$@"; do case $a in --benchmark_out=*) out=${a#*=};; esac; done
: > "$out"
[ $mode = ok ] || { echo "Failed to match any benchmarks against regex: x" >&2; exit 1; }
echo '{"benchmarks": []}' > "$out"
"""


class Bench(Tree):
    script = "bench.sh"

    def setUp(self):
        super().setUp()
        write(self.at("build/bench/step.json"), '{"earlier": true}\n')

    def bench(self, mode):
        write(self.at("build/native/bench/vq_bench"), FAKE_BENCH % mode, 0o755)
        return run(["bash", "scripts/bench.sh", "--benchmark_filter=x"], self.tree)

    def step_json(self):
        with open(self.at("build/bench/step.json")) as f:
            return json.load(f)

    def test_a_failed_run_keeps_the_earlier_json(self):
        rc, out, err = self.bench("fail")
        self.assertEqual(rc, 1)
        self.assertEqual(error_lines(err),
                         ["bench: the benchmark run failed (exit status 1); build/bench/step.json is left as it was"])
        self.assertEqual(self.step_json(), {"earlier": True})
        self.assertFalse(os.path.exists(self.at("build/bench/step.json.part")))
        rc, out, err = self.bench("ok")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.step_json(), {"benchmarks": []})

    def test_nothing_matched_is_a_failure(self):
        if not VQ_BENCH or not os.path.exists(VQ_BENCH):
            self.skipTest("vq_bench not built")
        p = subprocess.run([VQ_BENCH, "--benchmark_filter=^no such case$"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)


class BenchBaseline(Tree):
    script = "bench_baseline.sh"

    def git(self, *args):
        p = subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=self.tree,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.strip()

    def setUp(self):
        super().setUp()
        if not shutil.which("git") or not shutil.which("ninja") or not shutil.which("cmake"):
            self.skipTest("needs git, cmake and ninja")
        write(self.at("CMakeLists.txt"), BASELINE_PROJECT)
        write(self.at(".gitignore"), "build/\n")
        self.git("init", "-q", "-b", "main")
        self.git("add", ".")
        self.git("commit", "-q", "-m", "good")
        self.good = self.git("rev-parse", "HEAD")
        write(self.at("CMakeLists.txt"), 'cmake_minimum_required(VERSION 3.16)\nmessage(FATAL_ERROR "broken")\n')
        self.git("commit", "-q", "-am", "broken")
        self.broken = self.git("rev-parse", "HEAD")
        # The baseline an earlier run left.
        for f in ("modules/kestrun_a.so", "vqhost"):
            write(self.at("build/bench/baseline", f), "earlier")
        write(self.at("build/bench/baseline/commit"), "earlier\n")

    def baseline(self, commit):
        return run(["env", "JOBS=2", "bash", "scripts/bench_baseline.sh", commit], self.tree)

    def listing(self):
        base = self.at("build/bench/baseline")
        return sorted(os.path.relpath(os.path.join(d, f), base)
                      for d, _, fs in os.walk(base) for f in fs
                      if os.path.relpath(d, base).split(os.sep)[0] in (".", "modules"))

    def test_failures_keep_the_earlier_baseline(self):
        before = self.listing()
        for what, commit, message in (("no such commit", "nosuchcommit", 'no commit "nosuchcommit"'),
                                      ("not a commit", "HEAD:CMakeLists.txt", "no commit"),
                                      ("does not configure", self.broken, "configuring " + self.broken)):
            with self.subTest(what):
                rc, out, err = self.baseline(commit)
                self.assertEqual(rc, 1, err)
                lines = error_lines(err)
                self.assertEqual(len(lines), 1, err)
                self.assertIn(message, lines[0])
                self.assertEqual(self.listing(), before)
                with open(self.at("build/bench/baseline/commit")) as f:
                    self.assertEqual(f.read(), "earlier\n")

    def test_a_build_replaces_the_baseline(self):
        rc, out, err = self.baseline(self.good)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.listing(), ["commit", "modules/kestrun_a.so", "modules/kestrun_b.so",
                                          "modules/velmora_a.so", "modules/velmora_b.so", "vqhost"])
        with open(self.at("build/bench/baseline/commit")) as f:
            self.assertEqual(f.read().strip(), self.good)
        self.assertIn("baseline: " + self.good[:7], out)


class BenchDump(unittest.TestCase):
    """VQ_BENCH_DUMP=DIR: the directory is made, and a second run's files hold
    that run's step times, not the first run's as well."""

    def test_dump_of_two_runs(self):
        if not VQ_BENCH or not os.path.exists(VQ_BENCH):
            self.skipTest("vq_bench not built")
        with tempfile.TemporaryDirectory(prefix="vq_bench_dump_") as d:
            dump = os.path.join(d, "not", "yet")
            env = {k: v for k, v in os.environ.items() if k != "VQ_BENCH_BASELINE"}
            env["VQ_BENCH_DUMP"] = dump
            for _ in range(2):
                p = subprocess.run([VQ_BENCH, "--benchmark_filter=^step/velmora_a/"], capture_output=True,
                                   text=True, env=env, timeout=120)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn("cannot", p.stderr)
                with open(os.path.join(dump, "step_velmora_a_current")) as f:
                    times = f.read().split()
                self.assertEqual(len(times), 5 * 10000)  # five runs of 10,000 steps
                self.assertTrue(all(t.isdigit() for t in times))
            with open(os.path.join(d, "file"), "w"):
                pass
            env["VQ_BENCH_DUMP"] = os.path.join(d, "file")
            p = subprocess.run([VQ_BENCH, "--benchmark_filter=^step/velmora_a/"], capture_output=True, text=True,
                               env=env, timeout=120)
            self.assertEqual(p.returncode, 2)
            self.assertEqual(p.stderr.strip().splitlines()[0][:45],
                             "vq_bench: cannot make the VQ_BENCH_DUMP direc")


if __name__ == "__main__":
    unittest.main()
