#!/usr/bin/env bash
# Builds everything and runs every test: the Windows build under Wine (in the
# build tree's own prefix) and the native sanitizer build of the portable
# components, including a short run of each fuzzer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/configure.sh --native

scripts/wine-prefix.sh start
TESSALY_TLS_PORT=$(scripts/tls-fixture.sh start)
export TESSALY_TLS_PORT
eval "$(scripts/tls-fixture.sh peers)"
trap 'scripts/tls-fixture.sh stop; scripts/wine-prefix.sh stop' EXIT

status=0
python3 scripts/check-layers-selftest.py || status=1
python3 scripts/check-layers.py || status=1
log=$(mktemp)
# A Wine process now and then dies before its first line (no output, exit
# code only); such a test gets one more run, and the first failure stays
# visible in the output above its pass.
ctest --test-dir build --output-on-failure -j2 --repeat until-pass:2 | tee "$log" || status=1
ctest --test-dir build-native --output-on-failure -j2 | tee -a "$log" || status=1

# A short run of each fuzzer; a crash fails the run and leaves its input in
# build-native/fuzz-artifacts/.
mkdir -p build-native/fuzz-artifacts
for fuzzer in build-native/bin/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  if "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix=build-native/fuzz-artifacts/"$name"- >build-native/fuzz-artifacts/"$name".log 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs' build-native/fuzz-artifacts/"$name".log | tail -1)"
  else
    echo "fuzz $name: FAILED (see build-native/fuzz-artifacts/$name.log)"; status=1
  fi
done

# One closing line for both trees: "N passed, N failed".
total=0; failed=0
while read -r f t; do failed=$((failed + f)); total=$((total + t)); done < <(
  sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' "$log")
rm -f "$log"
[ "$total" -gt 0 ] || status=1
echo "tests: $((total - failed)) passed, $failed failed"
exit $status
