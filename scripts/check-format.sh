#!/usr/bin/env bash
# Every C++ file of ours (src, bench, tests) must be as .clang-format lays it out.
#   scripts/check-format.sh         exits 1 and names the files that differ
#   scripts/check-format.sh --fix   lays them out in place
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format not found (Debian package clang-format)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files 'src/*.cc' 'src/*.h' 'bench/*.cc' 'bench/*.h' 'tests/*.cc' 'tests/*.h')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 clang-format -i
  exit 0
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 clang-format --dry-run --Werror 2>"$out"; then
  grep -o '^[^:]*\.\(cc\|h\):' "$out" | sort -u | sed 's/:$//;s/^/check-format: not laid out: /'
  echo "check-format: run 'scripts/check-format.sh --fix'" >&2
  exit 1
fi
echo "check-format: ${#files[@]} C++ files laid out as .clang-format says"
