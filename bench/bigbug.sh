#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of an accepted comment to a large bug: notepost appending to a bug file
# of 100 MB against the same post to one of 10 KB, in the same run (target: at most 1.3 times).
# Before each append notepost checks under the bug's lock that the file ends in whole records;
# with a sidecar (records/<id>, written by every append) it reads only the last record that the
# sidecar names and what follows it, so the size of the bug should not show. The first append to
# a bug without a sidecar reads the file once and writes the sidecar; that one-time cost is
# printed too (the ratio of a first post to a 100 MB bug against one to a 10 KB bug, not judged).
#
# Each timed run gets a fresh answer file from hyperfine's --prepare; the script checks afterwards
# that every post was stored. The commands are timed in ROUNDS rounds (default 20) of RUNS timed
# runs each (default 20) in alternating order; the ratio judged is the median of the rounds'
# ratios (bench/rounds.py). BUILD names the build folder (default build-bench), which also holds
# the throw-away data directories: /tmp may be a tmpfs, where fdatasync costs nothing. The exit
# status is 1 when the target was missed or a post refused.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target notepost >/dev/null
bin=$build/bin
rounds=${ROUNDS:-20}
round_runs=${RUNS:-20}

work=$(mktemp -d "$build/bigbug.XXXXXX")
trap 'rm -rf "$work"' EXIT

# make_site NAME BYTES: a site whose bug 1 holds about BYTES of comment records.
make_site() {
  local site=$work/$1 bytes=$2
  mkdir -p "$site/cgi-bin" "$site/vrel/bugs" "$site/vrel/captchas"
  printf '1' >"$site/vrel/bugs/lastbug"
  python3 "$VREL_TOP/bench/big_bug.py" "$site/vrel/bugs/1" "$bytes"
  cat >"$site/prepare" <<END
#!/bin/sh
printf 1038914061 >"$site/vrel/captchas/red fox.txt"
END
  chmod +x "$site/prepare"
}
make_site small $((10 * 1024))
make_site large $((100 * 1024 * 1024))
query='name=bench&id=bench&comment=an+ordinary+comment+of+some+forty+bytes&captcha=red+fox&bugid=1'

post() { (cd "$work/$1/cgi-bin" && QUERY_STRING=$query "$bin/notepost"); }
# The first post to each bug writes its sidecar: timed once each, several times over fresh copies.
first() {
  local name=$1 start end
  rm -rf "$work/$name/vrel/records"
  "$work/$name/prepare"
  start=$(date +%s%N)
  post "$name" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
small_first=0
large_first=0
for _ in 1 2 3; do
  cp "$work/small/vrel/bugs/1" "$work/small.bug" && cp "$work/large/vrel/bugs/1" "$work/large.bug"
  small_first=$((small_first + $(first small)))
  large_first=$((large_first + $(first large)))
  mv "$work/small.bug" "$work/small/vrel/bugs/1" && mv "$work/large.bug" "$work/large/vrel/bugs/1"
done
# Fresh sidecars for the timed posts.
rm -rf "$work/small/vrel/records" "$work/large/vrel/records"
"$work/small/prepare"
post small >/dev/null
"$work/large/prepare"
post large >/dev/null
before_small=$(grep -c '^bench$' "$work/small/vrel/bugs/1")
before_large=$(grep -c '^bench$' "$work/large/vrel/bugs/1")

results=$work/results
mkdir -p "$results"
for round in $(seq 1 "$rounds"); do
  order=(small large)
  [ $((round % 2)) -eq 0 ] && order=(large small)
  for name in "${order[@]}"; do
    hyperfine --style none --runs "$round_runs" --warmup 1 --prepare "$work/$name/prepare" \
      --export-json "$results/$name-$round.json" \
      "cd '$work/$name/cgi-bin' && QUERY_STRING='$query' '$bin/notepost' >/dev/null" >/dev/null 2>&1
  done
done

runs=$((rounds * (round_runs + 1)))
after_small=$(grep -c '^bench$' "$work/small/vrel/bugs/1")
after_large=$(grep -c '^bench$' "$work/large/vrel/bugs/1")
status=0
if [ $((after_small - before_small)) -ne "$runs" ] || [ $((after_large - before_large)) -ne "$runs" ]; then
  echo "a post was refused: $((after_small - before_small)) and $((after_large - before_large)) of $runs stored"
  status=1
fi
python3 - "$results" "$rounds" "$small_first" "$large_first" <<'PY' || status=1
import json, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
small_first, large_first = int(sys.argv[3]), int(sys.argv[4])
ratios, smalls, larges = [], [], []
for r in range(1, rounds + 1):
    s = statistics.median(json.load(open(f"{folder}/small-{r}.json"))["results"][0]["times"])
    l = statistics.median(json.load(open(f"{folder}/large-{r}.json"))["results"][0]["times"])
    smalls.append(s); larges.append(l); ratios.append(l / s)
ratio = statistics.median(ratios)
print(f"append to a 10 KB bug:  {statistics.median(smalls) * 1e3:.3f} ms")
print(f"append to a 100 MB bug: {statistics.median(larges) * 1e3:.3f} ms")
print(f"ratio 100 MB / 10 KB: {ratio:.3f} (target at most 1.3)")
print(f"first post (sidecar written): 10 KB {small_first / 3000:.3f} ms, "
      f"100 MB {large_first / 3000:.3f} ms, ratio {large_first / max(small_first, 1):.1f} (not judged)")
sys.exit(0 if ratio <= 1.3 else 1)
PY
exit $status
