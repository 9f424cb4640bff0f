"""A fingerprint of the sources a cross-target comparison depends on, so that
one build's recorded runs are compared only with another build's runs of the
same sources: results left behind by an earlier state of the tree are
reported as such, not compared."""

import hashlib
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PARTS = ["CMakeLists.txt", "cmake", "platform", "runtime", "framework", "blocks", "models", "engine", "host",
         "tests/crosstarget", "tests/engine", "tests/support/vqmat.py"]
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".py", ".txt", ".cmake")


def of_sources(root=ROOT):
    h = hashlib.sha256()
    for part in PARTS:
        top = os.path.join(root, part)
        files = [top] if os.path.isfile(top) else sorted(
            os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs if f.endswith(SUFFIXES))
        for path in files:
            h.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
            h.update(b"\0")
    return h.hexdigest()
