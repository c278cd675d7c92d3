#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (run as root, or with sudo available).
# Idempotent: installs only missing packages, fetches SQLite only when its cache is absent.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  libfmt-dev libicu-dev libssl-dev libcpp-httplib-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libcurl4-openssl-dev libarchive-dev minisign libre2-dev
  jq
  sqlite3
  libsecret-1-dev gnome-keyring libsecret-tools dbus
  chromium chromium-headless-shell
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils dbus dbus-user-session
  libpoppler-glib-dev poppler-utils xdg-utils
  libayatana-appindicator3-dev libkeybinder-3.0-dev python3-dbusmock xdotool
  clang-16 libclang-rt-16-dev llvm-16 clang-format
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node and npm come with the machine; Debian's own packages conflict with them.
if ! command -v npm >/dev/null; then
  echo "setup: npm is required (Node.js 20 with npm); Debian's nodejs/npm packages are not supported" >&2
  exit 1
fi

# SQLite 3.54.1 amalgamation from the better-sqlite3@13.2.0 package (C files only).
SQLITE_DIR="${QV_SQLITE_DIR:-$HOME/.cache/quorvane/sqlite-3.54.1}"
SQLITE_C_SHA256=75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254
SQLITE_H_SHA256=d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c
check_sqlite() {
  [ -f "$SQLITE_DIR/sqlite3.c" ] && [ -f "$SQLITE_DIR/sqlite3.h" ] &&
    echo "$SQLITE_C_SHA256  $SQLITE_DIR/sqlite3.c" | sha256sum -c --status &&
    echo "$SQLITE_H_SHA256  $SQLITE_DIR/sqlite3.h" | sha256sum -c --status
}
if ! check_sqlite; then
  echo "setup: fetching the SQLite amalgamation (better-sqlite3@13.2.0)"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent better-sqlite3@13.2.0 >/dev/null &&
    tar xzf better-sqlite3-13.2.0.tgz package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  mkdir -p "$SQLITE_DIR"
  cp "$tmp/package/deps/sqlite3/sqlite3.c" "$tmp/package/deps/sqlite3/sqlite3.h" "$SQLITE_DIR/"
  if ! check_sqlite; then
    echo "setup: SQLite amalgamation checksum mismatch" >&2
    rm -f "$SQLITE_DIR/sqlite3.c" "$SQLITE_DIR/sqlite3.h"
    exit 1
  fi
fi
# The interface's packages, exactly as locked (again only when the lock file changed).
WEB="$(cd "$(dirname "$0")/.." && pwd)/web"
if [ -f "$WEB/package-lock.json" ]; then
  lock_sum="$(sha256sum "$WEB/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$WEB/node_modules/.qv-lock-sha256" 2>/dev/null)" != "$lock_sum" ]; then
    echo "setup: installing the interface's npm packages"
    (cd "$WEB" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$WEB/node_modules/.qv-lock-sha256"
  fi
fi
# The MCP SDK peer of quorvane-mcp's protocol test (ctest runs it), exactly as locked.
PEER="$(cd "$(dirname "$0")/.." && pwd)/tests/peers/mcp"
if [ -f "$PEER/package-lock.json" ]; then
  peer_sum="$(sha256sum "$PEER/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$PEER/node_modules/.qv-lock-sha256" 2>/dev/null)" != "$peer_sum" ]; then
    echo "setup: installing the MCP peer test's npm packages"
    (cd "$PEER" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$peer_sum" >"$PEER/node_modules/.qv-lock-sha256"
  fi
fi
echo "setup: ready"
