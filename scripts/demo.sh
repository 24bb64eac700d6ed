#!/usr/bin/env bash
# The main job on this machine: sets everything up, builds the launcher and the
# reference server for the development trust profile, starts the local demo
# server (account demo / demo-password), and then
#   - with a display: opens the launcher window against it;
#   - without one: runs the self-test, which logs in and installs the client
#     into a temporary mods folder, printing its progress.
# The demo server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

export KELO_SERVER=build/release/bin/kelo-server
./scripts/demo-server.sh start
trap './scripts/demo-server.sh stop' EXIT

if [ -n "${DISPLAY:-}" ] && [ "${KELO_DEMO_HEADLESS:-}" != 1 ]; then
  echo "opening the launcher window (account demo, password demo-password)"
  build/release/bin/kelo
else
  echo demo-password | build/release/bin/kelo --selftest x demo -
fi
