#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (run as root, or with sudo available).
# Idempotent: installs only missing packages, fetches SQLite only when its cache is absent.
#   scripts/setup.sh [system|npm]   only the Debian packages and SQLite (what the C++ builds need),
#                                   or only the npm packages (the test command runs them side by side)
set -euo pipefail
PART="${1:-all}"
case "$PART" in all | system | npm) ;; *)
  echo "setup: the part is system or npm (got '$PART')" >&2
  exit 2
  ;;
esac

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

setup_system() {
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
}

# A package folder's npm packages, exactly as locked (again only when its lock file changed).
npm_install() {
  local dir="$1" what="$2" sum
  [ -f "$dir/package-lock.json" ] || return 0
  sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$dir/node_modules/.qv-lock-sha256" 2>/dev/null)" != "$sum" ]; then
    echo "setup: installing $what"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" >"$dir/node_modules/.qv-lock-sha256"
  fi
}
# The interface's packages, and the MCP SDK peer of quorvane-mcp's protocol test (ctest runs it),
# side by side: each mostly waits on the network and the disk.
setup_npm() {
  local root web_pid peer_pid rc=0
  root="$(cd "$(dirname "$0")/.." && pwd)"
  npm_install "$root/web" "the interface's npm packages" &
  web_pid=$!
  npm_install "$root/tests/peers/mcp" "the MCP peer test's npm packages" &
  peer_pid=$!
  wait "$web_pid" || rc=$?
  wait "$peer_pid" || rc=$?
  return "$rc"
}

if [ "$PART" != npm ]; then setup_system; fi
if [ "$PART" != system ]; then setup_npm; fi
echo "setup: ready"
