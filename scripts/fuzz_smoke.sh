#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>_fuzz.cpp) with clang and runs each briefly: first
# its findings (fuzz/regressions/<name>/, one file per finding) as plain inputs, so that a
# finding that returns fails, then a few seconds of fuzzing from its committed corpus
# (fuzz/corpus/<name>/). Any crash, leak, time-out or a target that does not build fails the
# stage. PLX_FUZZ_SECONDS sets the fuzzing time of each target (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${PLX_FUZZ_SECONDS:-5}
jobs=$(nproc)
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPLX_FUZZ=ON -DPLX_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" "${launcher[@]}" > /dev/null
ninja -C build/fuzz -j "$jobs" fuzz_targets
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
root=$(pwd)
# A finding of this run is kept here (crash-*, leak-*, timeout-*), to be added to the regressions.
findings_dir="$root/build/fuzz/findings"
mkdir -p "$findings_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: its regression inputs, then fuzzing into a scratch corpus seeded from the
# committed one (which stays as it is). The output goes to <work>/<name>.log.
run_target() {
  local fuzzer=$1 name log scratch
  name=$(basename "$fuzzer")
  name=${name%_fuzz}
  log="$work/$name.log"
  scratch="$work/$name.corpus"
  mkdir -p "$scratch"
  cd "$work"
  local findings=("$root/fuzz/regressions/$name"/*)
  local flags=(-timeout=25 -rss_limit_mb=2048 -artifact_prefix="$findings_dir/$name-")
  if [ -e "${findings[0]}" ] && ! "$fuzzer" "${flags[@]}" "${findings[@]}" > "$log" 2>&1; then
    return 1
  fi
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  "$fuzzer" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "${seeds[@]}" \
    >> "$log" 2>&1
}

# Half the cores run targets side by side, at least two (a target's harness waits on its peers'
# threads part of its time); each target is one process.
parallel=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
declare -A running=()
failed=()
finish_one() {
  local pid
  wait -n -p pid && status=0 || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "fuzz_smoke: $name FAILED; its output:" >&2
    tail -n 60 "$work/$name.log" >&2
    echo "fuzz_smoke: the failing input is kept in $findings_dir" >&2
  else
    echo "fuzz_smoke: $name ok ($(grep -Eo '(cov|ft): [0-9]+' "$work/$name.log" | tail -n 2 | tr '\n' ' '))"
  fi
}
targets=()
for fuzzer in build/fuzz/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] && targets+=("$root/$fuzzer")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz_smoke: no fuzz targets built" >&2
  exit 1
fi
for fuzzer in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$parallel" ]; do finish_one; done
  name=$(basename "$fuzzer")
  run_target "$fuzzer" &
  running[$!]=${name%_fuzz}
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz_smoke: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz_smoke: ${#targets[@]} targets ran clean"
