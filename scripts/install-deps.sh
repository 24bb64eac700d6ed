#!/usr/bin/env bash
# Installs every Debian 12 package Kelo needs to build, test and run. Idempotent:
# when everything is present it only runs dpkg-query and exits.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl xxd
  libssl-dev libsodium-dev nlohmann-json3-dev libgtest-dev
  libcurl4-openssl-dev curl libcpp-httplib-dev libsqlite3-dev
  libimgui-dev libglfw3-dev libstb-dev libfontconfig-dev libgl1-mesa-dri
  xvfb xauth xdotool x11-apps x11-xserver-utils imagemagick
  fonts-dejavu-core fonts-dejavu-extra fonts-droid-fallback fonts-noto-cjk
  time bc
  wrk nginx-light sqlite3
  zenity xdg-utils libx11-dev
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev autoconf automake libtool
  libboost1.81-dev libpq-dev postgresql-15 haproxy afl++ ccache
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
