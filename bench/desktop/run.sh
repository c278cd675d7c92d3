#!/usr/bin/env bash
# The desktop bridge measured in the real window (development Release build, virtual display):
#   bench/desktop/run.sh path/to/quorvane
set -euo pipefail
bin="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
inner() {
  HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" XDG_STATE_HOME="$tmp/state" QUORVANE_DATA_DIR="$tmp/data" \
    QUORVANE_TEST_SCRIPT="$here/bridge.js" "$bin" >/dev/null 2>&1 &
  local pid=$!
  local log="$tmp/state/app.quorvane.desktop/quorvane.log"
  for _ in $(seq 1 600); do
    if grep -q "perf: bench bridge" "$log" 2>/dev/null; then break; fi
    sleep 0.2
  done
  kill -TERM "$pid"; wait "$pid" || true
  grep -o "bench bridge.*ms bare.*ms" "$log"
}
export -f inner
export tmp here bin
mkdir -p "$tmp/home"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash -c inner 2>/dev/null
