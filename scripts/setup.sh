#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; only what is missing.
# Runs as root, or as a user who may use sudo (it asks for the password once when something is
# missing). apt-get's output goes to build/setup.log and is shown only when it fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
packages=(g++ cmake ninja-build pkg-config git zip unzip ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libboost-thread-dev libboost-system-dev libspdlog-dev libfmt-dev
  python3-pymodbus python3-serial-asyncio
  libx11-dev libxext-dev libfreetype-dev libpng-dev libtiff-dev fonts-dejavu-core xvfb xdotool)
packages+=(libtiff-tools)  # an independent TIFF reader for the swathe dump tests
# clang and its sanitizer and libFuzzer run-times for the fuzz build (fuzz/)
packages+=(clang libclang-rt-dev)
packages+=(curl chromium libjs-bootstrap libjs-jquery wrk nginx-light slowhttptest libxml2-utils)  # web tests (xmllint) and benchmark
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

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node.js and npm for the jsmodbus test server: Debian's, unless a Node.js that brings its own
# npm is installed already.
if ! command -v node > /dev/null 2>&1 || ! command -v npm > /dev/null 2>&1; then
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
  echo "setup: installing ${missing[*]} (output in $log)"
  quiet "${sudo_cmd[@]}" apt-get update
  quiet "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The independent Modbus TCP servers that the tests start (tools/modbus_servers/): jsmodbus from
# the committed lock file, installed again only when missing or when the lock file changed.
servers="$root/tools/modbus_servers"
if [ ! -f "$servers/node_modules/.package-lock.json" ] ||
   [ "$servers/package-lock.json" -nt "$servers/node_modules/.package-lock.json" ]; then
  echo "setup: installing the Modbus test servers' packages (output in $log)"
  quiet bash -c "cd '$servers' && npm ci --no-audit --no-fund --loglevel=error"
fi
