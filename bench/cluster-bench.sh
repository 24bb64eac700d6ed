#!/usr/bin/env bash
# kelo-server on one machine in three setups, in one run: one node on SQLite,
# one node on PostgreSQL, two nodes on PostgreSQL behind HAProxy
# (scripts/cluster-demo.sh). For each: logins per second and signed
# /api/health answers per second (wrk, POST), and the CPU time every process
# of the setup spent per answer (kelo-server, PostgreSQL, HAProxy, from
# /proc). Then a download through HAProxy against the same download straight
# from a node. On a 2-core machine two nodes cannot beat one; the CPU cost per
# answer is what says how far more machines would carry.
# All logins come from one address, which the server lets through at 100 at
# once and then one a second: each login run is short enough to stay inside
# that burst, and the setup's buckets are emptied (in its database) before it,
# so that the figure is the server's work per login, not the fair limit.
# usage: bench/cluster-bench.sh [--port P] [build dir, default build/release] [download MiB, default 256]
#   --port P  HAProxy's port (default 19460); the cluster takes P to P+3, the
#             node on SQLite P+4
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=19460
if [ "${1:-}" = --port ]; then
  port=${2:?--port needs a number}
  shift 2
fi
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1024 ] && [ "$port" -le 65000 ] ||
  { echo "cluster-bench: --port must be 1024 to 65000" >&2; exit 1; }
build=${1:-build/release}
mib=${2:-256}
connections=32
seconds=10
login_seconds=2
login_connections=4

./scripts/install-deps.sh bench >/dev/null
if [ ! -x "$build/bin/kelo-server" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target kelo-server >/dev/null
fi
server=$(cd "$build/bin" && pwd)/kelo-server

work=$(mktemp -d /tmp/kelo-cluster-bench-XXXXXX)
chmod 711 "$work"
sqlite_pid=""
cleanup() {
  [ -n "$sqlite_pid" ] && kill "$sqlite_pid" 2>/dev/null && wait "$sqlite_pid" 2>/dev/null
  KELO_SERVER=$server scripts/cluster-demo.sh stop --data "$work/cluster" --port "$port" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the setups ---------------------------------------------------------------
KELO_SERVER=$server scripts/cluster-demo.sh start --data "$work/cluster" --port "$port" >/dev/null
database=$(cat "$work/cluster/database.uri")
printf 'bench-password\n' | "$server" user add bench --data "$work/cluster/node-1" --database "$database" \
  --password-stdin >/dev/null
head -c $((mib * 1048576)) /dev/urandom > "$work/kelo-bench.jar"
"$server" release add --data "$work/cluster/node-1" --database "$database" --version 9.0 \
  --jar "$work/kelo-bench.jar" >/dev/null

sport=$((port + 4))
"$server" init --data "$work/sqlite" --url "https://127.0.0.1:$sport/authapi" --host 127.0.0.1 >/dev/null
printf 'bench-password\n' | "$server" user add bench --data "$work/sqlite" --password-stdin >/dev/null
"$server" release add --data "$work/sqlite" --version 9.0 --jar "$work/kelo-bench.jar" >/dev/null
"$server" serve --data "$work/sqlite" --listen "127.0.0.1:$sport" --quiet 2>"$work/sqlite.log" &
sqlite_pid=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null -d '' "https://127.0.0.1:$sport/authapi/api/health" && break
  sleep 0.1
done

node_pids() { for k in 1 2; do cat "$work/cluster/node-$k.pid"; done; }
postgres_pids() {
  local master
  master=$(head -n 1 "$work/cluster/pg/data/postmaster.pid")
  echo "$master"
  pgrep -P "$master" || true
}
haproxy_pid() { cat "$work/cluster/haproxy.pid"; }

# CPU seconds (user + system) the given processes have spent so far.
cpu_seconds() {
  local total=0 pid ticks
  ticks=$(getconf CLK_TCK)
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "scale=3; $total / $ticks" | bc
}

cat > "$work/health.lua" <<'LUA'
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
cat > "$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "username=bench&password=bench-password"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

# One wrk run: "<answers/s> <CPU ms per answer>" for the processes the
# command `pids` names (asked before and after: database connections come and go).
measure() {
  local url=$1 script=$2 conns=$3 pids=$4 span=$5 before after out rps requests
  before=$(cpu_seconds $($pids))
  out=$(wrk -t2 -c"$conns" -d"${span}s" --timeout 60s -s "$work/$script" "$url")
  after=$(cpu_seconds $($pids))
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk saw failed answers from $url:" >&2; echo "$out" >&2; exit 1; fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $(echo "scale=3; ($after - $before) * 1000 / $requests" | bc)"
}

front=https://127.0.0.1:$port/authapi
node1=https://127.0.0.1:$((port + 1))/authapi
sqlite=https://127.0.0.1:$sport/authapi
sqlite_set() { echo "$sqlite_pid"; }
pg_one() { cat "$work/cluster/node-1.pid"; postgres_pids; }
pg_all() { node_pids; postgres_pids; haproxy_pid; }

printf 'setup                        logins/s  CPU ms/login   health/s  CPU ms/health\n'
# Empties the rate buckets of the SQLite node or of the shared database.
sqlite_refill() { sqlite3 "$work/sqlite/kelo.db" "DELETE FROM rate_buckets"; }
pg_refill() { psql -q -d "$database" -c "DELETE FROM rate_buckets" >/dev/null; }
row() {
  local name=$1 url=$2 pids=$3 refill=$4 login health
  $refill
  login=$(measure "$url/api/login" login.lua "$login_connections" "$pids" "$login_seconds")
  health=$(measure "$url/api/health" health.lua "$connections" "$pids" "$seconds")
  printf '%-26s %10.1f %13.2f %10.0f %14.3f\n' "$name" ${login% *} ${login#* } ${health% *} ${health#* }
}
row "1 node, SQLite" "$sqlite" sqlite_set sqlite_refill
row "1 node, PostgreSQL" "$node1" pg_one pg_refill
row "2 nodes + HAProxy, PG" "$front" pg_all pg_refill

# --- downloads ------------------------------------------------------------------
ticket() {
  local token dl
  token=$(curl -sk -d 'username=bench&password=bench-password' "$front/api/login" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
  dl=$(curl -sk -d "token=$token&version=9.0&launcher=1.2.5" "$front/api/download-prepare" | grep -o '"dl":"[0-9a-f]*"' | cut -d'"' -f4)
  echo "$dl"
}
best_seconds() { # best of 3 downloads from the base URL given
  local best="" t
  for _ in 1 2 3; do
    t=$(curl -sk --tlsv1.3 -o /dev/null -w '%{time_total} %{size_download}' "$1/api/download?dl=$(ticket)")
    [ "${t#* }" = $((mib * 1048576)) ] || { echo "short download from $1: $t" >&2; exit 1; }
    t=${t% *}
    if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}
# Both nodes fill their caches first.
for k in 1 2; do curl -sk -o /dev/null "https://127.0.0.1:$((port + k))/authapi/api/download?dl=$(ticket)"; done
direct_s=$(best_seconds "$node1")
front_s=$(best_seconds "$front")
printf '%d MiB download over TLS 1.3 (curl, best of 3)\n' "$mib"
printf '  straight from a node         %8.1f MiB/s\n' "$(echo "$mib / $direct_s" | bc -l)"
printf '  through HAProxy (TCP)        %8.1f MiB/s   HAProxy/direct = %.3f\n' "$(echo "$mib / $front_s" | bc -l)" \
  "$(echo "$direct_s / $front_s" | bc -l)"
