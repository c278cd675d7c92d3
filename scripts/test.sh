#!/usr/bin/env bash
# Installs what is missing, builds everything (tests with ASan+UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD="${QV_TEST_BUILD_DIR:-build-test}"
# The interface is built once (web/dist): the program embeds it and the browser tests serve it.
(cd web && npm run build)
WEB_DIST="$(pwd)/web/dist"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_DEV_BUILD=ON -DQV_BENCH=ON \
  -DQV_WEB_DIST="$WEB_DIST"
cmake --build "$BUILD" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The checks with build trees of their own run beside the tests below, in a process group of
# their own (stopped with this script), their output kept until the end.
BESIDE_LOG="$BUILD/beside.log"
setsid -w ./scripts/test-beside.sh "$WEB_DIST" >"$BESIDE_LOG" 2>&1 &
BESIDE=$!
trap 'kill -- -"$BESIDE" 2>/dev/null || true' EXIT

ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"

# The interface (its packages were installed by setup.sh with npm ci): type check, unit tests,
# production build, then the screens in Debian's chromium against the backend just built.
QUORVANE_BIN="$(realpath "$BUILD/src/app/quorvane")"
cd web
npm run typecheck
npm test
npm run build:harness
QV_QUORVANE="$QUORVANE_BIN" npm run e2e
cd ..

status=0
wait "$BESIDE" || status=$?
trap - EXIT
echo "---- ThreadSanitizer, release and fuzz checks ----"
cat "$BESIDE_LOG"
exit "$status"
