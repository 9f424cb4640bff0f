#!/usr/bin/env bash
# `make bench`: the step benchmarks of the native build, a table on the
# terminal and JSON in build/bench/step.json. When build/bench/baseline/ holds
# a build of another commit (scripts/bench_baseline.sh), it runs side by side
# and the run closes with the ratios. Extra arguments go to Google Benchmark
# (e.g. --benchmark_filter=kestrun_a). The JSON replaces the earlier one only
# when the run is complete: a filter that matches nothing, a failed or an
# interrupted run leaves build/bench/step.json as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/native/bench/vq_bench
[ -x "$bench" ] || { echo "bench: $bench not built (make build-native)" >&2; exit 1; }
mkdir -p build/bench
json=build/bench/step.json
trap 'rm -f "$json.part"' EXIT
if [ -d build/bench/baseline/modules ]; then
  export VQ_BENCH_BASELINE=$PWD/build/bench/baseline
  echo "baseline: $(cat build/bench/baseline/commit 2>/dev/null || echo unknown)"
fi
"$bench" --benchmark_out="$json.part" --benchmark_out_format=json "$@" ||
  { echo "bench: the benchmark run failed (exit status $?); $json is left as it was" >&2; exit 1; }
mv "$json.part" "$json"
