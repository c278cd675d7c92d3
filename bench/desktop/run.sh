#!/usr/bin/env bash
# The desktop bridge measured in the real window (a development build, virtual display):
#   bench/desktop/run.sh path/to/quorvane
set -euo pipefail
bin="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
cat >"$tmp/inner.sh" <<INNER
#!/usr/bin/env bash
HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" XDG_STATE_HOME="$tmp/state" QUORVANE_DATA_DIR="$tmp/data" \\
  QUORVANE_TEST_SCRIPT="$here/bridge.js" "$bin" >/dev/null 2>&1 &
pid=\$!
for _ in \$(seq 1 600); do
  grep -q "perf: bench bridge" "$tmp/state/app.quorvane.desktop/quorvane.log" 2>/dev/null && break
  sleep 0.2
done
kill -TERM \$pid; wait \$pid || true
INNER
chmod +x "$tmp/inner.sh"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$tmp/inner.sh" >/dev/null 2>&1 || true
grep -oE "bench bridge p50=[0-9.]+ms p99=[0-9.]+ms bare p50=[0-9.]+ms p99=[0-9.]+ms" "$tmp/state/app.quorvane.desktop/quorvane.log"
