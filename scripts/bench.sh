#!/usr/bin/env bash
# Builds and runs every benchmark (build/bin/bench_*.exe) under Wine; each
# prints "RATIO <name> <value> (goal <= x)" lines against a baseline measured
# in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/configure.sh
scripts/wine-prefix.sh start
trap 'scripts/wine-prefix.sh stop' EXIT
for bench in build/bin/bench_*.exe; do
  echo "== $(basename "$bench")"
  scripts/wine-run.sh "$bench"
done
