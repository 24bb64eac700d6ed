#!/usr/bin/env bash
# Prints the kelo-server program the operator scripts run: $KELO_SERVER when
# set, otherwise the release build's, built first when it is missing.
# usage: scripts/find-kelo-server.sh [name of the calling script, for messages]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
who=${1:-find-kelo-server}
if [ -n "${KELO_SERVER:-}" ]; then
  server=$KELO_SERVER
else
  server=$root/build/release/bin/kelo-server
  if [ ! -x "$server" ]; then
    echo "$who: building kelo-server (release preset)" >&2
    (cd "$root" && ./scripts/install-deps.sh >&2 && cmake --preset release >/dev/null &&
      cmake --build --preset release --target kelo-server >/dev/null)
  fi
fi
[ -x "$server" ] || { echo "$who: no kelo-server program at $server" >&2; exit 1; }
echo "$server"
