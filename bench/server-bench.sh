#!/usr/bin/env bash
# kelo-server on loopback, in one run: signed /api/health answers per second
# from concurrent clients (wrk, POST), and the throughput of a 512 MiB ticketed
# download; both against nginx serving the same bytes (a static answer of the
# same size, the same file) with the same TLS 1.3 certificate. Prints the
# ratios and kelo-server's peak memory. The answers per second are the median of
# rounds that alternate between the two servers, after a first round each.
# usage: bench/server-bench.sh [build dir, default build/release] [size MiB, default 512]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-512}
connections=32
seconds=4
rounds=${KELO_BENCH_ROUNDS:-5}

./scripts/install-deps.sh bench >/dev/null
if [ ! -x "$build/bin/kelo-server" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target kelo-server >/dev/null
fi
server=$(cd "$build/bin" && pwd)/kelo-server

work=$(mktemp -d)
kelo_pid=""
nginx_pid=""
cleanup() {
  [ -n "$kelo_pid" ] && kill "$kelo_pid" 2>/dev/null && wait "$kelo_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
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
kport=$(free_port)
nport=$(free_port)
data=$work/data

"$server" init --data "$data" --url "https://127.0.0.1:$kport/authapi" --host 127.0.0.1 >/dev/null
printf 'bench-password\n' | "$server" user add bench --data "$data" --password-stdin >/dev/null
mkdir -p "$work/www"
head -c $((mib * 1048576)) /dev/urandom > "$work/www/kelo-bench.jar"
"$server" release add --data "$data" --version 1.0 --jar "$work/www/kelo-bench.jar" >/dev/null
"$server" serve --data "$data" --listen "127.0.0.1:$kport" --quiet 2>"$work/kelo.log" &
kelo_pid=$!
kurl=https://127.0.0.1:$kport/authapi
for _ in $(seq 100); do
  curl -sk -o /dev/null -d '' "$kurl/api/health" && break
  sleep 0.1
done

# nginx answers the health path with the very bytes kelo-server sends.
health=$(curl -sk -d '' "$kurl/api/health")
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $data/tls.crt;
    ssl_certificate_key $data/tls.key;
    root $work/www;
    location = /authapi/api/health { default_type application/json; return 200 '$health'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' 2>>"$work/nginx-error.log" &
nginx_pid=$!
nurl=https://127.0.0.1:$nport
for _ in $(seq 100); do
  curl -sk -o /dev/null "$nurl/kelo-bench.jar" -r 0-0 && break
  sleep 0.1
done

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
cpu_ticks() { # processor time (user + system, clock ticks) of the given processes
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$total"
}
# Answers per second from wrk (it fails on any non-2xx answer), and the server
# processes' processor time per answer in microseconds: the answers/s share the
# two cores with wrk, the processor time does not depend on that share.
rps() { # url, server pids
  local url=$1 out before after answers
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" -s "$work/post.lua" "$url")
  after=$(cpu_ticks "$@")
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk saw failed answers from $url:" >&2; echo "$out" >&2; exit 1; fi
  answers=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(echo "($after - $before) * 1000000 / $(getconf CLK_TCK) / $answers" | bc -l)"
}
kelo_round() { rps "$kurl/api/health" "$kelo_pid"; }
# shellcheck disable=SC2046 # one argument per worker
nginx_round() { rps "$nurl/authapi/api/health" "$nginx_pid" $(pgrep -P "$nginx_pid"); }
# A first round each, not counted: both start with their connections made,
# their caches filled and their allocators grown. Then the rounds alternate,
# so that a busy moment of this shared machine falls on both alike.
kelo_round >/dev/null
nginx_round >/dev/null
for _ in $(seq "$rounds"); do
  kelo_round >>"$work/kelo.rounds"
  nginx_round >>"$work/nginx.rounds"
done
median() { # of column $1 of file $2
  cut -d' ' -f"$1" "$2" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
kelo_rps=$(median 1 "$work/kelo.rounds")
kelo_us=$(median 2 "$work/kelo.rounds")
nginx_rps=$(median 1 "$work/nginx.rounds")
nginx_us=$(median 2 "$work/nginx.rounds")
round_ratios=$(paste -d' ' "$work/kelo.rounds" "$work/nginx.rounds" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $3}')

ticket() {
  local token dl
  token=$(curl -sk -d 'username=bench&password=bench-password' "$kurl/api/login" | grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
  dl=$(curl -sk -d "token=$token&version=1.0&launcher=1.2.5" "$kurl/api/download-prepare" | grep -o '"dl":"[0-9a-f]*"' | cut -d'"' -f4)
  echo "$dl"
}
best_seconds() { # best total time over 3 downloads; the URL command is run for each
  local best="" t
  for _ in 1 2 3; do
    local url
    url=$("$@")
    t=$(curl -sk --tlsv1.3 -o /dev/null -w '%{time_total} %{size_download}' "$url")
    [ "${t#* }" = $((mib * 1048576)) ] || { echo "short download from $url: $t" >&2; exit 1; }
    t=${t% *}
    if [ -z "$best" ] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}
kelo_url() { echo "$kurl/api/download?dl=$(ticket)"; }
nginx_url() { echo "$nurl/kelo-bench.jar"; }
cat "$work/www/kelo-bench.jar" > /dev/null  # page cache warm for both
kelo_s=$(best_seconds kelo_url)
nginx_s=$(best_seconds nginx_url)
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$kelo_pid/status")

printf 'signed /api/health, POST, %d connections, median of %d rounds of %d s each (wrk, 2 threads)\n' \
  "$connections" "$rounds" "$seconds"
printf '  kelo-server                         %10.0f answers/s, %5.1f us of processor time each\n' "$kelo_rps" "$kelo_us"
printf '  nginx, the same answer as a constant %9.0f answers/s, %5.1f us of processor time each\n' "$nginx_rps" "$nginx_us"
printf '  kelo/nginx answers/s, round by round: %s\n' "$round_ratios"
printf '  kelo/nginx: answers/s %.3f, processor time per answer %.3f\n' "$(echo "$kelo_rps / $nginx_rps" | bc -l)" \
  "$(echo "$kelo_us / $nginx_us" | bc -l)"
printf '%d MiB download over TLS 1.3 (curl, best of 3)\n' "$mib"
printf '  kelo-server (ticket, streamed)      %8.1f MiB/s (%.3f s)\n' "$(echo "$mib / $kelo_s" | bc -l)" "$kelo_s"
printf '  nginx (same file)                   %8.1f MiB/s (%.3f s)   kelo/nginx = %.3f\n' \
  "$(echo "$mib / $nginx_s" | bc -l)" "$nginx_s" "$(echo "$nginx_s / $kelo_s" | bc -l)"
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$kelo_pid/status")
printf 'kelo-server memory: peak %.1f MiB (one Argon2id login hash takes 64 MiB), now %.1f MiB\n' \
  "$(echo "$peak_kib / 1024" | bc -l)" "$(echo "$rss_kib / 1024" | bc -l)"
