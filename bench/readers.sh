#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmarks of the two bug readers, each as a ratio to its floor measured in the
# same run: ticketpage sending 100 MB into a pipe against cat, recentfeed over twenty 5 MB bugs
# against wc -l, and both on small bugs against an empty statically linked main. Also prints the
# peak memory of ticketpage on the 100 MB bug. BUILD names the build folder (default build-bench).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target ticketpage recentfeed bench-empty >/dev/null
bin=$build/bin

site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/vrel/bugs"
bugs=$site/vrel/bugs
header=$'title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n'
record=$'\nname\n12345678901234567890\na comment of an ordinary length, some forty or fifty bytes\n'

# bugfile BYTES: a six-line header and records, about BYTES long. (yes ends by SIGPIPE.)
bugfile() {
  printf '%s' "$header"
  yes "$record" | head -c "$1" || true
}
# Bug 1: 100 MB; bugs 2-21: 5 MB each; bugs 22-41: 600 bytes each.
bugfile $((100 * 1024 * 1024)) >"$bugs/1"
bugfile $((5 * 1024 * 1024)) >"$bugs/2"
for id in $(seq 3 21); do cp "$bugs/2" "$bugs/$id"; done
bugfile 560 >"$bugs/22"
for id in $(seq 23 41); do cp "$bugs/22" "$bugs/$id"; done
big=()
for id in $(seq 2 21); do big+=("../vrel/bugs/$id"); done

cd "$site/cgi-bin"
json=$site/results.json
run() { hyperfine -N --style basic --warmup 5 --export-json "$json" "$@" >/dev/null 2>&1; }

echo "== ticketpage, 100 MB bug into a pipe"
export QUERY_STRING=id=1
echo 21 >"$bugs/lastbug"
run --output=pipe --min-runs 30 -n ticketpage-100MB "$bin/ticketpage" -n cat-100MB "cat ../vrel/bugs/1"
python3 "$VREL_TOP/bench/ratio.py" "$json" ticketpage-100MB:cat-100MB:0.8 || true
rss=$( { /usr/bin/time -f %M "$bin/ticketpage" >/dev/null; } 2>&1 )
echo "ticketpage peak memory on the 100 MB bug: ${rss} KiB (target <= 2048 KiB)"

echo "== recentfeed, twenty 5 MB bugs"
run --min-runs 30 -n recentfeed-20x5MB "$bin/recentfeed" -n wc-l-20x5MB "wc -l ${big[*]}"
python3 "$VREL_TOP/bench/ratio.py" "$json" recentfeed-20x5MB:wc-l-20x5MB:1.2 || true

echo "== small requests against an empty static main"
echo 41 >"$bugs/lastbug"
export QUERY_STRING=id=22
run --min-runs 1000 -n ticketpage-600B "$bin/ticketpage" -n recentfeed-20x600B "$bin/recentfeed" \
  -n empty-main "$bin/bench-empty"
python3 "$VREL_TOP/bench/ratio.py" "$json" ticketpage-600B:empty-main:1.2 \
  recentfeed-20x600B:empty-main:1.4 || true
