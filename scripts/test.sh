#!/usr/bin/env bash
# Builds every library, program and test with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs every test. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLX_SANITIZE=ON -DPLX_BENCH=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" > /dev/null
ninja -C build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
cd build/test
ctest --output-on-failure -j "$jobs" --timeout 300
