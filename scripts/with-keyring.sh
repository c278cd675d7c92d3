#!/usr/bin/env bash
# Runs a test program inside a D-Bus session of its own with an unlocked gnome-keyring
# (secrets component only) in a throwaway HOME, then stops the daemon by its process id.
# The program learns whether the keyring is there from QV_KEYRING (ready or unavailable) and,
# when it is not, why from QV_KEYRING_WHY.
set -u
if [ -z "${QV_KEYRING_SESSION:-}" ]; then
  for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null; then
      QV_KEYRING=unavailable QV_KEYRING_WHY="$tool is not installed" exec "$@"
    fi
  done
  exec env QV_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@"
fi

home="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"

printf %s quorvane-test | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$home/daemon.env" 2>"$home/daemon.log" &
pid=$!
ready=""
# Asking the Secret Service before this daemon holds its name would have the bus start another
# one, in the real HOME, whose locked keyring wants a prompt: the name is awaited first (asking
# who holds a name starts nothing), then a lookup of nothing answers quietly once it serves.
owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
for _ in $(seq 1 600); do
  if owned && [ -z "$(secret-tool lookup service qv-probe account qv-probe 2>&1 >/dev/null)" ]; then
    ready=1
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -n "$ready" ]; then
  QV_KEYRING=ready "$@"
else
  QV_KEYRING=unavailable QV_KEYRING_WHY="gnome-keyring-daemon did not start: $(head -c 300 "$home/daemon.log")" "$@"
fi
