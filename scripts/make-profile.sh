#!/usr/bin/env bash
# Creates a trust profile directory: an Ed25519 signing key, a self-signed TLS
# certificate, the four font files the server serves, and the profile.json that
# launchers are built with. Private keys are owner-only and never leave the
# directory; only public values reach profile.json.
#
# usage: make-profile.sh <dir> <base-url> [host ...]
# Does nothing when <dir>/profile.json already exists.
set -euo pipefail

dir=${1:?usage: make-profile.sh <dir> <base-url> [host ...]}
base_url=${2:?usage: make-profile.sh <dir> <base-url> [host ...]}
shift 2
hosts=("$@")
[ ${#hosts[@]} -gt 0 ] || hosts=(127.0.0.1 localhost)

if [ -f "$dir/profile.json" ]; then
  exit 0
fi

umask 077
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.making-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Ed25519 signing key: the raw 32-byte seed as hex (what kelo-server reads).
openssl genpkey -algorithm ed25519 -outform DER -out "$tmp/signing.der" 2>/dev/null
tail -c 32 "$tmp/signing.der" | xxd -p -c 64 > "$tmp/signing.key"
public_key=$(openssl pkey -inform DER -in "$tmp/signing.der" -pubout -outform DER | tail -c 32 | xxd -p -c 64)
rm -f "$tmp/signing.der"

# TLS certificate for the given hosts.
san=""
for h in "${hosts[@]}"; do
  if [[ $h =~ ^[0-9.]+$ || $h == *:* ]]; then san+="IP:$h,"; else san+="DNS:$h,"; fi
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/tls.key" -out "$tmp/tls.crt" -days 3650 \
  -subj "/CN=${hosts[0]}" -addext "subjectAltName=${san%,}" 2>/dev/null
fingerprint=$(openssl x509 -in "$tmp/tls.crt" -outform DER | sha256sum | cut -d' ' -f1)

# Font files: real TrueType faces from Debian's font packages.
mkdir -p "$tmp/fonts"
font_sources=(
  "anthropic-serif-regular.ttf:/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"
  "anthropic-serif-semibold.ttf:/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed-Bold.ttf"
  "anthropic-serif-bold.ttf:/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"
  "ib_zh.ttf:/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"
)
fonts_json=""
for entry in "${font_sources[@]}"; do
  name=${entry%%:*}
  src=${entry#*:}
  if [ ! -f "$src" ]; then
    echo "make-profile: missing font $src (run scripts/install-deps.sh)" >&2
    exit 1
  fi
  cp "$src" "$tmp/fonts/$name"
  size=$(stat -c %s "$tmp/fonts/$name")
  sum=$(sha256sum "$tmp/fonts/$name" | cut -d' ' -f1)
  fonts_json+="    {\"file\": \"$name\", \"size\": $size, \"sha256\": \"$sum\"},"$'\n'
done
fonts_json=${fonts_json%,$'\n'}

cat > "$tmp/profile.json" <<JSON
{
  "server_base_url": "$base_url",
  "pinned_cert_sha256": "$fingerprint",
  "server_public_key": "$public_key",
  "fonts": [
$fonts_json
  ]
}
JSON
chmod 644 "$tmp/profile.json" "$tmp/tls.crt"
chmod 600 "$tmp/signing.key" "$tmp/tls.key"
chmod 755 "$tmp" "$tmp/fonts"
chmod 644 "$tmp/fonts/"*
mv "$tmp"/* "$dir"/
