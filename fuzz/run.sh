#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz and runs each one for SECONDS, as many at once as there are cores
# (ZERAV_FUZZ_JOBS); with TARGETs, only those.
# Exits 1 when a target finds a crash, a leak, a timeout or an out-of-memory.
#
#   fuzz/run.sh [SECONDS] [TARGET...]      (default: 30 seconds, every target)
#
# ZERAV_FUZZ_BUILD_DIR names another build directory; ZERAV_CORPUS_DIR another folder of
# real documents than ../shared/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${ZERAV_FUZZ_BUILD_DIR:-build-fuzz}
corpus=${ZERAV_CORPUS_DIR:-../shared/corpus}

# Target -> the dictionaries of fuzz/dict it uses.
declare -A dicts=(
  [frame]="json" [operations]="json" [chat]="json" [config]="toml" [vault]="json" [zip]="zip" [ole]="ole" [xml]="xml"
  [xlsx]="xml zip" [extract]="zip xml pdf" [rebuild_docx]="zip xml" [rebuild_xlsx]="zip xml"
  [rebuild_pptx]="zip xml" [rebuild_pdf]="pdf" [pdf_cmap]="pdf" [pdf_font]="pdf"
)
all=(frame operations chat config vault zip xml xlsx extract rebuild_docx rebuild_xlsx rebuild_pptx rebuild_pdf
  pdf_cmap pdf_font ole)
targets=("${all[@]}")
(($#)) && targets=("$@")
for t in "${targets[@]}"; do
  [ -n "${dicts[$t]+set}" ] || { echo "unknown target '$t'; targets: ${all[*]}" >&2; exit 2; }
done

start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 -DZERAV_FUZZ=ON -DZERAV_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null
ninja -C "$build" -j2 zerav_fuzz
echo "== fuzz build: $((SECONDS - start)) s"

# Seeds written anew each run: fixture documents and the pieces of the real ones.
seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/zerav_fuzz_seeds" "$seeds" "$corpus"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
# Stacks with function names and lines (llvm-19 has the symbolizer that reads clang 19's output).
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
# One target per core at a time; each keeps its own corpus, findings and log.
jobs_max=${ZERAV_FUZZ_JOBS:-$(nproc)}
run_target() {
  local t=$1 status=0
  local corpus_out=$build/fuzz-corpus/$t  # what the target found, kept between runs
  local findings=$build/fuzz-findings/$t/ # crash-*, leak-*, timeout-*, oom-*
  local log=$build/fuzz-logs/$t.log dict=$build/fuzz-logs/$t.dict
  mkdir -p "$corpus_out" "$findings" "$seeds/$t" "$(dirname "$log")"
  for d in ${dicts[$t]}; do cat "fuzz/dict/$d.dict"; done >"$dict"
  local committed=()
  [ -d "fuzz/seeds/$t" ] && committed=("fuzz/seeds/$t")
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -dict="$dict" \
    -artifact_prefix="$findings" -print_final_stats=1 \
    "$corpus_out" "${committed[@]}" "$seeds/$t" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz-logs/$t.status"
}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  echo "== fuzz $t: ${seconds} s"
  run_target "$t" &
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  log=$build/fuzz-logs/$t.log
  status=$(cat "$build/fuzz-logs/$t.status")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  found=$(sed -n 's/.*Test unit written to \(.*\)/\1/p' "$log" | tr '\n' ' ')
  if ((status != 0)); then
    failed+=("$t")
    echo "== $t failed:"
    grep -E 'ERROR: |SUMMARY: |runtime error|fuzz check failed|^ +#[0-9]+ ' "$log" | head -40 || true
    echo "full log: $log"
  fi
  summary+=("$(printf '%-13s %10s execs  %-22s %s' "$t" "${execs:-?}" "${cov:-cov: ?}" \
    "${found:-$( ((status)) && echo "exit $status, see $log" || echo "no findings")}")")
done

echo "== fuzz summary ($((SECONDS - start)) s in all)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "findings in: ${failed[*]} (inputs under $build/fuzz-findings/; fuzz/README.md says what next)" >&2
  exit 1
fi
