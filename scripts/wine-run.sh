#!/usr/bin/env bash
# Runs a Windows executable under Wine.
# Usage: scripts/wine-run.sh path/to/program.exe [args...]
# The prefix is $WINEPREFIX when set; else the prefix the program lies in
# (a path with /drive_c/ in it, e.g. build/wineprefix/drive_c/.../TessalyHost.exe);
# else <build>/wineprefix next to the program's bin folder (build/bin/x.exe).
set -u
exe=$1; shift
if [ -z "${WINEPREFIX:-}" ]; then
  full=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
  case "$full" in
    */drive_c/*) WINEPREFIX=${full%%/drive_c/*} ;;
    *) WINEPREFIX=$(dirname "$(dirname "$full")")/wineprefix ;;
  esac
  export WINEPREFIX
fi
# Windows takes at most 32,767 characters of command line; Wine would end
# the program with exit code 1 before it starts, without a word.
length=${#exe}
for argument in "$@"; do length=$((length + ${#argument} + 3)); done
if [ "$length" -gt 32767 ]; then
  echo "wine-run.sh: the command line is about $length characters, more than the 32,767 Windows takes;" \
       "pass long arguments in a file (TessalyHost rate --file LIST)" >&2
  exit 1
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d}
export WINEARCH=win64
WINE=${WINE:-/usr/lib/wine/wine64}
exec "$WINE" "$exe" "$@"
