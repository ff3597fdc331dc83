#!/usr/bin/env bash
# Builds the camera library, the emulated camera and the live tests with ThreadSanitizer and runs the
# live stream tests under it. Usage: scripts/run-sanitized.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ORVYN_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVYN_SANITIZE=thread \
  -DORVYN_BUILD_GUI=OFF -DORVYN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target orvyn_live_tests orvyn-live-receiver orvyn-camera
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
# A report anywhere (the test process, a receiver or the camera) fails the run.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" -R '^live\.' "$@"
