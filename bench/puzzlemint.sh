#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process benchmark of puzzlemint against two floors, each running three convert commands
# one after another without a shell: the commands puzzlemint runs itself, clutter and all
# ("own", target at most 1.02: what puzzlemint adds to its commands), and the three commands of
# old, which drew the same words with the same barrel and arc but without the clutter ("old",
# target at most 1.1: what the clutter costs). Prints each mean and both ratios. Then the same
# captcha (seed SEED) with the limits off (no settings file in the data directory) and on (the
# build's generated/settings.default, every setting at its default, copied in as its settings),
# asked for from REMOTE_ADDR 127.0.0.2: the median of the rounds' ratios on / off at most 1.05.
# The exit status is 1 when a target was missed.
#
# The floors are bench-run-each, a bare process that forks and execs the three commands in turn
# and waits for each.
#
# The convert work depends on the draws (the barrel's first coefficient makes the barrel up to
# ten times slower, the point size sets the picture's size), and puzzlemint draws them from
# entropy, so the benchmark times bench-puzzlemint-fixed, the same program (the same serve() in
# the same static build) whose draws come from a seed, and the floors run the very commands
# that the seed gives. Round r uses the seed SEED + r (SEED default 0), so the rounds together
# cover the spread of the draws.
#
# puzzlemint writes its captcha files by the data directory's absolute path fixed at build time,
# so the tools are built in a folder of their own (BUILD, default build-bench-captcha/) whose
# data directory is a throw-away site inside it, with lists whose pickable words are always
# "gentle" and "meadow". ImageMagick's own convert runs (PATH=/usr/bin:/bin).
# ROUNDS, RUNS and WARMUP set the rounds and the timed and untimed runs of each command in a
# round (default 100, 1 and 0), LIMIT_ROUNDS the rounds of the limits phase (default 60, one run
# of each a round); VERBOSE=1 also prints each round's ratios.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$VREL_TOP"
vrel_need_bench imagemagick

rounds=${ROUNDS:-100}
runs=${RUNS:-1}
warmup=${WARMUP:-0}
seed=${SEED:-0}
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
fixed="$build/bin/bench-puzzlemint-fixed"
cd "$site/cgi-bin"
status=0
# The machines are shared and their speed drifts within seconds, so the commands are timed in
# short rounds, puzzlemint first in one round and last in the next, and the ratios are taken
# over all rounds; each round's own ratios give the standard errors.
# Each round's CSV: command,mean,stddev,median,user,system,min,max (seconds).
for round in $(seq "$rounds"); do
  round_seed=$((seed + round))
  { read -r coefficients; read -r angle; } < <("$fixed" "$round_seed" draws)
  own="$build/bin/bench-run-each $("$fixed" "$round_seed" commands "$work/own.png")"
  old="$build/bin/bench-run-each convert -background white -fill black -pointsize 48 \
\"label:gentle meadow\" $work/old.png -- convert $work/old.png -distort Barrel \
\"$coefficients\" $work/old.png -- convert $work/old.png -virtual-pixel White \
-distort Arc $angle $work/old.png"
  # Each timed command sequence writes a file made anew just before, as puzzlemint's do.
  first=(-n puzzlemint -p true "$fixed $round_seed")
  rest=(-n own -p "rm -f $work/own.png" "$own" -n old -p "rm -f $work/old.png" "$old")
  if ((round % 2)); then
    order=("${first[@]}" "${rest[@]}")
  else
    order=("${rest[@]}" "${first[@]}")
  fi
  timeout 600 hyperfine -N --warmup "$warmup" --runs "$runs" --style none --export-csv "$work/round-$round.csv" \
    "${order[@]}" >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
  awk -F, 'NR > 1 { t[$1] = $2 }
    END { print t["puzzlemint"] / t["own"], t["puzzlemint"] / t["old"] }' \
    "$work/round-$round.csv" >>"$work/ratios"
done
hyperfine -N --warmup 3 --runs 50 --style none --export-csv "$work/empty.csv" \
  -n empty "$build/bin/bench-empty" >/dev/null 2>&1

# Per round: the ratios of puzzlemint's mean to each floor's.
[ -n "${VERBOSE:-}" ] && tr "\n" ";" <"$work/ratios" && echo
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
awk -F, -v rounds="$rounds" -v byOwn="$(summary 1)" -v byOld="$(summary 2)" '
  FNR > 1 { sum[$1] += $2; n[$1]++ }
  END {
    for (c in sum) mean[c] = sum[c] / n[c]
    printf "puzzlemint                      %8.2f ms\n", mean["puzzlemint"] * 1000
    printf "its own three converts          %8.2f ms  (one bare process runs them, no shell)\n",
           mean["own"] * 1000
    printf "the three converts of old       %8.2f ms  (the same, without the clutter)\n",
           mean["old"] * 1000
    printf "empty program                   %8.2f ms\n", mean["empty"] * 1000
    ratio = mean["puzzlemint"] / mean["own"]
    printf "ratio puzzlemint / own: %.3f over %d rounds; %s (target <= 1.02: %s)\n",
           ratio, rounds, byOwn, ratio <= 1.02 ? "met" : "MISSED"
    ratio = mean["puzzlemint"] / mean["old"]
    printf "ratio puzzlemint / old: %.3f over %d rounds; %s (target <= 1.1: %s)\n",
           ratio, rounds, byOld, ratio <= 1.1 ? "met" : "MISSED"
    exit ratio <= 1.1 && mean["puzzlemint"] / mean["own"] <= 1.02 ? 0 : 1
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
out=$($fixed "$seed")
case $out in
  *"Something has gone"* | *"Too "* | *"Not allowed"* | "")
    echo "puzzlemint refused the benchmark's captcha: $out" >&2
    exit 1 ;;
esac
if [ -f "$data/counters" ]; then cp "$data/counters" "$work/counters.fresh"; fi
limits=(-n limits-off -p "$work/limits-off" "$fixed $seed"
  -n limits-on -p "$work/limits-on" "$fixed $seed")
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
