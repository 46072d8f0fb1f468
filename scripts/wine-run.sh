#!/usr/bin/env bash
# Runs a Windows executable under Wine with the build tree's own prefix.
# Usage: scripts/wine-run.sh path/to/program.exe [args...]
# WINEPREFIX defaults to <build>/wineprefix next to the program's bin folder.
set -u
exe=$1; shift
if [ -z "${WINEPREFIX:-}" ]; then
  bindir=$(cd "$(dirname "$exe")" && pwd)
  export WINEPREFIX=$(dirname "$bindir")/wineprefix
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d}
export WINEARCH=win64
WINE=${WINE:-/usr/lib/wine/wine64}
exec "$WINE" "$exe" "$@"
