#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real flood against the programs themselves: ATTACKERS addresses (default 100000) each send
# notepost wrong answers (a picture that does not exist) until refused or 10 were sent, with
# REMOTE_ADDR set and limit.wrong_answers = 10/86400, so that the whole flood falls in one
# window; then OTHERS fresh addresses (default 1000) send one answer each, and the share refused
# with 429 is printed. The requests are sent by bench-flood (one posix_spawn each, no shell),
# JOBS (default 8) at once. BUILD names the build folder (default build-bench); the site lies
# inside it. The exit status is 1 when more than 1 % of the others are refused.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" -j8 --target notepost bench-flood >/dev/null
attackers=${ATTACKERS:-100000}
others=${OTHERS:-1000}
jobs=${JOBS:-8}
site=$(mktemp -d "$build/flood-site.XXXXXX")
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/vrel/bugs" "$site/vrel/captchas"
printf 'title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n' >"$site/vrel/bugs/1"
printf 'limit.wrong_answers = 10/86400\nlimit.comments = 1000/86400\n' >"$site/vrel/settings"
cp "$build/bin/notepost" "$site/cgi-bin/"
cd "$site/cgi-bin"
export QUERY_STRING='name=A&id=b&comment=a+comment+of+some+length&captcha=red+fox&bugid=1&picture=1'
start=$(date +%s)
out=$("$build/bin/bench-flood" ./notepost "$attackers" "$others" "$jobs" 10)
echo "$out"
echo "counter table: $(stat -c %s "$site/vrel/counters") bytes, $(du -k "$site/vrel/counters" | cut -f1) KiB on disk;" \
  "$(($(date +%s) - start)) s in all"
refused=$(printf '%s\n' "$out" | sed -n 's/^\([0-9]*\) of [0-9]* other addresses refused.*/\1/p')
echo "goal: at most 1 % of the others refused: $([ $((refused * 100)) -le "$others" ] && echo met || echo missed)"
[ $((refused * 100)) -le "$others" ]
