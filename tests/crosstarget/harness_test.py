"""The cross-target harness catches a difference: crosstarget.py run twice on
this build (the second run compared with the first) agrees; after one bit of
the first run's trace and one value of one of its MAT-files are changed, the
comparison fails and names them; a set of runs of another state of the
sources is skipped, not compared.

  harness_test.py VQHOST MODULE_DIR SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
VQHOST = MODULES = SCRATCH = None


def harness(out, other):
    cmd = [sys.executable, os.path.join(HERE, "crosstarget.py"), "--module", "velmora_b",
           "--module-file", os.path.join(MODULES, "velmora_b.so"), "--vqhost", VQHOST, "--out", out,
           "--other", other, "--other-name", "first", "--trace-diff", VQHOST]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


class Harness(unittest.TestCase):
    def test_agreement_difference_and_stale_runs(self):
        root = os.path.join(SCRATCH, "harness")
        shutil.rmtree(root, ignore_errors=True)
        first, second = os.path.join(root, "first"), os.path.join(root, "second")
        rc, out = harness(first, os.path.join(root, "absent"))
        self.assertEqual(rc, 77, out)
        self.assertIn("SKIPPED: the first build has not run this scenario", out)
        rc, out = harness(second, first)
        self.assertEqual(rc, 0, out)
        self.assertIn("agree bit for bit", out)
        self.assertIn("repeats the original run bit for bit from step 8000 to 8999", out)

        # One bit of one value of step 4321 in run a, one double of u_d.mat in run b.
        trace = os.path.join(first, "a", "run.trace")
        with open(trace) as f:
            lines = f.read().split("\n")
        k = next(i for i, line in enumerate(lines) if line.startswith("4321\t"))
        fields = lines[k].split("\t")
        fields[-1] = "%016x" % (int(fields[-1], 16) ^ 0x10)
        lines[k] = "\t".join(fields)
        with open(trace, "w") as f:
            f.write("\n".join(lines))
        mat = os.path.join(first, "b", "u_d.mat")
        with open(mat, "r+b") as f:
            f.seek(-3, os.SEEK_END)
            b = f.read(1)
            f.seek(-3, os.SEEK_END)
            f.write(bytes([b[0] ^ 1]))
        rc, out = harness(os.path.join(root, "third"), first)
        self.assertEqual(rc, 1, out)
        self.assertIn("first difference: step 4321", out)
        self.assertIn("identical values: %d of %d" % (11000 * (len(fields) - 1) - 1, 11000 * (len(fields) - 1)),
                      out)
        self.assertIn("MAT u_d.mat matrix 1 'u_d': 1 of", out)
        self.assertIn("DIFFER", out)

        # Runs of another state of the sources are not compared.
        with open(os.path.join(first, "done"), "w") as f:
            f.write("0" * 64 + "\n")
        rc, out = harness(os.path.join(root, "fourth"), first)
        self.assertEqual(rc, 77, out)
        self.assertIn("of another state of the sources", out)


if __name__ == "__main__":
    VQHOST, MODULES, SCRATCH = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
