#!/usr/bin/env bash
# with-display.sh [XVFB_ARG ...] -- COMMAND ...: runs COMMAND under a virtual X display of its own.
# The server picks a free display number itself (-displayfd) and claims it atomically, so several
# of these can start at once; `xvfb-run -a` probes for a free number first and two runs started
# together can pick the same one.
set -euo pipefail
xvfb_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  xvfb_args+=("$1")
  shift
done
[ "${1:-}" = -- ] && shift
if [ $# = 0 ]; then
  echo "with-display: usage: with-display.sh [XVFB_ARG ...] -- COMMAND ..." >&2
  exit 2
fi
dir="$(mktemp -d)"
xvfb_pid=""
# shellcheck disable=SC2317 # run by the traps
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
Xvfb -displayfd 3 -nolisten tcp ${xvfb_args[@]+"${xvfb_args[@]}"} 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb_pid=$!
# The server writes its number once it accepts connections.
for _ in $(seq 300); do
  if [ "$(wc -l <"$dir/display")" -ge 1 ]; then break; fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with-display: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx '[0-9][0-9]*' "$dir/display"; then
  echo "with-display: Xvfb gave no display within 30 s" >&2
  exit 1
fi
DISPLAY=":$(head -1 "$dir/display")"
export DISPLAY
unset WAYLAND_DISPLAY
rc=0
"$@" || rc=$?
exit "$rc"
