#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; only what is missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config git zip unzip
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libboost-thread-dev libboost-system-dev libspdlog-dev libfmt-dev
  python3-pymodbus python3-serial-asyncio
  libx11-dev libfreetype-dev libpng-dev libtiff-dev fonts-dejavu-core xvfb xdotool)
packages+=(curl chromium libjs-bootstrap libjs-jquery wrk nginx-light slowhttptest)  # web tests and benchmark
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The independent Modbus TCP servers that the tests start (tools/modbus_servers/): jsmodbus from
# the committed lock file, installed again only when missing or when the lock file changed.
servers="$(cd "$(dirname "$0")/.." && pwd)/tools/modbus_servers"
if ! command -v npm > /dev/null 2>&1; then
  echo "setup: npm not found; the jsmodbus test server cannot be installed"
elif [ ! -f "$servers/node_modules/.package-lock.json" ] ||
     [ "$servers/package-lock.json" -nt "$servers/node_modules/.package-lock.json" ]; then
  echo "setup: installing the Modbus test servers' packages"
  (cd "$servers" && npm ci --no-audit --no-fund --loglevel=error)
fi
