#!/usr/bin/env bash
# kelo-server on loopback against nginx serving the same bytes with the same
# TLS 1.3 certificate. The answers per second are the median of rounds that
# alternate between the two servers, after a first round each.
#
# Without --cores, in one run: signed /api/health answers per second from
# concurrent clients (wrk, POST), and the throughput of a 512 MiB ticketed
# download (a static answer of the same size, the same file); prints the
# ratios and kelo-server's peak memory.
#
# With --cores N (or a list, 1,2,4,8): for each N, kelo-server and nginx
# (worker_processes N) pinned to cores 0..N-1 and wrk to the cores after
# them, its connections spread over 127.0.x.y source addresses (the
# bench/source_spread.cpp shim) so that the caps per address and network are
# not what is measured. One row per N: health answers/s and processor time
# per answer with connections kept alive and with a new connection per
# request (both servers on the same TLS terms, printed per row), logins/s (a
# new connection each, so that no source address nears its login rate)
# beside Argon2id alone in N processes (kelo-hash-bench).
# Then a second table, one row per N: one download and 64 at once of the
# same 64 MiB file (KELO_BENCH_DOWNLOAD_MIB), a ticketed download from
# kelo-server and the very file from nginx, by kelo-download-load on the
# other cores (a thread and a source address per connection, every request
# sent once all are through their handshakes): the aggregate GB/s from the
# first request to the last byte, and the servers' processor time per GiB
# sent. Both are measured on the cipher suite kelo-server prefers, which the
# client alone offers (the line above the table says what each server picks
# for a client that offers OpenSSL's default list); the rounds alternate.
# --downloads leaves out the first table.
# KELO_BENCH_PROFILE=dir (with --cores): after each row's new-connection
# rounds, one more such round for each server under perf record (cpu-clock,
# with call chains); dir/new-conn.N.kelo.txt and .nginx.txt hold its
# samples by shared object and symbol, each with the processor time per
# connection it stands for, and dir/new-conn.N.*.perf the recordings.
#
# usage: bench/server-bench.sh [--cores N[,N...] [--downloads]] [build dir, default build/release] [size MiB, default 512]
set -euo pipefail
cd "$(dirname "$0")/.."
cores_list=""
downloads_only=""
if [ "${1:-}" = --cores ]; then
  cores_list=${2:?--cores needs a core count such as 4 or 1,2,4,8}
  shift 2
  if [ "${1:-}" = --downloads ]; then
    downloads_only=1
    shift
  fi
fi
build=${1:-build/release}
mib=${2:-512}
connections=32
seconds=${KELO_BENCH_SECONDS:-4}
rounds=${KELO_BENCH_ROUNDS:-5}
machine_cores=$(nproc)
if [ -n "$cores_list" ]; then
  rounds=${KELO_BENCH_ROUNDS:-3}
  for n in ${cores_list//,/ }; do
    if ! [[ "$n" =~ ^[1-9][0-9]*$ ]] || [ "$n" -ge "$machine_cores" ]; then
      echo "server-bench: --cores $n: between 1 and $((machine_cores - 1)) here (wrk needs a core of its own)" >&2
      exit 2
    fi
  done
fi

./scripts/install-deps.sh bench >/dev/null
if [ -n "${KELO_BENCH_PROFILE:-}" ]; then
  [ -n "$cores_list" ] || { echo "server-bench: KELO_BENCH_PROFILE goes with --cores" >&2; exit 2; }
  mkdir -p "$KELO_BENCH_PROFILE"
  KELO_BENCH_PROFILE=$(cd "$KELO_BENCH_PROFILE" && pwd)
fi
if [ ! -x "$build/bin/kelo-server" ] ||
  { [ -n "$cores_list" ] && { [ ! -x "$build/bin/kelo-hash-bench" ] || [ ! -x "$build/bin/kelo-download-load" ]; }; }; then
  cmake --preset release >/dev/null &&
    cmake --build --preset release --target kelo-server kelo-hash-bench kelo-download-load >/dev/null
fi
server=$(cd "$build/bin" && pwd)/kelo-server
hash_bench=$(cd "$build/bin" && pwd)/kelo-hash-bench
download_load=$(cd "$build/bin" && pwd)/kelo-download-load

work=$(mktemp -d)
kelo_pid=""
nginx_pid=""
stop_servers() {
  [ -n "$kelo_pid" ] && kill "$kelo_pid" 2>/dev/null && wait "$kelo_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  kelo_pid=""
  nginx_pid=""
}
cleanup() {
  stop_servers || true
  rm -rf "$work"
}
trap cleanup EXIT

# Fixed ports (KELO_BENCH_PORT and the one after it), refused when taken.
kport=${KELO_BENCH_PORT:-24443}
nport=$((kport + 1))
for p in "$kport" "$nport"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "server-bench: port $p is in use (set KELO_BENCH_PORT)" >&2
    exit 1
  fi
done
data=$work/data
[ -n "$cores_list" ] && mib=${KELO_BENCH_DOWNLOAD_MIB:-64}

"$server" init --data "$data" --url "https://127.0.0.1:$kport/authapi" --host 127.0.0.1 >/dev/null
printf 'bench-password\n' | "$server" user add bench --data "$data" --password-stdin >/dev/null
mkdir -p "$work/www"
head -c $((mib * 1048576)) /dev/urandom > "$work/www/kelo-bench.jar"
"$server" release add --data "$data" --version 1.0 --jar "$work/www/kelo-bench.jar" >/dev/null
kurl=https://127.0.0.1:$kport/authapi
nurl=https://127.0.0.1:$nport

# The load (wrk, kelo-download-load, and openssl's look at the terms) starts
# its handshakes as OpenSSL does by itself, with an X25519 key share, as a
# launcher does; a host policy that puts another group first would cost both
# servers a second ClientHello each. KELO_BENCH_CLIENT_CONF names another
# OpenSSL configuration for the clients (the servers keep the host's).
printf '# OpenSSL defaults\n' >"$work/client-openssl.cnf"
client_conf=${KELO_BENCH_CLIENT_CONF:-$work/client-openssl.cnf}
# The terms a server's handshake ends with: group, cipher, session tickets sent.
tls_terms() { # port
  local out
  out=$( (sleep 1; echo) | OPENSSL_CONF=$client_conf timeout 5 openssl s_client -connect "127.0.0.1:$1" -tls1_3 -msg 2>&1) || true
  printf '%s, %s, %s ticket(s)%s' "$(awk '/Server Temp Key/ {print $4; exit}' <<<"$out" | tr -d ,)" \
    "$(awk '/Cipher is/ {print $NF; exit}' <<<"$out")" "$(grep -c '<<< TLS 1.3, Handshake .*NewSessionTicket' <<<"$out")" \
    "$([ "$(grep -c '>>> TLS 1.3, Handshake .*ClientHello' <<<"$out")" -gt 1 ] && echo ', after a retry' || true)"
}

run_on() { # cores (a taskset list, empty: any), command...; always in a subshell, which it becomes
  local on=$1
  shift
  if [ -n "$on" ]; then exec taskset -c "$on" "$@"; else exec "$@"; fi
}
start_kelo() { # cores
  run_on "$1" "$server" serve --data "$data" --listen "127.0.0.1:$kport" --quiet 2>"$work/kelo.log" &
  kelo_pid=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null -d '' "$kurl/api/health" && return
    sleep 0.1
  done
  echo "kelo-server did not start:" >&2
  cat "$work/kelo.log" >&2
  exit 1
}
start_nginx() { # workers, cores
  # nginx answers the health path with the very bytes kelo-server sends.
  local health user_line=""
  health=$(curl -sk -d '' "$kurl/api/health")
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100;
  client_body_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$nport ssl reuseport;
    ssl_protocols TLSv1.3;
    # The TLS terms kelo-server sets for itself: X25519 first, its order of
    # ciphers, one session ticket per handshake (nginx leaves OpenSSL's two).
    ssl_ecdh_curve X25519:prime256v1;
    ssl_prefer_server_ciphers on;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;
    ssl_conf_command NumTickets 1;
    ssl_certificate $data/tls.crt;
    ssl_certificate_key $data/tls.key;
    root $work/www;
    location = /authapi/api/health { default_type application/json; return 200 '$health'; }
    location = /release/kelo-bench.jar { alias $data/releases/1.0/kelo-bench.jar; }
  }
}
CONF
  run_on "$2" nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' 2>>"$work/nginx-error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$nurl/kelo-bench.jar" -r 0-0 && return
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx-error.log" >&2
  exit 1
}

lua() { # name, extra header lines
  cat > "$work/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
$2
LUA
}
lua post 'wrk.body = ""'
lua close 'wrk.body = ""
wrk.headers["Connection"] = "close"'
lua login 'wrk.body = "username=bench&password=bench-password"
wrk.headers["Connection"] = "close"'
cpu_ticks() { # processor time (user + system, clock ticks) of the given processes
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$total"
}
# Answers per second from wrk (it fails on any non-2xx answer), and the server
# processes' processor time per answer in microseconds: the answers/s depend
# on the cores wrk has, the processor time does not.
wrk_cores=""
wrk_threads=2
wrk_preload=""
rps() { # script, connections, url, server pids
  local script=$1 clients=$2 url=$3 out before after answers threads
  shift 3
  threads=$((wrk_threads < clients ? wrk_threads : clients))
  before=$(cpu_ticks "$@")
  out=$(OPENSSL_CONF=$client_conf LD_PRELOAD=$wrk_preload run_on "$wrk_cores" wrk -t"$threads" -c"$clients" -d"${seconds}s" \
    -s "$work/$script.lua" "$url") || { echo "wrk failed against $url: $out" >&2; exit 1; }
  after=$(cpu_ticks "$@")
  answers=$(awk '/requests in/ {print $1}' <<<"$out")
  if [ "$script" = login ]; then
    # A refused login (429, 503) is counted apart: logins/s counts the 2xx ones.
    refused=$(awk '/Non-2xx/ {print $5}' <<<"$out")
    echo "${refused:-0}" >>"$work/login.refused"
    echo "$(echo "($answers - ${refused:-0}) / $seconds" | bc -l) 0"
    return
  fi
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "wrk saw failed answers from $url:" >&2; echo "$out" >&2; exit 1; fi
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(echo "($after - $before) * 1000000 / $(getconf CLK_TCK) / $answers" | bc -l)"
}
# One new-connection round of wrk under perf record on the server's
# processes: what each shared object and symbol costs per connection.
profile_hz=4000
profile_round() { # name, N, url, server pids...
  local name=$1 n=$2 url=$3 out answers pids perf_pid to
  shift 3
  pids=$(tr ' ' ',' <<<"$*")
  to=$KELO_BENCH_PROFILE/new-conn.$n.$name
  perf record -q -g -F "$profile_hz" -o "$to.perf" -p "$pids" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  out=$(OPENSSL_CONF=$client_conf LD_PRELOAD=$wrk_preload run_on "$wrk_cores" wrk -t"$wrk_threads" -c$((16 * n)) \
    -d"${seconds}s" -s "$work/close.lua" "$url") || { echo "wrk failed against $url: $out" >&2; exit 1; }
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  answers=$(awk '/requests in/ {print $1}' <<<"$out")
  {
    printf '%s, %s cores: %s connections; us of processor time per connection, by shared object and symbol\n' \
      "$name" "$n" "$answers"
    perf report -i "$to.perf" --no-children --sort dso,sym --stdio -g none -F sample,dso,sym 2>/dev/null |
      awk -v per=$((1000000 / profile_hz)) -v answers="$answers" \
        '!/^#/ && NF >= 3 {us = $1 * per / answers; total += us; dso[$2] += us; $1 = ""; line[NR] = sprintf("%8.2f %s", us, $0)}
         END {printf "%8.2f in all (sampled)\n", total; for (d in dso) printf "%8.2f %s (all of it)\n", dso[d], d
              for (i in line) print line[i]}' | sort -k1,1 -g -r
  } >"$to.txt"
}
median() { # of column $1 of file $2
  cut -d' ' -f"$1" "$2" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
# A first round each, not counted: both start with their connections made,
# their caches filled and their allocators grown. Then the rounds alternate,
# so that a busy moment of this shared machine falls on both alike, and which
# server goes first turns with every round (the one that follows the other
# tends to pay for what the first left behind in the caches).
# shellcheck disable=SC2046 # one argument per worker
alternate() { # script, connections, result name
  local round
  rm -f "$work/$3".kelo "$work/$3".nginx
  rps "$1" "$2" "$kurl/api/health" "$kelo_pid" >/dev/null
  rps "$1" "$2" "$nurl/authapi/api/health" "$nginx_pid" $(pgrep -P "$nginx_pid") >/dev/null
  for ((round = 0; round < rounds; round++)); do
    if ((round % 2 == 1)); then
      rps "$1" "$2" "$nurl/authapi/api/health" "$nginx_pid" $(pgrep -P "$nginx_pid") >>"$work/$3.nginx"
    fi
    rps "$1" "$2" "$kurl/api/health" "$kelo_pid" >>"$work/$3.kelo"
    if ((round % 2 == 0)); then
      rps "$1" "$2" "$nurl/authapi/api/health" "$nginx_pid" $(pgrep -P "$nginx_pid") >>"$work/$3.nginx"
    fi
  done
}

# Downloads: the processor time of the server processes in nanoseconds (all
# their threads, from the scheduler's own count).
cpu_ns() {
  local total=0 p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*/schedstat; do total=$((total + $(cut -d' ' -f1 "$t" 2>/dev/null || echo 0))); done
  done
  echo "$total"
}
# A ticket per login, each login from a source address of its own
# (127.0.200.1 and up), so that no source nears its login rate.
logins_made=0
mint_tickets() { # count, file
  local i token dl source
  : >"$2"
  for ((i = 0; i < $1; i++)); do
    source=127.0.$((200 + logins_made / 250)).$((logins_made % 250 + 1))
    logins_made=$((logins_made + 1))
    token=$(curl -sk --interface "$source" -d 'username=bench&password=bench-password' "$kurl/api/login" |
      grep -o '"token":"[0-9a-f]*"' | cut -d'"' -f4)
    dl=$(curl -sk --interface "$source" -d "token=$token&version=1.0&launcher=1.2.5" "$kurl/api/download-prepare" |
      grep -o '"dl":"[0-9a-f]*"' | cut -d'"' -f4)
    [ -n "$dl" ] || { echo "server-bench: no download ticket from kelo-server" >&2; exit 1; }
    echo "$kurl/api/download?dl=$dl" >>"$2"
  done
}
suite=TLS_AES_128_GCM_SHA256
load_cores=""
# One round of downloads: "GB/s s-of-processor-time-per-GiB cipher refused",
# the last the requests that met a full queue (429) and were asked again.
fetch() { # url file, server pids...
  local urls=$1 before after out
  shift
  before=$(cpu_ns "$@")
  out=$(OPENSSL_CONF=$client_conf run_on "$load_cores" "$download_load" ${suite:+--ciphers "$suite"} \
    $((mib * 1048576)) "$urls") ||
    { echo "kelo-download-load failed on $urls" >&2; exit 1; }
  after=$(cpu_ns "$@")
  awk -v out="$out" -v ns=$((after - before)) 'BEGIN {
    split(out, f, " "); printf "%.4f %.4f %s %d\n", f[1] / f[2] / 1e9, ns / 1e9 / (f[1] / 1073741824), f[4], f[5] }'
}
# The rounds alternate kelo, nginx, one download then 64; a ticket serves
# four requests, so kelo's come four rounds at a time.
download_rounds() {
  local i round uses=0 nginx_pids
  read -ra nginx_pids <<<"$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  for ((i = 0; i < 64; i++)); do echo "$nurl/release/kelo-bench.jar"; done >"$work/nginx.64"
  head -1 "$work/nginx.64" >"$work/nginx.1"
  rm -f "$work"/dl.*.kelo "$work"/dl.*.nginx
  for ((round = 0; round <= rounds; round++)); do
    if [ "$uses" = 0 ]; then
      mint_tickets 65 "$work/tickets"
      head -1 "$work/tickets" >"$work/kelo.1"
      tail -n 64 "$work/tickets" >"$work/kelo.64"
      uses=4
    fi
    uses=$((uses - 1))
    local to=/dev/null
    for c in 1 64; do
      [ "$round" -gt 0 ] && to=$work/dl.$c.kelo
      fetch "$work/kelo.$c" "$kelo_pid" >>"$to"
      [ "$round" -gt 0 ] && to=$work/dl.$c.nginx
      fetch "$work/nginx.$c" "${nginx_pids[@]}" >>"$to"
    done
  done
}

if [ -n "$cores_list" ]; then
  c++ -O2 -shared -fPIC -o "$work/source_spread.so" bench/source_spread.cpp -ldl
  wrk_preload=$work/source_spread.so
  model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
  printf 'kelo-server and nginx on N cores, wrk on the other %s - N (%s, %s)\n' "$machine_cores" "$model" "$(uname -r)"
  if [ -z "$downloads_only" ]; then
    printf 'health: median of %d rounds of %d s; answers/s (us of processor time per answer)\n' "$rounds" "$seconds"
    printf '%5s | %-22s %-22s | %-22s %-22s | %9s %14s\n' N "kelo keep-alive" "nginx keep-alive" "kelo new conn." \
      "nginx new conn." "logins/s" "Argon2id alone"
  fi
  for n in ${cores_list//,/ }; do
    [ -n "$downloads_only" ] && break
    server_cores=0-$((n - 1))
    wrk_cores=$n-$((machine_cores - 1))
    wrk_threads=$((machine_cores - n))
    start_kelo "$server_cores"
    start_nginx "$n" "$server_cores"
    printf '%5s   TLS: kelo-server %s; nginx %s\n' "" "$(tls_terms "$kport")" "$(tls_terms "$nport")"
    alternate post $((64 * n)) keep
    alternate close $((16 * n)) new
    if [ -n "${KELO_BENCH_PROFILE:-}" ]; then
      profile_round kelo "$n" "$kurl/api/health" "$kelo_pid"
      # shellcheck disable=SC2046 # one argument per worker
      profile_round nginx "$n" "$nurl/authapi/api/health" $(pgrep -P "$nginx_pid")
    fi
    # Logins: 4 connections per hashing thread keep a little queue before
    # every thread, each login on a new connection from the next address.
    rm -f "$work/login.kelo" "$work/login.refused"
    rps login $((4 * n)) "$kurl/api/login" "$kelo_pid" >/dev/null
    for _ in $(seq "$rounds"); do rps login $((4 * n)) "$kurl/api/login" "$kelo_pid" >>"$work/login.kelo"; done
    stop_servers
    # Argon2id alone: N processes, one per core, each hashing one after another.
    alone=0
    for ((core = 0; core < n; core++)); do
      taskset -c "$core" "$hash_bench" "$seconds" >"$work/alone.$core" &
    done
    wait
    for ((core = 0; core < n; core++)); do alone=$((alone + $(cat "$work/alone.$core"))); done
    cell() { printf '%8.0f (%5.1f us)' "$(median 1 "$1")" "$(median 2 "$1")"; }
    printf '%5s | %-22s %-22s | %-22s %-22s | %9.1f %14.1f   (%s refused)\n' "$n" "$(cell "$work/keep.kelo")" \
      "$(cell "$work/keep.nginx")" "$(cell "$work/new.kelo")" "$(cell "$work/new.nginx")" \
      "$(median 1 "$work/login.kelo")" "$(echo "$alone / $seconds" | bc -l)" "$(paste -sd+ "$work/login.refused" | bc)"
  done
  cat "$data/releases/1.0/kelo-bench.jar" >/dev/null # page cache warm for both
  # What each server picks for a client that offers OpenSSL's default list.
  start_kelo 0
  start_nginx 1 0
  load_cores=1-$((machine_cores - 1))
  saved_suite=$suite
  suite=""
  mint_tickets 1 "$work/kelo.1"
  kelo_pick=$(fetch "$work/kelo.1" "$kelo_pid" | cut -d' ' -f3)
  echo "$nurl/release/kelo-bench.jar" >"$work/nginx.1"
  nginx_pick=$(fetch "$work/nginx.1" "$nginx_pid" | cut -d' ' -f3)
  suite=$saved_suite
  stop_servers
  printf 'downloads of %d MiB over TLS 1.3, kelo-download-load on the other cores offering %s alone\n' "$mib" "$suite"
  printf '  (to a client offering OpenSSL'"'"'s default list kelo-server picks %s, nginx %s)\n' "$kelo_pick" "$nginx_pick"
  printf 'median of %d alternating rounds: GB/s from the first request to the last byte (s of processor time per GiB)\n' \
    "$rounds"
  printf '%5s | %-20s %-20s | %-20s %-20s | %s\n' N "kelo, 1" "nginx, 1" "kelo, 64 at once" "nginx, 64 at once" \
    "kelo/nginx at 64: GB/s, processor time per GiB"
  for n in ${cores_list//,/ }; do
    load_cores=$n-$((machine_cores - 1))
    start_kelo "0-$((n - 1))"
    start_nginx "$n" "0-$((n - 1))"
    download_rounds
    stop_servers
    dcell() { printf '%6.2f (%6.3f s)' "$(median 1 "$1")" "$(median 2 "$1")"; }
    printf '%5s | %-20s %-20s | %-20s %-20s | %.2f, %.2f   (%d refused and asked again)\n' "$n" \
      "$(dcell "$work/dl.1.kelo")" "$(dcell "$work/dl.1.nginx")" "$(dcell "$work/dl.64.kelo")" \
      "$(dcell "$work/dl.64.nginx")" \
      "$(echo "$(median 1 "$work/dl.64.kelo") / $(median 1 "$work/dl.64.nginx")" | bc -l)" \
      "$(echo "$(median 2 "$work/dl.64.kelo") / $(median 2 "$work/dl.64.nginx")" | bc -l)" \
      "$(cat "$work"/dl.*.kelo | awk '{n += $4} END {print n}')"
    paste -d' ' "$work/dl.64.kelo" "$work/dl.64.nginx" | awk '
      {rate = rate sprintf(" %.2f", $1 / $5); cpu = cpu sprintf(" %.2f", $2 / $6)}
      END {printf "        kelo/nginx at 64, round by round: GB/s%s; processor time per GiB%s\n", rate, cpu}'
  done
  exit 0
fi

start_kelo ""
start_nginx 2 ""
printf 'TLS: kelo-server %s; nginx %s\n' "$(tls_terms "$kport")" "$(tls_terms "$nport")"
alternate post "$connections" health
kelo_rps=$(median 1 "$work/health.kelo")
kelo_us=$(median 2 "$work/health.kelo")
nginx_rps=$(median 1 "$work/health.nginx")
nginx_us=$(median 2 "$work/health.nginx")
round_ratios=$(paste -d' ' "$work/health.kelo" "$work/health.nginx" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $3}')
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
