#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of puzzlevoice against its floor: the espeak-ng and sox commands that it
# runs, run one after another by a bare process (bench-run-each) on the same words and voice.
# Prints each mean and the ratio puzzlevoice / floor; the target is at most 1.1.
#
# puzzlevoice draws its voice from entropy, so the benchmark times bench-puzzlevoice-fixed, the
# same serve() whose voice comes from the bytes VOICE (default 0314151692653589), and the floor
# runs the very commands those bytes give. Every timed puzzlevoice run makes the recording anew
# (hyperfine's --prepare removes it), as the first fetch of a picture does. The tools are built
# in BUILD (default build-bench-voice/) whose data directory is a throw-away site inside it.
# ROUNDS (default 30) rounds of one run each, puzzlevoice first in odd rounds and last in even.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$VREL_TOP"
vrel_need_bench audio

rounds=${ROUNDS:-30}
voice=${VOICE:-0314151692653589}
build=${BUILD:-$VREL_TOP/build-bench-voice}
site="$build/site"
vrel_configure "$build" -DVREL_DIR="$site/vrel/"
cmake --build "$build" --target bench-puzzlevoice-fixed bench-run-each >/dev/null

rm -rf "$site"
mkdir -p "$site/cgi-bin" "$site/vrel/captchas" "$site/work"
trap 'rm -rf "$site"' EXIT
echo "gentle meadow" >"$site/vrel/captchas/0.words"
export PATH=/usr/bin:/bin QUERY_STRING=n=0
fixed="$build/bin/bench-puzzlevoice-fixed $voice"
floor="$build/bin/bench-run-each $($fixed commands "gentle meadow")"
work="$site/work"
cd "$site/cgi-bin"
for round in $(seq "$rounds"); do
  pair=(-n puzzlevoice -p "rm -f $site/vrel/captchas/0.wav" "$fixed"
    -n floor -p true "$floor")
  ((round % 2)) || pair=("${pair[@]:5}" "${pair[@]:0:5}")
  hyperfine -N --runs 1 --style none --export-csv "$work/round-$round.csv" "${pair[@]}" \
    >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
done
awk -F, -v rounds="$rounds" 'FNR > 1 { sum[$1] += $2; n[$1]++ }
  END {
    v = sum["puzzlevoice"] / n["puzzlevoice"]; f = sum["floor"] / n["floor"]
    printf "puzzlevoice                  %8.2f ms\n", v * 1000
    printf "espeak-ng and sox in sequence %7.2f ms  (one bare process runs them, no shell)\n", f * 1000
    printf "ratio puzzlevoice / floor: %.3f over %d rounds (target <= 1.1: %s)\n", v / f, rounds,
           v / f <= 1.1 ? "met" : "MISSED"
  }' "$work"/round-*.csv
