#!/usr/bin/env bash
# Builds the printer application optimised and starts it in its simulator configuration, in the
# folder run/ (its working directory: parameters, logs and data files land there). Ctrl-C
# stops it cleanly. Extra arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_TESTS=OFF > /dev/null
ninja -C build/release Plexafw64
mkdir -p run
cd run
export PLX_LOOPBACK=1
exec ../build/release/Plexafw64 -simulator -window "$@"
