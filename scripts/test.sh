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
# Wine's desktop keeps the standard handles of the process that started it
# for as long as any process uses it: started here, with handles nobody
# reads, it never holds a test's output (which CTest waits for).
scripts/wine-run.sh build/bin/HoldDesktop.exe </dev/null >/dev/null 2>&1 &
desktop=$!
TESSALY_TLS_PORT=$(scripts/tls-fixture.sh start)
export TESSALY_TLS_PORT
eval "$(scripts/tls-fixture.sh peers)"
trap 'kill "$desktop" 2>/dev/null; scripts/tls-fixture.sh stop; scripts/wine-prefix.sh stop' EXIT

status=0
python3 scripts/check-layers-selftest.py || status=1
python3 scripts/check-layers.py || status=1
log=$(mktemp)
wine_status=0
ctest --test-dir build --output-on-failure -j2 | tee "$log" || wine_status=1
# A Wine process now and then dies before its first line (an exit code and
# no output at all): such a test, and only such a test, gets one more run.
# Every rerun is named here and counted in the closing line; a test that
# printed anything and failed stays failed.
rerun=0; rerun_passed=0
while IFS=$'\t' read -r name pattern; do
  rerun=$((rerun + 1))
  echo "rerun (died before its first line): $name"
  if ctest --test-dir build --output-on-failure -R "$pattern"; then rerun_passed=$((rerun_passed + 1)); fi
done < <(python3 scripts/died-before-output.py build)
first_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of.*/\1/p' "$log" | tail -1)
if [ "$wine_status" -ne 0 ] && [ "${first_failed:-1}" -gt "$rerun_passed" ]; then status=1; fi
ctest --test-dir build-native --output-on-failure -j2 | tee -a "$log" || status=1

# A short run of each fuzzer, two at a time (one per core); a crash fails
# the run and leaves its input in build-native/fuzz-artifacts/.
mkdir -p build-native/fuzz-artifacts
fuzz_one() {
  local fuzzer=$1 name
  name=$(basename "$fuzzer")
  if "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix=build-native/fuzz-artifacts/"$name"- >build-native/fuzz-artifacts/"$name".log 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs' build-native/fuzz-artifacts/"$name".log | tail -1)"
  else
    echo "fuzz $name: FAILED (see build-native/fuzz-artifacts/$name.log)"
    return 1
  fi
}
export -f fuzz_one
find build-native/bin -maxdepth 1 -name 'fuzz_*' -type f -perm -u+x | sort |
  xargs -r -P 2 -I{} bash -c 'fuzz_one "$1"' _ {} || status=1

# One closing line for both trees: "N passed, N failed, N rerun" (a test
# that passed on its rerun counts as passed).
total=0; failed=0
while read -r f t; do failed=$((failed + f)); total=$((total + t)); done < <(
  sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\).*/\1 \2/p' "$log")
rm -f "$log"
failed=$((failed - rerun_passed))
[ "$total" -gt 0 ] || status=1
echo "tests: $((total - failed)) passed, $failed failed, $rerun rerun"
exit $status
