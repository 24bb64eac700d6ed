#!/usr/bin/env bash
# The main job on the local machine: sets everything up, builds the launcher
# for the development trust profile, signs a sample release manifest with that
# profile's key and verifies a sample client file against it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

bin=build/release/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 /dev/urandom > "$work/kelo-demo-1.21.11.jar"
size=$(stat -c %s "$work/kelo-demo-1.21.11.jar")
sum=$(sha256sum "$work/kelo-demo-1.21.11.jar" | cut -d' ' -f1)
cat > "$work/payload.json" <<JSON
{"product": "kelo", "version": "1.21.11", "filename": "kelo-demo-1.21.11.jar", "size": $size, "sha256": "$sum"}
JSON
"$bin/kelo-server" sign-manifest --key .dev/profile/signing.key "$work/payload.json" > "$work/manifest.json"
echo "signed manifest:"
cat "$work/manifest.json"
"$bin/kelo" --verify-release "$work/manifest.json" "$work/kelo-demo-1.21.11.jar"
