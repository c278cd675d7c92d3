#!/usr/bin/env bash
# Builds the fuzz tree (clang-16, libFuzzer, ASan + UBSan) and runs every harness for a bounded
# time, a few at a time. A crash, a sanitizer report or a broken property fails the run and leaves
# the input beside the log in the work folder.
#   scripts/fuzz.sh [seconds per harness] [harness ...]
#   scripts/fuzz.sh --total SECONDS [harness ...]   the harnesses share a wall-clock budget: each
#                     gets SECONDS x (harnesses at once) / harnesses, at most 30 s
# QV_FUZZ_BUILD_DIR (build-fuzz), QV_FUZZ_JOBS (harnesses at once: nproc), QV_FUZZ_NICE (0),
# QV_JOBS (compile jobs: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
TOTAL=""
if [ "${1:-}" = "--total" ]; then
  TOTAL="${2:?--total needs seconds}"
  shift 2
  SECS=""
else
  SECS="${1:-30}"
  shift || true
fi
BUILD="${QV_FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${QV_FUZZ_JOBS:-$(nproc)}"
NICE="${QV_FUZZ_NICE:-0}"

start=$(date +%s)
# -O1 with line tables: a report still names files and lines, and the tree compiles in about
# a third of the CPU time of -O2 with full debug information (the runs are bounded by time anyway).
OPT="-O1 -gline-tables-only -DNDEBUG"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$OPT" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$OPT" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$BUILD" -j"${QV_JOBS:-$(nproc)}" --target fuzzers
echo "fuzz: tree built in $(($(date +%s) - start)) s"

WORK="$BUILD/fuzz-work"
mkdir -p "$WORK"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer; fi

# One harness: new inputs go to a work corpus of its own, the committed seeds are only read.
run_one() {
  local name="$1" bin="$2" seeds="$3" dict="${4:-}"
  local corpus="$WORK/$name" log="$WORK/$name.log"
  mkdir -p "$corpus"
  local args=(-max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$WORK/$name-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  if nice -n "$NICE" "$bin" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name ok: $(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 | sed 's/^#[0-9]*\s*DONE\s*//')"
  else
    echo "fuzz: $name FAILED (log $log)" >&2
    grep -E -A30 'property failed|ERROR: |runtime error' "$log" | head -60 >&2 || tail -40 "$log" >&2
    ls "$WORK/$name-"* 2>/dev/null >&2 || true
    return 1
  fi
}

mapfile -t lines < "$BUILD/fuzzers.txt"
if [ -n "$TOTAL" ]; then
  count=0
  for line in "${lines[@]}"; do
    [ -z "$line" ] && continue
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "${line%% *}"; then continue; fi
    count=$((count + 1))
  done
  at_once=$((count < JOBS ? count : JOBS))
  rounds=$(((count + at_once - 1) / (at_once > 0 ? at_once : 1)))
  SECS=$((TOTAL / (rounds > 0 ? rounds : 1)))
  [ "$SECS" -gt 30 ] && SECS=30
  [ "$SECS" -lt 5 ] && SECS=5
  echo "fuzz: $count harnesses, $at_once at a time, $SECS s each"
fi
failed=0
running=0
for line in "${lines[@]}"; do
  [ -z "$line" ] && continue
  read -r name bin seeds dict <<<"$line"
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  run_one "$name" "$bin" "$seeds" "${dict:-}" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
echo "fuzz: finished in $(($(date +%s) - start)) s"
exit "$failed"
