# SPDX-License-Identifier: MIT
# Shared helpers of the scripts: package checks and the build folders. Sourced, not run.

# The checkout's top folder.
VREL_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# vrel_need PACKAGE...: makes sure the Debian packages are installed. As root it installs what is
# missing with apt-get; otherwise it prints the command that would and stops.
vrel_need() {
  local missing=()
  local pkg
  for pkg in "$@"; do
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
    apt-get update -qq >&2
    VREL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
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
