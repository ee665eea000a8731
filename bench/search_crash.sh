#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The longer run of the search index's crash test: SearchIndex.KilledAtRandomPoints... of the
# test binary (writers, searches and rebuilds killed with SIGKILL at random points, then the
# index is right, or check names it and reindex mends it) repeated REPEAT times (default 100),
# each repeat from its own seed. Prints how many repeats passed. BUILD names the build folder
# (default build-bench, configured with the tests).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"

build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" --target vrel_tests >/dev/null
repeat=${REPEAT:-100}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$build/bin/vrel_tests" --gtest_filter='SearchIndex.KilledAtRandomPointsTheIndexIsRightOrNamed' \
  --gtest_repeat="$repeat" --gtest_shuffle --gtest_random_seed=0 >"$log" 2>&1 || true
passed=$(grep -c '^\[       OK \] SearchIndex\.Killed' "$log" || true)
echo "search index crash test: $passed of $repeat repeats passed"
[ "$passed" = "$repeat" ] || { grep -B3 -A12 'Failure' "$log" | head -60; exit 1; }
