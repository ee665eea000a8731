#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of bugsearch against `LC_ALL=C grep -r -i -l -F WORD` over the same
# bug files (warm cache), as a ratio to grep measured in the same run (target <= 1.5): at 100 and
# 200,000 bugs of about 2 KB, for a word found in no bug (one request reads every file) and for
# one found in 1 % of the bugs (every page of the answer, following its "more" marker, against
# one grep that lists them all). Prints the peak memory of the scan of every file (target < 4 MB).
# COUNTS sets other numbers of bugs ("100 200000"); with FULL=1 it also times one scan of
# 1,000,000 bugs (about 2 GB) and its memory, once each, for docs/performance-search.md.
# BUILD names the build folder (default build-bench); the data goes to a temporary folder that
# is removed at the end.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target bugsearch bench-search-pages >/dev/null
search=$build/bin/bugsearch
pages=$build/bin/bench-search-pages
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
json=$work/results.json
none=zyxwvut
some=frobnicate

# site COUNT: a site of COUNT bugs under $work, the word $some in one bug of 100; no limits,
# no bound on the bytes a search reads.
site() {
  cd "$work"
  rm -rf "$work/site"
  mkdir -p "$work/site/cgi-bin" "$work/site/vrel"
  bytes=$(python3 "$VREL_TOP/bench/make_bugs.py" "$work/site/vrel" "$1" "$some" 100)
  printf 'limit.searches = off\nsearch.max_bytes = 1024G\n' >"$work/site/vrel/settings"
  cd "$work/site/cgi-bin"
  # Warm the cache.
  grep -r -i -l -F "$none" ../vrel/bugs >/dev/null || true
}

for count in ${COUNTS:-100 200000}; do
  site "$count"
  echo "== $count bugs, $((bytes / 1000000)) MB"
  runs=$([ "$count" -le 1000 ] && echo 200 || echo 10)
  hyperfine -N -i --style basic --warmup 2 --min-runs "$runs" --export-json "$json" \
    -n "search-none-$count" "$pages $search q=$none" \
    -n "grep-none-$count" "grep -r -i -l -F $none ../vrel/bugs" \
    -n "search-1pct-$count" "$pages $search q=$some" \
    -n "grep-1pct-$count" "grep -r -i -l -F $some ../vrel/bugs" >/dev/null 2>&1
  python3 "$VREL_TOP/bench/ratio.py" "$json" "search-none-$count:grep-none-$count:1.5" \
    "search-1pct-$count:grep-1pct-$count:1.5" || true
  rss=$( { QUERY_STRING=q=$none /usr/bin/time -f %M "$search" >/dev/null; } 2>&1 )
  echo "bugsearch peak memory, every file of $count bugs read: ${rss} KiB (target < 4096 KiB)"
done

if [ "${FULL:-0}" = 1 ]; then
  site 1000000
  echo "== 1000000 bugs, $((bytes / 1000000)) MB, one scan each"
  QUERY_STRING=q=$none /usr/bin/time -f '%e s, %M KiB' "$search" >/dev/null
  /usr/bin/time -f 'grep: %e s, %M KiB' grep -r -i -l -F "$none" ../vrel/bugs || true
fi
