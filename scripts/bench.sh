#!/usr/bin/env bash
# Builds the benchmarks in Release and prints every benchmark beside its floor (raw SQLite, or
# a bare server, doing the least the same work needs) as a ratio.
#
#   scripts/bench.sh                      every benchmark program
#   scripts/bench.sh suite deals          only suite_bench and deals_bench
#   QV_BENCH_FILTER='/100000' scripts/bench.sh suite      (a filter must match the floors too)
#   scripts/bench.sh suite -- --benchmark_repetitions=5    (medians are then compared)
#   scripts/bench.sh web                  only the interface's measurements (web/bench)
#
# The scale suite's data sets are built once and cached (QV_BENCH_CACHE, default
# $TMPDIR/qv-bench-cache); the first run at 100k contacts spends about a quarter of a minute
# building it.
set -euo pipefail
cd "$(dirname "$0")/.."

programs=()
web=0
named=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  named=1
  if [ "$1" = "web" ]; then web=1; else programs+=("${1%_bench}_bench"); fi
  shift
done
[ "$named" = 0 ] && web=1
[ "${1:-}" = "--" ] && shift
extra=("$@")

./scripts/setup.sh

BUILD="${QV_BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF -DQV_TESTS=OFF -DQV_BENCH=ON >/dev/null

# The interface's measurements, each beside its floor: bundle size, the sorted contact insert,
# and start-up against the Release program.
web_bench() {
  cmake --build "$BUILD" -j"${QV_JOBS:-$(nproc)}" --target quorvane >/dev/null
  local bin
  bin="$(realpath "$BUILD/src/app/quorvane")"
  (cd web && npm run --silent build >/dev/null && npm run --silent build:harness >/dev/null &&
    node bench/bundle.mjs && npm run --silent bench && QV_QUORVANE="$bin" node bench/bootstrap.mjs &&
    node bench/cursor.mjs && QV_QUORVANE="$bin" node bench/board.mjs && QV_QUORVANE="$bin" node bench/contacts.mjs &&
    QV_QUORVANE="$bin" node bench/reports.mjs && node bench/assistant.mjs && QV_QUORVANE="$bin" node bench/deals.mjs && QV_QUORVANE="$bin" node bench/today.mjs)
}
if [ "$named" = 1 ] && [ ${#programs[@]} -eq 0 ]; then
  web_bench
  exit 0
fi
cmake --build "$BUILD" -j"${QV_JOBS:-$(nproc)}" >/dev/null

if [ ${#programs[@]} -eq 0 ]; then
  for b in "$BUILD"/bench/*_bench; do programs+=("$(basename "$b")"); done
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for p in "${programs[@]}"; do
  bin="$BUILD/bench/$p"
  if [ ! -x "$bin" ]; then
    echo "bench: no benchmark program $p" >&2
    exit 1
  fi
  echo "running $p ..." >&2
  # The PDF renderer needs a display and a session bus.
  runner=()
  if [ "$p" = pdf_bench ]; then runner=(dbus-run-session -- xvfb-run -a); fi
  if ! ${runner[@]+"${runner[@]}"} "$bin" --benchmark_filter="${QV_BENCH_FILTER:-.}" --benchmark_out="$out/$p.json" \
    --benchmark_out_format=json ${extra[@]+"${extra[@]}"} >"$out/$p.log" 2>&1; then
    cat "$out/$p.log" >&2
    exit 1
  fi
  # One line per run: medians when repeated, else the single runs.
  jq -r --arg p "${p%_bench}" '
    (.benchmarks | map(select(.run_type == "aggregate" and .aggregate_name == "median"))) as $med
    | (if ($med | length) > 0 then $med else (.benchmarks | map(select(.run_type == "iteration"))) end)
    | .[]
    | [$p, .run_name, (.real_time | tostring), .time_unit, (.label // ""),
       (if .error_occurred then .error_message else "" end)]
    | @tsv' "$out/$p.json" >>"$out/runs.tsv"
done

# Floors of benchmarks whose floor is not named <name>Floor, <name>RawFloor or
# BM_Floor<name without its first word>: program, benchmark, floor; "a+b" adds two floors
# (work done in two steps), "a|b" takes the faster of two. Floors are matched with the same
# arguments and are not listed as rows of their own.
cat >"$out/pairs.tsv" <<'EOF'
scoring	BM_RecomputeNothingChanged	BM_FloorFiveReads
scoring	BM_RecomputeAfterWeightChange	BM_FloorFiveReads+BM_FloorWriteScores
scoring	BM_ContactsReadByName	BM_FloorContactsRead
dedupe	BM_DedupeScan	BM_RawEmailGroupingQuery
dedupe	BM_DedupeScanWithoutNameIndex	BM_RawEmailGroupingQuery
deals	BM_MoveWithinColumn	BM_FloorMove
deals	BM_MoveAcrossStages	BM_FloorMove
deals	BM_MoveRenumber	BM_FloorRenumberOneStatement|BM_FloorRenumberPerRow
bootstrap	BM_BootstrapJSON	BM_SqliteFloor
bootstrap	BM_BootstrapLoad	BM_SqliteFloor
bootstrap	BM_BootstrapLoadThenEncode	BM_SqliteFloor
views	BM_ViewsCounts	BM_FloorCounts
commands	BM_InvokeContactGet	BM_ReadVContactGet
backup	BM_BackupNow	BM_FloorVacuumInto
backup	BM_Snapshot	BM_FloorVacuumInto
backup	BM_Restore	BM_FloorRestore
EOF

awk -F '\t' '
  function ns(v, u) { return v * (u == "s" ? 1e9 : u == "ms" ? 1e6 : u == "us" ? 1e3 : 1) }
  function human(x) {
    if (x == "") return "-"
    if (x >= 1e9) return sprintf("%.3g s", x / 1e9)
    if (x >= 1e6) return sprintf("%.3g ms", x / 1e6)
    if (x >= 1e3) return sprintf("%.3g us", x / 1e3)
    return sprintf("%.3g ns", x)
  }
  function isFloor(prog, name,   base) {
    base = name; sub(/\/.*/, "", base)
    return name ~ /^BM_Floor|Floor(\/|$)|^BM_Raw/ || ((prog SUBSEP base) in listedFloor)
  }
  # The time of one floor expression for the arguments args; "" when a part is missing.
  function floorTime(prog, expr, args,   parts, n, i, t, sum, best, alts, m, j) {
    n = split(expr, parts, "+")
    sum = 0
    for (i = 1; i <= n; i++) {
      m = split(parts[i], alts, "|")
      best = ""
      for (j = 1; j <= m; j++) {
        t = tm[prog SUBSEP alts[j] args]
        if (t != "" && (best == "" || t < best)) best = t
      }
      if (best == "") return ""
      sum += best
    }
    return sum
  }
  FILENAME ~ /pairs/ {
    pair[$1 SUBSEP $2] = $3
    n = split($3, names, /[+|]/)
    for (i = 1; i <= n; i++) listedFloor[$1 SUBSEP names[i]] = 1
    next
  }
  {
    tm[$1 SUBSEP $2] = ns($3, $4)
    order[++rows] = $1 SUBSEP $2
    label[$1 SUBSEP $2] = $5
    err[$1 SUBSEP $2] = $6
  }
  END {
    printf "%-10s %-50s %10s %10s %7s  %s\n", "program", "benchmark", "time", "floor", "ratio", "note"
    for (r = 1; r <= rows; r++) {
      split(order[r], k, SUBSEP)
      prog = k[1]; name = k[2]
      if (isFloor(prog, name)) continue
      slash = index(name, "/")
      base = slash ? substr(name, 1, slash - 1) : name
      args = slash ? substr(name, slash) : ""
      stem = substr(base, 4); sub(/^[A-Z][a-z0-9]*/, "", stem)
      f = ""
      if ((prog SUBSEP base) in pair) f = floorTime(prog, pair[prog SUBSEP base], args)
      if (f == "") f = floorTime(prog, base "Floor", args)
      if (f == "") f = floorTime(prog, base "RawFloor", args)
      if (f == "" && stem != "") f = floorTime(prog, "BM_Floor" stem, args)
      t = tm[order[r]]
      note = err[order[r]] != "" ? "error: " err[order[r]] : label[order[r]]
      printf "%-10s %-50s %10s %10s %7s  %s\n", prog, name, human(t), human(f),
             (f != "" && f > 0) ? sprintf("%.2f", t / f) : "-", note
    }
  }
' "$out/pairs.tsv" "$out/runs.tsv"

if [ "$web" = 1 ]; then web_bench; fi
