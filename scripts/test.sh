#!/usr/bin/env bash
# Builds every library, program and test with AddressSanitizer and UndefinedBehaviorSanitizer,
# then runs every test; then the tests of the code whose threads share state once more under
# ThreadSanitizer (scripts/tsan.sh). With CI=true a compiler warning fails the build, and the programs are
# also compiled in Release. Installs what is missing first. Compiles through ccache when it is
# installed (set-up installs it), so later runs rebuild only what changed. With PLX_PRUNE_BUILDS=1
# (.ci/run sets it: CI machines have little disk) each build folder is removed once its stage is
# done. On a machine of fewer than six cores the whole-machine tests leave the ThreadSanitizer
# run (they stay in the sanitizer run); --full keeps them there too.
set -euo pipefail
cd "$(dirname "$0")/.."
tsan_args=()
for arg in "$@"; do
  case $arg in
    --full) tsan_args=(--full) ;;
    *) echo "usage: $0 [--full]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh
python3 scripts/check_layers.py
jobs=$(nproc)
prune() { if [ "${PLX_PRUNE_BUILDS:-}" = 1 ]; then rm -rf "$@"; fi; }
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# CI fails on any compiler warning; a user's build only shows them.
werror=-DPLX_WERROR=OFF
[ "${CI:-}" = true ] && werror=-DPLX_WERROR=ON
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLX_SANITIZE=ON -DPLX_BENCH=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" "$werror" -DCMAKE_CXX_COMPILER_LAUNCHER="" "${launcher[@]}" \
  > /dev/null
ninja -C build/test -j "$jobs"
if [ "${CI:-}" = true ]; then
  # The optimiser sees further and warns about more: CI also compiles the libraries and the
  # programs' mains in Release. The sanitizer build does not stand in for it: UndefinedBehavior-
  # Sanitizer's checks hide some of the optimiser's warnings (a caption buffer too small for four
  # numbers at their widest warned at -O1 and in Release, not with the sanitizers).
  cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLX_TESTS=OFF \
    -DPLX_WERROR=ON -DCMAKE_CXX_COMPILER_LAUNCHER="" "${launcher[@]}" > /dev/null
  ninja -C build/ci-release -j "$jobs" Plexafw64 Plexafw64_COP6 Plexafw VantelFlash
  prune build/ci-release
fi
# Every fuzz target builds with clang and runs a few seconds on its corpus and its findings.
bash scripts/fuzz_smoke.sh
prune build/fuzz
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
# The tests wait about half their time (peers, timers, sockets): on a small machine twice as many
# as there are cores keep the cores busy; on a larger one the cores' count is already enough.
tests_at_once=$jobs
[ "$jobs" -lt 6 ] && tests_at_once=$((2 * jobs))
cd build/test
ctest --output-on-failure -j "$tests_at_once" --timeout 300
cd ../..
prune build/test
bash scripts/tsan.sh "${tsan_args[@]}"
