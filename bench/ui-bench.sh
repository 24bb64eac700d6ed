#!/usr/bin/env bash
# The launcher window beside a minimal Dear ImGui + GLFW window of the same
# size, on one Xvfb display in the same run: time from start to the first
# frame, processor use over 10 s once settled, and peak memory. Each is the
# median of five interleaved rounds.
# Targets for the launcher: a first frame within 1.3x the minimal window's,
# under 1 % of one core when idle (the window sleeps), under 150 MiB peak
# memory.
# usage: bench/ui-bench.sh [build dir, default build/ui-bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ui-bench}
if [ ! -x "$build/bin/kelo" ] || [ ! -x "$build/bin/kelo-ui-bench-probe" ] || [ ! -x "$build/bin/kelo-ui-bench-demo" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kelo kelo-ui-bench-probe kelo-ui-bench-demo -j2
fi
bin=$build/bin

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
mkdir -p "$work/home"

# Both clear the pixel at (10, 640) to the dark sidebar colour (14, 14, 14).
probe() { "$bin/kelo-ui-bench-probe" 10 640 14 14 14 2 10 -- "$@"; }
run_kelo() { HOME="$work/home" probe "$bin/kelo"; }
run_demo() { probe "$bin/kelo-ui-bench-demo"; }

load=$(cut -d' ' -f1-3 /proc/loadavg)
: > "$work/kelo"
: > "$work/demo"
for _ in 1 2 3 4 5; do
  run_kelo >> "$work/kelo"
  run_demo >> "$work/demo"
done

median() { sort -n | sed -n 3p; }
column() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
printf '%-28s %14s %14s\n' "" "kelo window" "ImGui demo"
printf '%-28s %14s %14s\n' "first frame (ms)" "$(column kelo 1)" "$(column demo 1)"
printf '%-28s %14s %14s\n' "CPU, 10 s settled (% core)" "$(column kelo 2)" "$(column demo 2)"
printf '%-28s %14s %14s\n' "peak memory (MiB)" "$(column kelo 3)" "$(column demo 3)"
awk -v k="$(column kelo 1)" -v d="$(column demo 1)" 'BEGIN { printf "first frame ratio: %.2fx the minimal window (target 1.3x)\n", k / d }'
echo "(Xvfb with Mesa's software renderer; load average at start: $load)"
