#!/usr/bin/env bash
# Builds the modules and vqhost of one commit (default: main) into
# build/bench/baseline/ with the flags of the native preset, for `make bench`
# to measure side by side with the current build:
#   scripts/bench_baseline.sh [COMMIT]
# The new build replaces the baseline only once it is complete: a commit that
# does not exist or does not build leaves the earlier baseline as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-main}
jobs=${JOBS:-6}
out=build/bench/baseline
fail() {
  echo "bench-baseline: $1" >&2
  exit 1
}
rev=$(git rev-parse --verify --quiet "$commit^{commit}") ||
  fail "no commit \"$commit\" in this repository (BASELINE= takes a commit hash, branch or tag)"
stage=$out/next
rm -rf "$out/src" "$stage"
mkdir -p "$out/src" "$stage/modules"
git archive "$rev" | tar -x -C "$out/src"
kept="build/bench/baseline/ keeps the baseline it had"
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
  fail "configuring $commit failed (above); $kept"
cmake --build "$out/build" -j "$jobs" --target kestrun_a kestrun_b velmora_a velmora_b vqhost ||
  fail "building $commit failed (above); $kept"
cp "$out/build"/modules/{kestrun_a,kestrun_b,velmora_a,velmora_b}.so "$stage/modules/"
cp "$out/build/host/vqhost/vqhost" "$stage/vqhost"
echo "$rev" > "$stage/commit"
rm -rf "$out/modules" "$out/vqhost" "$out/commit"
mv "$stage/modules" "$stage/vqhost" "$stage/commit" "$out/"
rmdir "$stage"
echo "baseline: $(git log -1 --format='%h %s' "$rev")"
