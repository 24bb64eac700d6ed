#!/usr/bin/env bash
# The PostgreSQL server that the server tests of one build share, as a CTest
# fixture: `setup STATE` starts a throwaway cluster in a fresh folder under the
# system temporary folder, on a free port of 19500-19599, and writes its URI
# and folder to STATE; `cleanup STATE` stops it and removes the folder.
# PostgreSQL missing is a failure, never a skip.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command=${1:-}
state=${2:?usage: test_postgres.sh setup|cleanup STATE}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

case $command in
  setup)
    if [ -f "$state" ]; then "$0" cleanup "$state"; fi
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kelo-test-pg-XXXXXX")
    chmod 755 "$dir"
    start=$((19500 + RANDOM % 100))
    for i in $(seq 0 99); do
      port=$((19500 + (start - 19500 + i) % 100))
      port_in_use "$port" && continue
      if uri=$("$root/scripts/throwaway-postgres.sh" start "$dir/pg" "$port"); then
        printf '%s\n%s\n' "$uri" "$dir" > "$state"
        echo "PostgreSQL for the tests: $uri ($dir)"
        exit 0
      fi
      "$root/scripts/throwaway-postgres.sh" stop "$dir/pg" || true
      rm -rf "$dir/pg"
      [ "$i" -ge 4 ] && break
    done
    rm -rf "$dir"
    echo "test_postgres: could not start PostgreSQL" >&2
    exit 1
    ;;
  cleanup)
    [ -f "$state" ] || exit 0
    dir=$(sed -n 2p "$state")
    if [ -n "$dir" ] && [ -d "$dir" ]; then
      "$root/scripts/throwaway-postgres.sh" stop "$dir/pg"
      rm -rf "$dir"
    fi
    rm -f "$state"
    ;;
  *) echo "usage: test_postgres.sh setup|cleanup STATE" >&2; exit 2 ;;
esac
