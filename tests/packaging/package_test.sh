#!/usr/bin/env bash
# The Debian packages of an optimised build, as an operator uses them: cpack
# makes kelo-server and kelo, each with its program's version, manual page and
# documentation; lintian finds nothing to say, hardening included, and the
# programs are fortified, stack-protected, position-independent and fully
# RELRO. dpkg installs an earlier kelo-server (this package with a lower
# version) and then upgrades it to this one, which keeps the options file the
# operator changed and the data folder. The node starts the way its installed
# unit says (User, Group, UMask, the state and log folders, EnvironmentFile,
# ExecStart and its capability; systemd itself is not running here, so the
# sandboxing lines are not reproduced) and names its version, the test
# launcher logs in and installs a client from it, and `dpkg --purge` takes away
# everything the package made but the node's keys, which it moves to
# /var/backups/kelo-server/ (and deletes too with KELO_PURGE_KEYS=yes).
# Needs root; runs one at a time on the machine (a lock file), and leaves the
# machine as it found it, on failure too.
# usage: package_test.sh SOURCE_DIR PACK_BUILD_DIR LAUNCHER TEST_PROFILE_DIR PORT SERVER_VERSION LAUNCHER_VERSION
#                        [CMAKE_ARGUMENT...]
# With CMake arguments, PACK_BUILD_DIR is first configured with them and built
# (a release build beside a debug one); otherwise it is packed as it is.
set -euo pipefail
source_dir=$1
pack_build=$2
launcher=$3
profile_dir=$4
port=$5
server_version=$6
launcher_version=$7
shift 7
configure=("$@")
cpack_config=$pack_build/CPackConfig.cmake
skip() { echo "package_test: skipped: $*"; exit 77; }
fail() { echo "package_test: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "dpkg needs root"
for tool in cmake cpack dpkg dpkg-deb setpriv runuser curl readelf nm; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# The build to pack, before the machine-wide lock is taken.
if [ ${#configure[@]} -gt 0 ]; then
  echo "--- building $pack_build (${configure[*]})"
  cmake -S "$source_dir" -B "$pack_build" "${configure[@]}" >"$pack_build.log" 2>&1 &&
    cmake --build "$pack_build" --parallel 4 >>"$pack_build.log" 2>&1 || {
    tail -n 50 "$pack_build.log" >&2
    fail "the build to pack failed (all of it in $pack_build.log)"
  }
fi

exec 9>/run/lock/kelo-package-test.lock
flock -w 600 9 || fail "another package test holds /run/lock/kelo-package-test.lock"

# The machine must have none of what the packages make; the test removes all
# of it again at the end, so it never touches an operator's own installation.
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'; }
for package in kelo-server kelo; do
  if installed "$package"; then skip "the package $package is installed on this machine"; fi
done
if getent passwd kelo >/dev/null || getent group kelo >/dev/null; then skip "this machine has a user or group kelo"; fi
for path in /var/lib/kelo-server /var/log/kelo-server /etc/default/kelo-server /var/backups/kelo-server; do
  [ ! -e "$path" ] || skip "$path exists on this machine"
done

scratch=$(mktemp -d /tmp/kelo-package-test-XXXXXX)
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then kill -TERM "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  for package in kelo-server kelo; do
    if installed "$package"; then dpkg --purge "$package" >/dev/null 2>&1 || true; fi
  done
  if getent passwd kelo >/dev/null; then userdel kelo || true; fi
  if getent group kelo >/dev/null; then groupdel kelo || true; fi
  rm -rf /var/lib/kelo-server /var/log/kelo-server /etc/default/kelo-server /var/backups/kelo-server
  rm -rf "$scratch"
}
trap cleanup EXIT

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "port $port, the test launcher's, is in use"; fi

# The packages, from what the build made.
cpack --config "$cpack_config" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
}
# Each package is named and versioned after its own program.
arch=$(dpkg --print-architecture)
server_deb=$scratch/packages/kelo-server_${server_version}_$arch.deb
launcher_deb=$scratch/packages/kelo_${launcher_version}_$arch.deb
if [ ! -f "$server_deb" ] || [ ! -f "$launcher_deb" ]; then
  fail "cpack made $(ls "$scratch/packages"), not kelo-server $server_version and kelo $launcher_version"
fi
for field in "$server_deb Version $server_version" "$launcher_deb Version $launcher_version" \
  "$server_deb Recommends sqlite3 | postgresql-client"; do
  read -r deb name want <<<"$field"
  [ "$(dpkg-deb -f "$deb" "$name")" = "$want" ] || fail "$(basename "$deb") has $name: $(dpkg-deb -f "$deb" "$name")"
done
for entry in "$server_deb ./usr/share/man/man1/kelo-server.1.gz" "$server_deb ./usr/share/doc/kelo-server/operating.md.gz" \
  "$launcher_deb ./usr/share/man/man6/kelo.6.gz"; do
  read -r deb path <<<"$entry"
  dpkg-deb -c "$deb" | awk '{ print $6 }' >"$scratch/contents"
  grep -qxF "$path" "$scratch/contents" || fail "$(basename "$deb") has no $path"
done
dpkg-deb -x "$server_deb" "$scratch/server-files"
dpkg-deb -x "$launcher_deb" "$scratch/launcher-files"
grep -q "^\.TH KELO-SERVER \"1\" .* \"kelo-server $server_version\"" \
  <(zcat "$scratch/server-files/usr/share/man/man1/kelo-server.1.gz") ||
  fail "the manual page of kelo-server does not name version $server_version"
grep -q "^\.TH KELO \"6\" .* \"kelo $launcher_version\"" <(zcat "$scratch/launcher-files/usr/share/man/man6/kelo.6.gz") ||
  fail "the manual page of kelo does not name version $launcher_version"
grep -q '^### From Debian packages$' <(zcat "$scratch/server-files/usr/share/doc/kelo-server/operating.md.gz") ||
  fail "operating.md lacks the README's section on the packages"
# Hardened as Debian builds its own: full RELRO (GNU_RELRO and BIND_NOW), a
# position-independent executable, the stack protector and fortified calls.
for program in "$scratch/server-files/usr/bin/kelo-server" "$scratch/launcher-files/usr/games/kelo"; do
  segments=$(readelf -lW "$program")
  dynamic=$(readelf -dW "$program")
  symbols=$(nm -D "$program")
  grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO segment"
  grep -q 'FLAGS_1.*NOW.*PIE' <<<"$dynamic" || fail "$program is not linked with -z now as a PIE"
  grep -q ' U __stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  grep -qE ' U __[a-z]+_chk(@|$)' <<<"$symbols" || fail "$program calls no fortified libc function"
done
if command -v lintian >/dev/null; then
  # -I shows the informational tags, the hardening ones among them.
  lintian --fail-on error,warning -I "$server_deb" "$launcher_deb" >"$scratch/lintian.log" 2>&1 || {
    cat "$scratch/lintian.log" >&2
    fail "lintian found faults"
  }
  if grep -E ' hardening-' "$scratch/lintian.log" >&2; then fail "lintian finds the programs unhardened (above)"; fi
  echo "--- lintian: no errors, warnings or hardening tags"
else
  echo "--- lintian is not installed (scripts/install-deps.sh package): the packages are not checked"
fi

# The earlier package: this one under a lower version.
dpkg-deb -R "$server_deb" "$scratch/previous"
previous_version=$server_version~1
sed -i "s/^Version: .*/Version: $previous_version/" "$scratch/previous/DEBIAN/control"
dpkg-deb --build "$scratch/previous" "$scratch/previous.deb" >/dev/null

# Installed with dpkg alone: every dependency is already on the machine.
dpkg -i "$scratch/previous.deb" "$launcher_deb" >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg -i failed"
}
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd kelo) || fail "the package made no user kelo"
[ "$home:$shell" = /var/lib/kelo-server:/usr/sbin/nologin ] || fail "kelo has home $home and shell $shell"
[ "$uid" -lt 1000 ] || fail "kelo is not a system user (uid $uid)"
[ "$(getent group kelo | cut -d: -f3)" = "$gid" ] || fail "kelo's group is not kelo"
[ "$(stat -c '%U %a' /var/lib/kelo-server)" = "kelo 700" ] || fail "/var/lib/kelo-server is $(stat -c '%U %a' /var/lib/kelo-server)"
dpkg-query -W -f='${Conffiles}\n' kelo-server | grep -q '^ /etc/default/kelo-server ' ||
  fail "/etc/default/kelo-server is not a conffile"
[ "$(stat -c '%U %a' /etc/default/kelo-server)" = "root 600" ] || fail "/etc/default/kelo-server is not root's alone"
unit=/lib/systemd/system/kelo-server.service
[ -f "$unit" ] || fail "no unit at $unit"
# The packaged unit is deploy/'s, hardening and all; only the program's
# place differs.
diff <(grep -v '^#' "$source_dir/deploy/kelo-server.service" | sed 's#/usr/local/bin/kelo-server#/usr/bin/kelo-server#') \
  <(grep -v '^#' "$unit") >&2 || fail "the packaged unit differs from deploy/kelo-server.service (above)"

# The data folder as the README's cluster section makes a node's: the keys,
# certificate and profile copied in (here the test launcher's), then an
# account and a release added as the user kelo.
install -o kelo -g kelo -m 600 "$profile_dir"/{profile.json,signing.key,tls.crt,tls.key} /var/lib/kelo-server/
install -d -o kelo -g kelo -m 700 /var/lib/kelo-server/fonts
install -o kelo -g kelo -m 600 "$profile_dir"/fonts/* /var/lib/kelo-server/fonts/
head -c 300000 /dev/urandom >"$scratch/kelo-1.21.11.jar"
head -c 70000 /dev/urandom >"$scratch/keloguard.dll"
chmod 644 "$scratch"/*.jar "$scratch"/*.dll
chmod 711 "$scratch"
password="package-test-password"
printf '%s\n' "$password" | runuser -u kelo -- kelo-server user add alice --data /var/lib/kelo-server --password-stdin >/dev/null
runuser -u kelo -- kelo-server release add --data /var/lib/kelo-server --version 1.21.11 \
  --jar "$scratch/kelo-1.21.11.jar" --dll "$scratch/keloguard.dll" >/dev/null
# This node listens where the test launcher looks (a later --listen wins).
printf 'KELO_SERVE_OPTIONS=--listen 127.0.0.1:%s --name Kelo-package-test\n' "$port" >>/etc/default/kelo-server

# The upgrade keeps what the operator changed and made: the options file (a
# conffile), the data folder and the user.
cp -p /etc/default/kelo-server "$scratch/options-before"
(cd /var/lib/kelo-server && find . -type f -exec sha256sum {} + | sort) >"$scratch/data-before"
dpkg -i "$server_deb" >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "the upgrade from $previous_version failed"
}
grep -qF "Unpacking kelo-server ($server_version) over ($previous_version)" "$scratch/dpkg.log" || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg did not upgrade kelo-server from $previous_version to $server_version"
}
[ "$(dpkg-query -W -f='${Version}' kelo-server)" = "$server_version" ] || fail "kelo-server is not at $server_version"
cmp -s "$scratch/options-before" /etc/default/kelo-server || fail "the upgrade changed /etc/default/kelo-server"
[ "$(stat -c '%U %a' /etc/default/kelo-server)" = "root 600" ] || fail "the upgrade opened /etc/default/kelo-server"
diff "$scratch/data-before" <(cd /var/lib/kelo-server && find . -type f -exec sha256sum {} + | sort) >&2 ||
  fail "the upgrade changed the data folder (above)"
[ "$(id -u kelo)" = "$uid" ] || fail "the upgrade made the user kelo anew"
[ "$(stat -c '%U %a' /var/lib/kelo-server)" = "kelo 700" ] || fail "the upgrade changed /var/lib/kelo-server"
echo "--- upgraded from $previous_version: the options file and the data folder are as they were"

# Each program says the version of its package.
[ "$(/usr/bin/kelo-server --version)" = "kelo-server $server_version" ] ||
  fail "the packaged kelo-server says $(/usr/bin/kelo-server --version)"
[ "$(/usr/games/kelo --version)" = "kelo $launcher_version" ] || fail "the packaged launcher says $(/usr/games/kelo --version)"

# What systemd does to start the unit: its last value of each setting.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(setting User)
group=$(setting Group)
if [ -z "$user" ] || [ -z "$group" ]; then fail "the unit names no User and Group"; fi
for kind in State Logs; do
  name=$(setting "${kind}Directory")
  mode=$(setting "${kind}DirectoryMode")
  [ -n "$name" ] || continue
  case $kind in State) base=/var/lib ;; Logs) base=/var/log ;; esac
  install -d -o "$user" -g "$group" -m "${mode:-0755}" "$base/$name"
  chown "$user:$group" "$base/$name"
  chmod "${mode:-0755}" "$base/$name"
done
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "USER=$user" "LOGNAME=$user"
  "HOME=$home" "SHELL=$shell")
declare -A variables=()
env_file=$(setting EnvironmentFile)
env_file=${env_file#-}
if [ -n "$env_file" ] && [ -f "$env_file" ]; then
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || fail "$env_file: a line the test cannot read: $line"
    value=${BASH_REMATCH[2]}
    [[ $value != *[\"\'\\]* ]] || fail "$env_file: the test does not read quoted values: $line"
    variables[${BASH_REMATCH[1]}]=$value
    environment+=("${BASH_REMATCH[1]}=$value")
  done <"$env_file"
fi
# ExecStart: $NAME alone is the variable's words, ${NAME} its whole value.
command_line=()
read -r -a words <<<"$(setting ExecStart)"
for word in "${words[@]}"; do
  if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -r -a split <<<"${variables[${BASH_REMATCH[1]}]:-}"
    command_line+=("${split[@]}")
    continue
  fi
  while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
    word=${word//"${BASH_REMATCH[0]}"/"${variables[${BASH_REMATCH[1]}]:-}"}
  done
  [[ $word != *[\$\"\']* ]] || fail "ExecStart has a word the test cannot expand: $word"
  command_line+=("$word")
done
[ "${command_line[0]}" = /usr/bin/kelo-server ] || fail "the unit starts ${command_line[0]}"
caps=$(setting AmbientCapabilities | tr '[:upper:]' '[:lower:]' | sed -e 's/cap_//g' -e 's/ \+/,+/g' -e 's/^/+/')
bounding=$(setting CapabilityBoundingSet | tr '[:upper:]' '[:lower:]' | sed -e 's/cap_//g' -e 's/ \+/,+/g' -e 's/^/-all,+/')
no_new_privs=()
[ "$(setting NoNewPrivileges)" != true ] || no_new_privs=(--no-new-privs)
(
  umask "$(setting UMask)"
  cd /
  exec setpriv --reuid="$user" --regid="$group" --init-groups --inh-caps="$caps" --ambient-caps="$caps" \
    --bounding-set="$bounding" "${no_new_privs[@]}" -- env -i "${environment[@]}" "${command_line[@]}"
) >"$scratch/node.log" 2>&1 </dev/null &
node_pid=$!
# Asked the way a launcher asks.
ready() { curl -sk --max-time 2 -o /dev/null -f -d '' "https://127.0.0.1:$port/authapi/api/health"; }
for _ in $(seq 1 100); do
  if ready; then break; fi
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
ready || {
  cat "$scratch/node.log" >&2
  fail "the node did not become ready on port $port"
}
[ "$(awk '/^Uid:/ { print $2 }' "/proc/$node_pid/status")" = "$uid" ] || fail "the node does not run as kelo"
[ "$(awk '/^CapAmb:/ { print $2 }' "/proc/$node_pid/status")" = 0000000000000400 ] ||
  fail "the node's ambient capabilities are not exactly CAP_NET_BIND_SERVICE"

# The operator's check and the launcher's login and install.
runuser -u kelo -- kelo-server check --data /var/lib/kelo-server >"$scratch/check.log" 2>&1 || {
  cat "$scratch/check.log" >&2
  fail "kelo-server check failed"
}
grep -qx "  server    kelo-server $server_version, schema sqlite [0-9]*" "$scratch/check.log" || {
  cat "$scratch/check.log" >&2
  fail "check does not name the node's version and schema"
}
grep -qF "kelo-server: serving " "$scratch/node.log" && grep -qF "(version $server_version, data " "$scratch/node.log" || {
  cat "$scratch/node.log" >&2
  fail "the node's first line does not name its version"
}
mkdir -m 700 "$scratch/tmp"
out=$(printf '%s\n' "$password" | TMPDIR=$scratch/tmp "$launcher" --selftest x alice - 1.21.11 2>&1) || {
  echo "$out" >&2
  fail "the launcher's self-test failed against the packaged node"
}
grep -q 'SELFTEST PASS' <<<"$out" || fail "the self-test did not pass: $out"
cmp -s "$scratch/kelo-1.21.11.jar" "$scratch/tmp/tqmr-selftest-mods-rs/kelo-1.21.11.jar" ||
  fail "the launcher did not install the release's jar"
grep -q 'POST /authapi/api/login 200' /var/log/kelo-server/access.log || {
  cat /var/log/kelo-server/access.log >&2
  fail "the login is not in the unit's access log"
}
[ "$(stat -c '%U' /var/log/kelo-server/access.log)" = kelo ] || fail "the access log is not kelo's"
echo "--- the packaged node served a login and an install as the user kelo"

kill -TERM "$node_pid"
wait "$node_pid" 2>/dev/null || true
node_pid=""

# Purging leaves nothing of either package behind but the node's keys, which
# it moves to a folder of root's and names.
dpkg --purge kelo-server kelo >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg --purge failed"
}
kept=(/var/backups/kelo-server/keys-*)
[ ${#kept[@]} = 1 ] && [ -d "${kept[0]}" ] || fail "the purge kept no keys in /var/backups/kelo-server: $(ls -A /var/backups/kelo-server 2>&1)"
grep -qF "the purge kept the node's keys (signing.key, tls.key, tls.crt, profile.json) in ${kept[0]}" "$scratch/dpkg.log" || {
  cat "$scratch/dpkg.log" >&2
  fail "the purge does not say where it kept the keys"
}
[ "$(stat -c '%U %a' /var/backups/kelo-server "${kept[0]}")" = "root 700
root 700" ] || fail "the kept keys' folders are not root's alone"
for name in profile.json signing.key tls.crt tls.key; do
  cmp -s "$profile_dir/$name" "${kept[0]}/$name" || fail "the purge did not keep $name as it was"
  [ "$(stat -c '%U %G %a' "${kept[0]}/$name")" = "root root 600" ] || fail "the kept $name is not root's alone"
done
for package in kelo-server kelo; do
  if installed "$package"; then fail "$package is still known to dpkg after the purge"; fi
done
if getent passwd kelo >/dev/null; then fail "the purge left the user kelo"; fi
if getent group kelo >/dev/null; then fail "the purge left the group kelo"; fi
for path in /var/lib/kelo-server /var/log/kelo-server /etc/default/kelo-server "$unit" /usr/bin/kelo-server \
  /usr/games/kelo /usr/share/applications/kelo.desktop; do
  [ ! -e "$path" ] || fail "the purge left $path"
done

# Asked to, a purge deletes the keys with the rest.
dpkg -i "$server_deb" >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg -i failed"
}
install -o kelo -g kelo -m 600 "$profile_dir"/{profile.json,signing.key,tls.crt,tls.key} /var/lib/kelo-server/
KELO_PURGE_KEYS=yes dpkg --purge kelo-server >"$scratch/dpkg.log" 2>&1 || {
  cat "$scratch/dpkg.log" >&2
  fail "dpkg --purge failed"
}
grep -qF "KELO_PURGE_KEYS=yes: the node's keys go with /var/lib/kelo-server" "$scratch/dpkg.log" ||
  fail "the purge with KELO_PURGE_KEYS=yes does not say that the keys go"
[ "$(ls -d /var/backups/kelo-server/keys-*)" = "${kept[0]}" ] || fail "the purge with KELO_PURGE_KEYS=yes kept keys"
[ ! -e /var/lib/kelo-server ] || fail "the purge with KELO_PURGE_KEYS=yes left /var/lib/kelo-server"
echo "Debian packages: built, checked, upgraded, served a launcher, purged keeping the keys: ok"
