"""Compares the long engine trace of this build with the other build's:
the native module against the 32-bit Windows DLL run under wine.

  compare_long_trace.py MINE OTHER OTHER_NAME VQHOST...

MINE and OTHER are the traces engine_trace wrote, each with the fingerprint
of the sources beside it (MINE.sources, written here): a trace of another
state of the sources, or one written again after its fingerprint, is not
compared; the first VQHOST program
that exists does the comparison (`vqhost trace-diff`, bit for bit). Exit
status 0 identical, 1 different, 77 skipped (the other build has not run yet:
`make test` tests the presets one after the other, the second compares).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "crosstarget"))
import fingerprint  # noqa: E402


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    mine, other, other_name = sys.argv[1:4]
    if not os.path.exists(mine):
        print("no trace of this build: " + mine)
        return 1
    sources = fingerprint.of_sources()
    with open(mine + ".sources", "w") as f:
        f.write(sources + "\n")
    if not os.path.exists(other):
        print("SKIPPED: the %s build has not written its engine trace (%s); test that preset too "
              "(make test runs both)" % (other_name, other))
        return 77
    try:
        with open(other + ".sources") as f:
            theirs = f.read().strip()
        # Written by this comparison after the trace: a trace written again
        # since (engine_long_trace run alone) is of sources not known.
        if os.path.getmtime(other + ".sources") < os.path.getmtime(other):
            theirs = ""
    except OSError:
        theirs = ""
    if theirs != sources:
        print("SKIPPED: the %s build's trace %s is of another state of the sources (fingerprint %s, this "
              "build %s); test that preset again to compare" % (other_name, other, theirs[:12] or "none",
                                                                sources[:12]))
        return 77
    vqhost = next((p for p in sys.argv[4:] if os.path.exists(p)), None)
    if vqhost is None:
        print("SKIPPED: no native vqhost for trace-diff among " + ", ".join(sys.argv[4:]))
        return 77
    cmd = [vqhost, "trace-diff", other, mine]
    print("$ " + " ".join(cmd), flush=True)
    return 0 if subprocess.run(cmd).returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
