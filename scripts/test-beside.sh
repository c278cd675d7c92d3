#!/usr/bin/env bash
# The checks that need build trees of their own: ai_test and crmtools_test under
# ThreadSanitizer, the release-only checks, and the fuzz harnesses. scripts/test.sh runs this
# beside the main tests; the compilers and the fuzzers run at the lowest priority, so they take
# only the cores the tests leave idle, while the tests here run at normal priority.
#   scripts/test-beside.sh <web dist folder>
set -euo pipefail
cd "$(dirname "$0")/.."
WEB_DIST="$1"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The assistant's and the tool catalogue's programs under ThreadSanitizer (answers stream on
# tasks of their own, read tools run in parallel), in a small build tree of just those.
TSAN="${QV_TEST_TSAN_BUILD_DIR:-build-test-tsan}"
cmake -S . -B "$TSAN" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_DEV_BUILD=ON -DQV_BENCH=OFF \
  -DQV_WEB_DIST="$WEB_DIST" >/dev/null
nice -n 19 cmake --build "$TSAN" -j"$(nproc)" --target ai_test crmtools_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$TSAN/src/ai/ai_test"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$TSAN/src/crmtools/crmtools_test"

# Behaviour that only release builds have (no development switch) runs a second time there.
RELEASE="${QV_TEST_RELEASE_BUILD_DIR:-build-test-release}"
RELEASE_TESTS=(updater_test)
cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_DEV_BUILD=OFF -DQV_BENCH=OFF \
  -DQV_WEB_DIST="$WEB_DIST" >/dev/null
nice -n 19 cmake --build "$RELEASE" -j"$(nproc)" --target "${RELEASE_TESTS[@]}"
for t in "${RELEASE_TESTS[@]}"; do
  "$(find "$RELEASE/src" -name "$t" -type f -executable | head -1)"
done

# The readers of outside input under libFuzzer (their own clang-16 tree), a bounded run each.
QV_FUZZ_NICE=19 nice -n 19 ./scripts/fuzz.sh "${QV_FUZZ_SECONDS:-30}"
echo "beside: all passed"
