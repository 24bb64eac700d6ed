#!/usr/bin/env bash
# scripts/demo-server.sh on a data directory of its own: start (with demo data),
# a second start, status, a demo login, stop, status.
# usage: demo_server_test.sh <source dir> <kelo-server program>
set -euo pipefail
source_dir=$1
export KELO_SERVER=$2
work=$(mktemp -d)
script=$source_dir/scripts/demo-server.sh
port=$((20000 + RANDOM % 30000))
cleanup() {
  "$script" stop --data "$work/data" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$script" start --data "$work/data" --port "$port")
grep -q "demo server running on https://127.0.0.1:$port/authapi" <<<"$out" || fail "start said: $out"
[ "$(stat -c %a "$work/data/signing.key")" = 600 ] || fail "signing.key is not owner-only"
out=$("$script" start --data "$work/data" --port "$port")
grep -q "already running" <<<"$out" || fail "second start said: $out"
"$script" status --data "$work/data" --port "$port" >/dev/null || fail "status while running"

login=$(curl -sk -d 'username=demo&password=demo-password' "https://127.0.0.1:$port/authapi/api/login")
grep -q '"ok":"true"' <<<"$login" || fail "demo login: $login"
grep -q '"versions":"1.21.11,1.21.1"' <<<"$login" || fail "demo versions: $login"

"$script" stop --data "$work/data" | grep -q "demo server stopped" || fail "stop"
set +e
"$script" status --data "$work/data" --port "$port" >/dev/null
status=$?
set -e
[ "$status" = 3 ] || fail "status after stop gave $status"
grep -q "kelo-server: stopping" "$work/data/demo-server.log" || fail "no clean stop in the log"

# Demo data is added only once: a restart keeps one account and two releases.
"$script" start --data "$work/data" --port "$port" >/dev/null
[ "$("$KELO_SERVER" release list --data "$work/data" | grep -c '^1\.')" = 2 ] || fail "releases doubled"
"$script" stop --data "$work/data" >/dev/null
echo "demo-server.sh: ok"
