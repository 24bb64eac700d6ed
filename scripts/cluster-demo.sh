#!/usr/bin/env bash
# Several kelo-server nodes behind HAProxy on this machine, sharing a throwaway
# PostgreSQL server: the shape of a production cluster, for trying failover
# with the launcher. The front is https://127.0.0.1:P/authapi (trust profile
# DIR/profile.json); node K listens on 127.0.0.1:P+K (HAProxy reaches it from
# 127.0.0.9), PostgreSQL on 127.0.0.1:P+N+1 with its socket in DIR/pg/socket:
# N+2 ports in all. Demo data as in
# scripts/demo-server.sh: the account demo / demo-password and the releases
# 1.21.11 (client jar and keloguard.dll) and 1.21.1 (client jar only).
#
# usage: scripts/cluster-demo.sh start|stop|stop-node K|start-node K [--data DIR] [--port P] [--nodes N]
#   start        start PostgreSQL, N nodes and HAProxy (what runs already stays)
#   stop         stop everything it started, by pid
#   stop-node K  kill node K at once, as a crash would (start brings it back)
#   start-node K start node K alone, without waiting for it (it waits for
#                the database when that is away)
#   --data DIR   default .dev/cluster
#   --port P     HAProxy's port, default 8443
#   --nodes N    default 2
# KELO_SERVER names the kelo-server program (the tests give their
# kelo-server-test); by default build/release/bin/kelo-server, built (release
# preset) when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/cluster-demo.sh start|stop|stop-node K|start-node K [--data DIR] [--port P] [--nodes N]"
command=${1:-}
[ $# -gt 0 ] && shift
node_to_stop=""
if [ "$command" = stop-node ] || [ "$command" = start-node ]; then
  node_to_stop=${1:-}
  [[ $node_to_stop =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 1; }
  shift
fi
data=$root/.dev/cluster
port=8443
nodes=2
while [ $# -gt 0 ]; do
  case $1 in
    --data) data=${2:?--data needs a folder}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --nodes) nodes=${2:?--nodes needs a number}; shift 2 ;;
    *) echo "$usage" >&2; exit 1 ;;
  esac
done
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65400 ] || { echo "cluster-demo: --port must be 1 to 65400" >&2; exit 1; }
[[ $nodes =~ ^[0-9]+$ ]] && [ "$nodes" -ge 1 ] && [ "$nodes" -le 50 ] || { echo "cluster-demo: --nodes must be 1 to 50" >&2; exit 1; }
umask 077
mkdir -p "$data"
data=$(cd "$data" && pwd)
# PostgreSQL runs as another user when called as root: it must pass through.
chmod 711 "$data"
pg_port=$((port + nodes + 1))
work=""
trap 'if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT

# The pid in a pid file when that process is still the one we started.
running_pid() {
  local file=$1 pattern=$2 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [[ $pid =~ ^[0-9]+$ ]] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "$pattern"; then
    echo "$pid"
  fi
}

find_server() {
  server=$("$root/scripts/find-kelo-server.sh" cluster-demo) || exit 1
  command -v haproxy >/dev/null || { echo "cluster-demo: haproxy is not installed (scripts/install-deps.sh test)" >&2; exit 1; }
}

# Nodes hear the client's address from HAProxy when they know --trust-proxy.
# HAProxy connects to them from an address of its own, so that clients on
# 127.0.0.1 can still talk to a node directly (and cannot pose as the proxy).
proxy_source=127.0.0.9
proxy_protocol() { "$server" help 2>&1 | grep -q -- '--trust-proxy'; }

start_postgres() {
  database=$("$root/scripts/throwaway-postgres.sh" start "$data/pg" "$pg_port")
  echo "$database" > "$data/database.uri"
}

# The first node's data directory is made by init; the others get copies of
# the keys, the certificate and the profile only (the fonts come from the
# database), each owner-only.
prepare_nodes() {
  local first=$data/node-1
  if [ ! -f "$first/profile.json" ]; then
    rm -rf "$first"
    "$server" init --data "$first" --url "https://127.0.0.1:$port/authapi" --host 127.0.0.1 --host localhost \
      --database "$database" >/dev/null
  fi
  cp "$first/profile.json" "$data/profile.json"
  for k in $(seq 2 "$nodes"); do
    local dir=$data/node-$k
    if [ ! -f "$dir/profile.json" ]; then
      mkdir -p "$dir"
      chmod 700 "$dir"
      cp -p "$first/signing.key" "$first/tls.key" "$first/tls.crt" "$dir/"
      cp -p "$first/profile.json" "$dir/profile.json"
    fi
  done
}

add_demo_data() {
  local out listed
  if ! out=$(printf 'demo-password\n' | "$server" user add demo --data "$data/node-1" --database "$database" --password-stdin 2>&1); then
    case $out in *"is taken"*) ;; *) echo "$out" >&2; exit 1 ;; esac
  fi
  listed=$("$server" release list --data "$data/node-1" --database "$database")
  work=$(mktemp -d)
  if ! grep -qx '1.21.1' <<<"$listed"; then
    head -c 1048576 /dev/urandom > "$work/kelo-demo-1.21.1.jar"
    "$server" release add --data "$data/node-1" --database "$database" --version 1.21.1 \
      --jar "$work/kelo-demo-1.21.1.jar" >/dev/null
  fi
  if ! grep -qx '1.21.11' <<<"$listed"; then
    head -c 2097152 /dev/urandom > "$work/kelo-demo-1.21.11.jar"
    head -c 262144 /dev/urandom > "$work/keloguard.dll"
    "$server" release add --data "$data/node-1" --database "$database" --version 1.21.11 \
      --jar "$work/kelo-demo-1.21.11.jar" --dll "$work/keloguard.dll" >/dev/null
  fi
  rm -rf "$work"
  work=""
}

start_node() {
  local k=$1 pid extra=()
  pid=$(running_pid "$data/node-$k.pid" "kelo-server[^ ]* serve")
  [ -n "$pid" ] && return 0
  if proxy_protocol; then extra=(--trust-proxy "$proxy_source"); fi
  # Each node names itself to the database (pg_stat_activity shows which is which).
  local node_database=$database
  case $database in
    *\?*) node_database+="&application_name=kelo-node-$k" ;;
    *) node_database+="?application_name=kelo-node-$k" ;;
  esac
  nohup "$server" serve --data "$data/node-$k" --database "$node_database" --listen "127.0.0.1:$((port + k))" \
    --name "Kelo 集群演示" "${extra[@]}" >>"$data/node-$k.log" 2>&1 </dev/null &
  echo $! > "$data/node-$k.pid"
}

wait_for() {
  local url=$1 what=$2 pidfile=$3 pattern=$4
  for _ in $(seq 1 300); do
    if [ -z "$(running_pid "$pidfile" "$pattern")" ]; then
      echo "cluster-demo: $what stopped at once; see $data" >&2
      return 1
    fi
    if curl -sk --max-time 2 -o /dev/null -f -d '' "$url"; then return 0; fi
    sleep 0.1
  done
  echo "cluster-demo: $what does not answer on $url" >&2
  return 1
}

write_haproxy_config() {
  local proxy="" k
  if proxy_protocol; then proxy=" check-send-proxy send-proxy-v2"; fi
  {
    echo "# Written by scripts/cluster-demo.sh; deploy/haproxy.cfg is the production form."
    echo "global"
    echo "    maxconn 4000"
    echo "    ssl-default-server-options ssl-min-ver TLSv1.3"
    echo "    # What HAProxy thinks of each node: echo 'show stat' | socat - $data/haproxy.sock"
    echo "    stats socket $data/haproxy.sock mode 600 level user"
    echo "defaults"
    echo "    mode tcp"
    echo "    timeout connect 5s"
    echo "    timeout client 660s"
    echo "    timeout server 660s"
    echo "    timeout check 5s"
    echo "    retries 2"
    echo "    option redispatch"
    echo "frontend kelo"
    echo "    bind 127.0.0.1:$port"
    echo "    default_backend kelo_nodes"
    echo "backend kelo_nodes"
    echo "    balance leastconn"
    echo "    option splice-auto"
    echo "    source $proxy_source"
    echo "    option httpchk"
    echo "    http-check send meth GET uri /ready ver HTTP/1.1 hdr Host kelo-ready"
    echo "    http-check expect status 200"
    echo "    default-server check check-ssl verify none inter 1s fall 2 rise 1$proxy"
    for k in $(seq 1 "$nodes"); do echo "    server node$k 127.0.0.1:$((port + k))"; done
    echo "    option allbackups"
    for k in $(seq 1 "$nodes"); do echo "    server node$k-fallback 127.0.0.1:$((port + k)) backup no-check"; done
  } > "$data/haproxy.cfg"
}

start() {
  find_server
  start_postgres
  prepare_nodes
  add_demo_data
  for k in $(seq 1 "$nodes"); do start_node "$k"; done
  for k in $(seq 1 "$nodes"); do
    wait_for "https://127.0.0.1:$((port + k))/authapi/api/health" "node $k" "$data/node-$k.pid" "kelo-server[^ ]* serve" ||
      { tail -n 5 "$data/node-$k.log" >&2; exit 1; }
  done
  if [ -z "$(running_pid "$data/haproxy.pid" "haproxy")" ]; then
    write_haproxy_config
    haproxy -c -q -f "$data/haproxy.cfg"
    nohup haproxy -db -f "$data/haproxy.cfg" >>"$data/haproxy.log" 2>&1 </dev/null &
    echo $! > "$data/haproxy.pid"
  fi
  wait_for "https://127.0.0.1:$port/authapi/api/health" "HAProxy" "$data/haproxy.pid" "haproxy" ||
    { tail -n 5 "$data/haproxy.log" >&2; exit 1; }
  echo "cluster running on https://127.0.0.1:$port/authapi: $nodes nodes (127.0.0.1:$((port + 1))..$((port + nodes))), PostgreSQL $database"
  echo "  trust profile $data/profile.json; account demo / demo-password; versions 1.21.11 (with keloguard.dll) and 1.21.1"
}

stop_pid() {
  local pidfile=$1 pattern=$2 signal=$3 pid
  pid=$(running_pid "$pidfile" "$pattern")
  rm -f "$pidfile"
  [ -n "$pid" ] || return 0
  kill "-$signal" "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop() {
  stop_pid "$data/haproxy.pid" haproxy TERM
  for pidfile in "$data"/node-*.pid; do
    [ -e "$pidfile" ] && stop_pid "$pidfile" "kelo-server[^ ]* serve" TERM
  done
  "$root/scripts/throwaway-postgres.sh" stop "$data/pg"
  echo "cluster stopped"
}

case $command in
  start) start ;;
  stop) stop ;;
  stop-node)
    stop_pid "$data/node-$node_to_stop.pid" "kelo-server[^ ]* serve" KILL
    echo "node $node_to_stop stopped"
    ;;
  start-node)
    find_server
    database=$(cat "$data/database.uri")
    start_node "$node_to_stop"
    echo "node $node_to_stop started"
    ;;
  *) echo "$usage" >&2; exit 1 ;;
esac
