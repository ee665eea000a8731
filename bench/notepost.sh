#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of notepost: a complete accepted post (answer file read and removed,
# record appended, redirect printed) against an empty statically linked main, as a ratio of the
# two measured in the same run, and notepost's peak memory on that post. Each timed run gets a
# fresh answer file from hyperfine's --prepare. BUILD names the build folder (default build-bench).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target notepost bench-empty >/dev/null
bin=$build/bin

site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/vrel/bugs" "$site/vrel/captchas"
printf 'title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n' >"$site/vrel/bugs/1"
# The word hash of "red fox", as the captcha generator leaves it.
answer=$site/vrel/captchas/red\ fox.txt
prepare=$site/prepare
printf '#!/bin/sh\nprintf 1038914061 >"%s"\n' "$answer" >"$prepare"
chmod +x "$prepare"

cd "$site/cgi-bin"
export QUERY_STRING='name=A+visitor&id=private-id-123&comment=A+comment+of+an+ordinary+length%2C+some+forty+or+fifty+bytes%0D%0Aand+a+second+line.&captcha=red+fox&bugid=1'

# One post by hand first: it must be accepted, or the timing would measure a refusal.
"$prepare"
out=$("$bin/notepost")
if [ "$out" != "Location: ../vrel/bugview.html?id=1" ] || [ -e "$answer" ]; then
  echo "notepost did not accept the benchmark's post: $out" >&2
  exit 1
fi

json=$site/results.json
echo "== notepost, one accepted post, against an empty static main"
hyperfine -N --style basic --warmup 20 --min-runs 1000 --export-json "$json" \
  --prepare "$prepare" -n notepost-accepted "$bin/notepost" \
  --prepare "$prepare" -n empty-main "$bin/bench-empty" >/dev/null 2>&1
python3 "$VREL_TOP/bench/ratio.py" "$json" notepost-accepted:empty-main:1.3 || true
# Every post must have been stored: the one by hand, the warm-up runs and the timed runs.
runs=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["results"][0]["times"]))' "$json")
records=$(( ($(wc -l <"$site/vrel/bugs/1") - 6) / 4 ))
echo "records stored: $records for $((runs + 21)) posts"
[ "$records" -eq $((runs + 21)) ] || { echo "some posts were refused" >&2; exit 1; }

"$prepare"
rss=$( { /usr/bin/time -f %M "$bin/notepost" >/dev/null; } 2>&1 )
echo "notepost peak memory on an accepted post: ${rss} KiB (target < 2048 KiB)"

# The guards: the same six-field post with no settings file (no limits, no bans) and with
# settings that turn every limit on (set high enough that no timed run is refused), a bans file to
# read and a client address to count. One site for both: each --prepare leaves the picture's tie
# and puts the guards' files in place or takes them away.
vrel=$site/vrel
printf 'limit.wrong_answers = 60000/600\nlimit.comments = 60000/3600\ncaptcha.max_age = 3600\n' \
  >"$site/settings"
printf 'address - 10.0.0.0/8\nmark - aaaaaaaaaaaaaaaaaaaa\naddress - 2001:db8::/32\n' >"$site/bans"
cat >"$site/guards-on" <<SCRIPT
#!/bin/sh
printf 'red fox\n' >"$vrel/captchas/1.words"
cp "$site/settings" "$site/bans" "$vrel/"
SCRIPT
cat >"$site/guards-off" <<SCRIPT
#!/bin/sh
printf 'red fox\n' >"$vrel/captchas/1.words"
rm -f "$vrel/settings" "$vrel/bans"
SCRIPT
chmod +x "$site/guards-on" "$site/guards-off"
export QUERY_STRING="$QUERY_STRING&picture=1" REMOTE_ADDR=127.0.0.2
for kind in on off; do
  "$site/guards-$kind"
  out=$("$bin/notepost")
  [ "$out" = "Location: ../vrel/bugview.html?id=1" ] ||
    { echo "notepost refused the post with the guards $kind: $out" >&2; exit 1; }
done
echo "== notepost, one accepted six-field post, with the guards on against off"
hyperfine -N --style basic --warmup 20 --min-runs 1000 --export-json "$json" \
  --prepare "$site/guards-on" -n notepost-guards-on "$bin/notepost" \
  --prepare "$site/guards-off" -n notepost-guards-off "$bin/notepost" >/dev/null 2>&1
python3 "$VREL_TOP/bench/ratio.py" "$json" notepost-guards-on:notepost-guards-off:1.05 || true
