#!/usr/bin/env bash
# Builds the printer application optimised and starts it in its simulator configuration, in the
# folder run/ (its working directory: parameters, logs and data files land there). Ctrl-C
# stops it cleanly. Extra arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER="" "${launcher[@]}" > /dev/null
ninja -C build/release Plexafw64 http_site
mkdir -p run/Skins
# The shipped skin and the web server's static site, fresh from this tree at every start.
rm -rf run/Skins/Default
cp -r data/Skins/Default run/Skins/
ln -sfn ../build/release/Http run/Http
cd run
export PLX_LOOPBACK=1
args=(-simulator -window "$@")
cat <<TEXT
run: starting $(cd .. && pwd)/build/release/Plexafw64 ${args[*]}
run:   model: a model option among the arguments, else the simulator's setting
run:          "Settings.Simulator.Model" in $(pwd)/Settings.par
run:   working folder: $(pwd)
run:   log: kept in memory, as the simulator runs with -no_logs (the web pages show it)
run:   machine addresses mapped onto loopback (PLX_LOOPBACK=1)
run:   web pages: http://127.0.0.1:$([ "$(id -u)" -eq 0 ] && echo 80 || echo 8080)/
run:   stop it with Ctrl-C
TEXT
exec ../build/release/Plexafw64 "${args[@]}"
