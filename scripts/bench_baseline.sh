#!/usr/bin/env bash
# Builds the modules and vqhost of one commit (default: main) into
# build/bench/baseline/ with the flags of the native preset, for `make bench`
# to measure side by side with the current build:
#   scripts/bench_baseline.sh [COMMIT]
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-main}
jobs=${JOBS:-6}
out=build/bench/baseline
rev=$(git rev-parse --verify "$commit^{commit}")
rm -rf "$out/src" "$out/modules" "$out/vqhost"
mkdir -p "$out/src" "$out/modules"
git archive "$rev" | tar -x -C "$out/src"
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/build" -j "$jobs" --target kestrun_a kestrun_b velmora_a velmora_b vqhost
cp "$out/build"/modules/{kestrun_a,kestrun_b,velmora_a,velmora_b}.so "$out/modules/"
cp "$out/build/host/vqhost/vqhost" "$out/vqhost"
echo "$rev" > "$out/commit"
echo "baseline: $(git log -1 --format='%h %s' "$rev")"
