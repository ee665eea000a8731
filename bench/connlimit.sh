#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The time another address waits for the list page and recentfeed while 1,500 slow connections
# come from 1 and from 50 addresses, with site/vrel-connlimit.nft loaded, as a ratio to the same
# answers from the idle server, for lighttpd, nginx and Apache: the lines that
# scripts/connlimit-test prints (network namespaces of its own, no traffic leaves them). Needs
# root. BUILD names the build folder (default build-bench, configured when missing).
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
build=${BUILD:-$VREL_TOP/build-bench}
[ -f "$build/CMakeCache.txt" ] || vrel_configure "$build"
cmake --build "$build" -j8 >/dev/null
"$VREL_TOP/scripts/connlimit-test" "$build" | grep -E '^(--|   answered|connlimit-test)'
