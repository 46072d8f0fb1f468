#!/usr/bin/env bash
# Builds and runs the benchmarks (build/bin/bench_*.exe) under Wine; each
# prints "RATIO <name> <value> (goal <= x)" lines (or "goal >= x" for a
# throughput) against a baseline measured in the same run.
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh NAME...         the named ones (bench_rating or rating)
#   scripts/bench.sh --help
# A benchmark that fails does not stop the others. The run ends with a table
# of every ratio, its goal and whether it was met; the exit code is 1 when a
# goal was missed or a benchmark failed (or printed no ratio), 0 otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}

names=()
for argument in "$@"; do
  case "$argument" in
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option $argument (bench.sh --help)" >&2; exit 1 ;;
    *) names+=("bench_${argument#bench_}") ;;
  esac
done

scripts/install-deps.sh >&2
scripts/configure.sh >&2

benches=()
if [ ${#names[@]} -eq 0 ]; then
  for bench in build/bin/bench_*.exe; do benches+=("$bench"); done
else
  for name in "${names[@]}"; do
    if [ ! -f "build/bin/$name.exe" ]; then
      echo "bench.sh: no benchmark $name; there are:" $(cd build/bin && ls bench_*.exe | sed 's/\.exe$//') >&2
      exit 1
    fi
    benches+=("build/bin/$name.exe")
  done
fi

scripts/wine-prefix.sh start >&2
summary=$(mktemp)
trap 'rm -f "$summary"; scripts/wine-prefix.sh stop' EXIT
failed=0
for bench in "${benches[@]}"; do
  name=$(basename "$bench" .exe)
  echo "== $name"
  output=$(mktemp)
  status=0
  scripts/wine-run.sh "$bench" </dev/null | tee "$output" || status=${PIPESTATUS[0]}
  ratios=$(grep -c '^RATIO ' "$output" || true)
  if [ "$status" -ne 0 ] || [ "$ratios" -eq 0 ]; then
    printf '%s\t-\t-\tFAILED (exit code %s, %s ratios)\n' "$name" "$status" "$ratios" >>"$summary"
    failed=$((failed + 1))
  fi
  # RATIO <name> <value> (goal <= <goal>) or (goal >= <goal>[, reported])
  sed -n 's/^RATIO \([^ ]*\) \([0-9.eE+-]*\) (goal \([<>]=\) \([0-9.eE+-]*\)[,)].*/\1 \2 \3 \4/p' "$output" |
    while read -r ratio value relation goal; do
      verdict=$(awk -v v="$value" -v g="$goal" -v r="$relation" \
        'BEGIN { ok = (r == "<=") ? (v + 0 <= g + 0) : (v + 0 >= g + 0); print ok ? "met" : "missed" }')
      printf '%s\t%s\t%s %s\t%s\n' "$ratio" "$value" "$relation" "$goal" "$verdict" >>"$summary"
    done
  rm -f "$output"
done

echo
echo "== summary"
{ printf 'ratio\tvalue\tgoal\tresult\n'; cat "$summary"; } |
  awk -F'\t' '{ printf "%-44s %-10s %-10s %s\n", $1, $2, $3, $4 }'
missed=$(grep -c $'\tmissed$' "$summary" || true)
met=$(grep -c $'\tmet$' "$summary" || true)
echo "$met met, $missed missed, $failed benchmarks failed"
[ "$missed" -eq 0 ] && [ "$failed" -eq 0 ]
