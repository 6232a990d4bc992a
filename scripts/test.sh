#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in a release build and in
# an AddressSanitizer + UndefinedBehaviorSanitizer build; then runs every fuzz target for
# 30 seconds (fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
bash scripts/setup.sh
echo "== setup in $((SECONDS - start)) s"

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

run_suite() {
  local dir=$1; shift
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DZERAV_WERROR="$werror" "$@" >/dev/null
  ninja -C "$dir"
  echo "== $dir built in $((SECONDS - start)) s"
  start=$SECONDS
  ctest --test-dir "$dir" --output-on-failure -j2
  echo "== $dir tested in $((SECONDS - start)) s"
}

echo "== release build"
run_suite build -DCMAKE_BUILD_TYPE=Release
echo "== sanitizer build (address, undefined)"
# -O1, as the sanitizers' own guides suggest: it compiles the library code some 40% faster
# than -O2 (the whole build here: 746 s against 986 s), and the tests ran no slower.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERAV_SANITIZE=ON -DZERAV_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
echo "== fuzz targets (libFuzzer, address, undefined), 30 s each"
bash fuzz/run.sh 30
