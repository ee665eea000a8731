#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of puzzlemint against its floor: the three convert commands that it
# runs, run one after another without a shell on the same words and the same distortions.
# Prints each mean and the ratio puzzlemint / floor; the target is at most 1.02. Then the same
# captcha with the limits off (no settings file in the data directory) and on
# (the build's generated/settings.default, every setting at its default, copied in as its
# settings), asked for from REMOTE_ADDR 127.0.0.2:
# on at most 1.05 times off. The exit status is 1 when a target was missed.
#
# The floor is bench-run-each, a bare process that forks and execs the three commands in turn
# and waits for each. The three commands are also timed one by one, and that sum is printed for
# comparison, but it is no fair floor: run back to back from one process, as puzzlemint must run
# them, the same commands take some 8 to 10 % longer here than the sum of their separate timings.
#
# The barrel command's time grows with its first coefficient (0.00 takes a tenth of 0.09), and
# puzzlemint draws that from entropy, so timing the shipped program against fixed commands would
# compare different work. The benchmark therefore times bench-puzzlemint-fixed, the same program
# (the same serve() in the same static build) whose draws come from the seed SEED (default 2:
# barrel "0.01 0.0 0.04", arc 53, about 100 ms of convert work, where puzzlemint's own share
# weighs most), and the floor runs the very commands that the seed gives.
#
# puzzlemint writes its captcha files by the data directory's absolute path fixed at build time,
# so the tools are built in a folder of their own (BUILD, default build-bench-captcha/) whose
# data directory is a throw-away site inside it, with lists whose pickable words are always
# "gentle" and "meadow". ImageMagick's own convert runs (PATH=/usr/bin:/bin).
# ROUNDS, RUNS and WARMUP set the rounds and the timed and untimed runs of each command in a
# round (default 100, 1 and 0), LIMIT_ROUNDS the rounds of the limits phase (default 60, one run
# of each a round); VERBOSE=1 also prints each round's ratio.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$VREL_TOP"
vrel_need_bench imagemagick

rounds=${ROUNDS:-100}
runs=${RUNS:-1}
warmup=${WARMUP:-0}
seed=${SEED:-2}
build=${BUILD:-$VREL_TOP/build-bench-captcha}
site="$build/site"
vrel_configure "$build" -DVREL_DIR="$site/vrel/"
cmake --build "$build" --target bench-puzzlemint-fixed bench-run-each bench-empty \
  vrel_settings_default >/dev/null
defaults=$build/generated/settings.default

rm -rf "$site"
mkdir -p "$site/cgi-bin" "$site/vrel/captchas" "$site/work"
for i in $(seq 260); do echo gentle; done >"$site/vrel/adj.txt"
for i in $(seq 1600); do echo meadow; done >"$site/vrel/nouns.txt"
trap 'rm -rf "$site"' EXIT

export PATH=/usr/bin:/bin
export REMOTE_ADDR=127.0.0.2
work="$site/work"
fixed="$build/bin/bench-puzzlemint-fixed $seed"
{ read -r coefficients; read -r angle; } < <($fixed draws)
echo "seed $seed: barrel \"$coefficients\", arc $angle"
image="convert -background white -fill black -pointsize 48 \"label:gentle meadow\" $work/image.png"
barrel="convert $work/barrel.png -distort Barrel \"$coefficients\" $work/barrel.png"
arc="convert $work/arc.png -virtual-pixel White -distort Arc $angle $work/arc.png"
sequence="$build/bin/bench-run-each convert -background white -fill black -pointsize 48 \
\"label:gentle meadow\" $work/sequence.png -- convert $work/sequence.png -distort Barrel \
\"$coefficients\" $work/sequence.png -- convert $work/sequence.png -virtual-pixel White \
-distort Arc $angle $work/sequence.png"
# The inputs of the two distortions, made as puzzlemint makes them.
convert -background white -fill black -pointsize 48 "label:gentle meadow" "$work/drawn.png"
cp "$work/drawn.png" "$work/barreled.png"
convert "$work/barreled.png" -distort Barrel "$coefficients" "$work/barreled.png"

cd "$site/cgi-bin"
status=0
# The machines are shared and their speed drifts within seconds, so the commands are timed in
# short rounds, puzzlemint first in one round and last in the next, and the ratio is taken over
# all rounds; each round's own ratio gives the standard error.
# Each round's CSV: command,mean,stddev,median,user,system,min,max (seconds).
puzzlemint=(-n puzzlemint -p true "$fixed"
  -n sequence -p "rm -f $work/sequence.png" "$sequence")
# Each timed convert writes a file made anew just before, as puzzlemint's commands do.
converts=(-n image -p "rm -f $work/image.png" "$image"
  -n barrel -p "cp --remove-destination $work/drawn.png $work/barrel.png" "$barrel"
  -n arc -p "cp --remove-destination $work/barreled.png $work/arc.png" "$arc")
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    order=("${puzzlemint[@]}" "${converts[@]}")
  else
    order=("${converts[@]}" "${puzzlemint[@]}")
  fi
  timeout 600 hyperfine -N --warmup "$warmup" --runs "$runs" --style none --export-csv "$work/round-$round.csv" \
    "${order[@]}" >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
  awk -F, 'NR > 1 { t[$1] = $2 }
    END { print t["puzzlemint"] / t["sequence"], t["puzzlemint"] / (t["image"] + t["barrel"] + t["arc"]) }' \
    "$work/round-$round.csv" >>"$work/ratios"
done
hyperfine -N --warmup 3 --runs 50 --style none --export-csv "$work/empty.csv" \
  -n empty "$build/bin/bench-empty" >/dev/null 2>&1

# Per round: the ratio of puzzlemint's mean to the sum of the three convert means.
[ -n "${VERBOSE:-}" ] && cut -d' ' -f1 "$work/ratios" | tr "\n" " " && echo
# Median, mean and standard error of the per-round ratios in column $1 of the ratios file.
summary() {
  cut -d' ' -f"$1" "$work/ratios" | sort -g | awk '{ r[NR] = $1; sum += $1; squares += $1 * $1 }
    END {
      median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      mean = sum / NR
      spread = NR > 1 ? sqrt((squares - NR * mean * mean) / (NR - 1) / NR) : 0
      printf "per round %.3f +- %.3f (mean, standard error), median %.3f", mean, spread, median
    }'
}
awk -F, -v rounds="$rounds" -v bySequence="$(summary 1)" -v byParts="$(summary 2)" '
  FNR > 1 { sum[$1] += $2; n[$1]++ }
  END {
    for (c in sum) mean[c] = sum[c] / n[c]
    parts = mean["image"] + mean["barrel"] + mean["arc"]
    printf "puzzlemint                     %8.2f ms\n", mean["puzzlemint"] * 1000
    printf "three converts in sequence     %8.2f ms  (one bare process runs them, no shell)\n",
           mean["sequence"] * 1000
    printf "three converts timed one by one %7.2f ms  (image %.2f, barrel %.2f, arc %.2f)\n",
           parts * 1000, mean["image"] * 1000, mean["barrel"] * 1000, mean["arc"] * 1000
    printf "empty program                  %8.2f ms\n", mean["empty"] * 1000
    ratio = mean["puzzlemint"] / mean["sequence"]
    printf "ratio puzzlemint / sequence: %.3f over %d rounds; %s (target <= 1.02: %s)\n",
           ratio, rounds, bySequence, ratio <= 1.02 ? "met" : "MISSED"
    printf "ratio puzzlemint / one by one: %.3f; %s\n", mean["puzzlemint"] / parts, byParts
    exit ratio <= 1.02 ? 0 : 1
  }' "$work"/round-*.csv "$work/empty.csv" || status=1

# Limits off and on. With them on every run starts from the counters as one captcha left them
# (a copy made then and put back before each run), so the limit on captchas is never reached;
# with them off the prepare copies the same file elsewhere, so that both do the same work.
data=$site/vrel
cat >"$work/limits-on" <<END
#!/bin/sh
[ -e "$data/settings" ] || cp "$defaults" "$data/settings"
if [ -f "$work/counters.fresh" ]; then cp --remove-destination "$work/counters.fresh" "$data/counters"; fi
END
cat >"$work/limits-off" <<END
#!/bin/sh
if [ -e "$data/settings" ]; then rm -f "$data/settings"; fi
if [ -f "$work/counters.fresh" ]; then cp --remove-destination "$work/counters.fresh" "$work/counters.unused"; fi
END
chmod +x "$work/limits-on" "$work/limits-off"
"$work/limits-on"
rm -f "$data/counters"
out=$($fixed)
case $out in
  *"Something has gone"* | *"Too "* | *"Not allowed"* | "")
    echo "puzzlemint refused the benchmark's captcha: $out" >&2
    exit 1 ;;
esac
if [ -f "$data/counters" ]; then cp "$data/counters" "$work/counters.fresh"; fi
limits=(-n limits-off -p "$work/limits-off" "$fixed" -n limits-on -p "$work/limits-on" "$fixed")
for round in $(seq "${LIMIT_ROUNDS:-60}"); do
  if ((round % 2)); then
    order=("${limits[@]}")
  else
    order=("${limits[@]:5}" "${limits[@]:0:5}")
  fi
  timeout 600 hyperfine -N --runs 1 --style none --export-json "$work/limits-$round.json" \
    "${order[@]}" >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
done
"$work/limits-off"
python3 "$VREL_TOP/bench/rounds.py" limits-on:limits-off:1.05 -- "$work"/limits-*.json || status=1
exit "$status"
