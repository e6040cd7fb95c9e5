#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# run_suite <build dir> [cmake options...]: configures, builds and runs every test in that build.
# ctest gets one -j slot per core; the cases that run several real-time pipelines or processes at once take two slots
# each (their PROCESSORS property), so a 2-core machine runs one of them at a time and nothing beside it.
run_suite() {
  local build=$1
  shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

run_suite "${BUILD_DIR:-build}"
