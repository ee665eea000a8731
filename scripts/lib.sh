# SPDX-License-Identifier: MIT
# Shared helpers of the scripts: package checks and the build folders. Sourced, not run.

# The checkout's top folder.
VREL_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# How long, in seconds, the package commands wait for another apt-get or dpkg run (such as the
# unattended upgrade of a fresh machine's first minutes) to let go of the package locks.
VREL_APT_WAIT=${VREL_APT_WAIT:-600}

# vrel_apt ARGS...: apt-get ARGS (the command, never a function of that name), non-interactive,
# its output on standard error. While another run holds the dpkg or apt lock it tries again
# every 5 seconds, up to VREL_APT_WAIT seconds in all; then, or on any other failure, it returns
# apt-get's status.
vrel_apt() {
  local deadline=$((SECONDS + VREL_APT_WAIT))
  local log status told=
  log=$(mktemp) || return 1
  while :; do
    DEBIAN_FRONTEND=noninteractive command apt-get \
      -o DPkg::Lock::Timeout=$((deadline - SECONDS)) "$@" >"$log" 2>&1
    status=$?
    if [ "$status" -eq 0 ] ||
      ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$log" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return "$status"
    fi
    if [ -z "$told" ]; then
      echo "Another package run holds the dpkg or apt lock; waiting up to ${VREL_APT_WAIT}s" >&2
      told=1
    fi
    sleep 5
  done
}

# vrel_need PACKAGE...: makes sure the Debian packages are installed. As root it installs what is
# missing with apt-get, each package once however often it is named, waiting for the package
# locks (vrel_apt); otherwise it prints the command that would and stops.
vrel_need() {
  local missing=()
  local -A seen=()
  local pkg
  for pkg in "$@"; do
    [ -n "${seen[$pkg]:-}" ] && continue
    seen[$pkg]=1
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  if [ -z "${VREL_APT_UPDATED:-}" ]; then
    vrel_apt update -qq || exit 1
    export VREL_APT_UPDATED=1
  fi
  vrel_apt install -y -qq --no-install-recommends "${missing[@]}" || exit 1
}

# vrel_package_file FILE: the packages named in FILE, one a line, '#' starting a comment.
vrel_package_file() {
  sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$1"
}

# vrel_packages LIST...: the packages named in scripts/packages/LIST.txt.
vrel_packages() {
  local list
  for list in "$@"; do
    vrel_package_file "$VREL_TOP/scripts/packages/$list.txt"
  done
}

# vrel_need_lists LIST...: vrel_need for every package of the lists.
vrel_need_lists() {
  local pkgs
  mapfile -t pkgs < <(vrel_packages "$@")
  vrel_need "${pkgs[@]}"
}

# vrel_need_bench [LIST...]: vrel_need for the benchmarks' packages (bench/packages.txt) and
# those of the lists.
vrel_need_bench() {
  local pkgs
  mapfile -t pkgs < <(vrel_package_file "$VREL_TOP/bench/packages.txt" && vrel_packages "$@")
  vrel_need "${pkgs[@]}"
}

# vrel_configure DIR [CMAKE ARGS...]: configures a build folder with Ninja.
vrel_configure() {
  local dir=$1
  shift
  cmake -S "$VREL_TOP" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}
