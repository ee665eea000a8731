# SPDX-License-Identifier: MIT
# shellcheck shell=bash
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

# vrel_missing PACKAGE...: those of the packages that are not installed, one a line, each once.
vrel_missing() {
  local -A seen=()
  local pkg
  for pkg in "$@"; do
    [ -n "${seen[$pkg]:-}" ] && continue
    seen[$pkg]=1
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$pkg"
  done
}

# vrel_quiet_install_command PACKAGE...: one shell command line for an ordinary user to install
# the packages with sudo, starting no service: a policy-rc.d that refuses every start (exit 101,
# which invoke-rc.d and deb-systemd-invoke obey) stands in while apt-get runs, and is removed
# afterwards; a machine that has its own policy-rc.d keeps it, and it decides.
vrel_quiet_install_command() {
  local p=/usr/sbin/policy-rc.d
  echo "sudo sh -c '[ -e $p ] || { printf \"#!/bin/sh\\nexit 101\\n\" >$p &&" \
    "chmod 755 $p && trap \"rm -f $p\" EXIT; } && apt-get update &&" \
    "apt-get install -y --no-install-recommends $*'"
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

# The packages of the lists that bring a service of the machine (a web server or a cache): the
# tests run private ones, so vrel_need_lists installs these through vrel_need_quiet.
vrel_service_packages=(lighttpd nginx fcgiwrap varnish apache2)

# vrel_need_lists LIST...: vrel_need for every package of the lists; vrel_need_quiet for those
# of vrel_service_packages, whose services are neither started nor enabled.
vrel_need_lists() {
  local pkgs pkg plain=() quiet=()
  mapfile -t pkgs < <(vrel_packages "$@")
  for pkg in "${pkgs[@]}"; do
    if [[ " ${vrel_service_packages[*]} " == *" $pkg "* ]]; then
      quiet+=("$pkg")
    else
      plain+=("$pkg")
    fi
  done
  vrel_need "${plain[@]}"
  [ ${#quiet[@]} -eq 0 ] || vrel_need_quiet "${quiet[@]}"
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

# vrel_installed_packages: the names of the installed Debian packages, sorted.
vrel_installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' |
    LC_ALL=C sort
}

# vrel_need_quiet PACKAGE...: vrel_need for packages that bring services (nginx, fcgiwrap,
# varnish), installed without starting any of the machine's. While apt-get runs, a
# policy-rc.d that refuses every start stands in for the machine's own (restored afterwards,
# or removed when there was none), so that invoke-rc.d and deb-systemd-invoke start nothing;
# then the systemd units and init scripts of each package that this call installed (its
# dependencies too) are disabled, so that the next boot starts none of them either. Packages
# that were installed already, and their services, are left as they are.
vrel_need_quiet() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || vrel_need "${missing[@]}"
  local before
  before=$(vrel_installed_packages)
  (
    policy=/usr/sbin/policy-rc.d
    saved=
    if [ -e "$policy" ] || [ -L "$policy" ]; then
      saved=$(mktemp "$policy.vrel.XXXXXX")
      mv -f "$policy" "$saved"
    fi
    restore() {
      rm -f "$policy"
      if [ -n "$saved" ]; then mv -f "$saved" "$policy"; fi
    }
    trap restore EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    printf '#!/bin/sh\n# Put here by vrel_need_quiet (scripts/lib.sh) for one apt-get run.\nexit 101\n' \
      >"$policy"
    chmod 755 "$policy"
    vrel_need "${missing[@]}"
  ) || exit 1
  # The services may come with a dependency (nginx's with nginx-common).
  local units unit script added
  mapfile -t added < <(comm -13 <(echo "$before") <(vrel_installed_packages))
  for pkg in "${added[@]}"; do
    mapfile -t units < <(dpkg-query -L "$pkg" 2>/dev/null |
      grep -E '^/(usr/)?lib/systemd/system/[^/@]+\.(service|socket|timer)$' | xargs -r -n1 basename)
    for unit in "${units[@]}"; do
      if [ -d /run/systemd/system ] && systemctl is-active --quiet "$unit"; then
        echo "Stopping $unit, which the install of $pkg started" >&2
        systemctl stop "$unit" || true
      fi
      if systemctl is-enabled --quiet "$unit" 2>/dev/null; then
        echo "Disabling $unit of $pkg: installed for a test, not to serve" >&2
        systemctl disable --quiet "$unit" || true
      fi
    done
    while read -r script; do
      update-rc.d "$(basename "$script")" disable >/dev/null 2>&1 || true
    done < <(dpkg-query -L "$pkg" 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$')
  done
}

# vrel_nginx_conf DIR PORT WWW SOCKET HTTP_PART SNIPPET: makes DIR the configuration folder of a
# private nginx, in the foreground as root with www-data's workers, its pid, logs and temporary
# files in DIR, on 127.0.0.1:PORT. HTTP_PART (vrel's http{} part) is included in http{}, and
# SNIPPET (vrel's snippet) inside the one server{}, beside another site: WWW as its root, its own
# programs under /cgi-bin/ through the fcgiwrap at SOCKET, a header of its own on every answer,
# and a regular-expression location for styles, scripts, pictures and text that would take
# vrel's files if the snippet let it. fastcgi_params (for the other site's programs) and
# mime.types are Debian's, linked into DIR, where the relative includes look for them.
vrel_nginx_conf() {
  local dir=$1 port=$2 www=$3 socket=$4 http_part=$5 snippet=$6
  mkdir -p "$dir/temp"
  ln -sf /etc/nginx/fastcgi_params /etc/nginx/mime.types "$dir/"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
user www-data www-data;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {
    worker_connections 512;
}
http {
    include mime.types;
    default_type application/octet-stream;
    access_log $dir/access.log;
    client_body_temp_path $dir/temp/body;
    fastcgi_temp_path $dir/temp/fastcgi;
    proxy_temp_path $dir/temp/proxy;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    include $http_part;

    server {
        listen 127.0.0.1:$port;
        server_name 127.0.0.1;
        root $www;
        add_header X-Other-Site "yes" always;
        location /cgi-bin/ {
            include fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $www\$fastcgi_script_name;
            fastcgi_pass unix:$socket;
        }
        location ~* \.(css|js|png|svg|txt)\$ {
            expires 1d;
        }
        include $snippet;
    }
}
EOF
}
