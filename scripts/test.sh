#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in the release build, then once more in a
# build under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Every tracked C/C++ file must be as .clang-format lays it out. It takes seconds, so it runs before the builds.
# The layout is that of clang-format 14 (Debian 12's): other versions break some constructs differently, and would
# name files that are right.
check_layout() {
  local format version differ
  format=$(command -v clang-format-14 || command -v clang-format) || {
    echo "clang-format is not installed"
    return 1
  }
  version=$("$format" --version)
  if [[ $version != *" version 14."* ]]; then
    echo "The layout is that of clang-format 14; $format is: $version"
    return 1
  fi
  # One clang-format per batch of files (its start costs more than a file); only a batch that fails is gone through
  # file by file, to name them.
  differ=$(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
    xargs -0 -r -P "$jobs" -n 32 sh -c '
      format=$1; shift
      "$format" --dry-run --Werror "$@" >/dev/null 2>&1 && exit
      for f; do "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh "$format" |
    sort)
  [ -z "$differ" ] && return
  echo "These files differ from the layout of .clang-format (clang-format -i <file> lays one out):"
  echo "$differ"
  return 1
}
check_layout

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
