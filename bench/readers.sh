#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmarks of the two bug readers, each as a ratio to its floor measured in the
# same run: ticketpage sending 100 MB into a pipe against cat, recentfeed over twenty 5 MB bugs
# against wc -l, and both on small bugs against an empty statically linked main. Also prints the
# peak memory of ticketpage on the 100 MB bug. Then bugpage, which makes the pages on the server,
# against the readers whose answers the pages' scripts fill them with: a 600-byte bug and one of
# 200 comments against ticketpage, the list of twenty 600-byte bugs against recentfeed and
# bugdates run one after the other. BUILD names the build folder (default build-bench).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target ticketpage recentfeed bugdates bugpage bench-empty \
  bench-run-each >/dev/null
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
# Bug 42: 200 comments, each with its line in the record identity's sidecar, as notepost
# leaves them.
python3 - "$bugs/42" "$site/vrel/records/42" "$header" <<'PY'
import sys
bug, sidecar, header = sys.argv[1], sys.argv[2], sys.argv[3]
records = [f"\nname{i}\nmark{i:016d}\ncomment {i} of an ordinary length, forty or fifty bytes\n"
           for i in range(200)]
def key(data):
    h = 0xcbf29ce484222325
    for b in data.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"
import os
os.makedirs(os.path.dirname(sidecar), exist_ok=True)
open(bug, "w").write(header + "".join(records))
end, lines = 0, [f"vrel-records 1 {len(records)}\n"]
for i, record in enumerate(records):
    end += len(record)
    lines.append(f"{i} {1799056800 + i} {end} {key(record)}\n")
open(sidecar, "w").write("".join(lines))
PY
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

echo "== bugpage against the readers that the pages' scripts ask"
export QUERY_STRING=id=22
run --min-runs 1000 -n bugpage-600B "$bin/bugpage" -n ticketpage-600B "$bin/ticketpage"
python3 "$VREL_TOP/bench/ratio.py" "$json" bugpage-600B:ticketpage-600B:1.3 || true
echo 42 >"$bugs/lastbug"
export QUERY_STRING=id=42
run --min-runs 1000 -n bugpage-200-comments "$bin/bugpage" -n ticketpage-200-comments \
  "$bin/ticketpage"
python3 "$VREL_TOP/bench/ratio.py" "$json" bugpage-200-comments:ticketpage-200-comments:3 || true
# The list of bugs 22 to 41; both sides are run by bench-run-each, so that its own process is
# in both.
echo 41 >"$bugs/lastbug"
export QUERY_STRING=
run --min-runs 1000 -n bugpage-list-20x600B "$bin/bench-run-each $bin/bugpage" \
  -n recentfeed+bugdates-20x600B "$bin/bench-run-each $bin/recentfeed -- $bin/bugdates"
python3 "$VREL_TOP/bench/ratio.py" "$json" bugpage-list-20x600B:recentfeed+bugdates-20x600B:1.3 ||
  true
