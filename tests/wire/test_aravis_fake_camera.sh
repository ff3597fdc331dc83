#!/usr/bin/env bash
# The node map on a camera we did not write: Aravis's fake GigE Vision camera runs in a network
# namespace of its own (loopback only), and orvyn-genicam-probe reads its description by its URL register
# with READMEM, caches it, loads it and reads and writes its features over GVCP. Its XML is read from the
# running camera, never kept in the project. Needs root for the namespace; exits 77 (skip) without it.
# Usage: test_aravis_fake_camera.sh ORVYN_GENICAM_PROBE
set -euo pipefail

probe=${1:?usage: test_aravis_fake_camera.sh ORVYN_GENICAM_PROBE}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a network namespace of its own"
  exit 77
fi
for tool in ip arv-fake-gv-camera-0.8; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; scripts/install-deps.sh installs it"; exit 1; }
done

ns=orvyn-genicam-$$
work=$(mktemp -d /tmp/orvyn-genicam-aravis-XXXXXX)
camera_pid=
cleanup() {
  if [ -n "$camera_pid" ]; then
    kill -TERM "$camera_pid" 2>/dev/null || true
    wait "$camera_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

in_ns timeout 60 arv-fake-gv-camera-0.8 -i 127.0.0.1 >"$work/camera.log" 2>&1 &
camera_pid=$!

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run_probe() { in_ns env XDG_CACHE_HOME="$work/cache" ORVYN_TIMEOUT_MS=300 "$probe" 127.0.0.1 "$@"; }

# The camera answers once it listens; try for up to 10 s.
for _ in $(seq 50); do
  run_probe >"$work/first.txt" 2>&1 && break
  sleep 0.2
done
cat "$work/first.txt"
grep -q '^from cache = no$' "$work/first.txt" || fail "the first open did not read the description from the camera"
grep -q '^url = Local:' "$work/first.txt" || fail "no Local: URL was read"

run_probe Width Height PixelFormat PayloadSize DeviceVendorName DeviceModelName AcquisitionMode >"$work/second.txt" 2>&1 || fail "reading features failed (status $?)"
cat "$work/second.txt"
grep -q '^from cache = yes$' "$work/second.txt" || fail "the second open read the description again"
grep -q '^DeviceVendorName = Aravis$' "$work/second.txt" || fail "DeviceVendorName is not Aravis"
width=$(sed -n 's/^Width = //p' "$work/second.txt")
height=$(sed -n 's/^Height = //p' "$work/second.txt")
payload=$(sed -n 's/^PayloadSize = //p' "$work/second.txt")
[ -n "$width" ] && [ "$width" -gt 0 ] || fail "no Width"
[ -n "$height" ] && [ "$height" -gt 0 ] || fail "no Height"
grep -q '^PixelFormat = Mono8$' "$work/second.txt" || fail "PixelFormat is not Mono8"
[ "$payload" = $((width * height)) ] || fail "PayloadSize $payload is not Width x Height for Mono8"
grep -q '^AcquisitionMode = Continuous$' "$work/second.txt" || fail "AcquisitionMode is not Continuous"
# What the library takes of the camera to stream from it.
run_probe --sensor >"$work/sensor.txt" 2>&1 || fail "the sensor features cannot be read"
grep -q "^sensor = $width x $height format 0x01080001 payload $payload\$" "$work/sensor.txt" ||
  { cat "$work/sensor.txt"; fail "the sensor features are not the camera's"; }

# Writes go through the node map to the camera's registers and read back.
run_probe Width=320 Height=240 >"$work/set.txt" 2>&1 || fail "setting Width and Height failed"
cat "$work/set.txt"
run_probe Width Height PayloadSize >"$work/after.txt" 2>&1 || fail "reading back failed"
grep -q '^Width = 320$' "$work/after.txt" || fail "Width did not read back as 320"
grep -q '^Height = 240$' "$work/after.txt" || fail "Height did not read back as 240"
grep -q "^PayloadSize = $((320 * 240))\$" "$work/after.txt" || fail "PayloadSize did not follow the new size"
# A value off the camera's range is refused with the reason, and nothing is written.
if run_probe Width=100000 >"$work/bad.txt" 2>&1; then fail "Width=100000 was accepted"; fi
grep -q '^Width ! .*outside' "$work/bad.txt" || { cat "$work/bad.txt"; fail "Width=100000 was not refused as out of range"; }

# Opened as the library's open does and streamed: the image from its features (320 x 240 as set above),
# acquisition started and stopped through them, Mono8 frames converted to gray RGB; then RGB8.
run_probe --live 5 >"$work/live.txt" 2>&1 || fail "live capture from the fake camera failed"
cat "$work/live.txt"
grep -q '^open = 320 x 240 format 0x01080001$' "$work/live.txt" || fail "the open did not take the camera's image"
grep -q '^frames = 5 complete$' "$work/live.txt" || fail "not 5 complete frames"
grep -q '^gray = yes$' "$work/live.txt" || fail "Mono8 frames did not come as gray RGB"
grep -q '^varied = yes$' "$work/live.txt" || fail "the frames carry no picture"
grep -q '^stop = status 0$' "$work/live.txt" || fail "Stop Live failed"
run_probe TLParamsLocked >"$work/stopped.txt" 2>&1 || true
cat "$work/stopped.txt"
if grep -q '^TLParamsLocked = 1$' "$work/stopped.txt"; then fail "TLParamsLocked stayed 1 after the stop"; fi
run_probe PixelFormat=RGB8 >"$work/rgb.txt" 2>&1 || fail "PixelFormat=RGB8 was not taken"
run_probe --live 3 >"$work/live-rgb.txt" 2>&1 || fail "live capture in RGB8 failed"
cat "$work/live-rgb.txt"
grep -q '^open = 320 x 240 format 0x02180014$' "$work/live-rgb.txt" || fail "the open did not take RGB8"
grep -q '^frames = 3 complete$' "$work/live-rgb.txt" || fail "not 3 complete RGB8 frames"

if [ "$failures" -eq 0 ]; then echo "PASS: Aravis's fake camera read and written through its description, and streamed"; else echo "FAIL: $failures check(s)"; fi
exit $((failures > 0))
