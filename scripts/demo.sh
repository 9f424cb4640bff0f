#!/usr/bin/env bash
# The main job: run the default scenarios of the controller modules into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out
if [ -x build/native/host/vqhost/vqhost ]; then
  exec bash scripts/run-demo-scenarios.sh
fi
echo "vqhost is not built yet; modules in build/native/modules:"
ls -l build/native/modules
