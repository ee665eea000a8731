#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An accepted comment against what it must cost at the least: notepost storing a six-field post
# (picture=1, default settings from generated/settings.default with captcha.min_seconds = 0, the
# counters put back as one post left them) against bench-accept-floor, a static main that opens
# the bug file with O_APPEND, writes 100 bytes, fdatasyncs, appends an identity line to the
# bug's sidecar records/<id> and fdatasyncs it, and then runs `bogofilter -C -d vrel/filter -T`
# once on the same text and database (target: notepost at most 1.3 times the floor). The same
# floor without the filter run is printed beside it (no target), and so is every figure with a
# bug of 100 MB instead of 10 KB. The floor writes to bug 2, a copy of bug 1 of the same size, and
# its sidecar, in the same data directory, so both append to the same file system.
#
# When bogofilter is missing the floor has no filter run and the script says so. The filter's
# database is trained beforehand with 50 texts of each kind (filter.min_trained, its counts
# written as vrelctl train leaves them), so that notepost runs it and -T reads a real one; the
# script checks that notepost runs it. The
# commands are timed in ROUNDS rounds (default 30) of WARMUP untimed and RUNS timed runs
# (default 2 and 10), in alternating order; the ratio judged is the median of the rounds' ratios
# (bench/rounds.py). BUILD names the build folder (default build-bench), which also holds the
# throw-away sites. The exit status is 1 when the target was missed or a post refused.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need hyperfine python3

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" -j8 --target notepost bench-accept-floor bench-with-input vrel_settings_default \
  >/dev/null
bin=$build/bin
rounds=${ROUNDS:-30}
round_runs=${RUNS:-10}
round_warmup=${WARMUP:-2}
work=$(mktemp -d "$build/accepted.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
bogofilter=$(command -v bogofilter || true)
[ -n "$bogofilter" ] || echo "bogofilter is not installed: the floor runs no filter"
text='A comment of an ordinary length, some forty or fifty bytes; and a second line.'
body="name=A+visitor&id=private-id-123&comment=${text// /+}&captcha=red+fox&bugid=1&picture=1"
export REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_ADDR=127.0.0.2
export CONTENT_LENGTH=${#body}
# The PATH a web server started by systemd hands its CGI programs, not this shell's.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
status=0

for size in 10240 $((100 * 1024 * 1024)); do
  site=$work/site-$size
  data=$site/vrel
  mkdir -p "$site/cgi-bin" "$data/bugs" "$data/captchas" "$data/filter"
  printf '2' >"$data/bugs/lastbug"
  python3 "$VREL_TOP/bench/big_bug.py" "$data/bugs/1" "$size"
  sed 's/^captcha\.min_seconds = 3$/captcha.min_seconds = 0/' "$build/generated/settings.default" \
    >"$data/settings"
  printf '%s' "$body" >"$work/body"
  printf '\n%s\n' "$text" >"$work/text"
  if [ -n "$bogofilter" ]; then
    for i in $(seq 50); do
      printf '\nbuy cheap pills now %s click here winner\n' "$i" | "$bogofilter" -C -d "$data/filter" -s
      # Good texts in the words of the comment posted, as a database that knows the site's has.
      printf '\na comment of some length %s: the page fails to load after the update, see the log; and a second line\n' "$i" |
        "$bogofilter" -C -d "$data/filter" -n
    done
    # As vrelctl train leaves them: past filter.min_trained, so that notepost runs the filter.
    printf 'spam 50\ngood 50\n' >"$data/filter/counts"
  fi
  cat >"$work/prepare" <<END
#!/bin/sh
[ ! -f "$work/counters" ] || cp --remove-destination "$work/counters" "$data/counters"
printf 'red fox\n' >"$data/captchas/1.words"
rm -f "$data/captchas/1.used"
END
  chmod +x "$work/prepare"
  post="$bin/bench-with-input $work/body $bin/notepost"
  cd "$site/cgi-bin"
  # The first post writes the sidecar; the counters as it left them start every later run.
  "$work/prepare"
  [ "$($post | head -c 9)" = "Location:" ] || { echo "notepost refused the post" >&2; exit 1; }
  cp "$data/counters" "$work/counters"
  if [ -n "$bogofilter" ]; then
    # notepost does run the filter: one that fails makes it say so in one line (a missing one
    # is no filter, and says nothing).
    "$work/prepare"
    mkdir -p "$work/failing"
    printf '#!/bin/sh\nexit 9\n' >"$work/failing/bogofilter"
    chmod +x "$work/failing/bogofilter"
    failed=$(PATH=$work/failing:$PATH $post 2>&1 >/dev/null || true)
    case $failed in *"let through unjudged"*) ;;
      *) echo "notepost did not run the filter: $failed" >&2; exit 1 ;;
    esac
  fi
  cp "$data/bugs/1" "$data/bugs/2"
  cp "$data/records/1" "$data/records/2"
  before=$(grep -c '^A visitor$' "$data/bugs/1")
  floor="$bin/bench-accept-floor $data/bugs/2 $data/records/2 $work/text"
  with_filter="$floor${bogofilter:+ $data/filter}"
  forward=(--prepare "$work/prepare" -n "notepost-$size" "$post"
    --prepare "$work/prepare" -n "floor-$size" "$with_filter"
    --prepare "$work/prepare" -n "appends-$size" "$floor")
  backward=("${forward[@]:10:5}" "${forward[@]:5:5}" "${forward[@]:0:5}")
  for round in $(seq "$rounds"); do
    if ((round % 2)); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    timeout 600 hyperfine -N --style none --warmup "$round_warmup" --runs "$round_runs" \
      --export-json "$work/accepted-$size-$round.json" "${order[@]}" >/dev/null 2>"$work/log" ||
      { cat "$work/log" >&2; exit 1; }
  done
  stored=$(($(grep -c '^A visitor$' "$data/bugs/1") - before))
  echo "== a bug of $(stat -c %s "$data/bugs/1") bytes: $stored posts stored for" \
    "$((rounds * (round_runs + round_warmup))) runs; data directory on" \
    "$(df --output=fstype "$data" | tail -1)"
  [ "$stored" -eq $((rounds * (round_runs + round_warmup))) ] || status=1
  target=:1.3
  [ "$size" -eq 10240 ] || target=
  python3 "$VREL_TOP/bench/rounds.py" "notepost-$size:floor-$size$target" \
    "notepost-$size:appends-$size" "floor-$size:appends-$size" -- "$work/accepted-$size"-*.json ||
    status=1
done
exit "$status"
