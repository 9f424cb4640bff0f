#!/bin/bash
# run_fuzz.sh <fuzzer> <module file> <seed corpus> [libFuzzer options...]
# Runs the fuzz target on one module in a private working directory (the
# module writes its MAT-files into the working directory). New inputs go to a
# scratch corpus, or to $VQ_FUZZ_CORPUS/<module> when that is set (the long
# runs keep what they found), never into the committed seeds. A crash, a
# sanitizer report, a leak or an input that runs longer than 20 s fails the
# run, and the input that did it is kept under $VQ_FUZZ_ARTIFACTS (default:
# the build's fuzz-artifacts folder next to the fuzzer).
set -u
fuzzer=$(realpath "$1"); module=$(realpath "$2"); seeds=$(realpath "$3"); shift 3
[ -x "$fuzzer" ] || { echo "no fuzzer at $fuzzer"; exit 2; }
[ -f "$module" ] || { echo "no module at $module"; exit 2; }
name=$(basename "$module" .so)
artifacts=${VQ_FUZZ_ARTIFACTS:-$(dirname "$fuzzer")/fuzz-artifacts}/$name
mkdir -p "$artifacts"
# In memory where there is a tmpfs: every input creates and rewrites the
# module's MAT-files.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base"/vq_fuzz_"$name"_XXXXXX)
trap 'rm -rf "$work"' EXIT
corpus=$work/corpus
[ -n "${VQ_FUZZ_CORPUS:-}" ] && corpus=$VQ_FUZZ_CORPUS/$name
mkdir -p "$corpus" "$work/run"
cd "$work/run" || exit 2
# Leaks are checked. The process's stdout and stderr are closed (the modules'
# build-information banner and finalisation messages would fill the log); the
# fuzzer and the sanitizers still report on a stderr of their own.
VQ_FUZZ_STATS=$work/stats VQ_FUZZ_MODULE=$module "$fuzzer" -seed=1 -timeout=20 -rss_limit_mb=4096 -close_fd_mask=3 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$corpus" "$seeds"
status=$?
[ -f "$work/stats" ] && echo "$name: $(cat "$work/stats")"
if [ $status -ne 0 ]; then
  echo "fuzzing $name failed (exit $status); inputs in $artifacts"
fi
exit $status
