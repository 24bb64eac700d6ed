#!/usr/bin/env bash
# A throwaway PostgreSQL server for tests, benchmarks and the cluster demo: its
# own cluster in DIR (initdb), listening on 127.0.0.1:PORT with its socket in
# DIR/socket, trusting local connections as the user "kelo", with a database
# "kelo". It runs as an unprivileged user: the calling user, or the "postgres"
# user of Debian's package when called as root.
#
# usage: scripts/throwaway-postgres.sh start DIR PORT   prints the database URI
#        scripts/throwaway-postgres.sh stop DIR
# KELO_PG_BIN names the folder of initdb and pg_ctl; by default the newest
# /usr/lib/postgresql/*/bin.
set -euo pipefail

usage="usage: scripts/throwaway-postgres.sh start DIR PORT | stop DIR"
command=${1:-}
dir=${2:-}
[ -n "$command" ] && [ -n "$dir" ] || { echo "$usage" >&2; exit 2; }

bin=${KELO_PG_BIN:-}
if [ -z "$bin" ]; then
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "throwaway-postgres: PostgreSQL's server programs (initdb, pg_ctl) are not installed;" \
    "install postgresql-15 (scripts/install-deps.sh test) or set KELO_PG_BIN" >&2
  exit 1
fi

# Runs a command as the unprivileged owner of the cluster.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case $command in
  start)
    port=${3:-}
    [[ $port =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [ "$(id -u)" = 0 ]; then
      id postgres >/dev/null 2>&1 || { echo "throwaway-postgres: no user \"postgres\" to run as" >&2; exit 1; }
      chown postgres: "$dir"
      # The server must reach its folder through every parent.
      p=$dir
      while [ "$p" != / ]; do
        p=$(dirname "$p")
        if ! runuser -u postgres -- test -x "$p"; then
          echo "throwaway-postgres: the postgres user cannot enter $p; choose a folder under /tmp" >&2
          exit 1
        fi
      done
    fi
    chmod 700 "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bin/initdb" -D "$dir/data" -U kelo --auth=trust --encoding=UTF8 --locale=C -N >"$dir/initdb.log" 2>&1 ||
        { echo "throwaway-postgres: initdb failed; see $dir/initdb.log" >&2; tail -n 5 "$dir/initdb.log" >&2; exit 1; }
    fi
    as_owner mkdir -p "$dir/socket"
    if as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      :  # running already
    elif ! as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
      -o "-p $port -k $dir/socket -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c max_connections=200" \
      start >/dev/null; then
      echo "throwaway-postgres: the server did not start; the end of $dir/postgres.log:" >&2
      tail -n 5 "$dir/postgres.log" >&2
      exit 1
    fi
    if ! as_owner "$bin/psql" -h "$dir/socket" -p "$port" -U kelo -d postgres -Atqc \
      "SELECT 1 FROM pg_database WHERE datname = 'kelo'" | grep -q 1; then
      as_owner "$bin/createdb" -h "$dir/socket" -p "$port" -U kelo kelo
    fi
    echo "postgresql://kelo@127.0.0.1:$port/kelo"
    ;;
  stop)
    [ -d "$dir/data" ] || exit 0
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
    fi
    ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
