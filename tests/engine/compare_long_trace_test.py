"""compare_long_trace.py, the comparison of the engine's long traces of two
builds: which pairs it compares and which it skips as not comparable.

  compare_long_trace_test.py VQHOST
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "crosstarget"))
import fingerprint  # noqa: E402

VQHOST = sys.argv.pop(1) if len(sys.argv) > 1 else ""
SOURCES = fingerprint.of_sources()


def trace(value):
    return ("vqhost-trace 1\nmodel\tengine\nbase-step\t3f847ae147ae147b\ncolumns\t2\ncolumn\t0\ttime\ttime\n"
            "column\t1\toutput\tRPM\nsteps\t1\n0\t0000000000000000\t%s\nend\n" % value)


class CompareLongTrace(unittest.TestCase):
    def run_case(self, other_text, other_sources, trace_after_sources=False):
        with tempfile.TemporaryDirectory() as d:
            mine, other = os.path.join(d, "mine.trace"), os.path.join(d, "other.trace")
            with open(mine, "w") as f:
                f.write(trace("4059000000000000"))
            if other_text is not None:
                with open(other, "w") as f:
                    f.write(other_text)
                if other_sources is not None:
                    with open(other + ".sources", "w") as f:
                        f.write(other_sources + "\n")
                    # The trace written again a second after its fingerprint.
                    later = os.path.getmtime(other + ".sources") + (1 if trace_after_sources else 0)
                    os.utime(other, (later, later))
            p = subprocess.run([sys.executable, os.path.join(HERE, "compare_long_trace.py"), mine, other, "win32",
                                VQHOST], capture_output=True, text=True)
            with open(mine + ".sources") as f:
                self.assertEqual(f.read().strip(), SOURCES)
            return p.returncode, p.stdout

    def test_cases(self):
        same, other_bit = trace("4059000000000000"), trace("4059000000000001")
        for what, args, rc, says in (
                ("identical traces of the same sources", (same, SOURCES), 0, "identical bit for bit"),
                ("one bit apart", (other_bit, SOURCES), 1, "differ"),
                ("no trace of the other build", (None, None), 77, "has not written its engine trace"),
                ("no fingerprint", (same, None), 77, "another state of the sources (fingerprint none"),
                ("another state of the sources", (same, "0" * 64), 77, "another state of the sources"),
                # engine_long_trace run again alone: its fingerprint is of the trace before.
                ("trace written after its fingerprint", (same, SOURCES, True), 77,
                 "another state of the sources (fingerprint none")):
            with self.subTest(what):
                got, out = self.run_case(*args)
                self.assertEqual(got, rc, out)
                self.assertIn(says, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
