#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD="${QV_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
# With a display the window application starts; without one, the headless backend.
if [ $# -eq 0 ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: starting the desktop window (a display is set)" >&2
  else
    echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): starting the backend on http://127.0.0.1:1430" >&2
    set -- serve 127.0.0.1:1430
  fi
fi
# The launcher entry for this build (the badge and the window's icon are keyed to it).
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$APPS"
sed "s|^Exec=.*|Exec=$(realpath "$BUILD/src/app/quorvane")|" src/desktop/resources/app.quorvane.desktop.desktop \
  >"$APPS/app.quorvane.desktop.desktop"
exec "$BUILD/src/app/quorvane" "$@"
