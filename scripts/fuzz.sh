#!/usr/bin/env bash
# Builds one fuzz target with AFL++ instrumentation and runs a time-boxed
# campaign from its seed corpus:
#   scripts/fuzz.sh <manifest|envelope|partial_meta|ticket> <seconds>
# The engine is Debian's AFL++. Its gcc-plugin compilers refuse Debian's g++ 12
# (a plugin version check), and clang 14 cannot parse this C++23 code, so the
# targets are instrumented by afl-g++, AFL++'s assembler-level instrumentation
# of g++. FUZZ_SANITIZE=1 builds them with ASan and UBSan (slower, finds more).
# Findings land in build/fuzz[-asan]/findings/<target>/default/{crashes,hangs};
# a second run on the same target continues the same campaign.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 <manifest|envelope|partial_meta|ticket> <seconds>" >&2
  exit 2
}
[ $# -eq 2 ] || usage
target=$1
seconds=$2
case "$target" in manifest | envelope | partial_meta | ticket) ;; *) usage ;; esac
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage
./scripts/install-deps.sh fuzz
command -v afl-fuzz > /dev/null && command -v afl-g++ > /dev/null || {
  echo "afl++ is missing: run scripts/install-deps.sh fuzz" >&2
  exit 1
}

build=build/fuzz
if [ "${FUZZ_SANITIZE:-0}" = 1 ]; then
  build=build/fuzz-asan
  export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
fi
launcher=()
if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$build/build.ninja" ]; then
  CC=afl-gcc CXX=afl-g++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_BUILD_TESTS=ON \
    -DKELO_WERROR=OFF "${launcher[@]}" > "$build.configure.log" 2>&1 || {
    cat "$build.configure.log" >&2
    exit 1
  }
fi
AFL_QUIET=1 cmake --build "$build" --target "fuzz-$target" -j "${FUZZ_JOBS:-2}"

findings="$build/findings/$target"
mkdir -p "$findings"
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_AUTORESUME=1
export AFL_SKIP_CRASHES=1 AFL_NO_AFFINITY=1
afl-fuzz -i "tests/fuzz/corpus/$target" -o "$findings" -V "$seconds" -t 2000 -- "$build/bin/fuzz-$target" @@ \
  > "$findings/afl-fuzz.log" 2>&1 || {
  tail -n 30 "$findings/afl-fuzz.log" >&2
  exit 1
}

stats="$findings/default/fuzzer_stats"
value() { sed -n "s/^$1 *: *//p" "$stats"; }
crashes=$(find "$findings/default/crashes" -type f -name 'id:*' 2> /dev/null | wc -l)
hangs=$(find "$findings/default/hangs" -type f -name 'id:*' 2> /dev/null | wc -l)
echo "fuzz-$target: $(value execs_done) executions in $(value run_time) s ($(value execs_per_sec)/s)," \
  "corpus $(value corpus_count), edges found $(value edges_found), crashes $crashes, hangs $hangs"
echo "findings: $findings/default"
[ "$crashes" -eq 0 ]
