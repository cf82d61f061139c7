#!/usr/bin/env bash
# Prints a RIP job on every model's simulated machine, one model after the other: in an empty
# folder tools/machine_sim writes the model's parameters and serves its machine, the program
# starts with the model's option and its heads virtual on the stand-in head controllers, the
# panel's Initialize and remote key are pressed through the remote panel, a pause reason is
# chosen, and rip_client sends a short job, which must end with status 1 in "printjobs5.dat" and
# no error (the test PlxModelJobE2E of tests/app/plx_whole_job_test.cpp, every model).
# One line per model; the exit status is the number of models that did not print.
#   bash scripts/print_every_model.sh [MODEL ...]     (default: 0 to 14)
# Each model's output is kept in build/print_every_model/model-N.log.
set -uo pipefail
cd "$(dirname "$0")/.."
models=("$@")
[ ${#models[@]} -eq 0 ] && models=($(seq 0 14))
for m in "${models[@]}"; do
  if ! [[ $m =~ ^[0-9]+$ ]] || ((m > 14)); then
    echo "print_every_model: $m is not a model from 0 to 14" >&2
    exit 2
  fi
done
bash scripts/setup.sh || exit 2
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLX_SANITIZE=ON -DPLX_BENCH=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" "${launcher[@]}" > /dev/null || exit 2
ninja -C build/test test_app Plexafw64 machine_sim_program rip_client_program \
  head_controller_sim_program > /dev/null || exit 2
out=build/print_every_model
mkdir -p "$out"
failed=0
for m in "${models[@]}"; do
  start=$SECONDS
  log=$out/model-$m.log
  # The test runs from the build's test folder, as ctest runs it.
  if (cd build/test/tests && ./test_app --gtest_also_run_disabled_tests \
        --gtest_filter="DISABLED_EveryModel/PlxModelJobE2E.*/$m") > "$log" 2>&1 &&
     grep -q "^\[  PASSED  \] 1 test" "$log"; then
    echo "model $m: printed a RIP job to its end ($((SECONDS - start)) s)"
  else
    echo "model $m: FAILED ($((SECONDS - start)) s), see $log"
    failed=$((failed + 1))
  fi
done
exit $failed
