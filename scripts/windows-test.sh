#!/usr/bin/env bash
# The Windows build and its tests, on Linux: builds the Windows libraries
# (cached, scripts/windows-deps.sh), cross-builds kelo.exe, kelo-test.exe and
# the Windows test programs (preset "windows"), runs those under Wine in a
# fresh prefix set to Windows 10, then runs the command-line modes of
# kelo-test.exe under Wine against the Linux kelo-server-test on 127.0.0.1.
#
#   scripts/windows-test.sh
#
#   scripts/windows-test.sh --build-only   # the libraries and the build, no tests
#
# KELO_SERVER names the Linux server program (default the dev build's
# kelo-server-test, kelo-server with the tests' hooks, built when missing).
# Program output is always redirected: Wine's own console garbles UTF-8 on a
# terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/windows"
jobs="${KELO_JOBS:-2}"
log() { printf '==> %s\n' "$*"; }

started=$SECONDS
log "windows: libraries"
# KELO_WINDOWS_DEPS names a finished prefix of scripts/windows-deps.sh to use as is.
prefix="${KELO_WINDOWS_DEPS:-$(scripts/windows-deps.sh | tail -n 1)}"
log "windows: libraries ready after $((SECONDS - started)) s"

log "windows: configure and build"
# A build folder configured for other libraries (an earlier key) starts over:
# the packages found there are cached with their old paths.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "SODIUM_LIBDIR:INTERNAL=$prefix/lib" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake --preset windows -DKELO_WINDOWS_DEPS="$prefix" >/dev/null
cmake --build --preset windows -j "$jobs"
log "windows: built after $((SECONDS - started)) s"
if [ "${1:-}" = --build-only ]; then exit 0; fi

server="${KELO_SERVER:-$root/build/dev/bin/kelo-server-test}"
if [ ! -x "$server" ]; then
  log "building the Linux kelo-server-test"
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target kelo-server-test -j "$jobs"
fi

# A fresh Wine prefix, Windows 10, its server kept running for the whole run.
# Making one takes Wine most of a minute; a template made once per machine and
# Wine version (outside the checkout) is copied instead.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cache_dir="${KELO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kelo}"
template="$cache_dir/wine-prefix-$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)"
mkdir -p "$cache_dir"
(
  flock 9
  if [ ! -f "$template/.kelo-ready" ]; then
    rm -rf "$template" "$template.new"
    export WINEPREFIX="$template.new"
    wineboot -i >/dev/null 2>&1 || true
    winecfg -v win10 >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.kelo-ready"
    mv "$template.new" "$template"
  fi
) 9>"$cache_dir/wine-prefix.lock"
export WINEPREFIX="$build/wine-prefix"
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
cp -a "$template" "$WINEPREFIX"
wineserver -p
# Wine's font folder has none of the faces the window asks for by name: Debian's
# Noto CJK and DejaVu fonts stand in at those names (Microsoft YaHei and SimHei
# for Chinese, Georgia, its italic and SimSun for the Latin serif), so that a
# character the window cannot draw shows up in its missing-glyph count.
fonts_in_prefix="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts_in_prefix"
while read -r name source; do
  if [ ! -f "$source" ]; then
    echo "windows: the font $source is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  cp "$source" "$fonts_in_prefix/$name"
done <<'FONTS'
msyh.ttc /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
simhei.ttf /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf
georgia.ttf /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf
georgiai.ttf /usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf
simsun.ttc /usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc
FONTS
# Wine's own system processes start with the first program and live as long as
# the server: start them now, away from the pipes through which ctest reads a
# test's output (ctest would wait for them to close).
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
work=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
log "windows: Wine prefix ready after $((SECONDS - started)) s"

log "windows: test programs under Wine"
ctest --preset windows

# ---- Command-line modes against the Linux kelo-server --------------------
log "windows: command-line modes under Wine"
work="$(mktemp -d)"
data="$work/data"
port="$(sed -n 's|.*base_url": *"https://127.0.0.1:\([0-9]*\)/authapi".*|\1|p' "$build/test-profile/profile.json")"
[ -n "$port" ] || { echo "no port in the test profile" >&2; exit 1; }
cp -r "$build/test-profile" "$data"
chmod 600 "$data/signing.key"
user=winuser
password='pass word 1'
# The tests' password cost, the smallest (kelo-server-test reads it).
printf '%s\n' "$password" | KELO_TEST_PASSWORD_COST=min "$server" user add "$user" --data "$data" --password-stdin >/dev/null
head -c 150000 /dev/urandom >"$work/kelo-demo-1.21.1.jar"
head -c 300000 /dev/urandom >"$work/kelo-demo-1.21.11.jar"
head -c 70000 /dev/urandom >"$work/keloguard.dll"
"$server" release add --data "$data" --version 1.21.1 --jar "$work/kelo-demo-1.21.1.jar" >/dev/null
"$server" release add --data "$data" --version 1.21.11 --jar "$work/kelo-demo-1.21.11.jar" \
  --dll "$work/keloguard.dll" >/dev/null
# The launcher's own update: the Windows test launcher of the next version.
"$server" launcher add --data "$data" --version 1.2.6 --file "$build/bin/kelo-test-1.2.6.exe" \
  --platform windows-x86_64 >/dev/null
KELO_TEST_PASSWORD_COST=min "$server" serve --data "$data" --quiet &
server_pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

launcher="$build/bin/kelo-test.exe"
failures=0
check() {  # check <name> <condition...>
  local name="$1"
  shift
  if "$@"; then
    echo "  ok   $name"
  else
    echo "  FAIL $name"
    failures=$((failures + 1))
  fi
}
run() {  # run <name> <args...>: output in $work/<name>.out/.err, exit code in $work/<name>.rc
  local name="$1"
  shift
  set +e
  wine "$launcher" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  echo $? >"$work/$name.rc"
  set -e
}
rc() { cat "$work/$1.rc"; }
# The Windows name of a Linux path, through the prefix's Z: drive (the root).
# Computed here rather than by winepath, which under load has printed nothing.
winpath() { local p="$1"; printf 'Z:%s' "${p//\//\\}"; }
lastline() { tail -n 1 "$work/$1.out"; }
# The Linux path of a Windows path on the prefix's C: drive.
unixpath() { local p="${1#[Cc]:}"; printf '%s/drive_c%s' "$WINEPREFIX" "${p//\\//}"; }
# Every name in a folder with its kind, and every file's digest.
snapshot() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
# hold <name> <file> <milliseconds>: a second Windows program holds the file
# open without delete sharing, as the running game does, until release or the
# time is over; returns once the file is held.
holder_pid=""
hold() {
  rm -f "$work/$1.ready" "$work/$1.release"
  wine "$build/bin/kelo-hold-file.exe" "$(winpath "$2")" "$(winpath "$work/$1.ready")" \
    "$(winpath "$work/$1.release")" "$3" >"$work/$1.out" 2>"$work/$1.err" </dev/null &
  holder_pid=$!
  for _ in $(seq 1 400); do
    if [ -e "$work/$1.ready" ] || ! kill -0 "$holder_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  check "$1: the file is held" test -e "$work/$1.ready"
}
release() {  # release <name>: the holder lets go and ends
  touch "$work/$1.release"
  wait "$holder_pid" || true
}

# GUI-subsystem programs (no console window), needing only system DLLs.
for exe in kelo kelo-test; do
  check "$exe.exe is a GUI-subsystem program" \
    grep -q "Subsystem.*(Windows GUI)" <(x86_64-w64-mingw32-objdump -p "$build/bin/$exe.exe")
  check "$exe.exe needs only system DLLs" test -z "$(x86_64-w64-mingw32-objdump -p "$build/bin/$exe.exe" |
    sed -n 's/.*DLL Name: //p' | grep -viE '^(advapi32|crypt32|gdi32|kernel32|opengl32|shell32|user32|ws2_32|bcrypt|msvcrt|ole32)\.dll$')"
done

# Self-test: health, login, download and install of the newest release.
run selftest --selftest x "$user" "$password"
check "selftest exits 0" test "$(rc selftest)" = 0
check "selftest passes" test "$(lastline selftest)" = "SELFTEST PASS"
check "selftest writes nothing to stderr" test ! -s "$work/selftest.err"
check "selftest installs 1.21.11" grep -qx "\[5\] 下载安装 1.21.11 …" "$work/selftest.out"
check "selftest reports the installed size" grep -q "(300000 bytes)$" "$work/selftest.out"

# A planted OpenSSL configuration changes nothing.
printf 'openssl_conf = broken\n[broken\nthis is not a configuration\n' >"$work/openssl.cnf"
set +e
OPENSSL_CONF="$work/openssl.cnf" wine "$launcher" --selftest x "$user" "$password" 1.21.1 \
  >"$work/conf.out" 2>"$work/conf.err" </dev/null
echo $? >"$work/conf.rc"
set -e
check "OPENSSL_CONF is not read" test "$(rc conf)" = 0
check "selftest with version 1.21.1" grep -qx "\[5\] 下载安装 1.21.1 …" "$work/conf.out"

# The running game holds the installed client jar, which the newest release
# replaces: the install waits a few seconds for it, then puts everything back
# and asks for the game to be closed; the folder is as it was, no backup left.
client_jar_win="$(sed -n 's/^ *已安装: \(.*\) ([0-9]* bytes)$/\1/p' "$work/conf.out")"
client_jar="$(unixpath "$client_jar_win")"
check "the installed client jar is found" test -f "$client_jar"
client_mods="$(dirname "$client_jar")"
before="$(snapshot "$client_mods")"
hold jar-held "$client_jar" 60000
run selftest-held --selftest x "$user" "$password"
release jar-held
check "held jar: the install fails" test "$(rc selftest-held)" = 1
check "held jar: close the game, and the jar is named" \
  grep -qF "请关闭游戏后重试: " "$work/selftest-held.out"
check "held jar: the jar is named" grep -qF ": $client_jar_win" "$work/selftest-held.out"
check "held jar: the mods folder is as before, no backup left" test "$(snapshot "$client_mods")" = "$before"
# Held for less than that wait: the install goes through.
hold jar-brief "$client_jar" 1000
run selftest-brief --selftest x "$user" "$password"
release jar-brief
check "briefly held jar: the install completes" test "$(lastline selftest-brief)" = "SELFTEST PASS"
check "briefly held jar: the newest release replaced it" test ! -e "$client_jar"
check "briefly held jar: no backup left" test -z "$(ls -A "$client_mods" | grep brackenloft-backup || true)"

# Fonts into a mods folder given as a Windows path, its names outside ASCII
# (arguments arrive as UTF-8 and must not pass through the ANSI code page).
game="$work/游戏 Ü"
mkdir -p "$game/mods"
mods="$(winpath "$game/mods")"
run fonts --install-fonts "$mods"
check "fonts exit 0" test "$(rc fonts)" = 0
check "fonts final line" test "$(lastline fonts)" = "字体安装完成: $(winpath "$game/brackenloft/fonts")"
for f in "$data"/fonts/*; do
  check "font $(basename "$f") installed" cmp -s "$f" "$game/brackenloft/fonts/$(basename "$f")"
done
run fonts-usage --install-fonts
check "fonts usage on stderr" test "$(cat "$work/fonts-usage.err")" = "字体安装失败: 用法: --install-fonts <mods 文件夹>"
check "fonts usage exits 1" test "$(rc fonts-usage)" = 1

# The running game holds ib_zh.ttf, which is out of date: the install waits a
# few seconds for it, then gives up with the game named; the fonts folder is
# as it was, no backup left.
fonts_dir="$game/brackenloft/fonts"
printf 'out of date' >"$fonts_dir/ib_zh.ttf"
before="$(snapshot "$fonts_dir")"
hold font-held "$fonts_dir/ib_zh.ttf" 60000
run fonts-held --install-fonts "$mods"
release font-held
check "held font: the install fails" test "$(rc fonts-held)" = 1
check "held font: close the game, and the font is named" grep -qF \
  "写入安装文件失败，请关闭游戏后重试: 文件正被占用: $(winpath "$fonts_dir/ib_zh.ttf")" "$work/fonts-held.err"
check "held font: the fonts folder is as before, no backup left" test "$(snapshot "$fonts_dir")" = "$before"
hold font-brief "$fonts_dir/ib_zh.ttf" 1000
run fonts-brief --install-fonts "$mods"
release font-brief
check "briefly held font: the install completes" test "$(rc fonts-brief)" = 0
check "briefly held font: installed" cmp -s "$data/fonts/ib_zh.ttf" "$fonts_dir/ib_zh.ttf"
check "briefly held font: no backup left" test -z "$(ls -A "$fonts_dir" | grep brackenloft-backup || true)"

# Release verification with a manifest the server signs.
"$server" sign-manifest --data "$data" --release 1.21.11 >"$work/manifest.json"
run verify --verify-release "$(winpath "$work/manifest.json")" "$(winpath "$work/kelo-demo-1.21.11.jar")"
check "verify exits 0" test "$(rc verify)" = 0
check "verify prints CLIENT OK" grep -q "^CLIENT OK " "$work/verify.out"
mkdir -p "$work/发行 Ü"
cp "$work/manifest.json" "$work/kelo-demo-1.21.11.jar" "$work/发行 Ü/"
run verify-utf8 --verify-release "$(winpath "$work/发行 Ü/manifest.json")" \
  "$(winpath "$work/发行 Ü/kelo-demo-1.21.11.jar")"
check "verify in a folder named outside ASCII" grep -q "^CLIENT OK " "$work/verify-utf8.out"
run verify-bad --verify-release "$(winpath "$work/manifest.json")" "$(winpath "$work/kelo-demo-1.21.1.jar")"
check "verify of another file exits 1" test "$(rc verify-bad)" = 1
check "verify failure on stderr" grep -q "^VERIFY FAIL: " "$work/verify-bad.err"
mkdir -p "$work/folder/kelo-demo-1.21.11.jar"
run verify-folder --verify-release "$(winpath "$work/manifest.json")" \
  "$(winpath "$work/folder/kelo-demo-1.21.11.jar")"
check "a folder is not a release file" grep -qx "VERIFY FAIL: 待校验路径不是普通文件" "$work/verify-folder.err"

# Without standard handles the text is dropped and the mode still ends normally.
set +e
wine "$launcher" --verify-release "$(winpath "$work/manifest.json")" "$(winpath "$work/kelo-demo-1.21.11.jar")" \
  >&- 2>&- </dev/null
closed=$?
set -e
check "closed handles: still exit 0" test "$closed" = 0

# The launcher's own update: the running kelo.exe is kept as kelo.exe.old (a
# second name), and the new launcher is started from its staged name (it
# reports its version by running --version). Wine cannot replace the file of
# a running program, so the new launcher takes the name kelo.exe itself, in
# one replacing rename, once the old one has ended: kelo.exe never goes
# missing. kelo.exe.old goes once the new launcher has run through a start of
# its own, and --rollback puts a kept launcher back.
new_launcher="$build/bin/kelo-test-1.2.6.exe"
# until_taken_over <folder>: waits (30 s at most) until the new launcher holds
# kelo.exe there and has let go of the hand-over (and so of the update lock).
until_taken_over() {
  for _ in $(seq 1 600); do
    if cmp -s "$new_launcher" "$1/kelo.exe" && [ ! -e "$1/kelo.exe.update.handover" ]; then return 0; fi
    sleep 0.05
  done
  return 1
}
app="$work/应用 ü"
mkdir -p "$app"
cp "$launcher" "$app/kelo.exe"
set +e
wine "$app/kelo.exe" --update >"$work/update.out" 2>"$work/update.err" </dev/null
echo $? >"$work/update.rc"
set -e
check "update exits 0" test "$(rc update)" = 0
check "update says 1.2.5 → 1.2.6, the new launcher taking over" \
  test "$(lastline update)" = "登录器已更新: 1.2.5 → 1.2.6（新版本在本命令结束后接替登录器文件）"
check "update ran the new launcher" grep -qx "kelo 1.2.6" "$work/update.out"
check "update: the new launcher takes the name kelo.exe" until_taken_over "$app"
check "update: the previous launcher kept as kelo.exe.old" cmp -s "$launcher" "$app/kelo.exe.old"
wine "$app/kelo.exe" --update >"$work/update-again.out" 2>"$work/update-again.err" </dev/null || true
check "update again: already current" test "$(lastline update-again)" = "登录器已是最新版本: 1.2.6"
check "update again: the kept launcher goes after a start of the new one" test ! -e "$app/kelo.exe.old"
check "update: nothing else left beside the launcher" \
  test "$(ls -A "$app" | tr '\n' ' ')" = "kelo.exe kelo.exe.update.lock "
# The way back: the running launcher cannot replace its own file here, so a
# copy of it (kelo.exe.update.finish-<random>) renames the kept launcher onto
# kelo.exe in one step once the rolling-back launcher has ended; a later start
# removes the copy.
# until_rolled_back <folder>: waits (30 s at most) until the kept launcher
# holds kelo.exe there and the copy has let go of its record (and the lock).
until_rolled_back() {
  for _ in $(seq 1 600); do
    if cmp -s "$launcher" "$1/kelo.exe" && [ ! -e "$1/kelo.exe.update.rollback" ]; then return 0; fi
    sleep 0.05
  done
  return 1
}
# cleaned <folder>: a start (retried while the copy still ends) leaves only
# the launcher and its lock.
cleaned() {
  for _ in $(seq 1 40); do
    wine "$1/kelo.exe" --version >/dev/null 2>&1 </dev/null || true
    if [ "$(ls -A "$1" | tr '\n' ' ')" = "kelo.exe kelo.exe.update.lock " ]; then return 0; fi
    sleep 0.25
  done
  return 1
}
cp "$launcher" "$app/kelo.exe.old"
set +e
wine "$app/kelo.exe" --rollback >"$work/rollback.out" 2>"$work/rollback.err" </dev/null
echo $? >"$work/rollback.rc"
set -e
check "rollback exits 0" test "$(rc rollback)" = 0
check "rollback says the kept launcher takes over once it has ended" \
  grep -qx "已恢复旧版登录器: .*kelo\.exe（旧版本在本命令结束后接替登录器文件）" "$work/rollback.out"
check "rollback puts the kept launcher back" until_rolled_back "$app"
wine "$app/kelo.exe" --version >"$work/version-after.out" 2>&1 </dev/null || true
check "rollback: the launcher back runs" test "$(lastline version-after)" = "kelo 1.2.5"
check "rollback: a start removes the copy" cleaned "$app"

# The automatic rollback: a start of the new launcher finds the mark of an
# earlier start of it that died during its trial (the record and mark such a
# start leaves), and its copy puts the kept launcher back.
auto_app="$work/auto-rollback"
mkdir -p "$auto_app"
cp "$new_launcher" "$auto_app/kelo.exe"
cp "$launcher" "$auto_app/kelo.exe.old"
printf '1.2.6 0 0\n' >"$auto_app/kelo.exe.update.trial"
printf '1' >"$auto_app/kelo.exe.update.started"
set +e
wine "$auto_app/kelo.exe" --version >"$work/auto-rollback.out" 2>"$work/auto-rollback.err" </dev/null
echo $? >"$work/auto-rollback.rc"
set -e
check "automatic rollback: the start says so" \
  grep -qx "登录器 1.2.6 上次启动时异常退出，原登录器在本次启动结束后换回。" "$work/auto-rollback.err"
check "automatic rollback: the kept launcher is back" until_rolled_back "$auto_app"
check "automatic rollback: the trial is over" \
  test ! -e "$auto_app/kelo.exe.update.trial" -a ! -e "$auto_app/kelo.exe.update.started"
wine "$auto_app/kelo.exe" --version >"$work/auto-after.out" 2>&1 </dev/null || true
check "automatic rollback: the launcher back runs" test "$(lastline auto-after)" = "kelo 1.2.5"
check "automatic rollback: a start removes the copy" cleaned "$auto_app"

# A rollback killed at each of its steps: the rolling-back launcher held by
# the test hook and killed there, or its copy (a process the test did not
# start) ending itself at one of its steps, as a kill would. Right after,
# kelo.exe is there and runs (the launcher rolled back or the kept one), a
# start removes what the rollback left, and a later --rollback (retried
# while a copy still finishing holds the lock) completes.
killed_rollback() {  # killed_rollback <name> <environment...>
  local name="$1"
  shift
  kill_app="$work/rollback-$name"
  mkdir -p "$kill_app"
  cp "$new_launcher" "$kill_app/kelo.exe"
  cp "$launcher" "$kill_app/kelo.exe.old"
  env "$@" wine "$kill_app/kelo.exe" --rollback >"$work/rollback-$name.out" 2>&1 </dev/null &
  held=$!
}
after_rollback_kill() {  # after_rollback_kill <name>
  local name="$1"
  check "rollback killed at $name: kelo.exe is there" test -e "$kill_app/kelo.exe"
  wine "$kill_app/kelo.exe" --version >"$work/rollback-$name-version.out" 2>&1 </dev/null || true
  check "rollback killed at $name: kelo.exe runs" grep -qx "kelo 1.2.[56]" "$work/rollback-$name-version.out"
  if [ -e "$kill_app/kelo.exe.old" ]; then
    for _ in $(seq 1 40); do
      wine "$kill_app/kelo.exe" --rollback >"$work/rollback-$name-again.out" \
        2>"$work/rollback-$name-again.err" </dev/null || true
      if ! grep -q "正在更新或恢复" "$work/rollback-$name-again.err"; then break; fi
      sleep 0.25
    done
  fi
  check "rollback killed at $name: the kept launcher is back" until_rolled_back "$kill_app"
  check "rollback killed at $name: a start removes what is left" cleaned "$kill_app"
}
for step in rollback-copied rollback-started; do
  hold="$work/hold-$step"
  killed_rollback "$step" "KELO_TEST_HOLD_STEP=$step:$(winpath "$hold")"
  for _ in $(seq 1 600); do
    if [ -e "$hold.reached" ]; then break; fi
    sleep 0.05
  done
  check "rollback killed at $step: the step was reached" test -e "$hold.reached"
  kill -9 "$held" 2>/dev/null || true
  wait "$held" 2>/dev/null || true
  after_rollback_kill "$step"
done
for step in rollback-waited rolled-back; do
  hold="$work/die-$step"
  killed_rollback "$step" "KELO_TEST_DIE_AT_STEP=$step:$(winpath "$hold")"
  for _ in $(seq 1 600); do
    if [ -e "$hold.reached" ]; then break; fi
    sleep 0.05
  done
  check "rollback died at $step: the step was reached" test -e "$hold.reached"
  wait "$held" 2>/dev/null || true
  after_rollback_kill "$step"
done

# An update killed between any two steps of its swap: the updating launcher is
# held at one of its steps by the test hook and killed there; the new launcher
# (a process the test did not start) ends itself at one of its steps, as a
# kill would. Right after, kelo.exe is there and runs (the old launcher or the
# new one), a start cleans what the update left, and the next update
# completes (retried while a launcher still finishing holds the update lock).
killed_update() {  # killed_update <name> <environment...>: an update with that hook, killed or dying at its step
  local name="$1"
  shift
  kill_app="$work/kill-$name"
  mkdir -p "$kill_app"
  cp "$launcher" "$kill_app/kelo.exe"
  env "$@" wine "$kill_app/kelo.exe" --update >"$work/kill-$name.out" 2>&1 </dev/null &
  held=$!
}
after_kill() {  # after_kill <name>
  local name="$1"
  check "killed at $name: kelo.exe is there" test -e "$kill_app/kelo.exe"
  wine "$kill_app/kelo.exe" --version >"$work/kill-$name-version.out" 2>&1 </dev/null || true
  check "killed at $name: kelo.exe runs" grep -qx "kelo 1.2.[56]" "$work/kill-$name-version.out"
  for _ in $(seq 1 40); do
    wine "$kill_app/kelo.exe" --update >"$work/kill-$name-again.out" 2>"$work/kill-$name-again.err" </dev/null || true
    if ! grep -q "正在更新或恢复" "$work/kill-$name-again.err"; then break; fi
    sleep 0.25
  done
  check "killed at $name: the next update completes" until_taken_over "$kill_app"
  check "killed at $name: nothing of the update left" \
    test -z "$(ls -A "$kill_app" | grep -E '\.update\.(handover|[0-9a-f]{16})$' || true)"
}
for step in locked verified kept started accepted; do
  hold="$work/hold-$step"
  killed_update "$step" "KELO_TEST_HOLD_STEP=$step:$(winpath "$hold")"
  for _ in $(seq 1 600); do
    if [ -e "$hold.reached" ]; then break; fi
    sleep 0.05
  done
  check "killed at $step: the step was reached" test -e "$hold.reached"
  kill -9 "$held" 2>/dev/null || true
  wait "$held" 2>/dev/null || true
  after_kill "$step"
done
for step in reported waited recorded took-over; do
  hold="$work/die-$step"
  killed_update "$step" "KELO_TEST_DIE_AT_STEP=$step:$(winpath "$hold")"
  for _ in $(seq 1 600); do
    if [ -e "$hold.reached" ]; then break; fi
    sleep 0.05
  done
  check "died at $step: the step was reached" test -e "$hold.reached"
  wait "$held" 2>/dev/null || true
  after_kill "$step"
done

# The window opens under Xvfb (a screenshot is kept in build/windows/window.png).
display=""
for n in $(seq 90 120); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
find_window() {  # find_window <title pattern>: the first visible window of that title (30 s at most)
  local id=""
  for _ in $(seq 1 120); do
    id="$(DISPLAY="$display" xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)"
    if [ -n "$id" ]; then break; fi
    sleep 0.25
  done
  echo "$id"
}
# show_window <name> <size> <screenshot>: the window opens at that size and
# keeps running; what fits on the screen is kept as the screenshot.
show_window() {
  local name="$1" size="$2" shot="$3" pid id geometry
  DISPLAY="$display" KELO_TEST_MISSING_GLYPHS_FILE="$(winpath "$work/$name.glyphs")" wine "$build/bin/kelo-test.exe" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pid=$!
  id="$(find_window '^Kelo$')"
  check "$name: the window opens" test -n "$id"
  if [ -n "$id" ]; then
    sleep 3
    geometry="$(DISPLAY="$display" xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: //p')"
    check "$name: the window is $size" test "$geometry" = "$size"
    check "$name: the window is still running" kill -0 "$pid"
    check "$name: every character has its glyph" test "$(cat "$work/$name.glyphs" 2>/dev/null || echo none)" = 0
    DISPLAY="$display" import -window root "$shot" 2>/dev/null || true
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
show_window window 780x660 "$build/window.png"

# The update from the window: a click on "立即更新" in the foot (once the check
# has answered; clicked until the update has taken its lock). The old window
# ends, the new launcher's window comes up from its staged name and takes the
# name kelo.exe once the old one has ended, and kelo.exe.old goes once that
# window has stayed up for a while.
win_app="$work/window-update"
mkdir -p "$win_app"
cp "$launcher" "$win_app/kelo.exe"
DISPLAY="$display" wine "$win_app/kelo.exe" >"$work/window-update.out" 2>"$work/window-update.err" </dev/null &
old_window=$!
id="$(find_window '^Kelo$')"
check "window update: the window opens" test -n "$id"
if [ -n "$id" ]; then
  for _ in $(seq 1 60); do
    if [ -e "$win_app/kelo.exe.update.lock" ]; then break; fi
    DISPLAY="$display" xdotool mousemove --window "$id" 160 628 click 1 >/dev/null 2>&1 || true
    sleep 0.5
  done
  check "window update: the click starts the update" test -e "$win_app/kelo.exe.update.lock"
  for _ in $(seq 1 600); do
    if ! kill -0 "$old_window" 2>/dev/null; then break; fi
    sleep 0.1
  done
  check "window update: the old window ends" test -n "$(kill -0 "$old_window" 2>/dev/null || echo ended)"
  check "window update: the new launcher takes the name kelo.exe" until_taken_over "$win_app"
  new_id="$(find_window '^Kelo$')"
  check "window update: the new window is up" test -n "$new_id"
  for _ in $(seq 1 300); do
    if [ ! -e "$win_app/kelo.exe.old" ]; then break; fi
    sleep 0.1
  done
  check "window update: the kept launcher goes once the new window has stayed up" test ! -e "$win_app/kelo.exe.old"
  check "window update: nothing else left beside the launcher" \
    test "$(ls -A "$win_app" | tr '\n' ' ')" = "kelo.exe kelo.exe.update.lock "
  # Closed through its own close button, so that no window is left for the
  # dialogs below.
  DISPLAY="$display" xdotool mousemove --window "$new_id" 754 26 click 1 >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    if [ -z "$(DISPLAY="$display" xdotool search --onlyvisible --name '^Kelo$' 2>/dev/null || true)" ]; then break; fi
    sleep 0.1
  done
  check "window update: the new window closes" \
    test -z "$(DISPLAY="$display" xdotool search --onlyvisible --name '^Kelo$' 2>/dev/null || true)"
fi
kill "$old_window" 2>/dev/null || true
wait "$old_window" 2>/dev/null || true

# The window's folder actions without the window. "Open folder" creates the
# typed folder and shows it in explorer; the folder picker (the shell's
# dialog, typed into through the X server) answers with the folder typed into
# it, or nothing when cancelled.
probe="$build/bin/kelo-desktop-probe.exe"
opened="$work/打开 ü"
DISPLAY="$display" timeout 60 wine "$probe" open "$(winpath "$opened")" \
  >"$work/open.out" 2>"$work/open.err" </dev/null || true
check "open folder: reported" test "$(cat "$work/open.out")" = "OPENED"
check "open folder: the folder is made" test -d "$opened"
check "open folder: explorer shows it" test -n "$(find_window '^打开 ü$')"

wait_for_picker() { find_window '^Select Folder$' >/dev/null; sleep 1; }
keys() { DISPLAY="$display" xdotool "$@" >/dev/null 2>&1 || true; }
chosen="$work/选择 ü"
mkdir -p "$chosen"
# Typing into a dialog that is drawn but not yet taking input loses the
# keys; a second try tells that apart from a picker that answers wrongly.
for try in 1 2; do
  DISPLAY="$display" timeout 60 wine "$probe" pick >"$work/pick.out" 2>"$work/pick.err" </dev/null &
  pick_pid=$!
  wait_for_picker
  keys type --delay 30 "$(winpath "$chosen")"
  keys key Return
  sleep 2
  keys key Escape
  wait "$pick_pid" || true
  if [ "$(cat "$work/pick.out")" = "PICKED $(winpath "$chosen")" ]; then break; fi
  log "folder picker: try $try gave '$(cat "$work/pick.out")'"
done
check "folder picker: the typed folder" test "$(cat "$work/pick.out")" = "PICKED $(winpath "$chosen")"
DISPLAY="$display" timeout 60 wine "$probe" pick >"$work/cancel.out" 2>"$work/cancel.err" </dev/null &
pick_pid=$!
wait_for_picker
keys key Escape
wait "$pick_pid" || true
check "folder picker: cancelled" test "$(cat "$work/cancel.out")" = "CANCELLED"

# At 200 % (Wine's display setting, what a Windows laptop's scale sets) the
# window opens twice as large and is laid out at that scale, not stretched.
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f >/dev/null 2>&1
show_window window-200 1560x1320 "$build/window-200.png"
wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 || true

kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true

if [ "$failures" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err; do
    echo "--- $(basename "$f")"
    cat "$f"
  done
  echo "windows: $failures command-line checks failed" >&2
  exit 1
fi
log "windows: all tests passed after $((SECONDS - started)) s"
