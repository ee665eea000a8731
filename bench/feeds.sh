#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of the Atom feed as a ratio to its floor measured in the same run, at
# 100 and at 200,000 bugs: atomfeed over twenty 5 MB bugs against recentfeed over the same bugs.
# (The web filing has a benchmark of its own, bench/newticket.sh.)
# BUILD names the build folder (default build-bench); SITE_DIR the folder the throw-away sites
# go in (default a temporary one).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target atomfeed recentfeed >/dev/null
bin=$build/bin

root=$(mktemp -d "${SITE_DIR:-${TMPDIR:-/tmp}}/feeds-bench-XXXXXX")
trap 'rm -rf "$root"' EXIT
header=$'title\nopen\nreporter\ncomponent\n2026-12-22\ndetails\n'
record=$'\nname\n12345678901234567890\na comment of an ordinary length, some forty or fifty bytes\n'
json=$root/results.json
run() { hyperfine -N --style basic --warmup 5 --export-json "$json" "$@" >/dev/null 2>&1; }

# site COUNT: a site of COUNT bugs whose twenty newest are 5 MB each, the others empty headers.
site() {
  local dir=$root/site-$1 count=$1
  mkdir -p "$dir/cgi-bin" "$dir/vrel/bugs" "$dir/vrel/captchas"
  (cd "$dir/vrel/bugs" && seq 1 $((count - 20)) | xargs -r -n 10000 sh -c 'for id; do printf "%s" "$0" >"$id"; done' "$header")
  {
    printf '%s' "$header"
    yes "$record" | head -c $((5 * 1024 * 1024)) || true
  } >"$dir/vrel/bugs/$count"
  for id in $(seq $((count - 19)) $((count - 1))); do cp "$dir/vrel/bugs/$count" "$dir/vrel/bugs/$id"; done
  echo "$count" >"$dir/vrel/bugs/lastbug"
  echo "$dir"
}

for count in 100 200000; do
  dir=$(site "$count")
  cd "$dir/cgi-bin"
  echo "== $count bugs: atomfeed against recentfeed, twenty 5 MB bugs"
  run --min-runs 30 -n "atomfeed-$count" "$bin/atomfeed" -n "recentfeed-$count" "$bin/recentfeed"
  python3 "$VREL_TOP/bench/ratio.py" "$json" "atomfeed-$count:recentfeed-$count:1.3" || true
  cd "$root"
  rm -rf "$dir"
done
