#!/usr/bin/env bash
# Creates (once) and starts the build tree's own Wine prefix, build/wineprefix.
#   scripts/wine-prefix.sh start   create if needed, start a persistent wineserver
#   scripts/wine-prefix.sh stop    stop that wineserver
# The prefix never touches ~/.wine. It is a 64-bit prefix with desktop
# integration, Mono and Gecko switched off, so a run is reproducible offline.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
wine=/usr/lib/wine/wine64
case "${1:-start}" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p 2>/dev/null || true  # already running is fine
    if [ ! -f "$WINEPREFIX/.tessaly-ready" ]; then
      "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
      # No crash dialogs: a crashing test ends with its exit code at once.
      "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1 || true
      "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1 || true
      # Start once more from the saved prefix: a first boot's service manager
      # does not see services installed later in the same session.
      wineserver -k 2>/dev/null || true
      wineserver -w 2>/dev/null || true
      wineserver -p 2>/dev/null || true
      "$wine" wineboot </dev/null >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.tessaly-ready"
    else
      "$wine" wineboot </dev/null >/dev/null 2>&1 || true
    fi
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
