#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How often stock OCR solves a captcha on the first try: makes COUNT pictures (default 500) with
# puzzlemint's own commands from the shipped word lists, and as many with the three commands of
# old (no clutter) on the same words and distortions, then has bench/ocr.py read each set with
# Debian's tesseract as a bot would. Prints what ocr.py measured, nothing else.
#
# The pictures come from bench-puzzlemint-fixed with the seeds 1 to COUNT, so a run makes the
# same pictures every time; the words of each are read off the name of the answer file it
# leaves. The tools are built in a folder of their own (BUILD, default build-bench-ocr/) whose
# data directory is a throw-away site inside it. SETTINGS (NAME/MODE,...) narrows the attacker
# settings that ocr.py tries; KEEP=DIR keeps the pictures and every reading in DIR.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
cd "$VREL_TOP"
vrel_need_bench imagemagick

count=${COUNT:-500}
build=${BUILD:-$VREL_TOP/build-bench-ocr}
site="$build/site"
vrel_configure "$build" -DVREL_DIR="$site/vrel/"
cmake --build "$build" --target bench-puzzlemint-fixed >/dev/null

rm -rf "$site"
mkdir -p "$site/cgi-bin" "$site/vrel/captchas"
cp data/adj.txt data/nouns.txt "$site/vrel/"
work=${KEEP:-$site/work}
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$site"' EXIT; fi
rm -rf "$work/clutter" "$work/old"
mkdir -p "$work/clutter" "$work/old"

export PATH=/usr/bin:/bin
fixed="$build/bin/bench-puzzlemint-fixed"
captchas="$site/vrel/captchas"
cd "$site/cgi-bin"
for seed in $(seq "$count"); do
  number=$("$fixed" "$seed" | tail -n 1)
  answer=$(cd "$captchas" && ls -- *.txt)
  words=${answer%.txt}
  mv "$captchas/$number.png" "$work/clutter/$seed.png"
  rm -f "$captchas"/*
  printf '%s.png\t%s\n' "$seed" "$words" >>"$work/clutter/words"
  { read -r coefficients; read -r angle; } < <("$fixed" "$seed" draws)
  old="$work/old/$seed.png"
  convert -background white -fill black -pointsize 48 "label:$words" "$old"
  convert "$old" -distort Barrel "$coefficients" "$old"
  convert "$old" -virtual-pixel White -distort Arc "$angle" "$old"
  printf '%s.png\t%s\n' "$seed" "$words" >>"$work/old/words"
done

cd "$VREL_TOP"
python3 bench/ocr.py --lists data/adj.txt data/nouns.txt ${SETTINGS:+--settings "$SETTINGS"} \
  ${KEEP:+--answers "$KEEP/answers"} "$work/old" "$work/clutter"
