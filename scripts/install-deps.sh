#!/usr/bin/env bash
# Installs the Debian 12 packages Kelo needs, by purpose. Idempotent: when
# everything asked for is present it only runs dpkg-query and exits.
#
#   scripts/install-deps.sh [run] [package] [test] [bench] [fuzz] [all]
#
#   run      (the default) build the launcher and kelo-server and run them: the
#            main job, scripts/demo.sh
#   package  build their Debian packages with cpack (dpkg-shlibdeps from
#            dpkg-dev), their manual pages with help2man, and check them
#            with lintian
#   test     the test command: the test framework, an X server and input tools
#            for the window, PostgreSQL and HAProxy for the cluster tests,
#            promtool (prometheus) for the metrics and alert rules,
#            MinGW-w64 and Wine for the Windows build, and what `package` brings
#            for the package test
#   bench  the benchmarks' peer tools (nginx, wrk, sqlite3)
#   fuzz   AFL++ for scripts/fuzz.sh
set -euo pipefail

run=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl xxd ccache
  libssl-dev libsodium-dev nlohmann-json3-dev libcurl4-openssl-dev curl libsqlite3-dev
  libboost1.81-dev libpq-dev libargon2-dev
  libimgui-dev libglfw3-dev libstb-dev libfontconfig-dev libgl1-mesa-dri
  fonts-dejavu-core fonts-dejavu-extra fonts-droid-fallback fonts-noto-cjk
  zenity xdg-utils
)
test=(
  libgtest-dev libcpp-httplib-dev libx11-dev
  xvfb xauth xdotool x11-apps x11-xserver-utils imagemagick time bc sqlite3
  postgresql-15 haproxy prometheus
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev autoconf automake libtool
)
package=(dpkg-dev lintian help2man)
bench=(wrk nginx-light sqlite3 time bc linux-perf)
fuzz=(afl++)

packages=()
[ $# -gt 0 ] || set -- run
for purpose in "$@"; do
  case "$purpose" in
    run) packages+=("${run[@]}") ;;
    package) packages+=("${run[@]}" "${package[@]}") ;;
    test) packages+=("${run[@]}" "${package[@]}" "${test[@]}") ;;
    bench) packages+=("${run[@]}" "${package[@]}" "${test[@]}" "${bench[@]}") ;;
    fuzz) packages+=("${run[@]}" "${package[@]}" "${test[@]}" "${fuzz[@]}") ;;
    all) packages+=("${run[@]}" "${package[@]}" "${test[@]}" "${bench[@]}" "${fuzz[@]}") ;;
    *)
      echo "install-deps: unknown purpose '$purpose' (run, package, test, bench, fuzz, all)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
