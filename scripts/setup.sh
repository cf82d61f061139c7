#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; only what is missing.
# With --program, only what building and running the printer program needs (scripts/run.sh).
# Runs as root, or as a user who may use sudo (it asks for the password once when something is
# missing). apt-get's output goes to build/setup.log; a line per stage says how far it is, and
# the log is shown only when a stage fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program_only=false
[ "${1:-}" = --program ] && program_only=true
# The program: compiler and build tools, the libraries it links, the font of its skin, and
# Debian's Bootstrap and jQuery for its web site.
packages=(g++ cmake ninja-build pkg-config ccache
  zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev libboost-thread-dev libboost-system-dev
  libx11-dev libxext-dev libfreetype-dev libpng-dev libtiff-dev fonts-dejavu-core
  libjs-bootstrap libjs-jquery)
if ! $program_only; then
  packages+=(git zip unzip libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libfmt-dev
    python3-pymodbus python3-serial-asyncio xvfb xdotool)
  packages+=(libtiff-tools)  # an independent TIFF reader for the swathe dump tests
  # clang and its sanitizer and libFuzzer run-times for the fuzz build (fuzz/)
  packages+=(clang libclang-rt-dev)
  packages+=(lld)  # links the instrumented test programs (CMakeLists.txt)
  packages+=(curl chromium wrk nginx-light slowhttptest libxml2-utils)  # web tests (xmllint) and benchmark
fi
mkdir -p "$root/build"
log="$root/build/setup.log"
: > "$log"

# Runs a command with its output in the log; on failure shows the log and ends set-up.
quiet() {
  if ! "$@" >> "$log" 2>&1; then
    echo "setup: failed: $*" >&2
    tail -n 40 "$log" >&2
    echo "setup: the whole output is in $log" >&2
    exit 1
  fi
}
stage() { echo "setup: $(date +%H:%M:%S) $*"; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node.js and npm for the jsmodbus test server: Debian's, unless a Node.js that brings its own
# npm is installed already.
if ! $program_only && { ! command -v node > /dev/null 2>&1 || ! command -v npm > /dev/null 2>&1; }; then
  for p in nodejs npm; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
fi
if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null 2>&1; then
      echo "setup: missing ${missing[*]}; run this script as root or install sudo" >&2
      exit 1
    fi
    sudo_cmd=(sudo env DEBIAN_FRONTEND=noninteractive)
  fi
  export DEBIAN_FRONTEND=noninteractive
  stage "installing ${#missing[@]} packages: ${missing[*]} (output in $log)"
  # nginx is there for the web benchmark only, which starts its own: the package must neither
  # start it now nor at boot, where it would hold the printer's port 80. A policy that refuses
  # every service start holds while the packages install.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ ! -e "$policy" ]; then
    quiet "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
    own_policy=true
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  stage "updating the package lists"
  quiet "${sudo_cmd[@]}" apt-get update
  stage "downloading"
  quiet "${sudo_cmd[@]}" apt-get install -y --no-install-recommends --download-only "${missing[@]}"
  stage "unpacking and configuring"
  quiet "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  if $own_policy; then
    quiet "${sudo_cmd[@]}" rm -f "$policy"
    trap - EXIT
  fi
  stage "packages installed"
fi
if ! $program_only && dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q "ok installed"; then
  # Also where an earlier set-up let the service start: stopped, and not started at boot.
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if command -v systemctl > /dev/null 2>&1 && systemctl is-enabled nginx > /dev/null 2>&1; then
    quiet "${sudo_cmd[@]}" systemctl disable nginx
  fi
  if [ -d /run/systemd/system ] && systemctl is-active nginx > /dev/null 2>&1; then
    quiet "${sudo_cmd[@]}" systemctl stop nginx
  elif [ -f /run/nginx.pid ] && kill -0 "$(cat /run/nginx.pid)" 2> /dev/null; then
    quiet "${sudo_cmd[@]}" sh -c 'kill "$(cat /run/nginx.pid)"'
  fi
fi

$program_only && exit 0
# The independent Modbus TCP servers that the tests start (tools/modbus_servers/): jsmodbus from
# the committed lock file, installed again only when missing or when the lock file changed.
servers="$root/tools/modbus_servers"
if [ ! -f "$servers/node_modules/.package-lock.json" ] ||
   [ "$servers/package-lock.json" -nt "$servers/node_modules/.package-lock.json" ]; then
  stage "installing the Modbus test servers' packages (output in $log)"
  quiet bash -c "cd '$servers' && npm ci --no-audit --no-fund --loglevel=error"
fi
