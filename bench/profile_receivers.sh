#!/usr/bin/env bash
# Where a receiver's time goes (by hand, root only): an orvyn-camera in a network namespace of its own
# with only loopback, then for each packet size Aravis's arv-camera-test-0.8 (its packet socket, then
# --no-packet-socket) and our orvyn-live-receiver (its packet ring, then its socket) as the controller,
# one after the other, each sampled by `perf record -g` for the middle seconds of its run; prints each
# process's CPU split into kernel and user and its top functions (`perf report --no-children --sort
# sym`), and the camera's, whose thread also runs the loopback delivery to the receiving socket.
# Usage: bench/profile_receivers.sh BUILD_DIR [PACKET_SIZES (8192 1500)] ; ORVYN_PROFILE_TOP=N functions (15)
# Every process it starts is ended by its PID; the namespace is removed at the end.
set -euo pipefail

build=${1:?usage: profile_receivers.sh BUILD_DIR [PACKET_SIZE...]}
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(8192 1500)
top=${ORVYN_PROFILE_TOP:-15}
hz=2000  # samples a second: a process on a core all 3 s gives hz * 3
[ "$(id -u)" -eq 0 ] || { echo "profile_receivers.sh: needs root (a network namespace, perf of other processes)"; exit 1; }
for tool in ip perf arv-camera-test-0.8; do
  command -v "$tool" >/dev/null || { echo "profile_receivers.sh: $tool is missing"; exit 1; }
done

ns=orvyn-profile-$$
work=$(mktemp -d /tmp/orvyn-profile-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

# Samples process `pid` for 3 s and prints its split and top functions, titled `what`.
profile() {
  local pid=$1 what=$2 data=$work/perf-$1.data
  perf record -q -g -F "$hz" -o "$data" -p "$pid" -- sleep 3 >/dev/null 2>&1
  echo "== $what"
  perf report -i "$data" --no-children --sort sym --stdio -g none -n 2>/dev/null |
    awk -v top="$top" -v per=$((hz * 3 / 100)) '
      /^#/ || NF == 0 { next }
      $1 ~ /%$/ { if ($3 == "[k]") k += $2; else u += $2; if (n++ < top) print }
      END { printf "   %.1f %% of a core: kernel %.1f %%, user %.1f %%\n", (k + u) / per, k / per, u / per }'
}

name="Orvyn-Orvyn emulated RGB camera-OC5151"
for size in "${sizes[@]}"; do
  ip netns exec "$ns" "$build/bin/orvyn-camera" --ip 127.0.0.1 --device-id 5151 --width 1920 --height 1200 \
    --fps 60 --packet-size "$size" >"$work/camera.out" 2>&1 &
  camera=$!
  pids+=("$camera")
  for _ in $(seq 100); do grep -q '^ready' "$work/camera.out" && break; sleep 0.1; done
  for mode in packet-socket plain-socket ours ours-socket; do
    case $mode in
      packet-socket) argv=(arv-camera-test-0.8 -n "$name" --duration=6 -i "$size" -j never) ;;
      plain-socket) argv=(arv-camera-test-0.8 -n "$name" --duration=6 -i "$size" -j never --no-packet-socket) ;;
      ours | ours-socket)
        receive=ring
        [ "$mode" = ours ] || receive=socket
        argv=(env ORVYN_GVCP_PORT=3956 ORVYN_INTERFACE=127.0.0.1 ORVYN_PACKET_SIZE="$size" ORVYN_RECEIVE=$receive
          ORVYN_STATE_DIR="$work" "$build/bin/orvyn-live-receiver" $((5151 | 0x8000)) 6 0 20 0) ;;
    esac
    ip netns exec "$ns" "${argv[@]}" >"$work/receiver.out" 2>&1 &
    receiver=$!
    pids+=("$receiver")
    sleep 1.5
    # ip netns exec execs the receiver itself, so $receiver is its PID (env too execs).
    profile "$receiver" "packet size $size, receiver: $mode" >"$work/receiver.profile" &
    profiling=$!
    profile "$camera" "packet size $size, camera while $mode receives" >"$work/camera.profile"
    wait "$profiling"
    cat "$work/receiver.profile" "$work/camera.profile"
    wait "$receiver" || true
    grep -E '^(n_completed_buffers|n_missing_frames|n_missing_packets)|^stats' "$work/receiver.out" | tr '\n' ' '
    echo
  done
  kill -TERM "$camera"
  wait "$camera" || true
done
