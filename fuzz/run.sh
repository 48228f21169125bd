#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz-run and runs every target for the given number of seconds (default 300)
# without a limit on inputs. New inputs collect in build-fuzz-run/fuzz/work/<target>/corpus,
# crash inputs in .../artifacts; a crash input belongs in fuzz/regressions/<target>/.
#   usage: fuzz/run.sh [seconds] [target-regex]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-300}
targets=${2:-.}
dir=build-fuzz-run
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BUILD_TESTS=ON -DQV_MODULE_DIR="$top/$dir/modules" \
  -DQV_FUZZ_SECONDS="$seconds" -DQV_FUZZ_RUNS=-1 >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" \
  --target $(for f in fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
status=0
(cd "$dir" && ctest -L libfuzzer -R "$targets" -V -j1 >fuzz-run.log 2>&1) || status=$?
grep -E '^[0-9]+: (Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|.*(ERROR|SUMMARY|Test crashed))' "$dir/fuzz-run.log" || true
echo "full output: $dir/fuzz-run.log"
exit $status
