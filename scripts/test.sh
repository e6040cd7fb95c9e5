#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in the release build, then once more in a
# build under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# run_suite <build dir> <optimisation> [cmake options...]: configures, builds and runs every test in that build.
# -g1: line tables are all a failing case's stack needs, and they compile a third faster than full debug information.
# ctest gets one -j slot per core; the cases that run several real-time pipelines or processes at once take two slots
# each (their PROCESSORS property), so a 2-core machine runs one of them at a time and nothing beside it.
run_suite() {
  local build=$1 optimisation=$2
  shift 2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimisation -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimisation -g1 -DNDEBUG" "$@" >/dev/null || return
  cmake --build "$build" -j "$jobs" || return
  local status=0
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300) || status=$?
  print_skipped "$build"
  return "$status"
}

# print_skipped <build dir>: every test case of the last run that skipped itself, with the reason it gave.
print_skipped() {
  awk '/^\[ RUN +\] / { name = $NF }
       /: Skipped$/   { getline reason; print "skipped " name ": " reason }' \
    "$1/Testing/Temporary/LastTest.log" | sort -u
}

# The sanitized run goes on after failures in the first: a memory fault that breaks a case there is reported with its
# cause here.
status=0
run_suite "${BUILD_DIR:-build}" -O2 || status=$?
# -Og: instrumented code at -O2 compiles about three times slower than uninstrumented code, at -Og no slower, and still
# runs the real-time cases in time.
run_suite "${ASAN_BUILD_DIR:-build-asan}" -Og -DQEL_SANITIZE=address,undefined || status=$?
exit "$status"
