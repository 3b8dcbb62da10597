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
# The slowest programs (whole program, browser, network sources, a corpus of broadcasts, the
# recorder's and the alarms' long runs) run in the optimised build only, so the sanitizer build
# compiles only the tests it runs (and what they depend on).
targets=$(cmake --build build-asan --target help | sed -n 's/^\([A-Za-z0-9_-]*\): .*/\1/p')
asan_tests=()
for t in $(cd build-asan && ctest -N -LE "slow|network" | sed -n 's/^ *Test *#[0-9]*: *//p'); do
  # A test run a second time against a server is the same program under a _pg name.
  grep -qx "$t" <<<"$targets" || t=${t%_pg}
  asan_tests+=("$t")
done
cmake --build build-asan -j "$jobs" --target "${asan_tests[@]}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$PWD/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 1 -LE "slow|network")
