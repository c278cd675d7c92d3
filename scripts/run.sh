#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD="${QV_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
if [ -x "$BUILD/src/app/quorvane" ]; then
  exec "$BUILD/src/app/quorvane" "$@"
fi
echo "run: the libraries are built; the quorvane program is not part of this build yet"
