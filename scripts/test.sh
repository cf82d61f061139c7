#!/usr/bin/env bash
# Builds every library, program and test with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs every test. Installs what is missing first. Compiles through ccache when it is
# installed (set-up installs it), so later runs rebuild only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check_layers.py
jobs=$(nproc)
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLX_SANITIZE=ON -DPLX_BENCH=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_COMPILER_LAUNCHER="" "${launcher[@]}" > /dev/null
ninja -C build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
cd build/test
ctest --output-on-failure -j "$jobs" --timeout 300
bash ../../scripts/tsan.sh
