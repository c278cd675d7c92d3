#!/usr/bin/env bash
# The whole check (README's test command; .ci/run calls it): installs what is missing, builds the
# tests with ASan+UBSan and runs them, the ThreadSanitizer programs, the release-only tests, the
# fuzzers' bounded runs and a smoke run of every benchmark, then the interface's type check, unit
# tests, production build and browser tests. Each phase prints its duration and the CPU time of
# the processes waited for in it ("phase <name>: N s (cpu M s)"; a background job counts where it
# ends, chromium's processes nowhere). The C++ layout check comes first: it takes seconds.
# The browser tests mostly wait, so they run in the background as soon as the program they drive is
# built, beside everything else, which runs at idle priority (only on CPU the browser tests leave
# unused), so the screens are not slowed and only the compile jobs wait.
# A browser test file that fails runs once more, alone; if it passes then, the log names it FLAKY.
# Three more background jobs start before the program is built, so no core waits on another
# job's last step: the npm packages and the interface's build (first, as the Debian packages are
# in); at idle priority the ThreadSanitizer and release-only trees; and once the npm packages are
# in, the interface's type check, lint, format check and unit tests. The fuzz tree follows the
# main tree's build, beside its tests. Each background job's output is printed when it ends.
#   QV_TEST_ONLY=cpp   only the C++ part (every tree and check above, no interface checks)
#   QV_TEST_ONLY=web   only the interface part (builds just the sanitized program it drives)
#   QV_JOBS=N          compile jobs (default: the cores, fewer when memory is short)
#   QV_FUZZ_TOTAL=S    seconds all fuzz harnesses share (default 90; at most 30 s each)
#   QV_BENCH_SMOKE=1   also runs every benchmark program once as a smoke test (they are always built;
#                      under the sanitizers the larger data sets take minutes each)
#   QV_E2E_SERIAL=1    the browser tests after the other checks instead of beside them
set -euo pipefail
cd "$(dirname "$0")/.."
ONLY="${QV_TEST_ONLY:-all}"
case "$ONLY" in all | cpp | web) ;; *)
  echo "test: QV_TEST_ONLY is cpp, web or unset (got '$ONLY')" >&2
  exit 2
  ;;
esac
CORES="$(nproc)"
# A unity batch under the sanitizers peaks near 1.5 GiB (2 GiB are kept for each): no more jobs
# than memory holds. The other trees build beside the main one with the memory left.
MEM_KB=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
MEM_JOBS=$((MEM_KB / (2 * 1024 * 1024)))
JOBS="${QV_JOBS:-$((MEM_JOBS < CORES ? (MEM_JOBS > 0 ? MEM_JOBS : 1) : CORES))}"
export QV_JOBS="$JOBS"
TREES_JOBS=$((MEM_KB / (2 * 1024 * 1024) - JOBS))
TREES_JOBS=$((TREES_JOBS < 1 ? 1 : TREES_JOBS > JOBS ? JOBS : TREES_JOBS))

# CPU seconds (user + system) of every finished child so far, in CPU_NOW. `times` runs in this
# shell: in a command substitution it would count only the subshell's own children.
CPU_FILE="$(mktemp)"
cpu() {
  times >"$CPU_FILE"
  CPU_NOW=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%d", t }' "$CPU_FILE")
}
T0=$(date +%s)
PHASE_START=$T0
PHASE_CPU=0
PHASE=""
phase() {
  local now c
  now=$(date +%s)
  cpu
  c=$CPU_NOW
  [ -n "$PHASE" ] && echo "phase $PHASE: $((now - PHASE_START)) s (cpu $((c - PHASE_CPU)) s)"
  PHASE="$1"
  PHASE_START=$now
  PHASE_CPU=$c
  [ -n "$PHASE" ] && echo "--- $PHASE" || true
}
trap '[ -n "$PHASE" ] && echo "phase $PHASE: FAILED after $(($(date +%s) - PHASE_START)) s"' ERR

BUILD="${QV_TEST_BUILD_DIR:-build-test}"
mkdir -p "$BUILD"
# handle_sigill: undefined behaviour in test code ends in a trap (cmake/Quorvane.cmake), reported
# by ASan with its stack.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_sigill=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Line tables only: a sanitizer's report still names files and lines, and the trees compile and
# link about a fifth faster than with full debug information.
DEBUG_INFO=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# Background jobs, each in a process group of its own (stopped if the run stops early), with their
# own phase figures; a job's log is printed when it ends.
stop_background() {
  if [ -n "${NPM_PID:-}" ]; then kill -TERM -- "-$NPM_PID" 2>/dev/null || true; fi
  if [ -n "${E2E_PID:-}" ]; then kill -TERM -- "-$E2E_PID" 2>/dev/null || true; fi
  if [ -n "${TREES_PID:-}" ]; then kill -TERM -- "-$TREES_PID" 2>/dev/null || true; fi
  if [ -n "${WEB_PID:-}" ]; then kill -TERM -- "-$WEB_PID" 2>/dev/null || true; fi
  if [ -n "${FUZZ_PID:-}" ]; then kill -TERM -- "-$FUZZ_PID" 2>/dev/null || true; fi
}
trap stop_background EXIT
# start_background VAR LOG FUNCTION: runs the function in the background, in a process group of
# its own (stopped with the run), its output in LOG, and puts its process id in VAR.
start_background() {
  local -n bg_pid="$1"
  set -m
  "$3" </dev/null >"$2" 2>&1 &
  # shellcheck disable=SC2034 # the caller's variable, by name
  bg_pid=$!
  set +m
}
# finish_background VAR LOG NAME: waits for the background job whose process id is in VAR, prints
# its log, and stops the run if it failed.
finish_background() {
  local -n pid_var="$1"
  local rc=0
  wait "$pid_var" || rc=$?
  pid_var=""
  cat "$2"
  if [ "$rc" != 0 ]; then
    echo "phase $3: FAILED (rc $rc)" >&2
    exit "$rc"
  fi
}
# yield_cpu PID: the process and what it starts run only on CPU nothing else wants (at nice 10
# compile jobs still took enough to slow the browser tests' screens by about a third).
yield_cpu() {
  chrt --idle -p 0 "$1" 2>/dev/null || { [ "$(nice)" -ge 10 ] || renice -n 10 -p "$1" >/dev/null; }
}

# What the C++ trees need (Debian packages, SQLite) first. The npm packages and the interface's
# build (web/dist: the program embeds it, the browser tests serve it) follow in the background: on
# a fresh clone they mostly waited on the network and the disk, with the cores idle, for half a minute.
phase setup
./scripts/setup.sh system
NPM_PID=""
NPM_LOG="$BUILD/npm.log"
run_npm() {
  PHASE=""
  CPU_FILE="$(mktemp)"
  phase npm
  ./scripts/setup.sh npm
  phase web-build
  (cd web && npm run build)
  phase ""
  rm -f "$CPU_FILE"
}
start_background NPM_PID "$NPM_LOG" run_npm
WEB_DIST="$(pwd)/web/dist"
if [ "$ONLY" != web ]; then
  phase cpp-format
  ./scripts/check-format.sh
fi

# The ThreadSanitizer and release-only trees need nothing of the main one: they build and run in
# the background from the start, with the compile jobs memory leaves beside the main tree's.
TREES_PID=""
TREES_LOG="$BUILD/trees.log"
# Behaviour that only release builds have (no development switch) runs a second time there.
run_release() {
  PHASE=""
  CPU_FILE="$(mktemp)"
  phase release-only
  RELEASE="${QV_TEST_RELEASE_BUILD_DIR:-build-test-release}"
  RELEASE_TESTS=(updater_test)
  cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${DEBUG_INFO[@]}" -DQV_SANITIZE=ON -DQV_DEV_BUILD=OFF -DQV_BENCH=OFF \
    -DQV_WEB_DIST="$WEB_DIST" >/dev/null
  cmake --build "$RELEASE" -j1 --target "${RELEASE_TESTS[@]}"
  for t in "${RELEASE_TESTS[@]}"; do
    "$(find "$RELEASE/src" -name "$t" -type f -executable | head -1)" --gtest_brief=1
  done
  phase ""
  rm -f "$CPU_FILE"
}
run_trees() {
  yield_cpu "$BASHPID"
  # The small release-only tree builds beside the ThreadSanitizer one, with one compile job of its
  # own: after it, it was the last half minute of the run, with cores to spare.
  local release_log="$BUILD/release-only.log" release_pid
  run_release >"$release_log" 2>&1 &
  # shellcheck disable=SC2034 # waited for by name (finish_background)
  release_pid=$!
  PHASE=""
  CPU_FILE="$(mktemp)"
  JOBS="$TREES_JOBS"
  export QV_JOBS="$JOBS"
  # The assistant's and the tool catalogue's programs once more under ThreadSanitizer (answers
  # stream on tasks of their own, read tools run in parallel), in a tree of just those.
  phase tsan
  TSAN="${QV_TEST_TSAN_BUILD_DIR:-build-test-tsan}"
  cmake -S . -B "$TSAN" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${DEBUG_INFO[@]}" -DQV_TSAN=ON -DQV_DEV_BUILD=ON -DQV_BENCH=OFF \
    -DQV_WEB_DIST="$WEB_DIST" >/dev/null
  cmake --build "$TSAN" -j"$JOBS" --target ai_test crmtools_test
  # As shards at once, like the main tree's tests: one by one they were this job's last minutes.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$TSAN" --output-on-failure -j"$CORES" -R '^(ai|crmtools)_test/[0-9]+$'
  phase ""
  rm -f "$CPU_FILE"
  finish_background release_pid "$release_log" release-only
}

# The readers of outside input under libFuzzer (their own clang-16 tree), sharing a bounded time.
# Started once the main tree is built, with its compile jobs: the memory they held is free then.
FUZZ_PID=""
FUZZ_LOG="$BUILD/fuzz.log"
run_fuzz() {
  PHASE=""
  CPU_FILE="$(mktemp)"
  phase fuzz
  ./scripts/fuzz.sh --total "${QV_FUZZ_TOTAL:-90}"
  phase ""
  rm -f "$CPU_FILE"
}

# The interface's other checks (its packages were installed by setup.sh with npm ci), in the
# background from the start too.
WEB_PID=""
WEB_LOG="$BUILD/web-checks.log"
run_web_checks() {
  yield_cpu "$BASHPID"
  PHASE=""
  CPU_FILE="$(mktemp)"
  cd web
  phase web-typecheck
  npm run typecheck
  phase web-lint
  npm run lint
  phase web-format
  npm run format:check
  phase web-unit
  npm test
  phase ""
  rm -f "$CPU_FILE"
}
if [ "$ONLY" != web ]; then
  start_background TREES_PID "$TREES_LOG" run_trees
  echo "test: the TSan and release-only trees running beside the main tree (log $TREES_LOG; $TREES_JOBS compile jobs)"
fi

# The main tree: every library, test program and benchmark once, with ASan+UBSan (configured
# after the other trees started: each configure keeps one core busy for several seconds).
phase cpp-configure
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${DEBUG_INFO[@]}" -DQV_SANITIZE=ON -DQV_DEV_BUILD=ON -DQV_BENCH=ON \
  -DQV_WEB_DIST="$WEB_DIST" >/dev/null

# The programs the browser tests drive (the app, and the MCP server its settings start) first, so
# they can start while the rest builds. The MCP server embeds nothing of the interface: it builds
# while the npm packages install.
phase cpp-build-mcp
cmake --build "$BUILD" -j"$JOBS" --target quorvane-mcp
phase npm-wait
finish_background NPM_PID "$NPM_LOG" npm
if [ "$ONLY" != cpp ]; then
  start_background WEB_PID "$WEB_LOG" run_web_checks
  echo "test: the interface's type check, lint, format check and unit tests running beside (log $WEB_LOG)"
  phase cpp-build-program
  cmake --build "$BUILD" -j"$JOBS" --target quorvane
  QUORVANE_BIN="$(realpath "$BUILD/src/app/quorvane")"
  phase web-harness
  (cd web && npm run build:harness)
fi

# The browser tests, in the background as soon as their program is built.
E2E_PID=""
E2E_LOG="$BUILD/web-e2e.log"
E2E_REPORT="$(pwd)/$BUILD/web-e2e.json"
run_e2e() {
  PHASE=""
  CPU_FILE="$(mktemp)"
  cd web
  phase web-e2e
  if ! QV_QUORVANE="$QUORVANE_BIN" npm run e2e -- --reporter=default --reporter=json --outputFile.json="$E2E_REPORT"; then
    # A file that failed runs once more, alone, on a fresh backend and data folder: a loaded
    # machine has shown rare screens that never reached their state. A file that passes then is
    # named as flaky below its first failure, which stays in the log; a second failure fails.
    local failed
    failed="$(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      console.log(r.testResults.filter((t) => t.status === "failed").map((t) => t.name).join(" "))' "$E2E_REPORT" || true)"
    [ -n "$failed" ] || return 1
    phase web-e2e-again
    echo "test: browser test files that failed, once more: $failed"
    # shellcheck disable=SC2086 # one argument per file
    QV_QUORVANE="$QUORVANE_BIN" QV_E2E_WORKERS=1 npm run e2e -- $failed
    echo "test: FLAKY browser test files (failed in the full run, passed alone): $failed"
  fi
  phase ""
  rm -f "$CPU_FILE"
}
if [ "$ONLY" != cpp ] && [ "${QV_E2E_SERIAL:-0}" != 1 ]; then
  start_background E2E_PID "$E2E_LOG" run_e2e
  echo "test: browser tests running beside the other checks (log $E2E_LOG)"
  # Everything started from here on yields the CPU to them.
  yield_cpu $$
fi

if [ "$ONLY" != web ]; then
  phase cpp-build
  cmake --build "$BUILD" -j"$JOBS"
  start_background FUZZ_PID "$FUZZ_LOG" run_fuzz
  echo "test: the fuzz tree running beside the tests (log $FUZZ_LOG; $JOBS compile jobs)"
  # The tests; with QV_BENCH_SMOKE=1 also every benchmark program once (label "bench").
  phase cpp-tests
  SMOKE=(-LE bench)
  [ "${QV_BENCH_SMOKE:-0}" = 1 ] && SMOKE=()
  ctest --test-dir "$BUILD" --output-on-failure -j"$CORES" ${SMOKE[@]+"${SMOKE[@]}"}
  phase cpp-trees-wait
  finish_background TREES_PID "$TREES_LOG" trees
  phase cpp-fuzz-wait
  finish_background FUZZ_PID "$FUZZ_LOG" fuzz
fi

if [ "$ONLY" != cpp ]; then
  phase web-checks-wait
  finish_background WEB_PID "$WEB_LOG" web-checks
  if [ -n "$E2E_PID" ]; then
    phase web-e2e-wait
    finish_background E2E_PID "$E2E_LOG" web-e2e
  else
    phase ""
    (run_e2e)
  fi
fi
phase ""
trap - ERR
cpu
echo "test: all passed in $(($(date +%s) - T0)) s (cpu $CPU_NOW s)"
rm -f "$CPU_FILE"
