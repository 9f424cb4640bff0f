"""Runs a controller module's long scenario with this build's vqhost and,
when the other target's build has run it too, compares the two.

  crosstarget.py --module NAME --vqhost PATH [--emulator ARG ...]
                 --out DIR --other DIR --other-name NAME
                 --trace-diff PATH [--trace-diff PATH ...]

The runs land in DIR/a and DIR/b (trace, MAT-files, snapshot); a file
DIR/done marks a finished set and holds the fingerprint of the sources
(fingerprint.py): runs of another state of the sources are not compared. When OTHER/done exists, both runs are compared:
the traces with `vqhost trace-diff` (bit for bit) and the MAT-files after
swapping the byte order where the two targets differ (tests/support/vqmat.py). When
the other build has not run yet the test is skipped with a message saying so;
`make test` builds and tests the presets one after the other, so the second
of the two presets makes the comparison.

Exit status: 0 identical, 1 a difference or a failed run, 77 skipped.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import vqmat  # noqa: E402
import fingerprint  # noqa: E402
import scenarios  # noqa: E402

SKIP = 77


def run(cmd, what):
    print("$ " + " ".join(cmd), flush=True)
    started = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(p.stdout, end="", flush=True)
    print("  (%s: %.1f s, exit status %d)" % (what, time.monotonic() - started, p.returncode), flush=True)
    return p.returncode


def trace_rows(path):
    with open(path, encoding="ascii") as f:
        lines = f.read().split("\n")
    start = next(k for k, line in enumerate(lines) if line.startswith("steps\t"))
    return {int(line.split("\t", 1)[0]): line.split("\t", 1)[1] for line in lines[start + 1:]
            if line and line != "end"}


def continued_run_repeats(out, sc):
    """Run b, continued from the snapshot with the committed values set again,
    repeats run a step for step until its first inline write."""
    a = trace_rows(os.path.join(out, "a", "run.trace"))
    b = trace_rows(os.path.join(out, "b", "run.trace"))
    first = int(round(scenarios.SNAPSHOT_AT / scenarios.STEP))
    until = min(int(round(float(c.split(":", 1)[0]) / scenarios.STEP)) for c in sc["inline"])
    for k in range(first, until):
        if a.get(k) != b.get(k):
            print("the run continued from the snapshot differs from the original run at step %d "
                  "(t = %g s)" % (k, k * scenarios.STEP))
            return False
    print("the run continued from the snapshot repeats the original run bit for bit from step %d to %d"
          % (first, until - 1))
    return True


def compare_snapshots(a, b):
    """The snapshots are text with every number in 17 significant digits and
    must agree line by line, but for not-a-number: items without a numeric
    value (the MAT-file handles) read as the target's not-a-number, whose bit
    pattern depends on the byte order (0xFFF8000000000000 little-endian,
    0x7FFFFFFFFFFFFFFF big-endian), printed "-nan" and "nan"."""
    with open(a, encoding="utf-8") as f:
        la = f.read().split("\n")
    with open(b, encoding="utf-8") as f:
        lb = f.read().split("\n")
    if len(la) != len(lb):
        print("the snapshots differ: %d lines in %s, %d in %s" % (len(la), a, len(lb), b))
        return False
    nans = 0
    for k, (x, y) in enumerate(zip(la, lb)):
        if x == y:
            continue
        fx, fy = x.split("\t"), y.split("\t")
        if (len(fx) == len(fy) == 3 and fx[:2] == fy[:2] and fx[2].lstrip("-") == "nan"
                and fy[2].lstrip("-") == "nan"):
            nans += 1
            continue
        print("the snapshots differ at line %d:\n  %s: %s\n  %s: %s" % (k + 1, a, x, b, y))
        return False
    print("the snapshots at %g s are identical (%d lines%s)" % (
        scenarios.SNAPSHOT_AT, len(la) - 1,
        ", %d of them not-a-number in either target's own pattern" % nans if nans else ""))
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--module-file", required=True)
    ap.add_argument("--vqhost", required=True)
    ap.add_argument("--emulator", action="append", default=[])
    ap.add_argument("--out", required=True)
    ap.add_argument("--other", required=True)
    ap.add_argument("--other-name", required=True)
    ap.add_argument("--trace-diff", action="append", default=[],
                    help="vqhost programs for trace-diff, the first that exists is used")
    a = ap.parse_args()

    model, _ = scenarios.model_of(a.module)
    sc = scenarios.SCENARIOS[model]
    out = os.path.abspath(a.out)
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    inputs = os.path.join(out, "inputs.csv")
    n = scenarios.write_inputs(a.module, inputs)
    print("inputs: %s (%d rows)" % (inputs, n))

    host = a.emulator + [a.vqhost]
    snap = os.path.join(out, "a", "snapshot.txt")
    run_a = host + ["run", a.module_file, "--no-scenario", "--inputs", inputs, "--duration",
                    repr(scenarios.RUN_A_SECONDS), "--workdir", os.path.join(out, "a"),
                    "--trace", os.path.join(out, "a", "run.trace"), "--snapshot-at",
                    repr(scenarios.SNAPSHOT_AT), snap]
    for c in sc["commits"]:
        run_a += ["--tune", c]
    if run(run_a, "run a") != 0:
        return 1
    run_b = host + ["run", a.module_file, "--no-scenario", "--inputs", inputs, "--duration",
                    repr(scenarios.RUN_B_SECONDS), "--workdir", os.path.join(out, "b"),
                    "--trace", os.path.join(out, "b", "run.trace"), "--restore", snap, "--inline"]
    for s in sc["sets"]:
        run_b += ["--set", s]
    for c in sc["inline"]:
        run_b += ["--tune", c]
    if run(run_b, "run b") != 0:
        return 1
    if not continued_run_repeats(out, sc):
        return 1
    # The model's built-in default scenario, whose inputs vqhost computes itself.
    run_d = host + ["run", a.module_file, "--workdir", os.path.join(out, "d"),
                    "--trace", os.path.join(out, "d", "run.trace")]
    if run(run_d, "run d (default scenario)") != 0:
        return 1
    sources = fingerprint.of_sources()
    with open(os.path.join(out, "done"), "w") as f:
        f.write(sources + "\n")

    other = os.path.abspath(a.other)
    if not os.path.exists(os.path.join(other, "done")):
        print("SKIPPED: the %s build has not run this scenario (no %s); build and test that preset "
              "first (make test runs both)" % (a.other_name, os.path.join(other, "done")))
        return SKIP
    with open(os.path.join(other, "done")) as f:
        theirs = f.read().strip()
    if theirs != sources:
        print("SKIPPED: the %s build's runs in %s are of another state of the sources (fingerprint %s, "
              "this build %s); test that preset again to compare" % (a.other_name, other, theirs[:12],
                                                                     sources[:12]))
        return SKIP
    diff = next((p for p in a.trace_diff if os.path.exists(p)), None)
    if diff is None:
        print("no vqhost found for trace-diff among: " + ", ".join(a.trace_diff))
        return 1
    diff_cmd = [diff] if diff != a.vqhost else host

    failed = False
    for part in ("a", "b", "d"):
        mine, theirs = os.path.join(out, part), os.path.join(other, part)
        if run(diff_cmd + ["trace-diff", os.path.join(theirs, "run.trace"), os.path.join(mine, "run.trace")],
               "trace-diff of run " + part) != 0:
            failed = True
        if not vqmat.compare_dirs(theirs, mine, print):
            failed = True
    if not compare_snapshots(os.path.join(other, "a", "snapshot.txt"), snap):
        failed = True
    print("%s: %s and %s %s" % (a.module, a.other_name, "this build",
                                "DIFFER" if failed else "agree bit for bit"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
