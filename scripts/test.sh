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
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"

# The assistant's and the tool catalogue's programs once more under ThreadSanitizer (answers stream
# on tasks of their own, read tools run in parallel), in a small second build tree of just those.
TSAN="${QV_TEST_TSAN_BUILD_DIR:-build-test-tsan}"
cmake -S . -B "$TSAN" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_DEV_BUILD=ON -DQV_BENCH=OFF \
  -DQV_WEB_DIST="$WEB_DIST"
cmake --build "$TSAN" -j"$(nproc)" --target ai_test crmtools_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$TSAN/src/ai/ai_test"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$TSAN/src/crmtools/crmtools_test"

# Behaviour that only release builds have (no development switch) runs a second time there.
RELEASE="${QV_TEST_RELEASE_BUILD_DIR:-build-test-release}"
RELEASE_TESTS=(updater_test)
cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_DEV_BUILD=OFF -DQV_BENCH=OFF \
  -DQV_WEB_DIST="$WEB_DIST"
cmake --build "$RELEASE" -j"$(nproc)" --target "${RELEASE_TESTS[@]}"
for t in "${RELEASE_TESTS[@]}"; do
  "$(find "$RELEASE/src" -name "$t" -type f -executable | head -1)"
done
# The readers of outside input under libFuzzer (their own clang-16 tree), a bounded run each.
./scripts/fuzz.sh "${QV_FUZZ_SECONDS:-30}"
# The interface (its packages were installed by setup.sh with npm ci): type check, unit tests,
# production build, then the screens in Debian's chromium against the backend just built.
QUORVANE_BIN="$(realpath "$BUILD/src/app/quorvane")"
cd web
npm run typecheck
npm test
npm run build:harness
QV_QUORVANE="$QUORVANE_BIN" npm run e2e
