#!/usr/bin/env bash
# `make bench-instr`: instructions per step of each controller module under
# valgrind's callgrind, as the difference of two run lengths divided by the
# difference of steps, so that loading, start-up and shut-down cancel. Counted
# on the thread that steps (the MAT-file writer thread is counted apart: its
# instructions per step are in the JSON as writer_per_step). Writes
# a table to the terminal and build/bench/instr.json; the baseline build in
# build/bench/baseline/ (scripts/bench_baseline.sh) is counted too when present.
#   VQ_INSTR_KEEP=1 keeps the callgrind files (build/bench/callgrind/) for
#   callgrind_annotate; VQ_INSTR_SHORT and VQ_INSTR_LONG (2000, 12000) are
#   the two run lengths.
# The JSON replaces the earlier one only when every count is in: a run that
# fails says which module and leaves build/bench/instr.json as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$PWD/build/native/bench/vq_step_driver
[ -x "$driver" ] || { echo "bench-instr: $driver not built (make build-native)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "bench-instr: valgrind is not installed" >&2; exit 1; }
short=${VQ_INSTR_SHORT:-2000}
long=${VQ_INSTR_LONG:-12000}
[[ $short =~ ^[0-9]+$ && $long =~ ^[0-9]+$ && $long -gt $short ]] ||
  { echo "bench-instr: VQ_INSTR_SHORT ($short) and VQ_INSTR_LONG ($long) must be step counts, the long one larger" >&2; exit 2; }
modules="kestrun_a kestrun_b velmora_b velmora_a"
mkdir -p build/bench/callgrind
work=$(mktemp -d /tmp/vq_instr_XXXXXX)
json=build/bench/instr.json
trap 'rm -rf "$work" "$json.part"' EXIT

# Instructions of one run, "<stepping thread> <other threads>": the "summary:"
# lines of the per-thread callgrind files (thread 1 steps).
count() {  # file module steps build
  local out=$PWD/build/bench/callgrind/$4.$2.$3.out
  rm -f "$out"*
  (cd "$work" && valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out" \
      "$driver" "$1" "$2" "$3" >/dev/null 2>"$work/log") ||
    { cat "$work/log" >&2; echo "bench-instr: the callgrind run of $2 ($4 build, $3 steps) failed;" \
        "$json is left as it was" >&2; return 1; }
  rm -f "$work"/*.mat
  local main rest=0 f
  main=$(awk '/^summary:/ {print $2}' "$out-01" 2>/dev/null)
  [[ $main =~ ^[0-9]+$ ]] ||
    { echo "bench-instr: callgrind left no instruction count for $2 ($4 build, $3 steps) in $out-01;" \
        "$json is left as it was" >&2; return 1; }
  for f in "$out"-*; do
    [ "$f" = "$out-01" ] && continue
    rest=$((rest + $(awk '/^summary:/ {print $2}' "$f")))
  done
  echo "$main $rest"
}

variants="current"
[ -d build/bench/baseline/modules ] && variants="current baseline"
{
  echo "{"
  echo "  \"date\": \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\", \"short\": $short, \"long\": $long,"
  echo "  \"results\": ["
} > "$json.part"
printf "%-10s %-10s %14s %14s\n" module build "instr/step" "writer/step"
first=1
for v in $variants; do
  dir=build/native/modules
  [ "$v" = baseline ] && dir=build/bench/baseline/modules
  for m in $modules; do
    file=$PWD/$dir/$m.so
    [ -f "$file" ] || continue
    counts=$(count "$file" "$m" "$short" "$v") || exit 1
    read -r a aw <<< "$counts"
    counts=$(count "$file" "$m" "$long" "$v") || exit 1
    read -r b bw <<< "$counts"
    per=$(( (b - a) / (long - short) ))
    wper=$(( (bw - aw) / (long - short) ))
    printf "%-10s %-10s %14d %14d\n" "$m" "$v" "$per" "$wper"
    [ $first = 1 ] || echo "    ," >> "$json.part"
    first=0
    echo "    {\"module\": \"$m\", \"build\": \"$v\", \"instructions_per_step\": $per, \"writer_per_step\": $wper, \"total_short\": $a, \"total_long\": $b}" >> "$json.part"
  done
done
printf "  ]\n}\n" >> "$json.part"
mv "$json.part" "$json"
[ -n "${VQ_INSTR_KEEP:-}" ] || rm -f build/bench/callgrind/*.out*
echo "written: $json"
