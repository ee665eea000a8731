#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of bugsearch from its search index, from the scan of the bug files (the
# index folder moved away) and of `LC_ALL=C grep -r -i -l -F WORD` over the same files, warm,
# for each kind of query: a word in no bug, in one bug, in 1 % and in 72 % of the bugs, two words,
# a word and a status, and the last page of the 72 % word. Each request is one answer (the first
# page and the count); the ratios are to bench-empty, an empty static program, run the same way
# (targets: index <= 10 x warm, <= 100 x with the index file's pages dropped from the cache).
# Also prints the time of vrelctl reindex, the index's size against the bug files' bytes (target
# <= 4 with trigrams), peak memory of a search from the index beside bench-empty's, and whether
# the index and the scan list the same bugs for each query (the first pages, and every page of
# the 1 % word). At 100 bugs the index is held against the scan (target <= 1.5).
# COUNTS sets the numbers of bugs (default "100 10000 200000"; "1000000" takes a long while: about
# 2 GB of files and several minutes of reindex). BUILD names the build folder (default
# build-bench); the data goes to a temporary folder that is removed at the end.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target bugsearch vrelctl bench-search-pages bench-empty >/dev/null
search=$build/bin/bugsearch
ctl=$build/bin/vrelctl
pages=$build/bin/bench-search-pages
empty=$build/bin/bench-empty
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
json=$work/results.json
none=zyxwvut
rare=quagmirex
some=frobnicate
common=wombatish

# The query kinds, NAME=QUERY.
kinds=("none=q=$none" "rare=q=$rare" "1pct=q=$some" "72pct=q=$common"
  "two=q=$some+$common" "status=q=$common&status=open" "last=q=$common&before=300")

# site COUNT: a site of COUNT bugs under $work with its index; no limits, no bound on the bytes
# a scan reads.
site() {
  cd "$work"
  rm -rf "$work/site"
  mkdir -p "$work/site/cgi-bin" "$work/site/vrel"
  bytes=$(python3 "$VREL_TOP/bench/make_bugs.py" "$work/site/vrel" "$1" "$some" 100 "$common" 72 \
    "$rare")
  printf 'limit.searches = off\nsearch.max_bytes = 1024G\n' >"$work/site/vrel/settings"
  local start end
  start=$(date +%s.%N)
  "$ctl" reindex "$work/site/vrel" 2>/dev/null
  end=$(date +%s.%N)
  local size
  size=$(stat -c %s "$work/site/vrel/index/search.db")
  python3 - "$work/site/vrel/index/search.db" "$bytes" "$size" "$(echo "$end - $start" | bc)" \
    "$1" <<'EOF'
import sqlite3, sys
db, b, s, t, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
held = sqlite3.connect(db).execute(
    "SELECT sum(length(CAST(title AS BLOB)) + length(CAST(details AS BLOB)) +"
    " length(CAST(comments AS BLOB)) + length(CAST(reporter AS BLOB))) FROM words").fetchone()[0]
print(f"reindex of {count} bugs: {t:.1f} s; index {s / 1e6:.1f} MB, {s / held:.2f} x the"
      f" {held / 1e6:.1f} MB of text it holds (target <= 4), {s / b:.2f} x the bug files")
EOF
  # The same bugs without an index, for the scan.
  mkdir -p "$work/site/noindex/cgi-bin" "$work/site/noindex/vrel"
  ln -s ../../vrel/bugs ../../vrel/settings "$work/site/noindex/vrel/"
  cd "$work/site/cgi-bin"
  # Warm the cache.
  grep -r -i -l -F "$none" ../vrel/bugs >/dev/null || true
}

# The ids that bugsearch run in DIR lists for QUERY, page after page up to PAGES, one a line.
listed() {
  python3 - "$search" "$1" "$2" "$3" <<'EOF'
import os, subprocess, sys
program, where, query, most = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
before, ids = "", []
for _ in range(most):
    out = subprocess.run([program], env={"QUERY_STRING": query + before}, capture_output=True,
                         cwd=where).stdout
    lines = out.split(b"\r\n\r\n", 1)[1].decode("latin-1").split("\n")[:-1]
    if lines and lines[-1].startswith("found "):
        lines.pop()
    more = lines.pop()[len("more before="):] if lines and lines[-1].startswith("more before=") else None
    ids += lines[6::7]
    if more is None:
        break
    before = "&before=" + more
print("\n".join(ids))
EOF
}

drop_index='python3 -c "import os; fd = os.open(\"../vrel/index/search.db\", os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)"'

for count in ${COUNTS:-100 10000 200000}; do
  site "$count"
  echo "== $count bugs, $((bytes / 1000000)) MB"
  runs=$([ "$count" -le 1000 ] && echo 100 || echo 10)
  args=(-n "empty" "$pages $empty q= 1")
  ratios=()
  for kind in "${kinds[@]}"; do
    name=${kind%%=*}
    query=${kind#*=}
    args+=(-n "index-$name" "$pages $search $query 1")
    ratios+=("index-$name:empty:10")
  done
  hyperfine -N -i --style basic --warmup 3 --min-runs "$runs" --export-json "$json" "${args[@]}" \
    >/dev/null 2>&1
  python3 "$VREL_TOP/bench/ratio.py" "$json" "${ratios[@]}" || true

  # The index file's pages dropped before each run (the floor's too, for one prepare each).
  args=(--prepare "$drop_index" -n "empty" "$pages $empty q= 1")
  ratios=()
  for kind in "none=q=$none" "72pct=q=$common" "two=q=$some+$common"; do
    name=${kind%%=*}
    query=${kind#*=}
    args+=(--prepare "$drop_index" -n "cold-index-$name" "$pages $search $query 1")
    ratios+=("cold-index-$name:empty:100")
  done
  hyperfine -N -i --style basic --warmup 1 --min-runs 10 --export-json "$json" "${args[@]}" \
    >/dev/null 2>&1
  python3 "$VREL_TOP/bench/ratio.py" "$json" "${ratios[@]}" || true

  rss=$( { QUERY_STRING=q=$common /usr/bin/time -f %M "$search" >/dev/null; } 2>&1 )
  rss_empty=$( { /usr/bin/time -f %M "$empty" >/dev/null; } 2>&1 )
  echo "peak memory: bugsearch from the index ${rss} KiB, bench-empty ${rss_empty} KiB"

  # The same bugs from the index and from the scan.
  scan=$work/site/noindex/cgi-bin
  for kind in "${kinds[@]}"; do
    query=${kind#*=}
    listed . "$query" 1 >"$work/index.ids"
    listed "$scan" "$query" 1 >"$work/scan.ids"
    same=$(cmp -s "$work/index.ids" "$work/scan.ids" && echo same || echo DIFFERENT)
    echo "first page of ${kind%%=*}: index and scan list the $same bugs" \
      "($(wc -l <"$work/index.ids") listed)"
  done
  listed . "q=$some" 100000 >"$work/index.ids"
  listed "$scan" "q=$some" 100000 >"$work/scan.ids"
  same=$(cmp -s "$work/index.ids" "$work/scan.ids" && echo same || echo DIFFERENT)
  echo "every page of 1pct: index and scan list the $same bugs ($(wc -l <"$work/index.ids") in all)"

  # Index against scan against grep, warm, one request each, each run through env -C.
  args=()
  ratios=()
  for kind in "none=q=$none" "1pct=q=$some" "72pct=q=$common"; do
    name=${kind%%=*}
    query=${kind#*=}
    args+=(-n "index-$name" "env -C . $pages $search $query 1"
      -n "scan-$name" "env -C $scan $pages $search $query 1"
      -n "grep-$name" "env -C . grep -r -i -l -F ${query#q=} ../vrel/bugs")
    ratios+=("index-$name:scan-$name:1.5" "scan-$name:grep-$name:1.5")
  done
  runs=$([ "$count" -le 1000 ] && echo 100 || echo 3)
  hyperfine -N -i --style basic --warmup 1 --min-runs "$runs" --export-json "$json" \
    "${args[@]}" >/dev/null 2>&1
  echo "(index against scan: target <= 1.5 at 100 bugs only; scan against grep as before)"
  python3 "$VREL_TOP/bench/ratio.py" "$json" "${ratios[@]}" || true
done
