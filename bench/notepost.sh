#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of notepost, each figure a ratio of timings taken in the same run:
#
# 1. a complete accepted post (answer file read and removed, record appended, redirect printed)
#    against bench-append-sync, an empty static main that appends 100 bytes to a file in the
#    data directory and makes them durable with fdatasync (target: at most 1.3 times its time);
#    an empty static main is timed beside them for comparison;
# 2. the same post with the limits off (a data directory without a settings file) and on
#    (the build's settings file of every default, generated/settings.default, copied in as
#    vrel/settings) (target: on at most 1.05 times off);
# 3. the same post, settings present, without a bans file and with one of BAN_LINES lines
#    (default 60: address ranges of both kinds and marks, some ending, none matching this
#    sender; BANS=FILE takes that file instead) (target: with at most 1.05 times without).
#    The post log is written in all runs alike: it cannot be turned off from the data
#    directory, so its cost lies in every figure of 1 to 4;
# 4. the six-field post (picture=1, its tie claimed instead of the answer file) with the guards
#    off (no settings, no bans file) and on (default settings and the ban list of 3.) (target:
#    on at most 1.05 times off);
# 5. notepost's peak memory on an accepted post (target under 2 MB).
#
# Each timed run gets a fresh answer file from hyperfine's --prepare, and the script checks
# afterwards that every post was stored and that the floor appended every time, so no refusal
# is timed. All posts come from REMOTE_ADDR 127.0.0.2; with the limits on, every run starts from
# the counters as one accepted post left them (a copy made then and put back before each run),
# so the limit on comments is never reached. The commands are timed in ROUNDS short rounds
# (default 100) of WARMUP untimed and RUNS timed runs each (default 2 and 20), in alternating
# order, so that the machine's drift falls on all of them alike; a ratio judged is the median
# of the rounds' ratios (bench/rounds.py). BUILD names the build folder
# (default build-bench), which also holds the throw-away data directory: /tmp may be a tmpfs,
# where fdatasync costs nothing. INDEX=1 gives the data directory an index/ folder, so that
# every post also queues its bug for the search index. The exit status is 1 when a target was
# missed or a post refused.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target notepost bench-empty bench-append-sync vrel_settings_default \
  >/dev/null
defaults=$build/generated/settings.default
bin=$build/bin
rounds=${ROUNDS:-100}
round_runs=${RUNS:-20}
round_warmup=${WARMUP:-2}

site=$(mktemp -d "$build/notepost-site.XXXXXX")
trap 'rm -rf "$site"' EXIT
data=$site/vrel
mkdir -p "$site/cgi-bin" "$data/bugs" "$data/captchas"
# INDEX=1: with a search index folder, so that each post queues its bug for the index.
if [ "${INDEX:-0}" = 1 ]; then mkdir "$data/index"; fi
printf 'title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n' >"$data/bugs/1"
# The word hash of "red fox", as the captcha generator leaves it.
answer=$data/captchas/red\ fox.txt
fresh_counters=$site/counters.fresh

# The ban list of phase 3: none of its lines covers 127.0.0.2 or the mark of the post's id.
ban_list=$site/bans.bench
if [ -n "${BANS:-}" ]; then
  cp "$BANS" "$ban_list"
else
  for i in $(seq 0 $((${BAN_LINES:-60} - 1))); do
    case $((i % 3)) in
      0) echo "address - 10.$((i % 250)).0.0/16" ;;
      1) echo "address 4102444800 2001:db8:$(printf %x "$i")::/48" ;;
      2) printf 'mark - Bench ban %03d {xyz}\n' "$i" ;;
    esac
  done >"$ban_list"
fi

# prepare: a fresh answer file. prepare-on: the same, with the default settings and the
# counters as they were after one accepted post; prepare-bans: prepare-on with the ban list.
# prepare-off: the same, without settings or ban list; it copies the counters too, only not
# into the data directory, so that the two start their runs alike: a process that ran just
# before costs the next one some tens of microseconds here, so in the steady state neither
# starts any but that copy.
cat >"$site/prepare" <<END
#!/bin/sh
printf 1038914061 >"$answer"
END
# The floors' prepare writes nothing: rewriting the answer file that notepost would have removed
# makes ext4 start writing it out at once (auto_da_alloc), and that work falls on the timed run.
cat >"$site/prepare-floor" <<END
#!/bin/sh
printf 1038914061 >/dev/null
END
cat >"$site/prepare-on" <<END
#!/bin/sh
[ -e "$data/settings" ] || sed -e "s/^captcha\.five_field = off\$/captcha.five_field = on/" -e "s/^captcha\.min_seconds = 3\$/captcha.min_seconds = 0/" "$defaults" >"$data/settings"
if [ -e "$data/bans" ]; then rm -f "$data/bans"; fi
if [ -f "$fresh_counters" ]; then cp --remove-destination "$fresh_counters" "$data/counters"; fi
exec "$site/prepare"
END
cat >"$site/prepare-bans" <<END
#!/bin/sh
[ -e "$data/settings" ] || sed -e "s/^captcha\.five_field = off\$/captcha.five_field = on/" -e "s/^captcha\.min_seconds = 3\$/captcha.min_seconds = 0/" "$defaults" >"$data/settings"
[ -e "$data/bans" ] || cp "$ban_list" "$data/bans"
if [ -f "$fresh_counters" ]; then cp --remove-destination "$fresh_counters" "$data/counters"; fi
exec "$site/prepare"
END
cat >"$site/prepare-off" <<END
#!/bin/sh
if [ -e "$data/settings" ] || [ -e "$data/bans" ]; then rm -f "$data/settings" "$data/bans"; fi
if [ -f "$fresh_counters" ]; then cp --remove-destination "$fresh_counters" "$site/counters.unused"; fi
exec "$site/prepare"
END
# The six-field post's: the tie of picture 1 (its words, made now) instead of the answer file.
tie=$data/captchas/1.words
cat >"$site/prepare-tie" <<END
#!/bin/sh
printf 'red fox\n' >"$tie"
END
sed "s|exec \"$site/prepare\"|exec \"$site/prepare-tie\"|" "$site/prepare-bans" >"$site/prepare-tie-on"
sed "s|exec \"$site/prepare\"|exec \"$site/prepare-tie\"|" "$site/prepare-off" >"$site/prepare-tie-off"
chmod +x "$site"/prepare*

cd "$site/cgi-bin"
export QUERY_STRING='name=A+visitor&id=private-id-123&comment=A+comment+of+an+ordinary+length%2C+some+forty+or+fifty+bytes%0D%0Aand+a+second+line.&captcha=red+fox&bugid=1'
export REMOTE_ADDR=127.0.0.2
status=0
echo "data directory on $(df --output=fstype,source "$data" | tail -1 | tr -s " ")"

# post_by_hand PREPARE [USED]: one post, which must be accepted and remove USED (default the
# answer file), or the timings would measure a refusal.
post_by_hand() {
  "$1"
  local out
  out=$("$bin/notepost")
  if [ "$out" != "Location: ../vrel/bugview.html?id=1" ] || [ -e "${2:-$answer}" ]; then
    echo "notepost did not accept the benchmark's post: $out" >&2
    exit 1
  fi
}
# records: the comment records in bug 1.
records() { echo $((($(wc -l <"$data/bugs/1") - 6) / 4)); }
# check_stored BEFORE POSTS: every one of POSTS posts since BEFORE records was stored.
check_stored() {
  local stored=$(($(records) - $1))
  echo "records stored: $stored for $2 posts"
  [ "$stored" -eq "$2" ] || { echo "some posts were refused" >&2; exit 1; }
}
# in_rounds PREFIX PREPARE NAME COMMAND [PREPARE NAME COMMAND]...: times the commands, each run
# after its PREPARE, in $rounds rounds, the order reversed in every other round; round k's
# figures go to $site/PREFIX-k.json. Each command runs $per_command times in all.
per_command=$((rounds * (round_runs + round_warmup)))
in_rounds() {
  local prefix=$1 forward=() backward=() order round
  shift
  while [ $# -gt 0 ]; do
    forward+=(--prepare "$1" -n "$2" "$3")
    backward=(--prepare "$1" -n "$2" "$3" "${backward[@]}")
    shift 3
  done
  for round in $(seq "$rounds"); do
    if ((round % 2)); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    timeout 600 hyperfine -N --style none --warmup "$round_warmup" --runs "$round_runs" \
      --export-json "$site/$prefix-$round.json" "${order[@]}" >/dev/null 2>"$site/hyperfine.log" ||
      { cat "$site/hyperfine.log" >&2; exit 1; }
  done
}
# fresh_start PREPARE [USED]: one post by hand after PREPARE, whose counters every later run
# starts from.
fresh_start() {
  rm -f "$fresh_counters"
  "$1"
  rm -f "$data/counters"
  post_by_hand "$@"
  if [ -f "$data/counters" ]; then cp "$data/counters" "$fresh_counters"; fi
}

echo "== notepost, one accepted post, against an empty static main with one synced append"
before=$(records)
post_by_hand "$site/prepare"
in_rounds post "$site/prepare" notepost-accepted "$bin/notepost" \
  "$site/prepare-floor" append-sync "$bin/bench-append-sync" \
  "$site/prepare-floor" empty-main "$bin/bench-empty"
python3 "$VREL_TOP/bench/rounds.py" notepost-accepted:append-sync:1.3 notepost-accepted:empty-main \
  append-sync:empty-main -- "$site"/post-*.json || status=1
check_stored "$before" $((per_command + 1))
appended=$(($(stat -c %s "$data/bench-append") / 100))
echo "floor appends: $appended for $per_command runs"
[ "$appended" -eq "$per_command" ] || { echo "the floor did not append every time" >&2; exit 1; }

echo "== the same post with the limits off (no settings) and on (default settings)"
before=$(records)
fresh_start "$site/prepare-on"
in_rounds limits "$site/prepare-off" limits-off "$bin/notepost" \
  "$site/prepare-on" limits-on "$bin/notepost"
python3 "$VREL_TOP/bench/rounds.py" limits-on:limits-off:1.05 -- "$site"/limits-*.json || status=1
check_stored "$before" $((2 * per_command + 1))

echo "== the same post, default settings, without and with a bans file of $(grep -c . "$ban_list") lines"
before=$(records)
fresh_start "$site/prepare-bans"
in_rounds bans "$site/prepare-on" bans-off "$bin/notepost" \
  "$site/prepare-bans" bans-on "$bin/notepost"
python3 "$VREL_TOP/bench/rounds.py" bans-on:bans-off:1.05 -- "$site"/bans-*.json || status=1
check_stored "$before" $((2 * per_command + 1))

echo "== the six-field post (picture=1) with the guards off (no settings, no bans) and on"
five_fields=$QUERY_STRING
export QUERY_STRING="$five_fields&picture=1"
before=$(records)
fresh_start "$site/prepare-tie-on" "$tie"
in_rounds guards "$site/prepare-tie-off" guards-off "$bin/notepost" \
  "$site/prepare-tie-on" guards-on "$bin/notepost"
python3 "$VREL_TOP/bench/rounds.py" guards-on:guards-off:1.05 -- "$site"/guards-*.json || status=1
check_stored "$before" $((2 * per_command + 1))
export QUERY_STRING=$five_fields

"$site/prepare-off"
"$site/prepare"
rss=$( { /usr/bin/time -f %M "$bin/notepost" >/dev/null; } 2>&1 )
verdict=met
[ "$rss" -lt 2048 ] || { verdict=MISSED; status=1; }
echo "notepost peak memory on an accepted post: ${rss} KiB (target < 2048 KiB: $verdict)"
exit "$status"
