#!/usr/bin/env bash
# Builds the printer application optimised and starts it in its simulator configuration, in the
# folder run/ (its working directory: parameters, logs and data files land there). Ctrl-C
# stops it cleanly. Extra arguments are passed on to the program.
# A second copy beside the first: another folder and its service ports moved, e.g.
#   PLX_RUN_DIR=run2 PLX_PORT_SHIFT=10 bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
run_dir=${PLX_RUN_DIR:-run}
port_shift=${PLX_PORT_SHIFT:-0}
if ! [[ $port_shift =~ ^[0-9]{1,5}$ ]] || ((10#$port_shift > 10000)); then
  echo "run: PLX_PORT_SHIFT=$port_shift is not a number from 0 to 10000" >&2
  exit 1
fi
port_shift=$((10#$port_shift))
bash scripts/setup.sh --program
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_TESTS=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER="" "${launcher[@]}" > /dev/null
# The RIP test client comes along, so that a job can be sent to the simulator.
ninja -C build/release Plexafw64 http_site rip_client_program
mkdir -p "$run_dir/Skins"
program=$(pwd)/build/release/Plexafw64
# The shipped skin and the web server's static site, fresh from this tree at every start.
rm -rf "$run_dir/Skins/Default"
cp -r data/Skins/Default "$run_dir/Skins/"
ln -sfn "$(pwd)/build/release/Http" "$run_dir/Http"
# On the machine the working folder is the program's folder "C:/Firmware", where the ink set page
# installs waveforms ("C:/Firmware/Inks") for the program to read from "Inks": the mapped drive
# C: (drives/c/ under the working folder) leads back here.
mkdir -p "$run_dir/drives/c"
ln -sfn ../.. "$run_dir/drives/c/Firmware"
cd "$run_dir"
export PLX_LOOPBACK=1 PLX_PORT_SHIFT=$port_shift
args=(-simulator -window "$@")
# Ports below 1024 move up by PLX_PORT_OFFSET (8000 when not root), then every one by the shift.
offset=$([ "$(id -u)" -eq 0 ] && echo 0 || echo 8000)
[[ ${PLX_PORT_OFFSET:-} =~ ^[0-9]{1,5}$ ]] && offset=$((10#$PLX_PORT_OFFSET))
cat <<TEXT
run: starting $program ${args[*]}
run:   model: "Settings.Simulator.Model" in $(pwd)/Settings.par (model 0 when unset); the
run:          simulator ignores model options such as -vz3, which choose the model only
run:          without -simulator
run:   working folder: $(pwd), also the mapped "C:/Firmware"; drives C: to J: are
run:          the folders drives/c to drives/j there
run:   log: kept in memory, as the simulator runs with -no_logs (the web pages show it)
run:   machine addresses mapped onto loopback (PLX_LOOPBACK=1)
run:   service ports moved by PLX_PORT_SHIFT=$port_shift: DataPort $((9100 + port_shift)), StatusPort and
run:          discovery $((9101 + port_shift)), ControlPort $((9102 + port_shift))
run:   web pages: http://127.0.0.1:$((80 + offset + port_shift))/
run:   remote panel $((9201 + port_shift)), sharing with other programs $((51667 + port_shift))
run:   a job from the RIP test client, once Initialize, the remote key and a pause reason are
run:          pressed on the panel: $(dirname "$program")/tools/rip_client/rip_client
run:          --port $((9100 + port_shift)) --xres 600 --yres 600 --passes 4 --dpd 3 --width 200
run:          --height 600 --colors 4
run:   stop it with Ctrl-C
TEXT
exec "$program" "${args[@]}"
