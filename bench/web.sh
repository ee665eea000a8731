#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-system benchmark: lighttpd on loopback running the built CGI programs, driven by wrk at 1,
# 4 and 16 connections, each program's request rate set against the same server running an empty
# CGI program and serving a static file, measured side by side in one run. Then how ticketpage
# and recentfeed grow with the bytes they read and with the number of bug files, and lighttpd's
# memory and CGI rate over a long run, with server settings tried beside the shipped ones. Prints
# every figure with its target, if it has one.
#
#   bench/web.sh [--report FILE] [--long]
#
#   --report FILE   also writes the report (Markdown, two SVG plots beside it); scripts/bench
#                   writes docs/performance-web.md this way
#   --long          the long run at 200,000 requests a server instead of 30,000
#
# Installs what bench/packages.txt lists and builds into build-bench-web/ (BUILD names another
# folder), whose sites it lays out with site/layout. ROUNDS (default 10) and DURATION (seconds,
# default 1) set the rounds and the length of each measurement. The exit status is 1 when a
# target was missed, 2 when the benchmark itself failed. It takes about six minutes (--long:
# some five more). Run it as root: lighttpd and Apache serve on free loopback ports, and every
# server it starts it stops again.
set -euo pipefail
. "$(dirname "$0")/../scripts/lib.sh"
vrel_need_bench build

build=${BUILD:-$VREL_TOP/build-bench-web}
vrel_configure "$build" -DVREL_DIR="$build/web/vrel/" -DVREL_TESTS=OFF
cmake --build "$build" -j "$(nproc)" \
  --target site bench-empty-cgi bench-append-sync >/dev/null
python3 "$VREL_TOP/bench/web.py" --source "$VREL_TOP" --build "$build" \
  --command "${VREL_BENCH_COMMAND:-bench/web.sh${*:+ $*}}" "$@"
