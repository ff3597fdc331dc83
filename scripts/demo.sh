#!/usr/bin/env bash
# The demo in one command: installs what is needed, builds, starts an emulated camera (device ID 1001),
# then OrvynMulticastMaster and OrvynMulticastClient.
#
#   sudo bash scripts/demo.sh [--headless] [--lan] [--out DIR] [--bin-dir DIR]
#
# With a display: walk the numbered steps of both windows; closing both windows stops the camera, and
# Ctrl-C or SIGTERM of the demo ends the camera and both windows. The camera keeps its settings in
# ${XDG_STATE_HOME:-~/.local/state}/orvyn-demo/camera.json, as a real camera keeps them across power
# cycles; the windows' passive multicast state (virtual devices) starts empty in orvyn-demo/passive
# on every run. The camera serves port ORVYN_GVCP_PORT (default 3956) on 127.0.0.1.
# Without a display, or with --headless: the whole road runs by itself under its own Xvfb (see
# scripts/orvyn_road.py), leaves screenshots of both windows live in the --out folder (default: a new
# folder it prints), prints the stream figures and stops everything it started.
# With --lan (as root; implies --headless): the camera, the master and two clients each on a simulated
# host of its own (network namespaces on one Linux bridge, see scripts/simulated_network.py), their
# windows on one Xvfb; the same road, with screenshots of all three displays.
# With --bin-dir DIR: the programs already built in DIR are used; nothing is installed or built.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."

usage() { echo "usage: sudo bash scripts/demo.sh [--headless] [--lan] [--out DIR] [--bin-dir DIR]" >&2; exit 2; }
headless=0
lan=0
out=""
bin_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --lan) lan=1; headless=1 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift ;;
    --out=*) out=${1#--out=} ;;
    --bin-dir) [ $# -ge 2 ] || usage; bin_dir=$2; shift ;;
    --bin-dir=*) bin_dir=${1#--bin-dir=} ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
  shift
done

[ -n "$bin_dir" ] || bash scripts/install-deps.sh

# Under sudo, the build and the demo run as the user who asked for them: the camera's settings then
# live in that user's folder and the windows open on that user's display. setpriv executes the program
# in its own place (runuser would stay between as a parent), so the PID the demo keeps is the program's.
as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  as_user=(setpriv --reuid="$(id -u "$SUDO_USER")" --regid="$(id -g "$SUDO_USER")" --init-groups --
           env HOME="$user_home" USER="$SUDO_USER" LOGNAME="$SUDO_USER")
  [ -n "${XDG_STATE_HOME:-}" ] && as_user+=(XDG_STATE_HOME="$XDG_STATE_HOME")
  if ! "${as_user[@]}" test -w . || { [ -e "${ORVYN_BUILD_DIR:-build}" ] && ! "${as_user[@]}" test -w "${ORVYN_BUILD_DIR:-build}"; }; then
    echo "demo: $SUDO_USER cannot write to $(pwd) or its build folder; running as root" >&2
    as_user=()
  fi
fi
run() { "${as_user[@]}" "$@"; }

if [ -n "$bin_dir" ]; then
  case "$bin_dir" in /*) bin=$bin_dir ;; *) bin=$caller_dir/$bin_dir ;; esac
  for program in orvyn-camera OrvynMulticastMaster OrvynMulticastClient; do
    [ -x "$bin/$program" ] || { echo "demo: --bin-dir $bin_dir holds no $program" >&2; exit 2; }
  done
else
  build=${ORVYN_BUILD_DIR:-build}  # the same folder as scripts/run-tests.sh
  echo "demo: building into $build/"
  run cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  run cmake --build "$build" -j "$(nproc)" --target orvyn-camera OrvynMulticastMaster OrvynMulticastClient \
    orvyn-display-probe
  bin=$build/bin
fi

if [ "$headless" -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display; running the whole road by itself under Xvfb (--headless)"
  headless=1
fi

if [ "$headless" -eq 1 ]; then
  if [ -z "$out" ]; then
    out=$(run mktemp -d "${TMPDIR:-/tmp}/orvyn-demo-XXXXXX")
  else
    run mkdir -p "$out"
  fi
  echo "demo: screenshots and logs go to $out"
  if [ "$lan" -eq 1 ]; then
    # The simulated hosts need root: the road runs as root and leaves its files to the user.
    status=0
    python3 scripts/orvyn_road.py --scenario two_clients --lan --bin-dir "$bin" \
      --probe "$bin/orvyn-display-probe" --out "$out" --time-limit 90 || status=$?
    if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then chown -R "$SUDO_USER" "$out" || true; fi
    exit "$status"
  fi
  exec "${as_user[@]}" python3 scripts/orvyn_road.py --scenario road --bin-dir "$bin" \
    --probe "$bin/orvyn-display-probe" --out "$out" --time-limit 60
fi

# With a display: the camera with its saved settings, then the two windows.
[ -n "$out" ] && echo "demo: --out is used by the headless run only; ignoring it" >&2
state_dir=$(run bash -c 'echo "${XDG_STATE_HOME:-$HOME/.local/state}/orvyn-demo"')
run mkdir -p "$state_dir"
camera_state=$state_dir/camera.json
camera_args=(--device-id 1001 --state "$camera_state" --gvcp-port "${ORVYN_GVCP_PORT:-3956}")
if [ ! -e "$camera_state" ]; then
  # First run: multicast on, so the client's first read of the camera already succeeds.
  camera_args+=(--persistent-ip 127.0.0.1 --multicast on --multicast-ip 239.255.10.1)
  echo "demo: first run; the camera starts with multicast on, group 239.255.10.1"
else
  echo "demo: the camera starts with its saved settings from $camera_state"
fi

# The windows' virtual devices live in a folder of the demo's own, emptied on every start: a client
# closed without Remove leaves its virtual device behind, as the client intends, and the next run's Add
# would be refused for it.
passive_dir=$state_dir/passive
run rm -rf "$passive_dir"
run mkdir -m 0700 "$passive_dir"
export ORVYN_STATE_DIR=$passive_dir

# Every program is started straight from this shell (not through a function, which `&` would run in a
# subshell of its own), so $! is the program's own PID and the demo ends exactly what it started.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"${as_user[@]}" "$bin"/orvyn-camera "${camera_args[@]}" >"$state_dir/camera.log" 2>&1 &
camera=$!
pids+=("$camera")
# It is ready in a few milliseconds; a host busy with other work (a stalled disk sync of its state file,
# the kernel's network lock held by namespaces going away) can hold it for seconds.
for _ in $(seq 300); do
  grep -q '^ready ' "$state_dir/camera.log" 2>/dev/null && break
  kill -0 "$camera" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$state_dir/camera.log" 2>/dev/null; then
  if kill -0 "$camera" 2>/dev/null; then
    echo "demo: the emulated camera did not say ready within 30 s (waiting in the kernel at" \
      "'$(cat "/proc/$camera/wchan" 2>/dev/null)'):" >&2
  else
    status=0
    wait "$camera" || status=$?
    pids=()
    echo "demo: the emulated camera did not start (it ended with status $status):" >&2
  fi
  cat "$state_dir/camera.log" >&2
  exit 1
fi
echo "demo: camera: $(grep '^ready ' "$state_dir/camera.log")"

export ORVYN_LOG=1
"${as_user[@]}" "$bin"/OrvynMulticastMaster 2>"$state_dir/master.log" &
master=$!
pids+=("$master")
"${as_user[@]}" "$bin"/OrvynMulticastClient 2>"$state_dir/client.log" &
client=$!
pids+=("$client")
echo "demo: master and client are open; follow the numbered steps of each window."
echo "      Master: Enable Multicast ticked, a group address set (Set), then Start Live."
echo "      Client: Enable Passive Multicast, Add Virtual Device, then Start Live."
echo "      Close both windows to stop the camera."

status=0
wait "$master" || status=$?
wait "$client" || status=$?
stop_all
trap - EXIT

echo "Stream figures (from the camera library's log):"
for name in master client; do
  lines=$(grep 'orvyn: stream stats' "$state_dir/$name.log" || true)
  if [ -n "$lines" ]; then
    sed "s/^.*orvyn: stream stats /  $name: /" <<<"$lines"
  else
    echo "  $name: no stream stats line in $state_dir/$name.log (no live capture ran)"
  fi
done
exit "$status"
