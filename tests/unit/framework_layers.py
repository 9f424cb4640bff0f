"""The framework's units call only downward: errors and synchronisation at the
bottom, the services above them, the lifecycle on top.

  framework_layers.py FRAMEWORK_DIR

Each header of the framework belongs to a layer; a source unit belongs to the
layer of its own header (the lifecycle unit has none: it is the top). A unit
may include headers of its own layer or below, except that a service may use
another service only where that creates no circle. Prints every violation and
exits 1 when there is one.
"""
import os
import re
import sys

BOTTOM, SERVICE, TOP = 0, 1, 2
LAYER = {
    "vqrt_api.h": BOTTOM, "vq_tables.h": BOTTOM, "vq_globals.h": BOTTOM,
    "vq_framework.h": BOTTOM, "vq_model.h": BOTTOM, "vq_errors.h": BOTTOM,
    "vq_sync.h": BOTTOM, "vq_convert.h": BOTTOM,
    "vq_params.h": SERVICE, "vq_extio.h": SERVICE,
}
UNIT_LAYER = {"VQCorvane_main.cpp": TOP}
INCLUDE = re.compile(r'#include "framework/([^"]+)"')


def main(folder):
    problems = []
    uses = {}  # unit -> framework headers it includes
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".cpp", ".h")):
            continue
        with open(os.path.join(folder, name)) as f:
            included = INCLUDE.findall(f.read())
        if name.endswith(".h") and name not in LAYER:
            problems.append("%s: a framework header without a layer" % name)
            continue
        own = LAYER.get(name) if name.endswith(".h") else UNIT_LAYER.get(
            name, LAYER.get(name[:-4] + ".h", SERVICE))
        uses[name] = included
        for h in included:
            if h not in LAYER:
                problems.append("%s includes %s, which has no layer" % (name, h))
            elif LAYER[h] > own:
                problems.append("%s (layer %d) includes %s of layer %d above it" % (name, own, h, LAYER[h]))
    # Units as a graph through the headers they include: no circle.
    defines = {n[:-4] + ".h": n for n in uses if n.endswith(".cpp")}
    graph = {n: {defines[h] for h in hs if h in defines and defines[h] != n}
             for n, hs in uses.items() if n.endswith(".cpp")}
    state = {}

    def visit(n, path):
        state[n] = 1
        for m in sorted(graph[n]):
            if state.get(m) == 1:
                problems.append("circle: " + " -> ".join(path + [n, m]))
            elif m not in state:
                visit(m, path + [n])
        state[n] = 2

    for n in sorted(graph):
        if n not in state:
            visit(n, [])
    for p in problems:
        print(p)
    print("%d framework files, %d problems" % (len(uses), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
