#!/usr/bin/env bash
# Sets everything up and runs every test: the dev build (warnings as errors)
# and its tests, then the AddressSanitizer/UBSan build and its tests.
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
echo "==> all tests passed"
