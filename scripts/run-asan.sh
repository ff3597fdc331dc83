#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer + UndefinedBehaviorSanitizer into build-asan and runs the
# whole ctest suite there. Any report fails: UBSan stops at the first finding, ASan and LeakSanitizer
# fail the process, and every report of every process (the emulated cameras and helper programs the
# tests start included) is also written under build-asan/sanitizer-reports and fails the run.
# Usage: scripts/run-asan.sh [extra ctest arguments]   (ORVYN_ASAN_JOBS: ctest jobs, default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
build=${ORVYN_ASAN_BUILD_DIR:-build-asan}
# The benchmarks are no tests: not built here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVYN_SANITIZE="address;undefined" \
  -DORVYN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

reports="$root/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# verify_asan_link_order=0: the install test builds a plain C program against the (sanitized) library.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:verify_asan_link_order=0:fast_unwind_on_malloc=0:log_path=$reports/asan:log_exe_name=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:log_exe_name=1"
# Only leaks inside Qt's platform plugins and the system libraries below them are suppressed.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

status=0
start=$(date +%s)
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "${ORVYN_ASAN_JOBS:-2}" "$@" || status=$?
echo "ctest under ASan + UBSan took $(( $(date +%s) - start )) s"

if [ -n "$(find "$reports" -type f -print -quit)" ]; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
