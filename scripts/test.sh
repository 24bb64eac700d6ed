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
  echo "==> stage times"
  printf '    %s\n' "${stages[@]}"
  printf '    %-22s %5d s\n' total "$SECONDS"
}

# Most tests wait on sockets, timers and windows rather than the processor:
# while one preset's tests run, the next build goes on beside them at the
# lowest priority, so it takes only what the tests leave idle. Its output is
# kept in a log, shown when it fails.
background=""
background_log=""
stop_background() { if [ -n "$background" ]; then kill -- "-$background" 2>/dev/null || true; fi; }
on_exit() {
  local rc=$?
  stop_background
  report
  exit "$rc"
}
trap on_exit EXIT

./scripts/install-deps.sh test
stage_done "packages"

jobs=$(nproc)
windows=1
if [ "${KELO_SKIP_WINDOWS:-0}" = 1 ]; then windows=0; fi

start_in_background() {  # start_in_background <log> <command...>
  background_log="$1"
  shift
  mkdir -p "$(dirname "$background_log")"
  set -m
  nice -n 19 "$@" >"$background_log" 2>&1 &
  background=$!
  set +m
}
finish_background() {  # finish_background <what>
  local rc=0
  wait "$background" || rc=$?
  background=""
  if [ "$rc" != 0 ]; then
    cat "$background_log"
    echo "==> $1 failed" >&2
    exit "$rc"
  fi
}

echo "==> dev: configure and build"
cmake --preset dev
cmake --build --preset dev -j "$jobs"
stage_done "dev build"

echo "==> dev: tests (the asan build beside them)"
cmake --preset asan >/dev/null
start_in_background build/asan-build.log cmake --build --preset asan -j "$jobs"
ctest --preset dev -j "$jobs"
stage_done "dev tests"
finish_background "the asan build"
stage_done "asan build (rest)"

# The Windows program: cross-built with MinGW-w64 (its libraries built once
# per machine from Debian sources and cached), tested under Wine against the
# dev build's kelo-server-test. KELO_SKIP_WINDOWS=1 leaves it out.
if [ "$windows" = 1 ]; then
  echo "==> asan: tests (the Windows build beside them)"
  start_in_background build/windows-build.log ./scripts/windows-test.sh --build-only
else
  echo "==> asan: tests"
fi
ctest --preset asan -j "$jobs"
stage_done "asan tests"
if [ "$windows" = 1 ]; then
  finish_background "the Windows build"
  stage_done "windows build (rest)"
  ./scripts/windows-test.sh
  stage_done "windows tests"
fi
echo "==> all tests passed"
