#!/bin/bash
# make fuzz: builds the fuzz preset (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer, libFuzzer) and fuzzes every module through its
# API for VQ_FUZZ_SECONDS seconds each (default 600). What the runs find is
# kept in build/fuzz/corpus/<module> and grows from run to run; an input that
# crashes, trips a sanitizer, leaks or hangs is kept in
# build/fuzz/fuzz-artifacts/<module>, and the script fails.
#   VQ_FUZZ_SECONDS=60 scripts/fuzz.sh            all modules, one minute each
#   scripts/fuzz.sh velmora_b                     one module
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VQ_FUZZ_SECONDS:-600}
jobs=${JOBS:-6}
modules=("$@")
[ ${#modules[@]} -gt 0 ] || modules=(kestrun_a kestrun_b velmora_a velmora_b engine)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

export VQ_FUZZ_CORPUS=$PWD/build/fuzz/corpus
export VQ_FUZZ_ARTIFACTS=$PWD/build/fuzz/fuzz-artifacts
failed=()
for m in "${modules[@]}"; do
  echo "=== fuzzing $m for $seconds s"
  if ! bash tests/fuzz/run_fuzz.sh build/fuzz/tests/fuzz/vq_module_fuzzer \
      "build/fuzz/modules/$m.so" "tests/fuzz/corpus/$m" -max_total_time="$seconds"; then
    failed+=("$m")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $VQ_FUZZ_ARTIFACTS)"
  exit 1
fi
echo "fuzzing: no crash, no sanitizer report, no leak, no hang in ${modules[*]}"
