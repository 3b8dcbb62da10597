#!/usr/bin/env bash
# Sets everything up, builds and starts Quorvi (SQLite catalog, test device).
# system.ini lives next to the executable and data.db in the working folder: both in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quorvi
cd build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "No display found: starting Quorvi in a virtual X server (Xvfb :$n)."
  Xvfb ":$n" -screen 0 1280x1024x24 >/dev/null 2>&1 &
  export DISPLAY=":$n"
  sleep 1
fi
exec ./quorvi
