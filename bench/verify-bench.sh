#!/usr/bin/env bash
# Times `kelo --verify-release` on a 512 MiB file against `openssl dgst -sha256`
# and `sha256sum` on the same file in the same run; prints the ratios and
# kelo's peak memory. Target: within 10 % of openssl, under 16 MiB peak.
# usage: bench/verify-bench.sh [build dir, default build/release] [size MiB, default 512]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-512}
if [ ! -x "$build/bin/kelo" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target kelo
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/kelo-bench.jar"
head -c $((mib * 1048576)) /dev/urandom > "$file"
size=$(stat -c %s "$file")
sum=$(sha256sum "$file" | cut -d' ' -f1)
printf '{"product":"kelo","version":"bench","filename":"kelo-bench.jar","size":%s,"sha256":"%s"}' "$size" "$sum" \
  > "$work/manifest.json"
cat "$file" > /dev/null  # warm the page cache for every contender

best() { # best wall time in seconds over 3 runs of the command
  local best_s=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    local t
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best_s" ] || (( $(echo "$t < $best_s" | bc -l) )); then best_s=$t; fi
  done
  echo "$best_s"
}

kelo_s=$(best "$build/bin/kelo" --verify-release "$work/manifest.json" "$file")
openssl_s=$(best openssl dgst -sha256 "$file")
sha256sum_s=$(best sha256sum "$file")
peak_kib=$(/usr/bin/time -f %M "$build/bin/kelo" --verify-release "$work/manifest.json" "$file" 2>&1 >/dev/null | tail -1)

printf 'file: %s MiB\n' "$mib"
printf 'kelo --verify-release  %6.3f s\n' "$kelo_s"
printf 'openssl dgst -sha256   %6.3f s   kelo/openssl   = %.3f (target <= 1.10)\n' "$openssl_s" "$(echo "$kelo_s / $openssl_s" | bc -l)"
printf 'sha256sum              %6.3f s   kelo/sha256sum = %.3f\n' "$sha256sum_s" "$(echo "$kelo_s / $sha256sum_s" | bc -l)"
printf 'kelo peak memory       %6.1f MiB (target < 16)\n' "$(echo "$peak_kib / 1024" | bc -l)"
