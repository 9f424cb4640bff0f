#!/usr/bin/env bash
# The main job: run the default scenarios of the controller modules into out/
# (make demo builds the native preset first).
set -euo pipefail
cd "$(dirname "$0")/.."
VQHOST=${VQHOST:-build/native/host/vqhost/vqhost}
if [ ! -x "$VQHOST" ]; then
  echo "demo: $VQHOST is not built; run 'make demo', which builds it first" >&2
  exit 1
fi
mkdir -p out
exec bash scripts/run-demo-scenarios.sh
