#!/usr/bin/env bash
# Runs kestrun_b and velmora_b in a closed loop with the simulated vessel
# (vqhost sim, docs/simulation.md) with the native build into out/<module>/:
# the run's CSV with the vessel's columns, the modules' MAT-files (their
# working directory), CSV copies of the MAT-files and PNG figures (the
# vessel's path against the ellipse or the route, the commands and forces
# over time, true against estimated velocities); prints the summaries.
set -euo pipefail
cd "$(dirname "$0")/.."
VQHOST=${VQHOST:-build/native/host/vqhost/vqhost}
MODULES=${VQ_MODULE_DIR:-build/native/modules}

run_one() {
  local command=$1 name=$2; shift 2
  local module=$MODULES/$name.so out=out/$name
  if [ ! -f "$module" ]; then
    echo "=== $name: $module is not built; skipped"
    return 0
  fi
  rm -rf "$out"
  mkdir -p "$out"
  echo "=== $name"
  "$VQHOST" "$command" "$module" --workdir "$out" --csv "$out/run.csv" "$@"
  mkdir -p "$out/mat-csv"
  for m in "$out"/*.mat; do
    [ -e "$m" ] || continue
    "$VQHOST" mat "$m" --csv "$out/mat-csv/$(basename "${m%.mat}").csv" >/dev/null
  done
  # As a user draws them: vqhost plot reads the run's module for velmora's route.
  "$VQHOST" plot "$out/run.csv" --out "$out"
}

# kestrun: the path geometry, the measured pose, the control law's forces and
# velocity error are probed so that the figures can show them.
run_one sim kestrun_b --probe \
  "kestrun/Input/Path generation/x_c:1" \
  "kestrun/Input/Path generation/y_c:1" \
  "kestrun/Input/Path generation/r_x:1" \
  "kestrun/Input/Path generation/r_y:1" \
  "kestrun/Input/Position and velocities/ x:1" \
  "kestrun/Input/Position and velocities/ y:1" \
  "kestrun/Input/Position and velocities/ psi:1" \
  "kestrun/Control law/controller:1/tau(1,1)" \
  "kestrun/Control law/controller:1/tau(1,2)" \
  "kestrun/Control law/controller:1/tau(1,3)" \
  "kestrun/Control law/controller:2/z_2(1,1)" \
  "kestrun/Control law/controller:2/z_2(1,2)" \
  "kestrun/Control law/controller:2/z_2(1,3)"
run_one sim velmora_b
echo "=== results in out/"
