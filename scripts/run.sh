#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD="${QV_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
# The window application is not part of this build yet: start the headless backend.
if [ $# -eq 0 ]; then set -- serve 127.0.0.1:1430; fi
exec "$BUILD/src/app/quorvane" "$@"
