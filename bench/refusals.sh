#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The refused-answer paths of notepost and newticket: an answer by POST whose words are not its
# picture's (picture=1, its tie "red fox", the answer "blue cat"; 400, "Captcha words did not
# match the picture!"), each program timed on a data directory without a settings file (no
# guards) and with the build's settings of every default (generated/settings.default, so the
# counter table is charged and refunded), the same binary in one run on the same file system
# (target: with at most 1.05 times without).
#
# hyperfine's --prepare writes the tie anew before every run, removes the tombstone the last
# run left and, with the settings, puts back the counters as one refused answer left them, so
# that no run meets a limit (the off side copies the same file elsewhere, so that both do the
# same work before their run). Both programs get the body on standard input from
# bench-with-input. The commands are timed in ROUNDS rounds (default 60) of WARMUP untimed and
# RUNS timed runs (default 2 and 20), in alternating order; the ratio judged is the median of the
# rounds' ratios (bench/rounds.py). BUILD names the build folder (default build-bench), which
# also holds the throw-away site. Every response is checked before the timing and the counts of
# each side's answers after it. The exit status is 1 when a target was missed.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need hyperfine python3

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" -j8 --target notepost newticket bench-with-input vrel_settings_default \
  >/dev/null
bin=$build/bin
defaults=$build/generated/settings.default
rounds=${ROUNDS:-60}
round_runs=${RUNS:-20}
round_warmup=${WARMUP:-2}

site=$(mktemp -d "$build/refusals-site.XXXXXX")
trap 'rm -rf "$site"' EXIT
data=$site/vrel
mkdir -p "$site/cgi-bin" "$data/bugs" "$data/captchas"
printf 'title\nstatus\nreporter\ncomponent\n2026-12-22\ndetails\n' >"$data/bugs/1"
echo 1 >"$data/bugs/lastbug"
export REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_ADDR=127.0.0.2
echo "data directory on $(df --output=fstype,source "$data" | tail -1 | tr -s " ")"
status=0
# first_line: the first line of one run's answer.
first_line() { $run >"$site/answer"; head -1 "$site/answer" | tr -d "\r"; }

for program in notepost newticket; do
  case $program in
    notepost) body='name=A+visitor&id=private-id-123&comment=A+comment+of+an+ordinary+length.&captcha=blue+cat&bugid=1&picture=1' ;;
    newticket) body='title=A+bug&component=list&reporter=ann&details=It+fails.&captcha=blue+cat&picture=1' ;;
  esac
  printf '%s' "$body" >"$site/body-$program"
  export CONTENT_LENGTH=${#body}
  fresh=$site/counters-$program
  cat >"$site/prepare-on" <<END
#!/bin/sh
[ -e "$data/settings" ] || cp "$defaults" "$data/settings"
cp --remove-destination "$fresh" "$data/counters"
rm -f "$data/captchas/1.used"
printf 'red fox\n' >"$data/captchas/1.words"
END
  cat >"$site/prepare-off" <<END
#!/bin/sh
[ ! -e "$data/settings" ] || rm -f "$data/settings" "$data/counters"
cp --remove-destination "$fresh" "$site/counters.unused"
rm -f "$data/captchas/1.used"
printf 'red fox\n' >"$data/captchas/1.words"
END
  chmod +x "$site"/prepare-*
  run="$bin/bench-with-input $site/body-$program $bin/$program"
  cd "$site/cgi-bin"
  # The counters as one refused answer leaves them, and a check of both sides' answers.
  rm -f "$data/counters"
  : >"$fresh"
  "$site/prepare-on"
  rm -f "$data/counters"
  first=$(first_line)
  cp "$data/counters" "$fresh"
  "$site/prepare-off"
  off=$(first_line)
  [ "$first" = "Status: 400 Bad Request" ] && [ "$off" = "$first" ] ||
    { echo "$program did not refuse the answer as expected: '$first' / '$off'" >&2; exit 2; }
  forward=(--prepare "$site/prepare-off" -n "$program-off" "$run"
    --prepare "$site/prepare-on" -n "$program-on" "$run")
  backward=("${forward[@]:5:5}" "${forward[@]:0:5}")
  for round in $(seq "$rounds"); do
    if ((round % 2)); then order=("${forward[@]}"); else order=("${backward[@]}"); fi
    timeout 600 hyperfine -N -i --style none --warmup "$round_warmup" --runs "$round_runs" \
      --export-json "$site/$program-$round.json" "${order[@]}" >/dev/null 2>"$site/hyperfine.log" ||
      { cat "$site/hyperfine.log" >&2; exit 2; }
  done
  echo "== $program, a refused answer: default settings against none"
  python3 "$VREL_TOP/bench/rounds.py" "$program-on:$program-off:1.05" -- "$site/$program"-*.json ||
    status=1
  "$site/prepare-on"
  on=$(first_line)
  [ "$on" = "Status: 400 Bad Request" ] || { echo "$program: the last answer was '$on'" >&2; exit 2; }
done
exit "$status"
