#!/usr/bin/python3
"""Every target of the Makefile that a user types expands to its commands:
`make -n TARGET` in the source tree must list the cmake and ctest calls, not
"Nothing to be done" (the fault of pattern rules listed as phony targets,
which make never searches). The presets are read from the Makefile itself,
so a preset added there is checked too.

usage: make_targets_test.py MAKE SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import tempfile
import sys
import unittest

MAKE, SOURCE_DIR = sys.argv[1:3]
del sys.argv[1:3]


def make_n(*targets, tree=None):
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    p = subprocess.run([MAKE, "-n", "--no-print-directory", "-C", tree or SOURCE_DIR, "JOBS=3", *targets],
                       capture_output=True, text=True, env=env, timeout=60)
    return p.returncode, p.stdout + p.stderr


def presets():
    with open(os.path.join(SOURCE_DIR, "Makefile")) as f:
        m = re.search(r"^PRESETS\s*:=\s*(.+)$", f.read(), re.M)
    return m.group(1).split()


class MakeTargets(unittest.TestCase):
    def expect_commands(self, target, *commands, tree=None):
        rc, out = make_n(target, tree=tree)
        self.assertEqual(rc, 0, f"make -n {target}:\n{out}")
        for bad in ("Nothing to be done", "is up to date", "No rule to make target"):
            self.assertNotIn(bad, out, f"make -n {target}")
        lines = [l.strip() for l in out.splitlines()]
        for c in commands:
            self.assertTrue(any(l.startswith(c) for l in lines), f"make -n {target} lacks \"{c}\":\n{out}")

    def test_presets_are_listed(self):
        self.assertIn("native", presets())
        self.assertGreaterEqual(len(presets()), 2)

    def test_every_target(self):
        cases = [("all", ["cmake --preset native", "cmake --build --preset native -j 3"]),
                 ("demo", ["cmake --preset native", "cmake --build --preset native -j 3", "bash scripts/demo.sh"]),
                 ("deps", ["bash scripts/install-deps.sh"])]
        for p in presets():
            build = [f"cmake --preset {p}", f"cmake --build --preset {p} -j 3"]
            cases.append((f"build-{p}", ["bash scripts/install-deps.sh", *build]))
            cases.append((f"test-{p}", [*build, f"ctest --preset {p}"]))
        for target, commands in cases:
            with self.subTest(target=target):
                self.expect_commands(target, *commands)

    def test_fresh_clone(self):
        """The same in a fresh clone of the committed tree, with no build folder."""
        if shutil.which("git") is None or subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "HEAD"],
                                                         capture_output=True).returncode != 0:
            self.skipTest("the source tree is not a git checkout")
        with tempfile.TemporaryDirectory(prefix="vq_clone_") as d:
            clone = os.path.join(d, "clone")
            p = subprocess.run(["git", "clone", "--quiet", "--no-checkout", "--local", SOURCE_DIR, clone],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            p = subprocess.run(["git", "-C", clone, "checkout", "--quiet", "HEAD", "--", "Makefile", "scripts"],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            for target, commands in (("demo", ["cmake --preset native", "bash scripts/demo.sh"]),
                                     ("build-native", ["cmake --build --preset native -j 3"]),
                                     ("test-native", ["ctest --preset native"])):
                with self.subTest(target=target):
                    self.expect_commands(target, *commands, tree=clone)

    def test_the_whole_suite(self):
        rc, out = make_n("test")
        self.assertEqual(rc, 0, out)
        self.assertIn("ctest --preset $p", out)
        self.assertIn("bash scripts/install-deps.sh", out)

    def test_unknown_preset_is_no_target(self):
        rc, out = make_n("build-nosuchpreset")
        self.assertNotEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
