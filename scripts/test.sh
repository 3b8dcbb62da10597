#!/usr/bin/env bash
# Sets everything up, builds and runs every test: once in a normal build, once with
# AddressSanitizer + UndefinedBehaviorSanitizer so memory faults in engine threads surface. The
# normal build also makes the Debian package, installs it and checks it (scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVI_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 1)
bash scripts/package.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVI_SANITIZE=ON -DQUORVI_BENCH=OFF -DQUORVI_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$PWD/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The slowest end-to-end programs (whole program, browser, network sources, a corpus of
# broadcasts) run in the optimised build only.
(cd build-asan && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 1 -LE "slow|network")
