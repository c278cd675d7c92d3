#!/usr/bin/env bash
# The desktop bridge measured in the real window (a development build, virtual display), on a
# database seeded with 100k contacts:
#   bench/desktop/run.sh path/to/quorvane
# Prints the bridge round trip beside the bare WebKit message round trip, the start-up snapshot
# through the bridge beside the same command over HTTP (`quorvane serve`, timed by curl), and
# the cost per event sent to both views.
set -euo pipefail
bin="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
log="$tmp/state/app.quorvane.desktop/quorvane.log"
cat >"$tmp/inner.sh" <<INNER
#!/usr/bin/env bash
HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" XDG_STATE_HOME="$tmp/state" QUORVANE_DATA_DIR="$tmp/data" \\
  QUORVANE_SEED=100000 QUORVANE_TEST_SCRIPT="$here/bridge.js" "$bin" >/dev/null 2>&1 &
pid=\$!
for _ in \$(seq 1 3000); do
  grep -q "perf: bench emit" "$log" 2>/dev/null && break
  sleep 0.2
done
kill -TERM \$pid; wait \$pid || true
INNER
chmod +x "$tmp/inner.sh"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$tmp/inner.sh" >/dev/null 2>&1 || true
grep -oE "bench bridge [^\"]*bare [^\"]*us" "$log"
grep -oE "bench snapshot bridge [^\"]*parse p50=[0-9.]+ms" "$log"
grep -oE "bench emit two views [^\"]*saw=[0-9]+" "$log"

# The same snapshot over HTTP from the development backend on the same database.
token="bench-$$"
HOME="$tmp/home" XDG_DATA_HOME="$tmp/xdg" XDG_STATE_HOME="$tmp/state" QUORVANE_DATA_DIR="$tmp/data" \
  QUORVANE_SERVE_TOKEN="$token" "$bin" serve 127.0.0.1:0 >"$tmp/serve.out" 2>&1 &
spid=$!
port=""
for _ in $(seq 1 600); do
  port="$(grep -oE 'http://127\.0\.0\.1:[0-9]+' "$tmp/serve.out" | head -1 | sed 's/.*://')" || true
  [ -n "$port" ] && break
  sleep 0.1
done
url="http://127.0.0.1:$port/invoke/get_bootstrap_data"
curl -s -o /dev/null -H "X-Quorvane-Token: $token" -X POST -d '' "$url"  # warm-up
times=()
for _ in $(seq 1 10); do
  times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Quorvane-Token: $token" -X POST -d '' "$url")")
done
size="$(curl -s -H "X-Quorvane-Token: $token" -X POST -d '' "$url" | wc -c)"
kill -TERM $spid; wait $spid || true
printf '%s\n' "${times[@]}" | sort -n | awk -v size="$size" '
  { t[NR] = $1 * 1000 } END { printf "bench snapshot http p50=%.3fms max=%.3fms bytes=%d\n", t[int((NR + 1) / 2)], t[NR], size }'
