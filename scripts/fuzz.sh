#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan into build-fuzz and runs each one for a given
# time, from the seed corpora in fuzz/corpus. Fails on any crash, leak, timeout or sanitizer report.
# Prints per target the executions, the coverage (cov/ft) and the crashes.
# Usage: scripts/fuzz.sh [SECONDS] (default 30)
#   ORVYN_FUZZ_JOBS   targets run side by side (default: the number of cores, at most the targets)
#   ORVYN_FUZZ_SEEDS=1  first rewrite the seed corpora from the real encoders (orvyn-fuzz-seeds)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

bash scripts/install-deps.sh
build=${ORVYN_FUZZ_BUILD_DIR:-build-fuzz}
targets=(gvcp_command gvcp_ack gvsp_assembler camera_state passive_state genicam_xml genicam_formula)
# The camera library and the emulated camera are built here too, so clang's lock analysis
# (-Wthread-safety) checks them: a member read or written without the lock that guards it fails the build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Werror=thread-safety \
  -DORVYN_BUILD_FUZZ=ON -DORVYN_SANITIZE="address;undefined" -DORVYN_BUILD_GUI=OFF -DORVYN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvyn-fuzz-seeds orvyn_camera_internal orvyn_emulator_internal "${targets[@]/#/fuzz_}"
if [ "${ORVYN_FUZZ_SEEDS:-0}" = 1 ]; then
  "$build/bin/orvyn-fuzz-seeds" fuzz/corpus
fi

jobs=${ORVYN_FUZZ_JOBS:-$(nproc)}
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}
[ "$jobs" -lt 1 ] && jobs=1

# The state file targets write small files on every input: a memory file system keeps that cheap.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/orvyn-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
out="$build/fuzz-runs"
mkdir -p "$out"

run_target() {
  local t=$1 dir="$out/$1"
  rm -rf "$dir/artifacts" "$dir/log"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$scratch/$t"
  local rc=0
  # Any report ends the run with a non-zero status and leaves its input in artifacts/.
  TMPDIR="$scratch/$t" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:symbolize=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    timeout --kill-after=30 $((seconds + 300)) \
    "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time (logs in $out)"
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-16s %12s %8s %8s %8s  %s\n' target executions cov ft crashes result
for t in "${targets[@]}"; do
  dir="$out/$t"
  rc=$(cat "$dir/rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$dir/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  result=ok
  if [ "$rc" != 0 ] || [ "$crashes" != 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$dir/log"; then
    result="FAILED (status $rc, see $dir/log)"
    failed=1
  fi
  printf '%-16s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes" "$result"
done
exit "$failed"
