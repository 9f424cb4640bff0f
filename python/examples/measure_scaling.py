#!/usr/bin/python3
"""Runs per second of a sweep on a LocalCluster of 1..N workers (each sweep from scratch).

usage: /usr/bin/python3 python/examples/measure_scaling.py SWEEP.toml OUT_DIR N1 N2 ...
Prints one Markdown table row per worker count: workers, runs, seconds with and without the
cluster's start, runs/s (without it), and the speed-up over the first count's rate per worker."""
import os
import sys

from vqmod import sweep


def main():
    sweep_file, out, counts = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3:]]
    base = None
    print("| workers | runs | seconds (with start) | seconds (runs) | runs/s | speed-up |\n|---|---|---|---|---|---|")
    for n in counts:
        r = sweep.run(sweep_file, out=os.path.join(out, f"w{n}"), workers=n, progress=False, fresh=True)
        base = base or r.rate / n
        print(f"| {n} | {r.ran} | {r.seconds:.1f} | {r.run_seconds:.1f} | {r.rate:.1f} | {r.rate / base:.2f} |",
              flush=True)


if __name__ == "__main__":
    main()
