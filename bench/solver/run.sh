#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The solver bench, run by hand: a small network trained on the CPU on pictures made by the
# generator's own commands reads fresh pictures from puzzlemint itself (bench/solver/train.py).
#
#   bench/solver/run.sh          # COUNT=40000 pictures, MINUTES=10 of training
#
# Builds puzzlemint and bench-captcha-set into build-solver/ (BUILD names another folder), whose
# data directory is a throw-away site inside it, without a settings file. bench-captcha-set makes
# COUNT training pictures (seeds from 1000001) into $BUILD/train with JOBS (default 12) at once,
# in the background; training starts once 2,000 are there and reads the set again at every epoch
# while it grows. The 500 fresh pictures (FRESH) come from puzzlemint runs, their answers read
# from the ties as root would. TRAIN=DIR takes a training set made before. THREADS (default 1:
# more only pay on an idle machine) are the network's. Installs python3-torch (Debian's, large) and ImageMagick. Prints the
# training curve and the rates; what they mean is written by hand in docs/captcha.md.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
vrel_need python3-torch python3-numpy imagemagick
build=${BUILD:-$VREL_TOP/build-solver}
count=${COUNT:-40000}
fresh_count=${FRESH:-500}
jobs=${JOBS:-12}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build" "-DVREL_DIR=$build/solver-site/vrel/"
cmake --build "$build" -j8 --target puzzlemint bench-captcha-set >/dev/null

site=$build/solver-site
rm -rf "$site" "$build/fresh"
mkdir -p "$site/cgi-bin" "$site/vrel/captchas" "$build/fresh"
cp "$VREL_TOP/data/adj.txt" "$VREL_TOP/data/nouns.txt" "$site/vrel/"
cp "$build/bin/puzzlemint" "$site/cgi-bin/"

# The fresh pictures: puzzlemint's own runs, each picture's answer from its tie.
(
  cd "$site/cgi-bin"
  for ((i = 0; i < fresh_count; i++)); do
    out=$(PATH=/usr/bin:/bin ./puzzlemint)
    n=$(printf '%s\n' "$out" | tail -1)
    words=$(head -1 "$site/vrel/captchas/$n.words")
    convert "$site/vrel/captchas/$n.png" -colorspace Gray -resize '256x64!' -depth 8 \
      "gray:$build/fresh/$n.gray"
    echo "$n $words" >>"$build/fresh/answers.txt"
    rm -f "$site/vrel/captchas/$n".* "$site/vrel/captchas/$words".*
  done
)
echo "$(wc -l <"$build/fresh/answers.txt") fresh pictures from puzzlemint"

train=${TRAIN:-}
maker=
if [ -z "$train" ]; then
  train=$build/train
  rm -rf "$train"
  mkdir -p "$train"
  "$build/bin/bench-captcha-set" "$VREL_TOP/data/adj.txt" "$VREL_TOP/data/nouns.txt" "$train" \
    1000001 "$count" "$jobs" &
  maker=$!
  trap '[ -n "$maker" ] && kill "$maker" 2>/dev/null; true' EXIT
  until [ -f "$train/labels.txt" ] && [ "$(wc -l <"$train/labels.txt")" -ge 2000 ]; do sleep 10; done
fi
/usr/bin/python3 "$VREL_TOP/bench/solver/train.py" "$train" "$build/fresh" \
  --minutes "${MINUTES:-10}" --count "$count" --threads "${THREADS:-1}" --lists "$VREL_TOP/data"
if [ -n "$maker" ]; then wait "$maker" || true; maker=; fi
echo "$(wc -l <"$train/labels.txt") training pictures made"
