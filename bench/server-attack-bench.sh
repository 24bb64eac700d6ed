#!/usr/bin/env bash
# kelo-server under attack on loopback, in one run: a legitimate client's
# /api/health latency (p50, p95; a new TLS connection per request, from
# 127.0.0.1) with no attack and under each attack from other loopback
# addresses: 200 slow-header connections, 300 idle TCP connections, 64 unread
# downloads, a 100-connection login flood; then fair shares against many
# addresses (127.0.1.2 and up, a /24 each), each inside its own limits: 64 addresses holding
# keep-alive connections at the cap, 66 reconnecting silent TCP connections,
# real logins from 16 and from 64 addresses, with a legitimate login's success
# and p95 and the server's memory (idle, peak, after). Then bench/server-bench.sh on the
# same build: signed health answers/s and a download, both against nginx.
# usage: bench/server-attack-bench.sh [build dir, default build/server-attack-bench] [download MiB, default 256]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/server-attack-bench}
mib=${2:-256}

if [ ! -x "$build/bin/kelo-server" ] || [ ! -x "$build/bin/kelo-server-attack-bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kelo-server kelo-server-attack-bench -j2 >/dev/null
fi
server=$(cd "$build/bin" && pwd)/kelo-server
probe=$(cd "$build/bin" && pwd)/kelo-server-attack-bench

work=$(mktemp -d)
kelo_pid=""
cleanup() {
  [ -n "$kelo_pid" ] && kill "$kelo_pid" 2>/dev/null && wait "$kelo_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { # a port nothing listens on
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
port=$(free_port)
data=$work/data
"$server" init --data "$data" --url "https://127.0.0.1:$port/authapi" --host 127.0.0.1 >/dev/null
printf 'bench-password\n' | "$server" user add bench --data "$data" --password-stdin >/dev/null
head -c $((64 * 1048576)) /dev/urandom > "$work/kelo-bench.jar"
"$server" release add --data "$data" --version 1.0 --jar "$work/kelo-bench.jar" >/dev/null
"$server" serve --data "$data" --listen "127.0.0.1:$port" --quiet 2>"$work/kelo.log" &
kelo_pid=$!
url=https://127.0.0.1:$port/authapi
for _ in $(seq 100); do
  curl -sk -o /dev/null -d '' "$url/api/health" && break
  sleep 0.1
done

# Download tickets for the unread downloads, each fetched from an address of its own.
for i in $(seq 0 63); do
  from=127.0.0.$((100 + i))
  token=$(curl -sk --interface "$from" -d 'username=bench&password=bench-password' "$url/api/login" |
    grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
  curl -sk --interface "$from" -d "token=$token&version=1.0&launcher=1.2.5" "$url/api/download-prepare" |
    grep -o '"dl":"[0-9a-f]*"' | cut -d'"' -f4 >> "$work/tickets"
done
[ "$(wc -l < "$work/tickets")" -ge 1 ] || { echo "no download tickets" >&2; exit 1; }

"$probe" "$port" "$work/tickets" 100 "$kelo_pid"
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$kelo_pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$kelo_pid/status")
printf 'kelo-server during the attacks: peak memory %.1f MiB, %d threads\n' "$(echo "$peak_kib / 1024" | bc -l)" "$threads"
kill "$kelo_pid" && wait "$kelo_pid" 2>/dev/null || true
kelo_pid=""

echo
bench/server-bench.sh "$build" "$mib"
