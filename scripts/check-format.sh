#!/usr/bin/env bash
# The C++ lines changed since a base commit (default: main) must be as .clang-format lays them
# out. Only changed lines are checked, so the tree needs no mass reformat first.
#   scripts/check-format.sh [BASE]    exits 1 and prints the wanted layout when a line differs
set -euo pipefail
cd "$(dirname "$0")/.."
base="${1:-main}"
if ! command -v git-clang-format >/dev/null; then
  echo "check-format: git-clang-format not found (Debian package clang-format)" >&2
  exit 2
fi
out="$(git clang-format --diff --extensions cc,h "$base" -- src bench 2>&1 || true)"
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files") echo "check-format: changed C++ lines are formatted"; exit 0 ;;
esac
printf '%s\n' "$out"
echo "check-format: run 'git clang-format $base' to lay these lines out" >&2
exit 1
