#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix (the emulator the
# Windows build hands to ctest):  wine-run.sh <prefix> <program.exe> [args...]
# A missing prefix is made first, set to Windows 10.
set -euo pipefail
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$prefix/.kelo-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.kelo-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      winecfg -v win10 >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.kelo-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
