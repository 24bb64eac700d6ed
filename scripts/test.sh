#!/usr/bin/env bash
# Sets everything up and runs every test: the dev build (warnings as errors)
# and its tests, then the AddressSanitizer/UBSan build and its tests, then the
# Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
for preset in dev asan; do
  echo "==> $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "==> $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
# The Windows program: cross-built with MinGW-w64 (its libraries built once
# from Debian sources and cached), tested under Wine against the dev build's
# kelo-server. KELO_SKIP_WINDOWS=1 leaves it out.
if [ "${KELO_SKIP_WINDOWS:-0}" != 1 ]; then
  ./scripts/windows-test.sh
fi
echo "==> all tests passed"
