"""Tests of `vqhost run --trace` and `vqhost trace-diff`.

  trace_tool_test.py VQHOST MODULE_DIR SCRATCH_DIR
"""

import csv
import os
import shutil
import struct
import subprocess
import sys
import unittest

VQHOST = MODULES = SCRATCH = None


def vq(*args):
    p = subprocess.run([VQHOST] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout, p.stderr


def bits(v):
    return struct.unpack(">Q", struct.pack(">d", v))[0]


def read_trace(path):
    with open(path) as f:
        lines = f.read().split("\n")
    cols, i = [], 0
    while not lines[i].startswith("steps\t"):
        f = lines[i].split("\t")
        if f[0] == "column":
            cols.append((f[2], f[3]))
        i += 1
    rows = []
    for line in lines[i + 1:]:
        if line == "end":
            break
        f = line.split("\t")
        rows.append((int(f[0]), [int(h, 16) for h in f[1:]]))
    return lines, cols, rows


class TraceTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(SCRATCH, "trace_tool")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.inputs = os.path.join(cls.dir, "in.csv")
        with open(cls.inputs, "w") as f:
            f.write('time,"Input/Position and velocities/ x","Input/Controller gains/Delta"\n')
            f.write("0,0.1,2.5\n0.5,-0.3,1e-3\n")
        cls.trace = os.path.join(cls.dir, "a.trace")
        cls.csv = os.path.join(cls.dir, "a.csv")
        rc, out, err = vq("run", os.path.join(MODULES, "kestrun_a.so"), "--duration", "1", "--inputs", cls.inputs,
                          "--trace", cls.trace, "--csv", cls.csv, "--workdir", os.path.join(cls.dir, "w1"),
                          "--tune", "0.3:23=0.5", "--quiet")
        assert rc == 0, err

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_lines(self, name, lines):
        with open(self.path(name), "w") as f:
            f.write("\n".join(lines))
        return self.path(name)

    def test_trace_holds_every_step_input_output_and_signal_as_bits(self):
        lines, cols, rows = read_trace(self.trace)
        self.assertEqual(lines[0], "vqhost-trace 1")
        self.assertEqual(lines[1], "model\tkestrun")
        self.assertEqual(len(rows), 100)
        self.assertEqual([r[0] for r in rows], list(range(100)))
        kinds = [k for k, _ in cols]
        self.assertEqual(kinds[0], "time")
        self.assertEqual(kinds.count("input"), 21)
        self.assertEqual(kinds.count("output"), 15)
        self.assertGreater(kinds.count("signal"), 50)  # every signal, when no --probe is given
        x = cols.index(("input", "Input/Position and velocities/ x"))
        delta = cols.index(("input", "Input/Controller gains/Delta"))
        self.assertEqual(rows[0][1][x], bits(0.1))
        self.assertEqual(rows[49][1][x], bits(0.1))
        self.assertEqual(rows[50][1][x], bits(-0.3))
        self.assertEqual(rows[99][1][delta], bits(1e-3))
        for k, (_, values) in enumerate(rows):
            self.assertEqual(values[0], bits(k * 0.01))
        # The inputs and outputs are those of the CSV, exactly.
        with open(self.csv) as f:
            table = list(csv.reader(f))
        out_name = next(n for kind, n in cols if kind == "output")
        out0, csv_out = cols.index(("output", out_name)), table[0].index(out_name)
        csv_x = table[0].index("input/Input/Position and velocities/ x")
        for k in (0, 37, 50, 99):
            self.assertEqual(rows[k][1][out0], bits(float(table[k + 1][csv_out])))
            self.assertEqual(rows[k][1][x], bits(float(table[k + 1][csv_x])))

    def test_identical_runs_give_identical_traces(self):
        other = self.path("b.trace")
        rc, _, err = vq("run", os.path.join(MODULES, "kestrun_a.so"), "--duration", "1", "--inputs", self.inputs,
                        "--trace", other, "--workdir", self.path("w2"), "--tune", "0.3:23=0.5", "--quiet")
        self.assertEqual(rc, 0, err)
        rc, out, _ = vq("trace-diff", self.trace, other)
        self.assertEqual(rc, 0, out)
        self.assertIn("identical bit for bit", out)
        self.assertIn("(100.000000 %)", out)

    def test_one_changed_bit_is_found_with_its_step_and_column(self):
        lines, cols, rows = read_trace(self.trace)
        header = lines.index("steps\t100") + 1
        row = header + 57
        fields = lines[row].split("\t")
        col = len(cols) - 1
        fields[col + 1] = "%016x" % (int(fields[col + 1], 16) ^ 1)
        lines[row] = "\t".join(fields)
        changed = self.write_lines("changed.trace", lines)
        rc, out, _ = vq("trace-diff", self.trace, changed)
        self.assertEqual(rc, 1, out)
        self.assertIn("first difference: step 57 (t = 0.57", out)
        self.assertIn("s), signal \"%s\"\n" % cols[col][1], out)
        self.assertIn("B line %d" % (row + 1), out)
        total = 100 * len(cols)
        self.assertIn("identical values: %d of %d" % (total - 1, total), out)
        self.assertIn("the traces differ", out)

    def test_missing_steps_and_columns_are_differences(self):
        lines, cols, rows = read_trace(self.trace)
        start = lines.index("steps\t100")
        short = lines[:start] + ["steps\t60"] + lines[start + 1:start + 61] + ["end", ""]
        rc, out, _ = vq("trace-diff", self.trace, self.write_lines("short.trace", short))
        self.assertEqual(rc, 1, out)
        self.assertIn("first step only in A: 60", out)
        self.assertIn("steps only in A: 40, only in B: 0", out)
        renamed = [l.replace("\tInput/Controller gains/Delta", "\tInput/Controller gains/Delta2") for l in lines]
        rc, out, _ = vq("trace-diff", self.trace, self.write_lines("renamed.trace", renamed))
        self.assertEqual(rc, 1, out)
        self.assertIn("only in A: column", out)
        self.assertIn("Delta\"", out)

    def test_malformed_traces_are_named_with_their_line(self):
        lines, _, _ = read_trace(self.trace)
        start = lines.index("steps\t100")
        cases = {
            "magic.trace": (["vqhost-trace 2"] + lines[1:], 1, "not a vqhost trace"),
            "fields.trace": (lines[:start + 3] + [lines[start + 3].rsplit("\t", 1)[0]] + lines[start + 4:],
                             start + 4, "expected the step number and"),
            "hex.trace": (lines[:start + 1] + [lines[start + 1].replace("\t", "\tzz", 1)[:-2]] + lines[start + 2:],
                          start + 2, "not 16 hexadecimal digits"),
            "order.trace": (lines[:start + 2] + [lines[start + 1]] + lines[start + 3:], start + 3, "does not follow"),
            "end.trace": (lines[:start + 101], start + 102, "unexpected end"),
            "kind.trace": ([l.replace("\toutput\t", "\toutgoing\t", 1) for l in lines], None, "column kind"),
        }
        for name, (content, line, message) in cases.items():
            path = self.write_lines(name, content)
            rc, out, err = vq("trace-diff", self.trace, path)
            self.assertEqual(rc, 2, name + ": " + out + err)
            self.assertIn(message, err, name)
            self.assertIn(path + ":" + (str(line) + ":" if line else ""), err, name)

    def test_bad_usage(self):
        rc, _, err = vq("trace-diff", self.trace)
        self.assertEqual(rc, 2)
        self.assertIn("two trace files", err)
        rc, _, err = vq("trace-diff", self.trace, self.path("absent.trace"))
        self.assertEqual(rc, 2)
        self.assertIn("cannot open trace", err)
        rc, _, err = vq("trace-diff", self.trace, self.trace, "--colour")
        self.assertEqual(rc, 2)
        self.assertEqual(err, "vqhost: unknown option for trace-diff: --colour (valid: --list N, --help)\n")

    def test_options_are_taken_as_by_the_other_commands(self):
        """trace-diff takes "--list=N" as "--list N", as every command takes "--name=value"."""
        lines, cols, rows = read_trace(self.trace)
        header = lines.index("steps\t100") + 1
        for row in (header + 10, header + 20):
            fields = lines[row].split("\t")
            fields[1] = "%016x" % (int(fields[1], 16) ^ 1)
            lines[row] = "\t".join(fields)
        changed = self.write_lines("two_changed.trace", lines)
        rc, apart, err = vq("trace-diff", self.trace, changed, "--list", "1")
        self.assertEqual(rc, 1, apart + err)
        rc, joined, err = vq("trace-diff", self.trace, changed, "--list=1")
        self.assertEqual(rc, 1, joined + err)
        self.assertEqual(joined, apart)
        rc, _, err = vq("trace-diff", "--list=x", self.trace, changed)
        self.assertEqual(rc, 2)
        self.assertIn('--list needs the count of differences to list, 0 or more in digits, got "x"', err)


class MatCompare(unittest.TestCase):
    """vqmat.py compare: equal after swapping the byte order, and nothing else."""

    @staticmethod
    def mat(path, order, mtype, values, name=b"s\0", rows=2):
        with open(path, "wb") as f:
            f.write(struct.pack(order + "5i", mtype, rows, len(values) // rows, 0, len(name)) + name)
            f.write(struct.pack(order + "%dd" % len(values), *values))

    def test_byte_order_only(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                        "support"))
        import vqmat
        d = os.path.join(SCRATCH, "mat_compare")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        le, be, bad, badtype = (os.path.join(d, n) for n in ("le.mat", "be.mat", "bad.mat", "type.mat"))
        vals = [0.0, 0.1, 0.01, -2.5, 0.02, float("inf")]
        self.mat(le, "<", 0, vals)
        self.mat(be, ">", 1000, vals)
        said = []
        self.assertTrue(vqmat.compare_files(le, be, said.append), said)
        self.assertIn("type 0 (little-endian) against 1000 (big-endian), all 6 values identical", said[-1])
        changed = list(vals)
        changed[3] = -2.5000000000000004
        self.mat(bad, ">", 1000, changed)
        said = []
        self.assertFalse(vqmat.compare_files(le, bad, said.append))
        self.assertIn("1 of 6 values differ; the first is column 2, row 2", said[-1])
        self.mat(badtype, ">", 1010, vals)
        said = []
        self.assertFalse(vqmat.compare_files(le, badtype, said.append))


if __name__ == "__main__":
    VQHOST, MODULES, SCRATCH = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
