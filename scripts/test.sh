#!/bin/sh
# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Builds the test configuration twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in each; then once more
# with ThreadSanitizer (PAPPL too) for the Printer Application's tests labelled tsan
# (the stress, mixed-load and crash tests); then builds
# everything once more with clang and the libFuzzer targets, and runs each fuzz
# target for a short while (the longer fuzz runs are fuzz/run.sh); then builds the
# Debian packages and checks them on this machine (scripts/check_packages.sh, as root).
# The system's CUPS folders are compared before and after the builds' tests, and again
# around the package check, which must put back what it installs (scripts/system_guard.sh).
# Every build runs even when one before it failed; the last lines sum them up, one per
# build and a total, and the exit status is 1 when anything failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
summary=$(mktemp)
trap 'rm -f "$summary" "$summary".*' EXIT
all_passed=0 all_failed=0 all_skipped=0
begin=$(date +%s)

elapsed() {
  s=$(($(date +%s) - $1))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}

# note NAME PASSED FAILED SKIPPED START [WHAT]: one summary line.
note() {
  all_passed=$((all_passed + $2)) all_failed=$((all_failed + $3)) all_skipped=$((all_skipped + $4))
  printf '%s: %d passed, %d failed, %d skipped; %s%s\n' "$1" "$2" "$3" "$4" "$(elapsed "$5")" "${6:+, $6}" >>"$summary"
}

# build NAME DIR [CMAKE OPTIONS...]: configure, build and run ctest ($ctest_args) in DIR.
build() {
  name=$1 dir=$2
  shift 2
  start=$(date +%s)
  log="$summary.$name"
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_MODULE_DIR="$top/$dir/modules" "$@" >/dev/null &&
         cmake --build "$dir" -j "$jobs"; }; then
    note "$name" 0 1 0 "$start" "the build failed"
    return
  fi
  status=0
  { (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $ctest_args) || echo $? >"$log.status"; } |
    tee "$log"
  [ ! -f "$log.status" ] || status=$(cat "$log.status")
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -1)
  failed=$(sed -n 's/.*% tests passed, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -1)
  skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
  if [ -z "$total" ]; then
    note "$name" 0 1 0 "$start" "ctest ended with status $status and no result"
    return
  fi
  [ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  note "$name" $((total - failed - skipped)) "$failed" "$skipped" "$start" "$dir/ $(du -sh "$dir" | cut -f1)"
}

# guard NAME WHAT: the system's folders are as the last snapshot found them.
guard() {
  start=$(date +%s)
  if sh scripts/system_guard.sh compare "$summary.system" "$2"; then note "$1" 1 0 0 "$start" "nothing written outside the build folders"
  else note "$1" 0 1 0 "$start" "$2 changed the system's folders (see above)"; fi
}

sh scripts/system_guard.sh snapshot "$summary.system"
ctest_args=""
build plain build -DQV_WERROR=ON
build sanitizers build-asan -DQV_SANITIZE=ON -DQV_WERROR=ON
ctest_args="-L tsan"
build tsan build-tsan -DQV_TSAN=ON -DQV_WERROR=ON
ctest_args="-L fuzz"
build fuzz build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_SANITIZE=ON -DQV_FUZZ=ON \
  -DQV_FUZZ_SECONDS=10 -DQV_WERROR=ON -DQV_PRINTER_APP=OFF

guard system "the builds' tests"

sh scripts/system_guard.sh snapshot "$summary.system"
start=$(date +%s)
if [ "$(id -u)" -ne 0 ]; then
  note packages 0 0 1 "$start" "installing packages needs root"
elif sh scripts/check_packages.sh; then
  note packages 1 0 0 "$start" "build, lintian, contents, install, print, purge; build-pkg/ $(du -sh build-pkg | cut -f1)"
else
  note packages 0 1 0 "$start" "see the lines above"
fi
guard packages-restored "the package check"

echo
cat "$summary"
echo "all builds: $(elapsed "$begin")"
printf 'total: %d passed, %d failed, %d skipped\n' "$all_passed" "$all_failed" "$all_skipped"
[ "$all_failed" -eq 0 ]
