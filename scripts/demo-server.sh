#!/usr/bin/env bash
# A local kelo-server with demo data, for trying the launcher on this machine.
# By default it serves the development profile (.dev/profile, the one a default
# build of the launcher trusts) on https://127.0.0.1:8443/authapi, with the
# account demo / demo-password and two releases: 1.21.11 (client jar and
# keloguard.dll) and 1.21.1 (client jar only). Demo data is added only where
# missing, so accounts and releases made meanwhile stay.
#
# usage: scripts/demo-server.sh start|stop|status [--data DIR] [--port P]
#   --data DIR  data directory (created with `kelo-server init` when it holds
#               no profile yet)
#   --port P    listen on 127.0.0.1:P instead of the profile's port
# KELO_SERVER names the kelo-server program; by default build/release/bin/kelo-server,
# built (release preset) when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/demo-server.sh start|stop|status [--data DIR] [--port P]"
command=${1:-}
[ $# -gt 0 ] && shift
data=$root/.dev/profile
port=""
while [ $# -gt 0 ]; do
  case $1 in
    --data) data=${2:?--data needs a folder}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    *) echo "$usage" >&2; exit 1 ;;
  esac
done
if [ -n "$port" ] && ! [[ $port =~ ^[0-9]+$ ]]; then echo "demo-server: --port must be a number" >&2; exit 1; fi
mkdir -p "$(dirname "$data")"
data=$(cd "$(dirname "$data")" && pwd)/$(basename "$data")
pidfile=$data/demo-server.pid
work=""
trap 'if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT
log=$data/demo-server.log

# The pid of the running demo server, or nothing.
running_pid() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if [[ $pid =~ ^[0-9]+$ ]] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q "kelo-server serve"; then
    echo "$pid"
  fi
}

server_port() {
  if [ -n "$port" ]; then echo "$port"; return; fi
  local url
  url=$(grep -o '"server_base_url": *"[^"]*"' "$data/profile.json" | sed 's/.*"\(https:[^"]*\)"/\1/')
  local authority=${url#https://}
  authority=${authority%%/*}
  if [[ $authority =~ :([0-9]+)$ ]]; then echo "${BASH_REMATCH[1]}"; else echo 443; fi
}

find_server() {
  server=$("$root/scripts/find-kelo-server.sh" demo-server) || exit 1
}

add_demo_data() {
  if [ ! -f "$data/profile.json" ]; then
    "$server" init --data "$data" --url "https://127.0.0.1:${port:-8443}/authapi" --host 127.0.0.1 --host localhost
  fi
  local out
  if ! out=$(printf 'demo-password\n' | "$server" user add demo --data "$data" --password-stdin 2>&1); then
    case $out in *"is taken"*) ;; *) echo "$out" >&2; exit 1 ;; esac
  fi
  local listed
  listed=$("$server" release list --data "$data")
  work=$(mktemp -d)
  if ! grep -qx '1.21.1' <<<"$listed"; then
    head -c 1048576 /dev/urandom > "$work/kelo-demo-1.21.1.jar"
    "$server" release add --data "$data" --version 1.21.1 --jar "$work/kelo-demo-1.21.1.jar" >/dev/null
  fi
  if ! grep -qx '1.21.11' <<<"$listed"; then
    head -c 2097152 /dev/urandom > "$work/kelo-demo-1.21.11.jar"
    head -c 262144 /dev/urandom > "$work/keloguard.dll"
    "$server" release add --data "$data" --version 1.21.11 --jar "$work/kelo-demo-1.21.11.jar" \
      --dll "$work/keloguard.dll" >/dev/null
  fi
  rm -rf "$work"
  work=""
}

start() {
  local pid
  pid=$(running_pid)
  if [ -n "$pid" ]; then
    echo "demo server already running (pid $pid)"
    return 0
  fi
  find_server
  add_demo_data
  local p
  p=$(server_port)
  nohup "$server" serve --data "$data" --listen "127.0.0.1:$p" --name "Kelo 演示服务器" >>"$log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" > "$pidfile"
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$pidfile"
      echo "demo-server: kelo-server stopped at once; the end of $log:" >&2
      tail -n 5 "$log" >&2
      exit 1
    fi
    if curl -sk --max-time 2 -o /dev/null -d '' "https://127.0.0.1:$p/authapi/api/health"; then
      echo "demo server running on https://127.0.0.1:$p/authapi (pid $pid, log $log)"
      echo "  account demo / demo-password; versions 1.21.11 (with keloguard.dll) and 1.21.1"
      return 0
    fi
    sleep 0.1
  done
  echo "demo-server: kelo-server does not answer on port $p; stopping it (see $log)" >&2
  stop >/dev/null
  exit 1
}

stop() {
  local pid
  pid=$(running_pid)
  if [ -z "$pid" ]; then
    rm -f "$pidfile"
    echo "demo server not running"
    return 0
  fi
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo-server: kelo-server (pid $pid) did not stop within 10 s; killing it" >&2
    kill -KILL "$pid"
  fi
  rm -f "$pidfile"
  echo "demo server stopped"
}

status() {
  local pid
  pid=$(running_pid)
  if [ -n "$pid" ]; then
    echo "demo server running (pid $pid) on https://127.0.0.1:$(server_port)/authapi"
  else
    echo "demo server not running"
    return 3
  fi
}

case $command in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "$usage" >&2; exit 1 ;;
esac
