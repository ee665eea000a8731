#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of the web filing, as a ratio of timings taken in the same run: newticket
# filing one bug (guards off: no settings or bans file) against bench-file-bug, a static main
# that makes the system calls of the filing protocol (store/newbug.h) in straight-line code with
# no checks (bench/README.md lists them), at 100 and at 200,000 bugs (target: at most 1.3 times
# its time at each). Both are started by bench-with-input, which hands them the request body as
# standard input, and both file into the same bugs/ folder.
#
# Each newticket run answers a fresh tie left by hyperfine's --prepare; the script counts the
# bugs that each side filed against its runs, so no refusal is timed. The commands are timed in
# ROUNDS short rounds (default 30) of WARMUP untimed and RUNS timed runs each (default 2 and 10),
# in alternating order; after each round the bugs it filed are removed again, bugs/lastbug is put
# back and the file system synced, so that every round starts from the same number of bugs. A
# ratio judged is the median of the rounds' ratios (bench/rounds.py). BUILD names the build folder
# (default build-bench), which also holds the throw-away sites unless SITE_DIR names another
# folder (/tmp may be a tmpfs, where a sync costs nothing). The exit status is 1 when a target
# was missed or a filing refused.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need hyperfine python3

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target newticket bench-file-bug bench-with-input >/dev/null
bin=$build/bin
rounds=${ROUNDS:-30}
round_runs=${RUNS:-10}
round_warmup=${WARMUP:-2}

root=$(mktemp -d "${SITE_DIR:-$build}/newticket-bench.XXXXXX")
trap 'rm -rf "$root"' EXIT
header=$'title\nopen\nreporter\ncomponent\n2026-12-22 20:35\ndetails\n'
title='A bug from the web'
body="title=${title// /+}&component=list&reporter=ann&details=It+fails.&captcha=red+fox&picture=1"
printf '%s' "$body" >"$root/body"
with="$bin/bench-with-input $root/body"
export REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded
export CONTENT_LENGTH=${#body} REMOTE_ADDR=127.0.0.2
status=0

# site COUNT: a site of COUNT bugs, each a bare header.
site() {
  local dir=$root/site-$1
  mkdir -p "$dir/cgi-bin" "$dir/vrel/bugs" "$dir/vrel/captchas"
  (cd "$dir/vrel/bugs" &&
    seq 1 "$1" | xargs -n 10000 sh -c 'for id; do printf "%s" "$0" >"$id"; done' "$header")
  echo "$1" >"$dir/vrel/bugs/lastbug"
  echo "$dir"
}

for count in 100 200000; do
  dir=$(site "$count")
  data=$dir/vrel
  echo "== $count bugs: newticket filing one bug against the filing protocol's system calls"
  echo "data directory on $(df --output=fstype,source "$data" | tail -1 | tr -s " ")"
  cat >"$root/prepare" <<END
#!/bin/sh
printf 'red fox\n' >"$data/captchas/1.words"
END
  # The floor's prepare makes the same tie anew (removed first, as newticket removes it), so that
  # both sides start their runs from the same work left to the file system.
  cat >"$root/prepare-floor" <<END
#!/bin/sh
rm -f "$data/captchas/1.words"
printf 'red fox\n' >"$data/captchas/1.words"
END
  chmod +x "$root"/prepare*
  forward=(--prepare "$root/prepare" -n "newticket-$count" "$with $bin/newticket"
    --prepare "$root/prepare-floor" -n "file-bug-$count" "$with $bin/bench-file-bug")
  backward=("${forward[@]:5:5}" "${forward[@]:0:5}")
  web=0 floor=0
  sync
  cd "$dir/cgi-bin"
  for round in $(seq "$rounds"); do
    if ((round % 2)); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    timeout 600 hyperfine -N --style none --warmup "$round_warmup" --runs "$round_runs" \
      --export-json "$root/file-$count-$round.json" "${order[@]}" >/dev/null 2>"$root/hyperfine.log" ||
      { cat "$root/hyperfine.log" >&2; exit 1; }
    # Count what the round filed, and take it away again.
    last=$(cat "$data/bugs/lastbug")
    for id in $(seq $((count + 1)) "$last"); do
      case $(head -n 1 "$data/bugs/$id") in
        "$title") web=$((web + 1)) ;;
        floor) floor=$((floor + 1)) ;;
      esac
      rm "$data/bugs/$id"
    done
    echo "$count" >"$data/bugs/lastbug"
    rm -f "$data/postlog"
    sync
  done
  runs=$((rounds * (round_runs + round_warmup)))
  echo "bugs filed: $web by newticket, $floor by the floor, of $runs runs each"
  [ "$web" -eq "$runs" ] && [ "$floor" -eq "$runs" ] || { echo "some filings were refused" >&2; exit 1; }
  python3 "$VREL_TOP/bench/rounds.py" "newticket-$count:file-bug-$count:1.3" -- "$root"/file-"$count"-*.json ||
    status=1
  cd "$root"
  rm -rf "$dir"
done
exit "$status"
