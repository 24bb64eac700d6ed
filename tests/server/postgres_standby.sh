#!/usr/bin/env bash
# A throwaway PostgreSQL primary with a synchronous standby made from it by
# pg_basebackup -R, each its own cluster on a free loopback port of
# 19800-19899 with its socket in a folder of its own, run as an unprivileged
# user (this one, or Debian's "postgres" when run as root). For the
# replication test: the primary can be crashed and the standby promoted.
#
# usage: postgres_standby.sh start           prints "DIR PRIMARY_PORT STANDBY_PORT"
#        postgres_standby.sh crash-primary DIR  stops the primary at once, as a crash would
#        postgres_standby.sh promote DIR        makes the standby the primary, waiting for it
#        postgres_standby.sh stop DIR           stops both and removes DIR
set -euo pipefail
command=${1:-}
usage="usage: postgres_standby.sh start | crash-primary DIR | promote DIR | stop DIR"

bin=${KELO_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)}
[ -n "$bin" ] && [ -x "$bin/initdb" ] || { echo "postgres_standby: PostgreSQL's server programs are not installed" >&2; exit 1; }
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local start=$((19800 + RANDOM % 100)) p
  for i in $(seq 0 99); do
    p=$((19800 + (start - 19800 + i) % 100))
    if ! port_in_use "$p" && [ "$p" != "${1:-}" ]; then echo "$p"; return 0; fi
  done
  return 1
}
pg_start() {  # DATA PORT SOCKET LOG [server options]
  local data=$1 port=$2 socket=$3 log=$4
  shift 4
  as_owner "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
    -o "-p $port -k $socket -c listen_addresses=127.0.0.1 -c max_connections=100 $*" start >/dev/null ||
    { tail -n 5 "$log" >&2; return 1; }
}

case $command in
  start)
    dir=$(mktemp -d /tmp/kelo-standby-XXXXXX)
    chmod 700 "$dir"
    [ "$(id -u)" = 0 ] && chown postgres: "$dir"
    as_owner mkdir -p "$dir/primary/socket" "$dir/standby/socket"
    as_owner "$bin/initdb" -D "$dir/primary/data" -U kelo --auth=trust --encoding=UTF8 --locale=C -N \
      >"$dir/initdb.log" 2>&1 || { tail -n 5 "$dir/initdb.log" >&2; exit 1; }
    primary_port=$(free_port) || { echo "postgres_standby: no free port" >&2; exit 1; }
    # A commit is answered once the standby has it: no answered write is lost
    # when the primary goes.
    pg_start "$dir/primary/data" "$primary_port" "$dir/primary/socket" "$dir/primary.log" \
      "-c synchronous_commit=on -c synchronous_standby_names=*"
    as_owner "$bin/pg_basebackup" -h "$dir/primary/socket" -p "$primary_port" -U kelo -D "$dir/standby/data" -R \
      -X stream -c fast >/dev/null
    standby_port=$(free_port "$primary_port") || { echo "postgres_standby: no free port" >&2; exit 1; }
    pg_start "$dir/standby/data" "$standby_port" "$dir/standby/socket" "$dir/standby.log"
    for _ in $(seq 1 100); do
      state=$(as_owner "$bin/psql" -h "$dir/primary/socket" -p "$primary_port" -U kelo -d postgres -Atqc \
        "SELECT sync_state FROM pg_stat_replication" || true)
      [ "$state" = sync ] && break
      sleep 0.1
    done
    [ "$state" = sync ] || { echo "postgres_standby: the standby did not become synchronous ($state)" >&2; exit 1; }
    as_owner "$bin/createdb" -h "$dir/primary/socket" -p "$primary_port" -U kelo kelo
    echo "$dir $primary_port $standby_port"
    ;;
  crash-primary)
    dir=${2:?$usage}
    as_owner "$bin/pg_ctl" -D "$dir/primary/data" -m immediate -w -t 60 stop >/dev/null
    ;;
  promote)
    dir=${2:?$usage}
    as_owner "$bin/pg_ctl" -D "$dir/standby/data" -w -t 60 promote >/dev/null
    ;;
  stop)
    dir=${2:?$usage}
    case $dir in /tmp/kelo-standby-*) ;; *) echo "postgres_standby: $dir is not one of mine" >&2; exit 2 ;; esac
    for node in primary standby; do
      if [ -f "$dir/$node/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/$node/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$dir"
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
