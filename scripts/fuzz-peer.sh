#!/usr/bin/env bash
# Runs the hostile TLS peer against the API client for a while: random
# mutations of genuine answers (status lines, lengths, chunked coding, header
# floods, stalls, early closes) from a fresh seed, until the time is up.
#   scripts/fuzz-peer.sh <seconds> [<seed>]
# Builds kelo-fuzz-peer in the dev preset (FUZZ_PRESET=asan for the
# sanitizer build). A broken rule prints the case and its seed, which replays it:
#   build/<preset>/bin/kelo-fuzz-peer <cases> <seed>
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds> [<seed>]" >&2
  exit 2
fi
seconds=$1
seed=${2:-$(od -An -N6 -tu8 /dev/urandom | tr -d ' ')}
preset=${FUZZ_PRESET:-dev}

[ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" --target kelo-fuzz-peer -j "${FUZZ_JOBS:-2}" > /dev/null
"build/$preset/bin/kelo-fuzz-peer" 100000000 "$seed" "$seconds"
