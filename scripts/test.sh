#!/usr/bin/env bash
# Sets everything up and runs every test: the dev build (warnings as errors)
# and its tests, then the AddressSanitizer/UBSan build and its tests, then the
# Windows build and its tests under Wine. Prints each stage's time at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
stage_start=$SECONDS
stage_done() {
  stages+=("$(printf '%-22s %5d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}
report() {
  local rc=$?
  echo "==> stage times"
  printf '    %s\n' "${stages[@]}"
  printf '    %-22s %5d s\n' total "$SECONDS"
  return $rc
}
trap report EXIT

./scripts/install-deps.sh test
stage_done "packages"

jobs=$(nproc)
for preset in dev asan; do
  echo "==> $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  stage_done "$preset build"
  echo "==> $preset: tests"
  ctest --preset "$preset" -j "$jobs"
  stage_done "$preset tests"
done
# The Windows program: cross-built with MinGW-w64 (its libraries built once
# per machine from Debian sources and cached), tested under Wine against the
# dev build's kelo-server. KELO_SKIP_WINDOWS=1 leaves it out.
if [ "${KELO_SKIP_WINDOWS:-0}" != 1 ]; then
  ./scripts/windows-test.sh
  stage_done "windows"
fi
echo "==> all tests passed"
