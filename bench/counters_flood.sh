#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real flood against the programs themselves: ATTACKERS addresses (default 100000) each send
# notepost wrong answers (a picture that does not exist) until refused, with REMOTE_ADDR set and
# limit.wrong_answers = 10/86400, so that the whole flood falls in one window; then OTHERS fresh
# addresses (default 2000) send one answer each, and the share refused with 429 is printed.
# JOBS (default 8) programs run at once. BUILD names the build folder (default build-bench). The
# exit status is 1 when more than 1 % of the others are refused.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target notepost >/dev/null
attackers=${ATTACKERS:-100000}
others=${OTHERS:-2000}
jobs=${JOBS:-8}
site=$(mktemp -d "$build/flood-site.XXXXXX")
trap 'rm -rf "$site"' EXIT
mkdir -p "$site/cgi-bin" "$site/vrel/bugs" "$site/vrel/captchas"
printf 'title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n' >"$site/vrel/bugs/1"
printf 'limit.wrong_answers = 10/86400\nlimit.comments = 1000/86400\n' >"$site/vrel/settings"
cp "$build/bin/notepost" "$site/cgi-bin/"
cd "$site/cgi-bin"
export QUERY_STRING='name=A&id=b&comment=a+comment+of+some+length&captcha=red+fox&bugid=1&picture=1'
# One attacker: ten wrong answers, stopping at the first refusal.
attack() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    REMOTE_ADDR=$1 ./notepost | head -c 12 | grep -q '^Status: 429' && return 0
  done
  return 0
}
export -f attack
start=$(date +%s)
for ((i = 0; i < attackers; i++)); do
  echo "10.$((i >> 16 & 255)).$((i >> 8 & 255)).$((i & 255))"
done | xargs -P "$jobs" -I{} bash -c 'attack {}'
mid=$(date +%s)
refused=$(for ((i = 0; i < others; i++)); do
  echo "172.16.$((i >> 8 & 255)).$((i & 255))"
done | xargs -P "$jobs" -I{} env REMOTE_ADDR={} ./notepost | grep -c '^Status: 429' || true)
echo "$attackers attackers in $((mid - start)) s; $refused of $others other addresses refused" \
  "($(python3 -c "print(f'{100*$refused/$others:.2f}')") %; goal at most 1 %)"
[ $((refused * 100)) -le "$others" ]
