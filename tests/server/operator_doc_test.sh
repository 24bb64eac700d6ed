#!/usr/bin/env bash
# The README's operator sections, run as written: every command block marked
# <!-- doc-test NAME --> runs in a scratch folder that stands for the root of
# a machine (its paths moved there, the port of the example URL replaced by a
# free loopback one). `systemctl start kelo-server` starts the ExecStart line of
# deploy/kelo-server.service itself, so the README and the unit must agree.
# The user kelo is this user (runuser, -o/-g and chown do nothing). Then the
# deployment files are checked: the unit's systemd-analyze exposure, and
# HAProxy starting from deploy/haproxy.cfg under a low open-file limit.
# The node runs with the test profile's keys on the test port, so that the
# test launchers (built with that profile) update themselves and install
# against it after the restore; the replication block runs against a primary
# and standby of its own (postgres_standby.sh).
# usage: operator_doc_test.sh SOURCE_DIR KELO_SERVER POSTGRES_STATE_FILE BIN_DIR TEST_PROFILE_DIR TEST_PORT
set -euo pipefail
source_dir=$1
server=$2
pg_state=$3
bin_dir=$4
test_profile=$5
port=$6
readme=$source_dir/README.md
unit=$source_dir/deploy/kelo-server.service

scratch=$(mktemp -d /tmp/kelo-doc-test-XXXXXX)
chmod 700 "$scratch"
node_pid=""
databases=()
standby_dir=""
admin_uri=$(head -n 1 "$pg_state")
admin_uri=${admin_uri%/*}/postgres
cleanup() {
  # A block that failed may have started the node it did not report.
  if [ -f "$scratch/node.pid" ]; then kill "$(cat "$scratch/node.pid")" 2>/dev/null || true; fi
  if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  if [ -n "$standby_dir" ]; then "$source_dir/tests/server/postgres_standby.sh" stop "$standby_dir" || true; fi
  for db in "${databases[@]}"; do psql -q "$admin_uri" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "operator_doc_test: $*" >&2; exit 1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_in_use "$port"; then fail "the test port $port is in use"; fi
db1=127.0.0.1:1
db2=127.0.0.1:1

# A command line with the machine's paths moved into the scratch folder.
moved() {
  sed -e "s#/var/lib/kelo-server#$scratch/var/lib/kelo-server#g" \
      -e "s#/var/log/kelo-server#$scratch/var/log/kelo-server#g" \
      -e "s#/etc/systemd/system/#$scratch/etc/systemd/system/#g" \
      -e "s#/etc/default/kelo-server#$scratch/etc/default/kelo-server#g" \
      -e "s#db1.internal:5432#$db1#g" -e "s#db2.internal:5432#$db2#g" \
      -e "s#/usr/local/bin/#$scratch/usr/local/bin/#g" \
      -e "s#/backup#$scratch/backup#g" \
      -e "s#build/release/bin/kelo-server#$server#g" \
      -e "s#deploy/kelo-server.service#$unit#g" \
      -e "s#https://auth.example.org/authapi#https://127.0.0.1:$port/authapi#g" \
      -e "s#0.0.0.0:443#127.0.0.1:$port#g"
}

# The block after <!-- doc-test NAME -->, between its ``` fences.
block() {
  awk -v name="<!-- doc-test $1 -->" '
    $0 == name { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$readme"
}

# What stands in for the machine's own tools.
stubs() {
  cat <<'STUBS'
useradd() { :; }
chown() { :; }
runuser() { [ "$1" = -u ] && shift 2; [ "$1" = -- ] && shift; "$@"; }
install() {
  local args=()
  while [ $# -gt 0 ]; do
    case $1 in -o|-g) shift 2 ;; *) args+=("$1"); shift ;; esac
  done
  command install "${args[@]}"
}
systemctl() {
  case "$*" in
    daemon-reload) ;;
    "enable --now kelo-server"|"start kelo-server") unit_start ;;
    "stop kelo-server") unit_stop ;;
    "restart kelo-server") unit_stop && unit_start ;;
    *) echo "systemctl $* is not part of the doc test" >&2; return 1 ;;
  esac
}
STUBS
}

# What systemd does for `start`: the folders the unit asks for, its umask, its
# ExecStart (with the options file's KELO_SERVE_OPTIONS, when there is one).
unit_start() {
  mkdir -p "$scratch/var/lib/kelo-server" "$scratch/var/log/kelo-server"
  chmod 700 "$scratch/var/lib/kelo-server" "$scratch/var/log/kelo-server"
  local exec options=""
  exec=$(sed -n 's/^ExecStart=//p' "$scratch/etc/systemd/system/kelo-server.service" | moved)
  if [ -f "$scratch/etc/default/kelo-server" ]; then
    options=$(sed -n 's/^KELO_SERVE_OPTIONS=//p' "$scratch/etc/default/kelo-server")
  fi
  exec=${exec//\$KELO_SERVE_OPTIONS/$options}
  # shellcheck disable=SC2086
  (umask 077; exec $exec) >>"$scratch/node.log" 2>&1 &
  node_pid=$!
  echo "$node_pid" > "$scratch/node.pid"
  for _ in $(seq 1 100); do
    if curl -sk --max-time 2 -o /dev/null -f "https://127.0.0.1:$port/ready"; then return 0; fi
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$scratch/node.log" >&2
  return 1
}
unit_stop() {
  local pid
  pid=$(cat "$scratch/node.pid")
  kill -TERM "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# Runs one marked block with set -e, in the scratch folder.
run_block() {
  local name=$1 text
  text=$(block "$name" | moved)
  [ -n "$text" ] || fail "README.md has no block marked doc-test $name"
  echo "--- $name"
  (
    cd "$scratch/work"
    eval "$(stubs)"
    export -f unit_start unit_stop moved 2>/dev/null || true
    export scratch port node_pid db1 db2
    set -e
    eval "$text"
  ) || fail "the block $name failed"
  if [ -f "$scratch/node.pid" ]; then node_pid=$(cat "$scratch/node.pid"); fi
}

# Files that a backup wrote must be their owner's alone.
private_only() {
  local found
  found=$(find "$@" -perm /077 -print)
  [ -z "$found" ] || fail "readable by others: $found"
}

mkdir -p "$scratch/work" "$scratch/usr/local/bin" "$scratch/etc/systemd/system" "$scratch/etc/default"
export PATH="$scratch/usr/local/bin:$PATH"
export PASSWORD="doc-test-password"
export NEW_PASSWORD="doc-test-password-2"
export DAY
DAY=$(date +%F)
head -c 300000 /dev/urandom > "$scratch/work/kelo-1.21.11.jar"
head -c 70000 /dev/urandom > "$scratch/work/keloguard.dll"
# Launcher builds: the Windows one random bytes that carry a build's version
# marker, as a cross-built kelo.exe does.
build_of() { head -c "$2" /dev/urandom; printf 'KELO-LAUNCHER-VERSION:%s\0' "$1"; head -c 1000 /dev/urandom; }
build_of 1.2.6 90000 > "$scratch/work/kelo.exe"
build_of 1.2.7 80000 > "$scratch/work/kelo-1.2.7"
# The Linux build published is a real launcher, one version up, built with
# the test profile: the launcher installed below updates itself to it.
cp "$bin_dir/kelo-test-1.2.6" "$scratch/work/kelo"

# One node, as the README sets it up; the launcher's check passes at its end.
run_block one-node
[ "$(command -v kelo-server)" = "$scratch/usr/local/bin/kelo-server" ] || fail "kelo-server was not installed"
"$scratch/usr/local/bin/kelo-server" user list --data "$scratch/var/lib/kelo-server" | grep -q '^alice  active' ||
  fail "alice was not created"
[ -s "$scratch/var/log/kelo-server/access.log" ] || fail "the unit's access log was not written"
# From here on the node holds the test profile's keys (the same address), as
# after a rotation: the test launchers trust it.
systemctl_stop() {
  kill -TERM "$node_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.1; done
  node_pid=""
}
systemctl_stop
for f in profile.json tls.crt tls.key signing.key; do install -m 600 "$test_profile/$f" "$scratch/var/lib/kelo-server/$f"; done
(eval "$(stubs)"; unit_start) || fail "the node did not start with the test profile"
node_pid=$(cat "$scratch/node.pid")

# Launcher builds published to the running node: offered signed, served at
# the offered path, described by the manifest.
run_block launcher-publish
offer=$(curl -sk --max-time 10 -d platform=windows-x86_64 "https://127.0.0.1:$port/authapi/api/launcher")
exe_sha=$(sha256sum "$scratch/work/kelo.exe" | cut -d' ' -f1)
grep -q "\"path\":\"/files/launcher/$exe_sha/kelo.exe\"" <<<"$offer" || fail "the node offers another launcher: $offer"
curl -sk --max-time 10 -o "$scratch/served.exe" "https://127.0.0.1:$port/files/launcher/$exe_sha/kelo.exe"
cmp -s "$scratch/served.exe" "$scratch/work/kelo.exe" || fail "the node serves other bytes for kelo.exe"
grep -q "\"url\": \"https://127.0.0.1:$port/files/launcher/$exe_sha/kelo.exe\"" "$scratch/work/kelo-1.2.6.manifest.json" ||
  fail "the manifest does not name the served file"

# A staged build, raised and halted: the node then offers the build before it.
rollout_out=$(run_block launcher-rollout)
printf "%s\n" "$rollout_out"
for said in "offered to 10 % of players" "launcher 1.2.7 for linux-x86_64 offered to 50 % of players" \
  "launcher 1.2.7 for linux-x86_64 halted: offered to nobody"; do
  grep -qF "$said" <<<"$rollout_out" || fail "the rollout commands did not say \"$said\": $rollout_out"
done
offer=$(curl -sk --max-time 10 -d platform=linux-x86_64 "https://127.0.0.1:$port/authapi/api/launcher")
grep -q '"version":"1.2.6"' <<<"$offer" || fail "a halted build is still offered: $offer"

# The account tasks beside the running node: each says what it did, and the
# account is gone at the end while the others stay.
accounts_out=$(run_block accounts)
printf "%s\n" "$accounts_out"
for said in "account carol created" "last login    never" "account carol: password changed" \
  "account carol renamed to Carol_B" "account carol_b logged out" "Carol_B  active" "account carol_b removed, with"; do
  grep -qF "$said" <<<"$accounts_out" || fail "the account commands did not say \"$said\": $accounts_out"
done
listed=$(kelo-server user list --data "$scratch/var/lib/kelo-server")
grep -q '^alice  active' <<<"$listed" || fail "alice went with carol"
if grep -qi '^carol' <<<"$listed"; then fail "carol was not removed"; fi

# Backup while it runs, then a change, then the restore brings the backup back.
run_block backup-sqlite
private_only "$scratch/backup"
[ -s "$scratch/backup/kelo-$DAY.db" ] || fail "no database backup"
printf 'another-password\n' | kelo-server user add bob --data "$scratch/var/lib/kelo-server" --password-stdin >/dev/null
# What the restore must bring back: a data folder that has lost its files.
rm -rf "$scratch/var/lib/kelo-server/launchers" "$scratch/var/lib/kelo-server/releases"
run_block restore-sqlite
listed=$(kelo-server user list --data "$scratch/var/lib/kelo-server")
grep -q '^alice  active' <<<"$listed" || fail "alice is gone after the restore"
if grep -q '^bob ' <<<"$listed"; then fail "the restore did not go back to the backup"; fi

# A restore that leaves out the launchers fails the check, naming the file.
mv "$scratch/var/lib/kelo-server/launchers" "$scratch/launchers-aside"
if checked=$(printf '%s\n' "$PASSWORD" | kelo-server check --data "$scratch/var/lib/kelo-server" --user alice --password-stdin 2>&1); then
  fail "the check passed without the launchers' files: $checked"
fi
grep -q "/files/launcher/.*HTTP 500" <<<"$checked" || fail "the check does not name the missing launcher: $checked"
mv "$scratch/launchers-aside" "$scratch/var/lib/kelo-server/launchers"

# The restored node as players meet it: a launcher one version behind updates
# itself from it, then the new launcher logs in and installs a release.
mkdir -p "$scratch/game"
cp "$bin_dir/kelo-test" "$scratch/game/kelo"
(cd "$scratch/game" && ./kelo --update) >"$scratch/update.log" 2>&1 || { cat "$scratch/update.log" >&2; fail "the launcher did not update itself"; }
[ "$("$scratch/game/kelo" --version)" = "kelo 1.2.6" ] || fail "the launcher is not the published 1.2.6"
cmp -s "$scratch/game/kelo" "$scratch/work/kelo" || fail "the updated launcher is not the published build"
(cd "$scratch/game" && printf '%s\n' "$PASSWORD" | TMPDIR=$scratch/game ./kelo --selftest x alice - 1.21.11) >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "the launcher did not install from the restored node"; }
grep -q '^SELFTEST PASS$' "$scratch/install.log" || fail "no SELFTEST PASS: $(cat "$scratch/install.log")"
cmp -s "$scratch/game/tqmr-selftest-mods-rs/kelo-1.21.11.jar" "$scratch/work/kelo-1.21.11.jar" ||
  fail "the installed jar is not the published one: $(cd "$scratch/game" && find . -name "*.jar") $(cat "$scratch/install.log")"

# An upgrade of the one node, as written; its data is all there after it.
run_block upgrade-sqlite
kelo-server user list --data "$scratch/var/lib/kelo-server" | grep -q '^alice  active' || fail "alice is gone after the upgrade"

# PostgreSQL: the data moved into a database, dumped, restored into an empty
# database and over a used one.
systemctl_stop
first=kelo_doc_$$_a
second=kelo_doc_$$_b
for db in "$first" "$second"; do
  psql -q "$admin_uri" -c "CREATE DATABASE $db" >/dev/null
  databases+=("$db")
done
DATABASE=${admin_uri%/*}/$first
kelo-server migrate --from "$scratch/var/lib/kelo-server" --to "$DATABASE" >/dev/null
export DATABASE
# The dump is taken while a node serves from the database.
printf 'KELO_SERVE_OPTIONS=--database %s\n' "$DATABASE" > "$scratch/etc/default/kelo-server"
(eval "$(stubs)"; unit_start) || fail "no node on the database"
node_pid=$(cat "$scratch/node.pid")
run_block backup-postgres
private_only "$scratch/backup"
systemctl_stop
DATABASE=${admin_uri%/*}/$second
run_block restore-postgres
kelo-server user list --data "$scratch/var/lib/kelo-server" --database "$DATABASE" | grep -q '^alice  active' ||
  fail "alice is not in the restored database"
DATABASE=${admin_uri%/*}/$first
run_block restore-postgres
kelo-server release list --data "$scratch/var/lib/kelo-server" --database "$DATABASE" | grep -q '^1.21.11$' ||
  fail "the release is not in the database restored over itself"
# A node on the restored database serves every file without the data
# folder's own copies of them.
rm -rf "$scratch/var/lib/kelo-server/launchers" "$scratch/var/lib/kelo-server/releases" "$scratch/var/lib/kelo-server/cache"
printf 'KELO_SERVE_OPTIONS=--database %s\n' "$DATABASE" > "$scratch/etc/default/kelo-server"
(eval "$(stubs)"; unit_start) || fail "no node on the restored database"
node_pid=$(cat "$scratch/node.pid")
printf '%s\n' "$PASSWORD" | kelo-server check --data "$scratch/var/lib/kelo-server" --user alice --password-stdin ||
  fail "the check of the node on the restored database failed"

# Replication: a primary and a synchronous standby of its own, the node
# switched to the multi-host URI as written, the primary crashed and the
# standby promoted; the node, never restarted, logs players in again.
read -r standby_dir primary_port standby_port < <("$source_dir/tests/server/postgres_standby.sh" start) ||
  fail "no primary and standby"
db1=127.0.0.1:$primary_port
db2=127.0.0.1:$standby_port
DATABASE=postgresql://kelo@$db1/kelo
run_block restore-postgres
run_block replication
printf '%s\n' "$PASSWORD" | kelo-server check --data "$scratch/var/lib/kelo-server" --user alice --password-stdin >/dev/null ||
  fail "the check on the multi-host URI failed"
"$source_dir/tests/server/postgres_standby.sh" crash-primary "$standby_dir"
"$source_dir/tests/server/postgres_standby.sh" promote "$standby_dir"
back=""
for _ in $(seq 1 50); do
  if printf '%s\n' "$PASSWORD" | kelo-server check --data "$scratch/var/lib/kelo-server" --user alice --password-stdin >/dev/null 2>&1; then
    back=yes
    break
  fi
  sleep 0.1
done
[ -n "$back" ] || fail "no login within 5 s of the promotion"
kill -0 "$node_pid" || fail "the node did not live through the promotion"
echo "--- replication: logins back after the promotion, same node"
systemctl_stop

# The unit's exposure, as systemd-analyze rates it from the file alone.
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze gave no exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is $exposure, above 2.0"
  echo "--- unit exposure $exposure"
fi

# HAProxy from deploy/haproxy.cfg (addresses moved to loopback) starts where
# a process may open only 4096 files.
if command -v haproxy >/dev/null; then
  sed -e "s#bind :443#bind 127.0.0.1:$port#" -e 's#log /dev/log local0##' -e "s#10.0.0.1[12]:443#127.0.0.1:1#" \
    "$source_dir/deploy/haproxy.cfg" > "$scratch/haproxy.cfg"
  haproxy -c -q -f "$scratch/haproxy.cfg" || fail "deploy/haproxy.cfg does not pass haproxy -c"
  (ulimit -n 4096; exec haproxy -db -f "$scratch/haproxy.cfg") >"$scratch/haproxy.log" 2>&1 &
  haproxy_pid=$!
  sleep 1
  if ! kill -0 "$haproxy_pid" 2>/dev/null; then cat "$scratch/haproxy.log" >&2; fail "HAProxy did not start under 4096 open files"; fi
  kill "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true
  echo "--- haproxy starts under 4096 open files"
fi
echo "operator sections of README.md: ok"
