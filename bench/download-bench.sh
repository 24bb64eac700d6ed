#!/usr/bin/env bash
# Times the launcher's verified download of a file from a local HTTPS server
# against `curl -o` of the same URL, `curl -o` followed by `sha256sum`, and
# `curl -o` followed by a flush of the file (`sync`), in the same run; prints the ratios and the launcher's peak memory.
# Targets: faster than curl + sha256sum, within 1.3x of curl alone, peak memory
# under 32 MiB whatever the file size.
# usage: bench/download-bench.sh [build dir, default build/install-bench] [size MiB, default 512]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/install-bench}
mib=${2:-512}
if [ ! -x "$build/bin/kelo-download-bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kelo-download-bench -j2
fi
bin="$build/bin/kelo-download-bench"
profile="$build/test-profile"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/served.jar"
head -c $((mib * 1048576)) /dev/urandom > "$file"
size=$(stat -c %s "$file")
sum=$(sha256sum "$file" | cut -d' ' -f1)

"$bin" serve "$profile" "$file" "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
base="https://127.0.0.1:$port/authapi"
ticket=$(printf 'b%.0s' $(seq 64))
url="$base/api/download?dl=$ticket"
mkdir -p "$work/out"

kelo_fetch() { "$bin" fetch "$profile" "$base" "$ticket" "$work/out/kelo.jar" "$size" "$sum" > /dev/null; }
curl_fetch() { curl -sS --fail --cacert "$profile/tls.crt" -o "$work/out/curl.jar" "$url"; }
curl_and_sum() { curl_fetch && sha256sum "$work/out/curl.jar" > /dev/null; }
# The launcher flushes the file to the device before it accepts it; curl does
# not, so this contender adds the flush (sync of the one file).
curl_and_sync() { curl_fetch && sync "$work/out/curl.jar"; }

seconds() { # wall time of one run of the command
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
min() { if [ -z "$1" ] || (( $(echo "$2 < $1" | bc -l) )); then echo "$2"; else echo "$1"; fi; }

# Rounds interleave the contenders, so a busy moment of the machine hits all
# of them alike; each keeps its best time.
kelo_fetch  # warm the page cache and the server
load=$(cut -d' ' -f1-3 /proc/loadavg)
kelo_s="" curl_s="" curl_sum_s="" curl_sync_s=""
for _ in 1 2 3 4 5; do
  kelo_s=$(min "$kelo_s" "$(seconds kelo_fetch)")
  curl_s=$(min "$curl_s" "$(seconds curl_fetch)")
  curl_sum_s=$(min "$curl_sum_s" "$(seconds curl_and_sum)")
  curl_sync_s=$(min "$curl_sync_s" "$(seconds curl_and_sync)")
done
# One more run of each under /usr/bin/time -v: peak memory, and CPU time (user
# + system), which a busy machine disturbs less than wall time.
measure() { /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n -e 's/.*Maximum resident set size (kbytes): //p' \
  -e 's/.*User time (seconds): //p' -e 's/.*System time (seconds): //p' | tr '\n' ' '; echo; }
read -r kelo_user kelo_sys peak_kib < <(measure "$bin" fetch "$profile" "$base" "$ticket" "$work/out/kelo.jar" "$size" "$sum")
read -r curl_user curl_sys curl_peak_kib < <(measure curl -sS --fail --cacert "$profile/tls.crt" -o "$work/out/curl.jar" "$url")
kelo_cpu=$(echo "$kelo_user + $kelo_sys" | bc -l)
curl_cpu=$(echo "$curl_user + $curl_sys" | bc -l)

printf 'file: %s MiB over HTTPS from 127.0.0.1 (best of 5 interleaved rounds; load average %s on %s cores)\n' \
  "$mib" "$load" "$(nproc)"
printf 'kelo download + verify  %6.3f s\n' "$kelo_s"
printf 'curl -o                 %6.3f s   kelo/curl            = %.3f (target <= 1.30)\n' "$curl_s" \
  "$(echo "$kelo_s / $curl_s" | bc -l)"
printf 'curl -o + sha256sum     %6.3f s   kelo/(curl+sha256sum) = %.3f (target < 1.00)\n' "$curl_sum_s" \
  "$(echo "$kelo_s / $curl_sum_s" | bc -l)"
printf 'curl -o + sync          %6.3f s   kelo/(curl+sync)     = %.3f (the same durability)\n' "$curl_sync_s" \
  "$(echo "$kelo_s / $curl_sync_s" | bc -l)"
printf 'CPU time: kelo %.2f s, curl %.2f s   kelo/curl = %.3f\n' "$kelo_cpu" "$curl_cpu" \
  "$(echo "$kelo_cpu / $curl_cpu" | bc -l)"
printf 'kelo peak memory        %6.1f MiB (target < 32)\n' "$(echo "$peak_kib / 1024" | bc -l)"
printf 'curl peak memory        %6.1f MiB\n' "$(echo "$curl_peak_kib / 1024" | bc -l)"
