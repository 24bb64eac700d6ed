#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32, posix threads, static) libraries that
# kelo.exe links: libsodium, OpenSSL 3.0, libcurl (HTTPS only, OpenSSL), GLFW
# and Dear ImGui with its GLFW + OpenGL 3 back ends, all from Debian's source
# packages at pinned versions. nlohmann-json and stb are header-only and are
# copied from the Linux packages' headers; GoogleTest is built from Debian's
# googletest sources for the Windows test programs.
#
#   scripts/windows-deps.sh [cache-folder]
#
# The default cache folder is per machine, outside the checkout, so a fresh
# clone reuses it: $KELO_CACHE_DIR/win-deps (KELO_CACHE_DIR defaults to
# ~/.cache/kelo).
#
# Prints the prefix folder of the finished libraries as its last line. The
# prefix is keyed on the pinned versions, the compiler and this script, and is
# used only once its "complete" marker exists: the marker is renamed into place
# after everything else, so an interrupted build is never taken for a finished
# one (the next run removes it and starts over).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${1:-${KELO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kelo}/win-deps}"
host=x86_64-w64-mingw32

# Pinned source versions. The newest security upload's source is sometimes
# missing from the mirror while an earlier one is there: pin what downloads.
sodium_version=1.0.18-1+deb12u1
openssl_version=3.0.20-1~deb12u2
curl_version=7.88.1-10+deb12u15
glfw_version=3.3.8-1
imgui_version=1.86+ds-1

log() { printf '%s\n' "$*" >&2; }

cc="$host-gcc-posix"
cxx="$host-g++-posix"
for tool in "$cc" "$cxx" "$host-ar" "$host-ranlib" "$host-windres" dpkg-source perl make cmake ninja autoreconf libtoolize; do
  if ! command -v "$tool" >/dev/null; then
    log "missing tool: $tool (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

compiler_id="$("$cxx" --version | head -n 1)"
script_sum="$(sha256sum "$0" | cut -c1-64)"
key="$(printf '%s\n' "$sodium_version" "$openssl_version" "$curl_version" "$glfw_version" "$imgui_version" \
  "$compiler_id" "$script_sum" "$(dpkg-query -W -f='${Version}' googletest nlohmann-json3-dev libstb-dev)" |
  sha256sum | cut -c1-16)"
dir="$cache/$key"
prefix="$dir/prefix"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [ -f "$dir/complete" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi

# Older keys are other versions or other scripts: not used again.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
rm -rf "$dir"
mkdir -p "$dir/src" "$prefix"
jobs="${KELO_JOBS:-2}"
start=$SECONDS

# A deb-src entry for the mirror the machine already uses, so that
# apt-get source can fetch the pinned sources.
ensure_deb_src() {
  # grep reads everything (no -q): an early exit would fail apt-cache with SIGPIPE.
  if apt-cache showsrc openssl 2>/dev/null | grep -x "Version: $openssl_version" >/dev/null; then
    return
  fi
  local list=/etc/apt/sources.list.d/kelo-deb-src.sources
  log "adding $list"
  local sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  local entries
  entries="$(grep -h -v '^#' /etc/apt/sources.list.d/debian.sources 2>/dev/null | sed 's/^Types: deb$/Types: deb-src/')"
  if [ -z "$entries" ]; then
    entries="$(printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n')"
  fi
  printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee "$list" >/dev/null
  "${sudo_cmd[@]}" apt-get update -q >&2
}
ensure_deb_src

# Unpacks a source package (Debian patches applied) into src/<name>.
fetch() {
  local package="$1" version="$2"
  log "source $package $version"
  (cd "$dir/src" && apt-get source -q "$package=$version" >"$dir/src/$package.log" 2>&1) || {
    cat "$dir/src/$package.log" >&2
    exit 1
  }
  local unpacked
  unpacked="$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)"
  mv "$unpacked" "$dir/src/$package"
}

fetch libsodium "$sodium_version"
fetch openssl "$openssl_version"
fetch curl "$curl_version"
fetch glfw3 "$glfw_version"
fetch imgui "$imgui_version"

export CC="$cc" CXX="$cxx" AR="$host-ar" RANLIB="$host-ranlib"

log "building libsodium"
(cd "$dir/src/libsodium" && autoreconf -fi >"$dir/libsodium.log" 2>&1 &&
  ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    CFLAGS="-O2" >>"$dir/libsodium.log" 2>&1 &&
  make -j"$jobs" >>"$dir/libsodium.log" 2>&1 && make install >>"$dir/libsodium.log" 2>&1) ||
  { tail -n 40 "$dir/libsodium.log" >&2; exit 1; }

# no-autoload-config: neither an openssl.cnf on the user's machine nor
# OPENSSL_CONF changes what the program's TLS accepts.
log "building OpenSSL"
(cd "$dir/src/openssl" &&
  env -u CC -u CXX -u AR -u RANLIB ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$prefix" \
    --libdir=lib --openssldir="$prefix/ssl" no-shared no-module no-autoload-config no-tests no-engine \
    no-legacy no-ui-console no-comp no-dso >"$dir/openssl.log" 2>&1 &&
  make -j"$jobs" CC="$cc" build_libs >>"$dir/openssl.log" 2>&1 &&
  make CC="$cc" install_dev >>"$dir/openssl.log" 2>&1) ||
  { tail -n 40 "$dir/openssl.log" >&2; exit 1; }

log "building libcurl"
(cd "$dir/src/curl" &&
  ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    --with-openssl="$prefix" --disable-openssl-auto-load-config --enable-http --disable-ftp --disable-file \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
    --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-ntlm \
    --disable-alt-svc --disable-hsts --disable-cookies --without-libpsl --without-brotli --without-zstd \
    --without-zlib --without-libidn2 --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-librtmp \
    --without-libssh2 --without-ca-bundle --without-ca-path --without-ca-fallback \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
    >"$dir/curl.log" 2>&1 &&
  make -j"$jobs" -C lib >>"$dir/curl.log" 2>&1 &&
  make -C lib install >>"$dir/curl.log" 2>&1 && make -C include install >>"$dir/curl.log" 2>&1 &&
  make install-pkgconfigDATA >>"$dir/curl.log" 2>&1) ||
  { tail -n 40 "$dir/curl.log" >&2; exit 1; }

log "building GLFW"
cmake -S "$dir/src/glfw3" -B "$dir/build-glfw" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF \
  >"$dir/glfw.log" 2>&1 &&
  cmake --build "$dir/build-glfw" -j "$jobs" >>"$dir/glfw.log" 2>&1 &&
  cmake --install "$dir/build-glfw" >>"$dir/glfw.log" 2>&1 ||
  { tail -n 40 "$dir/glfw.log" >&2; exit 1; }

# stb, as Debian's libstb: headers under include/stb and one static library
# with the image, TrueType and rectangle-packing implementations. Each step of
# these blocks ends the block on failure itself: `set -e` does not apply in a
# subshell whose status is tested.
log "building stb"
(
  mkdir -p "$dir/build-stb" "$prefix/lib/pkgconfig" && cp -r /usr/include/stb "$prefix/include/" || exit 1
  objects=()
  for part in image truetype rect_pack; do
    upper="$(printf '%s' "$part" | tr '[:lower:]' '[:upper:]')"
    # stb_truetype packs with stb_rect_pack only when its header comes first
    # (without it, a private packer with other structures: Dear ImGui's font
    # atlas would then read them wrongly).
    printf '#include <stb_rect_pack.h>\n#define STB_%s_IMPLEMENTATION\n#include <stb_%s.h>\n' "$upper" "$part" \
      >"$dir/build-stb/$part.c" || exit 1
    "$cc" -O2 -I"$prefix/include/stb" -c "$dir/build-stb/$part.c" -o "$dir/build-stb/$part.o" || exit 1
    objects+=("$dir/build-stb/$part.o")
  done
  rm -f "$prefix/lib/libstb.a"
  "$host-ar" rcs "$prefix/lib/libstb.a" "${objects[@]}" || exit 1
  cat >"$prefix/lib/pkgconfig/stb.pc" <<EOF || exit 1
prefix=$prefix
Name: stb
Description: stb single-file libraries
Version: 0
Cflags: -I\${prefix}/include/stb
Libs: -L\${prefix}/lib -lstb
EOF
) >"$dir/stb.log" 2>&1 || { tail -n 40 "$dir/stb.log" >&2; exit 1; }

# Dear ImGui: the core, imgui_stdlib and the GLFW + OpenGL 3 back ends, built
# as Debian builds it (stb from libstb), with the same include layout.
log "building Dear ImGui"
(
  src="$dir/src/imgui"
  obj="$dir/build-imgui"
  mkdir -p "$obj" "$prefix/include/imgui/backends" || exit 1
  sources=("$src"/imgui.cpp "$src"/imgui_draw.cpp "$src"/imgui_tables.cpp "$src"/imgui_widgets.cpp
    "$src"/imgui_demo.cpp "$src"/misc/cpp/imgui_stdlib.cpp "$src"/backends/imgui_impl_glfw.cpp
    "$src"/backends/imgui_impl_opengl3.cpp)
  objects=()
  for s in "${sources[@]}"; do
    o="$obj/$(basename "$s" .cpp).o"
    "$cxx" -O2 -I"$src" -I"$prefix/include" \
      -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION -DIMGUI_STB_RECT_PACK_FILENAME="<stb/stb_rect_pack.h>" \
      -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION -DIMGUI_STB_TRUETYPE_FILENAME="<stb/stb_truetype.h>" \
      -c "$s" -o "$o" || exit 1
    objects+=("$o")
  done
  rm -f "$prefix/lib/libimgui.a"
  "$host-ar" rcs "$prefix/lib/libimgui.a" "${objects[@]}" || exit 1
  cp "$src"/*.h "$src"/misc/cpp/imgui_stdlib.h "$prefix/include/imgui/" || exit 1
  cp "$src"/backends/*.h "$prefix/include/imgui/backends/" || exit 1
  cat >"$prefix/lib/pkgconfig/imgui.pc" <<EOF || exit 1
prefix=$prefix
Name: imgui
Description: Dear ImGui with the GLFW and OpenGL 3 back ends
Version: ${imgui_version%%+*}
Requires: stb
Cflags: -I\${prefix}/include/imgui
Libs: -L\${prefix}/lib -limgui
EOF
) >"$dir/imgui.log" 2>&1 || { tail -n 40 "$dir/imgui.log" >&2; exit 1; }

# Header-only libraries from the Linux packages.
log "copying the nlohmann-json headers"
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

log "building GoogleTest"
cmake -S /usr/src/googletest -B "$dir/build-gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >"$dir/gtest.log" 2>&1 &&
  cmake --build "$dir/build-gtest" -j "$jobs" >>"$dir/gtest.log" 2>&1 &&
  cmake --install "$dir/build-gtest" >>"$dir/gtest.log" 2>&1 ||
  { tail -n 40 "$dir/gtest.log" >&2; exit 1; }

for lib in sodium ssl crypto curl glfw3 stb imgui gtest gtest_main; do
  if [ ! -f "$prefix/lib/lib$lib.a" ]; then
    log "lib$lib.a is missing after the build"
    exit 1
  fi
done
rm -rf "$dir/src" "$dir"/build-*
touch "$dir/complete.tmp"
mv "$dir/complete.tmp" "$dir/complete"
log "Windows libraries built in $((SECONDS - start)) s"
printf '%s\n' "$prefix"
