#!/usr/bin/env bash
# Aravis, a GigE Vision library we did not write, against orvyn-camera: its discovery lists the camera,
# its GenICam features read (READMEM, as the XML's schema is 1.1) and write (WRITEMEM), raw registers
# read and write (READREG, WRITEREG), and arv-camera-test receives a stream with every frame complete,
# also when the camera drops packets and Aravis must ask for resends. tshark checks the traffic of it all.
#
# Aravis sends discovery on every interface, so everything runs in a network namespace of its own with
# only loopback; that needs root. Exits 77 (skip) without root.
# Usage: test_aravis_wire.sh ORVYN_CAMERA_BINARY
set -euo pipefail

camera_bin=${1:?usage: test_aravis_wire.sh ORVYN_CAMERA_BINARY}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a network namespace of its own; run as root to check orvyn-camera with Aravis"
  exit 77
fi
for tool in ip arv-tool-0.8 arv-camera-test-0.8 tshark dumpcap; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing; scripts/install-deps.sh installs it"; exit 1; }
done
arv-tool-0.8 --version 2>&1 | head -n 1
tshark --version | head -n 1

ns=orvyn-wire-$$
work=$(mktemp -d /tmp/orvyn-wire-aravis-XXXXXX)
camera_pid=
dumpcap_pid=
cleanup() {
  for pid in $camera_pid $dumpcap_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $camera_pid $dumpcap_pid; do
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$ns" 2>/dev/null || true
  if [ -n "${ORVYN_WIRE_KEEP:-}" ]; then cp "$work/aravis.pcapng" "$ORVYN_WIRE_KEEP" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
in_ns() { ip netns exec "$ns" "$@"; }

# Waits until `file` has a line matching `pattern`, 20 s at most.
await_line() {
  local file=$1 pattern=$2
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Sends `text` to 127.0.0.1:9 inside the namespace until the capture shows it, 20 s at most.
await_marker() {
  local text=$1 hex
  hex=$(printf '%s' "$text" | od -An -tx1 | tr -s ' \n' ':' | sed 's/^://; s/:$//')
  for _ in $(seq 40); do
    in_ns bash -c "printf '%s' '$text' > /dev/udp/127.0.0.1/9" 2>/dev/null || true
    if tshark -n -r "$work/aravis.pcapng" -Y "udp.dstport==9 && data.data == $hex" 2>/dev/null | grep -q .; then
      return 0
    fi
    sleep 0.5
  done
  echo "FAIL: the capture never showed the marker '$text'"
  exit 1
}

size=(--width 64 --height 48)
start_camera() {
  ip netns exec "$ns" "$camera_bin" --ip 127.0.0.1 --device-id 5151 "${size[@]}" --fps 30 "$@" \
    >"$work/camera.out" 2>"$work/camera.err" &
  camera_pid=$!
  await_line "$work/camera.out" '^ready' || { cat "$work/camera.err"; echo "FAIL: orvyn-camera did not get ready"; exit 1; }
}

stop_camera() {
  kill -TERM "$camera_pid"
  wait "$camera_pid" || true
  camera_pid=
}

# Checks the counters arv-camera-test prints at its end: frames came, none failed, none went missing.
check_stream() {
  local out=$1 what=$2 completed
  completed=$(awk '/^n_completed_buffers/ {print $3}' "$out")
  if [ -z "$completed" ] || [ "$completed" -lt 10 ]; then
    fail "$what: '$completed' complete frames, expected 10 or more"
  fi
  for counter in n_failures n_timeouts n_aborted n_missing_frames n_size_mismatch_errors n_error_packets \
    n_missing_packets; do
    value=$(awk -v c="$counter" '$1 == c {print $3}' "$out")
    [ "$value" = 0 ] || fail "$what: $counter = $value, expected 0"
  done
}

ip netns add "$ns"
ip -n "$ns" link set lo up

ip netns exec "$ns" dumpcap -q -i lo -f udp -w "$work/aravis.pcapng" >"$work/dumpcap.out" 2>&1 &
dumpcap_pid=$!
await_line "$work/dumpcap.out" 'Capturing on' || { echo "FAIL: dumpcap did not start"; exit 1; }
await_marker "start of capture"

start_camera --packet-size 1500
name="Orvyn-Orvyn emulated RGB camera-OC5151"

echo "+ arv-tool-0.8"
timeout 30 ip netns exec "$ns" arv-tool-0.8 | tee "$work/list.out" || fail "arv-tool-0.8 failed"
grep -qxF "$name (127.0.0.1)" "$work/list.out" || fail "discovery did not list '$name (127.0.0.1)'"

echo "+ arv-tool-0.8 -n '$name' control ..."
timeout 30 ip netns exec "$ns" arv-tool-0.8 -n "$name" control Width Height PixelFormat PayloadSize \
  AcquisitionMode DeviceVendorName DeviceModelName DeviceVersion DeviceID \
  OrvynDeviceId 'OrvynCameraId=7' OrvynCameraId 'R[0xA004]=9' 'R[0xA004]' 'R[0xA030]' | tee "$work/features.out"
for expected in 'Width = 64' 'Height = 48' 'PixelFormat = RGB8' 'PayloadSize = 9216' \
  'AcquisitionMode = Continuous' 'DeviceVendorName = Orvyn' 'DeviceModelName = Orvyn emulated RGB camera' \
  'DeviceVersion = firmware ' 'DeviceID = OC5151' 'OrvynDeviceId = 5151' 'OrvynCameraId = 7' \
  'R[0x0000a004] = 0x00000009' 'R[0x0000a030] = 0x00000040'; do
  grep -qF -- "$expected" "$work/features.out" || fail "features: no '$expected'"
done

# The feature tree as Aravis reads it: the SFNC categories, the image region writable, the transport
# bits Booleans.
echo "+ arv-tool-0.8 -n '$name' features"
timeout 30 ip netns exec "$ns" arv-tool-0.8 -n "$name" features | tee "$work/tree.out"
for expected in "Category    : 'DeviceControl'" "Category    : 'ImageFormatControl'" \
  "Category    : 'AcquisitionControl'" "Category    : 'TransportLayerControl'" "Integer      : [RW] 'Width'" \
  "Integer      : [RW] 'OffsetY'" "Enumeration  : [RW] 'PixelFormat'" "Float        : [RW] 'AcquisitionFrameRate'" \
  "Integer      : [RW] 'TLParamsLocked'" "Boolean      : [RW] 'GevSCPSDoNotFragment'" \
  "Boolean      : [RW] 'GevSCPSFireTestPacket'" "StringReg    : [RW] 'DeviceUserID'" \
  "Command      : [WO] 'TimestampLatch'"; do
  grep -qF -- "$expected" "$work/tree.out" || fail "feature tree: no \"$expected\""
done

# The stream channel's transport features from the camera's XML (Aravis brings none of these but the
# packet size of its own), read and written through it and checked on the raw registers.
echo "+ arv-tool-0.8 -n '$name' control GevSCPSPacketSize ..."
timeout 30 ip netns exec "$ns" arv-tool-0.8 -n "$name" control GevSCPSPacketSize GevSCPSDoNotFragment \
  GevSCPSFireTestPacket GevSCPD GevHeartbeatTimeout GevTimestampTickFrequency 'GevSCPSDoNotFragment=true' \
  'GevSCPD=7' 'GevHeartbeatTimeout=4000' 'R[0x0D04]' 'R[0x0D08]' 'R[0x0938]' 'GevSCPD=0' \
  'GevSCPSDoNotFragment=false' 'GevHeartbeatTimeout=3000' | tee "$work/transport.out"
for expected in 'GevSCPSPacketSize = 1500' 'GevSCPSDoNotFragment = false' 'GevSCPSFireTestPacket = false' \
  'GevSCPD = 0' 'GevHeartbeatTimeout = 3000' 'GevTimestampTickFrequency = 1000000000' 'GevSCPSDoNotFragment = true' \
  'GevSCPD = 7' 'GevHeartbeatTimeout = 4000' 'R[0x00000d04] = 0x400005dc' 'R[0x00000d08] = 0x00000007' \
  'R[0x00000938] = 0x00000fa0'; do
  grep -qF -- "$expected" "$work/transport.out" || fail "transport features: no '$expected'"
done

echo "+ arv-camera-test-0.8 -n '$name' --duration=3"
timeout 60 ip netns exec "$ns" arv-camera-test-0.8 -n "$name" --duration=3 | tee "$work/stream.out" || fail "arv-camera-test-0.8 failed"
check_stream "$work/stream.out" "stream"
stop_camera

# The image format as standard consumers set it: a region of the sensor, the frame rate, the device's
# own strings, the timestamp latch. The stream then comes at the new size, and TLParamsLocked locks it.
size=(--width 640 --height 480)
start_camera --packet-size 1500
echo "+ arv-tool-0.8 -n '$name' control Width=320 ..."
timeout 30 ip netns exec "$ns" arv-tool-0.8 -n "$name" control SensorWidth 'Width=320' 'Height=240' 'OffsetX=16' \
  'OffsetY=8' Width Height OffsetX OffsetY WidthMax PayloadSize 'AcquisitionFrameRate=20' AcquisitionFrameRate \
  DeviceSerialNumber 'DeviceUserID=bench-2' DeviceUserID TimestampLatch TimestampLatchValue \
  'R[0xA030]' 'R[0xA050]' | tee "$work/format.out"
for expected in 'SensorWidth = 640' 'Width = 320 min:32 max:624' 'Height = 240 min:16 max:472' \
  'OffsetX = 16 min:0 max:320' 'OffsetY = 8 min:0 max:240' 'WidthMax = 624' 'PayloadSize = 230400' \
  'AcquisitionFrameRate = 20' 'DeviceSerialNumber = OC5151' 'DeviceUserID = bench-2' 'TimestampLatch executed' \
  'R[0x0000a030] = 0x00000140' 'R[0x0000a050] = 0x00000010'; do
  grep -qF -- "$expected" "$work/format.out" || fail "image format: no '$expected'"
done
latched=$(awk '$1 == "TimestampLatchValue" {print $3}' "$work/format.out")
[ -n "$latched" ] && [ "$latched" -gt 0 ] || fail "image format: the timestamp latch read '$latched', expected a running clock"
echo "+ arv-tool-0.8 -n '$name' control TLParamsLocked=1 Width=256 ..."
timeout 30 ip netns exec "$ns" arv-tool-0.8 -n "$name" control 'TLParamsLocked=1' 'Width=256' Width 'R[0xA030]' \
  2>&1 | tee "$work/locked.out" || true
grep -qF 'R[0x0000a030] = 0x00000140' "$work/locked.out" || fail "locked: Width changed while TLParamsLocked was 1"
grep -qF 'write-protect' "$work/locked.out" || fail "locked: the camera did not refuse the write as write-protected"
echo "+ arv-camera-test-0.8 -n '$name' --duration=2   (320x240 at 20 fps)"
timeout 60 ip netns exec "$ns" arv-camera-test-0.8 -n "$name" --duration=2 | tee "$work/region.out" || fail "arv-camera-test-0.8 failed"
grep -qF 'payload                = 230400 bytes' "$work/region.out" || fail "region stream: payload is not 320x240 RGB8"
check_stream "$work/region.out" "region stream"
stop_camera
size=(--width 64 --height 48)

# Every 40th packet dropped on its first transmission: Aravis asks again and still gets every frame.
start_camera --packet-size 1500 --loss every:40
echo "+ arv-camera-test-0.8 -n '$name' --duration=3   (camera: --loss every:40)"
timeout 60 ip netns exec "$ns" arv-camera-test-0.8 -n "$name" --duration=3 | tee "$work/resend.out" || fail "arv-camera-test-0.8 failed"
check_stream "$work/resend.out" "stream with loss"
resent=$(awk '/^n_resent_packets/ {print $3}' "$work/resend.out")
if [ -z "$resent" ] || [ "$resent" -eq 0 ]; then
  fail "stream with loss: '$resent' resent packets, expected some"
fi
stop_camera

await_marker "end of capture"
kill -INT "$dumpcap_pid"
wait "$dumpcap_pid" || true
dumpcap_pid=

# What tshark makes of Aravis' traffic: every GVCP packet sound, every ack a success, both access kinds.
# Two passes: Aravis sends PACKETRESEND from its stream port, which a GVSP decode of that port would
# take for a stream packet.
fields=(-T fields -e frame.number -e frame.protocols -e gvcp.cmd.command -e gvcp.ack -e gvcp.cmd.status
  -e _ws.malformed -e _ws.expert.severity)
tshark -n -r "$work/aravis.pcapng" -d udp.port==3956,gvcp -Y "udp.dstport != 9 && udp.port == 3956" \
  "${fields[@]}" 2>/dev/null >"$work/decoded.txt"
stream_ports=$(tshark -n -r "$work/aravis.pcapng" -Y "udp.dstport != 9 && !(udp.port == 3956)" \
  -T fields -e udp.dstport 2>/dev/null | sort -u | tr '\n' ' ')
for port in $stream_ports; do
  tshark -n -r "$work/aravis.pcapng" -d "udp.port==$port,gvsp" -Y "udp.dstport == $port && !(udp.port == 3956)" \
    "${fields[@]}" 2>/dev/null >>"$work/decoded.txt"
done
total=$(wc -l <"$work/decoded.txt")
echo "$total packets captured; stream ports: $stream_ports"
# The one error ack meant is the write-protect answer to the locked Width. Expert info counts at Wireshark's
# warning and error levels (0x00600000, 0x00800000): its chat and note levels mark the usual flow and
# notable events, not faults (a loaded sanitizer run once had a DISCOVERY exchange flagged at chat level).
unsound='$2 !~ /:(gvcp|gvsp)$/ || $6 != "" || $7 ~ /(^|,)(6291456|8388608)(,|$)/ || ($5 != "" && $5 != "0x0000" && $5 != "0x8004")'
bad=$(awk -F'\t' "$unsound" "$work/decoded.txt" | wc -l)
[ "$bad" -eq 0 ] || {
  fail "$bad packets that tshark finds malformed, flags with expert info, or that are error acks or no GVCP/GVSP"
  awk -F'\t' "$unsound" "$work/decoded.txt" | head -n 10
}
protected=$(awk -F'\t' '$5 == "0x8004"' "$work/decoded.txt" | wc -l)
[ "$protected" -eq 1 ] || fail "$protected write-protect acks, expected the one to the locked Width"
for code in 0x0002:DISCOVERY 0x0080:READREG 0x0082:WRITEREG 0x0084:READMEM 0x0086:WRITEMEM 0x0040:PACKETRESEND; do
  awk -F'\t' -v c="${code%%:*}" '$3 == c {found = 1} END {exit !found}' "$work/decoded.txt" ||
    fail "no ${code#*:} command from Aravis in the capture"
done
gvsp=$(awk -F'\t' '$2 ~ /:gvsp$/' "$work/decoded.txt" | wc -l)
[ "$gvsp" -gt 0 ] || fail "no GVSP packet in the capture"

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "PASS: Aravis discovers, reads, writes and streams from orvyn-camera; tshark decodes all of it"
