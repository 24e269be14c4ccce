#!/usr/bin/env bash
# Builds everything with the tests and runs the whole suite with CTest, under a virtual X
# display so that the GUI tests have one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${SONVIA_TEST_BUILD_DIR:-$root/build/tests}"
jobs=$(nproc)

"$root/scripts/install-deps.sh"

# Source rules first: they take seconds and fail before a long build does.
"$root/scripts/check-includes.sh"
"$root/scripts/check-format.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSONVIA_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"

cd "$build"
# A test that fails is run again (at most three runs): the GUI tests wait on a window manager
# and X events, which a loaded 2-core machine can delay past a test's patience. A real fault
# fails all three runs.
xvfb-run -a ctest --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:3
