#!/usr/bin/env bash
# `make bench-instr`: instructions per step of each controller module under
# valgrind's callgrind, as the difference of two run lengths divided by the
# difference of steps, so that loading, start-up and shut-down cancel. Writes
# a table to the terminal and build/bench/instr.json; the baseline build in
# build/bench/baseline/ (scripts/bench_baseline.sh) is counted too when present.
#   VQ_INSTR_KEEP=1 keeps the callgrind files (build/bench/callgrind/) for
#   callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$PWD/build/native/bench/vq_step_driver
[ -x "$driver" ] || { echo "bench-instr: $driver not built (make build-native)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "bench-instr: valgrind is not installed" >&2; exit 1; }
short=${VQ_INSTR_SHORT:-2000}
long=${VQ_INSTR_LONG:-12000}
modules="kestrun_a kestrun_b velmora_b velmora_a"
mkdir -p build/bench/callgrind
work=$(mktemp -d /tmp/vq_instr_XXXXXX)
trap 'rm -rf "$work"' EXIT

# Total instructions of one run: the "summary:" line of the callgrind file.
count() {  # file module steps
  local out=$PWD/build/bench/callgrind/$4.$2.$3.out
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$driver" "$1" "$2" "$3" >/dev/null 2>"$work/log") ||
    { cat "$work/log" >&2; return 1; }
  rm -f "$work"/*.mat
  awk '/^summary:/ {print $2}' "$out"
}

variants="current"
[ -d build/bench/baseline/modules ] && variants="current baseline"
json="build/bench/instr.json"
{
  echo "{"
  echo "  \"date\": \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\", \"short\": $short, \"long\": $long,"
  echo "  \"results\": ["
} > "$json"
printf "%-10s %-10s %14s\n" module build "instr/step"
first=1
for v in $variants; do
  dir=build/native/modules
  [ "$v" = baseline ] && dir=build/bench/baseline/modules
  for m in $modules; do
    file=$PWD/$dir/$m.so
    [ -f "$file" ] || continue
    a=$(count "$file" "$m" "$short" "$v")
    b=$(count "$file" "$m" "$long" "$v")
    per=$(( (b - a) / (long - short) ))
    printf "%-10s %-10s %14d\n" "$m" "$v" "$per"
    [ $first = 1 ] || echo "    ," >> "$json"
    first=0
    echo "    {\"module\": \"$m\", \"build\": \"$v\", \"instructions_per_step\": $per, \"total_short\": $a, \"total_long\": $b}" >> "$json"
  done
done
printf "  ]\n}\n" >> "$json"
[ -n "${VQ_INSTR_KEEP:-}" ] || rm -f build/bench/callgrind/*.out
echo "written: $json"
