#!/bin/sh
# Builds the test configuration twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in each; then builds
# everything once more with clang and the libFuzzer targets, and runs each fuzz
# target for a short while (the longer fuzz runs are fuzz/run.sh).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
run() {
  dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_MODULE_DIR="$top/$dir/modules" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $ctest_args)
}
ctest_args=""
run build -DQV_WERROR=ON
run build-asan -DQV_SANITIZE=ON -DQV_WERROR=ON
ctest_args="-L fuzz"
run build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_SANITIZE=ON -DQV_FUZZ=ON \
  -DQV_FUZZ_SECONDS=10 -DQV_WERROR=ON
