#!/usr/bin/env python3
"""Runs the whole road by itself under its own Xvfb, as a user would with mouse and keyboard.

orvyn-camera, OrvynMulticastMaster and one or two OrvynMulticastClient processes run on a loopback
address, GVCP port, pair of multicast groups and state folders of this run's own. The windows are
driven with xdotool at the widget positions that the forms fix; what their camera displays show is
read back from screenshots with orvyn-display-probe, which decodes the frame number that the camera
draws into every frame. A warning box that the step does not expect fails the run, with its
screenshot. Everything started here is stopped here, by PID, within --time-limit seconds.

Scenarios:
  road                  master: multicast on, group set, Start Live; client: passive mode on, Add
                        Virtual Device, Start Live; both displays show moving frames; then the client's
                        Stop Live, Remove Virtual Device and Exit, the master's Stop Live and Exit.
  client_before_master  the client's Start Live while the master does not capture brings up the
                        failed-open box; once the master captures, a second Start Live shows frames.
  two_clients           two clients at once (camera IDs 100 and 101) show the same moving stream.
  master_restart        with two clients live, the master's Stop Live and Start Live: both clients'
                        displays move on by themselves, without a click, past the frame they stopped at.

With --lan, the camera, the master and each client run on simulated hosts of their own (network
namespaces on one Linux bridge, see scripts/simulated_network.py; root only, exit code 77 otherwise):
camera on host 0, master on host 1, clients on hosts 2 and 3, each program with its own address as
ORVYN_INTERFACE and its own state folder, as separate machines have. The windows all show on this run's
Xvfb, which listens on its socket file only: an abstract socket would stay in this namespace.

With --camera aravis, Aravis's fake GigE Vision camera (arv-fake-gv-camera-0.8, from aravis-tools) stands
in for ours, on host 0 of --lan (it answers on the standard GVCP port only, and discovery by broadcast
would reach other tests' cameras on this machine's loopback). arv-tool-0.8 gives it a persistent IP
address, size and pixel format (Mono8: the displays are read for its grey diagonal ramp, whose level moves
on by one each frame), and `orvyn-tool id` gives it device ID 1001 in the master's host state, its
multicast mode and group set there with `orvyn-tool multicast`, as a user does before the windows.

With --hold SECONDS, road and two_clients keep everything live that long once every display shows
moving frames, before the windows end (bench/program_cpu.py measures the programs' CPU meanwhile).
--width, --height, --fps and --packet-size go to the camera.

Exit codes: 0 passed, 1 failed, 77 a tool it needs (Xvfb, xdotool, import; the Aravis tools with
--camera aravis) is missing.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import simulated_network

SKIP = 77

MASTER_TITLE = "Tessel Orvyn Multicast Master - Demo"
CLIENT_TITLE = "Tessel Orvyn Multicast Client - Demo"
BOX_TITLES = {"master": "Orvyn Multicast Master", "client": "Orvyn Multicast Client"}
FAILED_OPEN_TEXT = ("Failed to open camera! Please check if 'Orvyn Multicast Master Demo' is running "
                    "and capturing frames.")

# Window-relative widget centres and display rectangles, from the forms.
MASTER = {
    "display": (430, 10, 640, 480),
    "multicast_check": (298, 82),
    "multicast_ip": (350, 126),
    "set_ip": (350, 151),
    "start": (350, 211),
    "stop": (350, 241),
    "exit": (347, 480),
}
CLIENT = {
    "display": (510, 10, 694, 520),
    "passive_check": (308, 83),
    "camera_id": (445, 162),
    "add": (395, 251),
    "remove": (395, 281),
    "start": (395, 451),
    "stop": (395, 481),
    "exit": (395, 521),
}
MASTER_SIZE = (1081, 500)
CLIENT_SIZE = (1214, 541)
WINDOW_GAP = 10
DEVICE_ID = 1001
ARAVIS_CAMERA = "arv-fake-gv-camera-0.8"
ARAVIS_TOOL = "arv-tool-0.8"
# Bootstrap registers the fake camera's persistent IP address is set through: the address, its mask, and
# the interface configuration with persistent IP (bit 0) and link-local (bit 2) on.
PERSISTENT_IP_REGISTER, PERSISTENT_SUBNET_REGISTER, IP_CONFIGURATION_REGISTER = 0x064C, 0x065C, 0x0014

STATS_RE = re.compile(r"orvyn: stream stats (.*)")


class RoadError(Exception):
    pass


def log(message):
    print(f"[road {time.strftime('%H:%M:%S')}] {message}", flush=True)


def free_udp_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def run_addresses(pid):
    """This run's loopback address and two multicast groups, all derived from the PID."""
    a, b = 1 + (pid >> 8) % 250, pid & 0xFF
    address = f"127.{a}.{b}.253"
    hi = (pid >> 16) % 64
    first_group = f"239.{64 + hi}.{(pid >> 8) & 0xFF}.{b}"
    second_group = f"239.{128 + hi}.{(pid >> 8) & 0xFF}.{b}"
    return address, first_group, second_group


class Process:
    def __init__(self, name, popen, log_path):
        self.name, self.popen, self.log_path = name, popen, log_path
        self.ending = False  # set once the run asks it to end

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None


class Window:
    def __init__(self, kind, wid, process, layout, origin, label, state_dir):
        self.kind, self.wid, self.process, self.layout = kind, wid, process, layout
        self.origin, self.label, self.state_dir = origin, label, state_dir


class Road:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.deadline = time.monotonic() + args.time_limit
        self.work = tempfile.mkdtemp(prefix="orvyn-road-")
        self.processes = []
        self.display = None
        self.xvfb = None
        self.camera = None
        self.windows = []
        self.address, self.first_group, self.second_group = run_addresses(os.getpid())
        self.net = None
        self.aravis = args.camera == "aravis"
        self.picture_kind = "ramp" if self.aravis else "frame"
        if args.lan:
            # Camera on host 0, master on host 1, clients on hosts 2 and 3; nothing else answers on
            # these namespaces, so the standard GVCP port serves.
            self.net = simulated_network.SimulatedNetwork(4)
            self.address = self.net.address(0)
            self.port = 3956
        else:
            self.port = free_udp_port(self.address)
        self.camera_state = os.path.join(self.work, "camera.json")
        self.state_dir = os.path.join(self.work, "orvyn-state")
        self.runtime_dir = os.path.join(self.work, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.failures = []

    # --- time -------------------------------------------------------------------------------------

    def remaining(self):
        return self.deadline - time.monotonic()

    def step_deadline(self, seconds):
        return time.monotonic() + max(0.0, min(seconds, self.remaining()))

    # --- processes --------------------------------------------------------------------------------

    def host_of(self, label):
        """The simulated host a program runs on (--lan), or None."""
        if not self.net:
            return None
        return {"camera": 0, "master": 1, "client": 2, "client-1": 2, "client-2": 3}[label]

    def state_dir_of(self, label):
        """Where a program keeps the passive multicast state: one folder per machine with --lan."""
        if not self.net:
            return self.state_dir
        return os.path.join(self.work, f"orvyn-state-host{self.host_of(label)}")

    def program_env(self, label):
        host = self.host_of(label)
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "ORVYN_INTERFACE": self.address if host is None else self.net.address(host),
            "ORVYN_GVCP_PORT": str(self.port),
            "ORVYN_STATE_DIR": self.state_dir_of(label),
            "ORVYN_LOG": "1",
        })
        env.pop("XAUTHORITY", None)
        return env

    def start(self, name, argv, env=None):
        host = self.host_of(name)
        if host is not None:
            argv = self.net.on_host(host, argv)
        log_path = os.path.join(self.out, f"{name}.log")
        with open(log_path, "wb") as log_file:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file,
                                     env=env, start_new_session=True)
        process = Process(name, popen, log_path)
        self.processes.append(process)
        log(f"started {name} (pid {popen.pid}): {' '.join(argv)}")
        return process

    def stop(self, process, grace=5.0):
        """SIGTERM, then SIGKILL after `grace` seconds; returns the exit code."""
        process.ending = True
        if process.running():
            process.popen.send_signal(signal.SIGTERM)
            try:
                process.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                log(f"{process.name} (pid {process.pid}) ignored SIGTERM; killing it")
                process.popen.kill()
                process.popen.wait(timeout=5)
        return process.popen.returncode

    def stop_everything(self):
        for process in reversed(self.processes):
            if process.running():
                self.stop(process)

    def wait_exit(self, process, seconds, what):
        process.ending = True
        try:
            code = process.popen.wait(timeout=max(0.1, min(seconds, self.remaining())))
        except subprocess.TimeoutExpired:
            raise RoadError(f"{process.name} did not end within {seconds:.0f} s after {what}")
        if code != 0:
            raise RoadError(f"{process.name} ended with exit code {code} after {what}")
        log(f"{process.name} ended with exit code 0")

    # --- X ----------------------------------------------------------------------------------------

    def start_xvfb(self, clients):
        height = MASTER_SIZE[1] + clients * (CLIENT_SIZE[1] + WINDOW_GAP) + WINDOW_GAP
        width = max(MASTER_SIZE[0], CLIENT_SIZE[0]) + 20
        read_fd, write_fd = os.pipe()
        log_path = os.path.join(self.out, "xvfb.log")
        # With --lan the programs reach the X server through its socket file alone, which every Xvfb
        # on this machine shares one folder for; a display number of this run's own keeps another
        # server (that may not see this one's lock file) from taking it over.
        number_arg = [f":{200 + os.getpid() % 700}"] if self.net else []
        with open(log_path, "wb") as log_file:
            popen = subprocess.Popen(
                ["Xvfb"] + number_arg + ["-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp"] + (["-nolisten", "local"] if self.net else []) + ["-noreset"],
                stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file, pass_fds=(write_fd,),
                start_new_session=True)
        os.close(write_fd)
        self.xvfb = Process("xvfb", popen, log_path)
        self.processes.append(self.xvfb)
        number = b""
        end = self.step_deadline(20)
        os.set_blocking(read_fd, False)
        while not number.endswith(b"\n"):
            if time.monotonic() > end or not self.xvfb.running():
                os.close(read_fd)
                raise RoadError("Xvfb did not report a display number (see xvfb.log)")
            try:
                chunk = os.read(read_fd, 64)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                os.close(read_fd)
                raise RoadError("Xvfb closed its display-number pipe without a number (see xvfb.log)")
            if chunk:
                number += chunk
            else:
                time.sleep(0.05)
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        log(f"Xvfb (pid {popen.pid}) serves display {self.display}")

    def x(self, *argv, check=True, timeout=15):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("XAUTHORITY", None)
        result = subprocess.run(list(argv), env=env, capture_output=True, text=True,
                                timeout=max(1.0, min(timeout, self.remaining() + 1)))
        if check and result.returncode != 0:
            raise RoadError(f"{' '.join(argv)} failed: {result.stderr.strip()}")
        return result

    def search(self, title):
        result = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$", check=False)
        return [int(w) for w in result.stdout.split()] if result.returncode == 0 else []

    def window_pid(self, wid):
        result = self.x("xdotool", "getwindowpid", str(wid), check=False)
        return int(result.stdout) if result.returncode == 0 and result.stdout.strip().isdigit() else None

    def screenshot(self, wid, name):
        path = os.path.join(self.out, name)
        self.x("import", "-window", str(wid), f"png:{path}")
        return path

    def click(self, window, widget):
        x, y = window.layout[widget]
        self.x("xdotool", "mousemove", "--window", str(window.wid), str(x), str(y), "click", "1")
        log(f"{window.label}: clicked {widget}")

    def type_into(self, window, widget, text):
        x, y = window.layout[widget]
        self.x("xdotool", "windowfocus", "--sync", str(window.wid))
        self.x("xdotool", "mousemove", "--window", str(window.wid), str(x), str(y), "click", "1")
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+a")
        self.x("xdotool", "type", "--delay", "20", text)
        log(f"{window.label}: typed {text!r} into {widget}")

    # --- warning boxes ----------------------------------------------------------------------------

    def boxes(self, kind):
        return self.search(BOX_TITLES[kind])

    def fail_on_boxes(self, context):
        for kind in BOX_TITLES:
            for wid in self.boxes(kind):
                owner = self.window_pid(wid)
                names = [p.name for p in self.processes if p.pid == owner]
                shot = f"unexpected-box-{kind}-{wid}.png"
                try:
                    self.screenshot(wid, shot)
                except RoadError:
                    shot = "(no screenshot)"
                raise RoadError(f"unexpected warning box '{BOX_TITLES[kind]}' from "
                                f"{names[0] if names else kind} while {context}; screenshot {shot}")

    def wait_until(self, condition, what, seconds=20, interval=0.15):
        """Polls `condition` until it returns a true value; fails on a warning box or the deadline."""
        end = self.step_deadline(seconds)
        while True:
            self.fail_on_boxes(what)
            for process in self.processes:
                if not process.ending and not process.running():
                    raise RoadError(f"{process.name} ended by itself, exit code {process.popen.returncode}, "
                                    f"while {what} (see {process.name}.log)")
            value = condition()
            if value:
                return value
            if time.monotonic() >= end:
                raise RoadError(f"timed out while {what}")
            time.sleep(interval)

    # --- the displays -----------------------------------------------------------------------------

    def read_display(self, window, name):
        """What the display shows, with the span of time in which its screenshot was taken."""
        before = time.monotonic()
        path = self.screenshot(window.wid, name)
        taken = (before, time.monotonic())
        x, y, w, h = window.layout["display"]
        result = subprocess.run([self.args.probe, path, str(x), str(y), str(w), str(h)],
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise RoadError(f"orvyn-display-probe failed on {name}: {result.stderr.strip()}")
        words = result.stdout.split()
        if words[:1] in (["frame"], ["ramp"]):
            return (words[0], int(words[1]), taken)
        return (words[0] if words else "unknown", None, taken)

    def wait_moving_frames(self, window, what):
        """Two readings of the display, taken apart, that decode to increasing frame numbers."""
        shot = f"{window.label}-latest.png"
        first = self.wait_until(lambda: self.frame_reading(window, shot), f"waiting for frames on the {what}")
        time.sleep(0.3)
        second = self.wait_until(
            lambda: (lambda r: r if r and self.moved_past(r, first) else None)(self.frame_reading(window, shot)),
            f"waiting for the frames on the {what} to move past frame {first[1]}")
        live = f"{window.label}-live.png"
        shutil.copyfile(os.path.join(self.out, shot), os.path.join(self.out, live))
        log(f"{what} shows moving frames: {first[1]} then {second[1]} (screenshot {live})")
        return second

    def frame_reading(self, window, shot):
        """A reading of the camera's picture: the frame number our camera draws, or the level of the
        fake camera's ramp."""
        reading = self.read_display(window, shot)
        return reading if reading[0] == self.picture_kind else None

    def moved_past(self, reading, before):
        """Whether `reading` shows a later frame than `before`: a greater frame number, or (the ramp's
        level counts modulo 255) another level."""
        if self.picture_kind == "ramp":
            return reading[1] != before[1]
        return reading[1] > before[1]

    def frames_apart(self, a, b):
        if self.picture_kind == "ramp":
            d = abs(a - b) % 255
            return min(d, 255 - d)
        return abs(a - b)

    def wait_idle(self, window, what):
        self.wait_until(lambda: self.read_display(window, f"{window.label}-idle.png")[0] == "idle",
                        f"waiting for the white idle picture on the {what}")
        log(f"{what} shows the idle picture")

    def check_same_stream(self, reading, reference, what):
        """Two displays show one camera's stream: their frame numbers lie as close together as the
        time between the two screenshots allows (plus a second's slack for the display ticks). A
        screenshot was taken somewhere within its span, so the two lie at most this far apart."""
        apart = max(abs(reading[2][1] - reference[2][0]), abs(reference[2][1] - reading[2][0]))
        allowed = self.args.fps * (apart + 1.0) + 5
        if self.frames_apart(reading[1], reference[1]) > allowed:
            raise RoadError(f"{what} shows frame {reading[1]} while the master shows {reference[1]}: "
                            f"not the same stream")

    # --- state files ------------------------------------------------------------------------------

    def camera_settings(self):
        """The camera's multicast mode and group: in our camera's own state file, or for the fake camera
        in its record of the master's host state."""
        if self.aravis:
            try:
                with open(os.path.join(self.state_dir_of("master"), "cameras.json")) as f:
                    records = json.load(f).get("cameras", [])
            except (OSError, ValueError, AttributeError):
                return {}
            for record in records:
                if record.get("deviceId") == DEVICE_ID:
                    return {"multicastEnabled": record.get("multicastEnabled"),
                            "multicastIp": record.get("multicastGroup")}
            return {}
        try:
            with open(self.camera_state) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def passive_state(self, state_dir):
        try:
            with open(os.path.join(state_dir, "passive-multicast.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {"passiveMode": 0, "virtualDevices": []}
        except (OSError, ValueError):
            return {}

    def virtual_device(self, state_dir, camera_id):
        for device in self.passive_state(state_dir).get("virtualDevices", []):
            if device.get("cameraId") == camera_id:
                return device
        return None

    # --- the road's pieces ------------------------------------------------------------------------

    def start_camera(self, multicast, group):
        if self.aravis:
            self.start_aravis_camera(multicast, group)
            return
        exe = os.path.join(self.args.bin_dir, "orvyn-camera")
        self.camera = self.start("camera", [
            exe, "--ip", self.address, "--gvcp-port", str(self.port), "--device-id", str(DEVICE_ID),
            "--persistent-ip", self.address, "--multicast", "on" if multicast else "off",
            "--multicast-ip", group, "--state", self.camera_state, "--width", str(self.args.width),
            "--height", str(self.args.height), "--fps", str(self.args.fps),
            "--packet-size", str(self.args.packet_size), "--pixel-format", self.args.pixel_format])

        def ready():
            with open(self.camera.log_path, errors="replace") as f:
                return "ready " in f.read()
        self.wait_until(ready, "waiting for the camera's ready line", seconds=15)
        log(f"camera ready: device ID {DEVICE_ID} on {self.address}:{self.port}, multicast "
            f"{'on' if multicast else 'off'}, group {group}")

    def run_on(self, label, argv, what):
        """Runs a command to its end on `label`'s host, with that program's environment."""
        host = self.host_of(label)
        result = subprocess.run(self.net.on_host(host, argv), env=self.program_env(label), capture_output=True,
                                text=True, timeout=max(1.0, min(20, self.remaining())))
        if result.returncode != 0:
            raise RoadError(f"{what} failed (exit {result.returncode}): {' '.join(argv)}: "
                            f"{(result.stdout + result.stderr).strip()}")
        return result.stdout

    def start_aravis_camera(self, multicast, group):
        self.camera = self.start("camera", [ARAVIS_CAMERA, "-i", self.address])
        mask = 0xFFFFFF00
        address = int.from_bytes(socket.inet_aton(self.address), "big")
        settings = [f"R[0x{PERSISTENT_IP_REGISTER:04X}]=0x{address:08X}",
                    f"R[0x{PERSISTENT_SUBNET_REGISTER:04X}]=0x{mask:08X}",
                    f"R[0x{IP_CONFIGURATION_REGISTER:04X}]=0x5",
                    f"Width={self.args.width}", f"Height={self.args.height}",
                    f"PixelFormat={self.args.pixel_format}", f"AcquisitionFrameRate={self.args.fps}"]
        tool = [ARAVIS_TOOL, "-a", self.address, "control"] + settings

        def configured():
            try:
                self.run_on("master", tool, "arv-tool")
                return True
            except RoadError:
                return False
        self.wait_until(configured, "waiting for the fake camera to take its settings", seconds=15, interval=0.3)
        log(f"fake camera on {self.address}: persistent IP {self.address}, {self.args.width} x "
            f"{self.args.height} {self.args.pixel_format} at {self.args.fps} fps")
        orvyn_tool = self.give_device_id("master")
        self.run_on("master", [orvyn_tool, "multicast", str(DEVICE_ID), "on" if multicast else "off"],
                    "orvyn-tool multicast")
        self.run_on("master", [orvyn_tool, "multicast", str(DEVICE_ID), "group", group], "orvyn-tool multicast group")
        settings = self.camera_settings()
        if settings.get("multicastEnabled") is not multicast or settings.get("multicastIp") != group:
            raise RoadError(f"the master's host state holds {settings} for device ID {DEVICE_ID}, not multicast "
                            f"{'on' if multicast else 'off'} on {group}")
        log(f"fake camera: device ID {DEVICE_ID} in the master's host state, multicast "
            f"{'on' if multicast else 'off'}, group {group}")

    def give_device_id(self, label):
        """Gives the fake camera device ID 1001 in the host state of `label`'s host, as a user does once on
        each machine; returns the orvyn-tool path."""
        orvyn_tool = os.path.join(self.args.bin_dir, "orvyn-tool")
        listed = self.run_on(label, [orvyn_tool, "list"], "orvyn-tool list")
        log(f"orvyn-tool list on the {label}'s host:\n" + listed.rstrip())
        self.run_on(label, [orvyn_tool, "id", self.address, str(DEVICE_ID)], "orvyn-tool id")
        return orvyn_tool

    def start_window(self, kind, label):
        if self.aravis and kind == "client":
            self.give_device_id(label)
        exe = os.path.join(self.args.bin_dir,
                           "OrvynMulticastMaster" if kind == "master" else "OrvynMulticastClient")
        process = self.start(label, [exe], env=self.program_env(label))
        title = MASTER_TITLE if kind == "master" else CLIENT_TITLE
        known = {w.wid for w in self.windows}

        def shown():
            mine = [w for w in self.search(title) if w not in known and self.window_pid(w) == process.pid]
            return mine[0] if mine else None
        wid = self.wait_until(shown, f"waiting for the {label} window", seconds=30)
        if kind == "master":
            origin, layout = (0, 0), MASTER
        else:
            clients = sum(1 for w in self.windows if w.kind == "client")
            origin = (0, MASTER_SIZE[1] + WINDOW_GAP + clients * (CLIENT_SIZE[1] + WINDOW_GAP))
            layout = CLIENT
        self.x("xdotool", "windowmove", "--sync", str(wid), str(origin[0]), str(origin[1]))
        window = Window(kind, wid, process, layout, origin, label, self.state_dir_of(label))
        self.windows.append(window)
        log(f"{label} window {wid} shown at {origin}")
        return window

    def master_configures_multicast(self, master, group):
        self.click(master, "multicast_check")
        self.wait_until(lambda: self.camera_settings().get("multicastEnabled") is True,
                        "waiting for the camera's multicast mode to turn on")
        self.type_into(master, "multicast_ip", group)
        self.click(master, "set_ip")
        self.wait_until(lambda: self.camera_settings().get("multicastIp") == group,
                        f"waiting for the camera to take multicast group {group}")
        log(f"master set the camera's multicast mode on and its group to {group}")

    def master_starts_live(self, master):
        self.click(master, "start")
        return self.wait_moving_frames(master, "master's display")

    def client_adds_virtual_device(self, client, camera_id, group):
        if self.passive_state(client.state_dir).get("passiveMode") == 1:
            log(f"{client.label}: passive multicast mode is already on for this system; its box shows it")
        else:
            self.click(client, "passive_check")
            self.wait_until(lambda: self.passive_state(client.state_dir).get("passiveMode") == 1
                            and self.passive_state(client.state_dir).get("initialized") is True,
                            "waiting for the passive multicast mode to turn on")
        if camera_id != 100:
            self.type_into(client, "camera_id", str(camera_id))
        self.click(client, "add")
        device = self.wait_until(lambda: self.virtual_device(client.state_dir, camera_id),
                                 f"waiting for virtual device {camera_id}")
        if device.get("multicastIp") != group or device.get("deviceIp") != self.address:
            raise RoadError(f"virtual device {camera_id} was added for {device.get('deviceIp')} / "
                            f"{device.get('multicastIp')}, not {self.address} / {group}")
        log(f"{client.label}: virtual device {camera_id} added for {self.address} on {group}")

    def client_ends(self, client, camera_id):
        self.click(client, "stop")
        self.wait_idle(client, f"{client.label}'s display")
        self.click(client, "remove")
        self.wait_until(lambda: self.virtual_device(client.state_dir, camera_id) is None
                        and self.passive_state(client.state_dir) != {},
                        f"waiting for virtual device {camera_id} to be removed")
        log(f"{client.label}: virtual device {camera_id} removed")
        self.click(client, "exit")
        self.wait_exit(client.process, 15, "its Exit button")

    def master_ends(self, master):
        self.click(master, "stop")
        self.wait_idle(master, "master's display")
        self.click(master, "exit")
        self.wait_exit(master.process, 15, "its Exit button")

    def camera_ends(self):
        code = self.stop(self.camera, grace=10)
        if self.aravis and code == -signal.SIGTERM:
            code = 0  # the fake camera ends by the signal itself
        if code != 0:
            raise RoadError(f"the camera ended with exit code {code} after SIGTERM")
        log("camera ended with exit code 0")

    def hold(self, windows):
        """Keeps everything live for --hold seconds; a warning box or a process that ends fails it."""
        if self.args.hold <= 0:
            return
        log(f"holding {', '.join(w.label for w in windows)} live for {self.args.hold:g} s")
        end = time.monotonic() + self.args.hold
        self.wait_until(lambda: time.monotonic() >= end, "holding everything live",
                        seconds=self.args.hold + 5, interval=0.5)

    def keep_live_screenshots(self, windows):
        for window in windows:
            src = os.path.join(self.out, f"{window.label}-live.png")
            log(f"{window.label} live screenshot: {src}")

    # --- scenarios --------------------------------------------------------------------------------

    def road(self, clients=1):
        self.start_xvfb(clients)
        self.start_camera(multicast=False, group=self.first_group)
        master = self.start_window("master", "master")
        self.master_configures_multicast(master, self.second_group)
        reference = self.master_starts_live(master)
        windows = []
        for i in range(clients):
            label = "client" if clients == 1 else f"client-{i + 1}"
            client = self.start_window("client", label)
            self.client_adds_virtual_device(client, 100 + i, self.second_group)
            self.click(client, "start")
            reading = self.wait_moving_frames(client, f"{label}'s display")
            self.check_same_stream(reading, self.frame_reading(master, "master-latest.png") or reference,
                                   f"{label}'s display")
            windows.append(client)
        if clients > 1:
            # All at once: every client still shows the stream, as the master does.
            reference = self.wait_moving_frames(master, "master's display")
            for client in windows:
                reading = self.wait_moving_frames(client, f"{client.label}'s display")
                self.check_same_stream(reading, reference, f"{client.label}'s display")
        self.keep_live_screenshots([master] + windows)
        self.hold([master] + windows)
        for i, client in enumerate(windows):
            self.client_ends(client, 100 + i)
        self.master_ends(master)
        self.camera_ends()

    def client_before_master(self):
        self.start_xvfb(1)
        self.start_camera(multicast=True, group=self.first_group)
        master = self.start_window("master", "master")
        client = self.start_window("client", "client")
        self.client_adds_virtual_device(client, 100, self.first_group)
        self.click(client, "start")
        end = self.step_deadline(30)
        while not self.boxes("client"):
            if time.monotonic() >= end:
                raise RoadError("the client's Start Live without a capturing master brought up no box; "
                                f"expected \"{FAILED_OPEN_TEXT}\"")
            self.fail_on_boxes_of("master", "waiting for the client's failed-open box")
            time.sleep(0.15)
        box = self.boxes("client")[0]
        self.screenshot(box, "client-failed-open-box.png")
        log(f"client showed its warning box (\"{FAILED_OPEN_TEXT}\"); screenshot client-failed-open-box.png")
        self.x("xdotool", "windowfocus", "--sync", str(box))
        self.x("xdotool", "key", "Return")
        self.wait_until_no_box("client", "the client's failed-open box")
        self.wait_idle(client, "client's display")
        reference = self.master_starts_live(master)
        self.click(client, "start")
        reading = self.wait_moving_frames(client, "client's display")
        self.check_same_stream(reading, reference, "client's display")
        self.client_ends(client, 100)
        self.master_ends(master)
        self.camera_ends()

    def master_restart(self):
        self.start_xvfb(2)
        self.start_camera(multicast=False, group=self.first_group)
        master = self.start_window("master", "master")
        self.master_configures_multicast(master, self.second_group)
        self.master_starts_live(master)
        clients = []
        for i in range(2):
            client = self.start_window("client", f"client-{i + 1}")
            self.client_adds_virtual_device(client, 100 + i, self.second_group)
            self.click(client, "start")
            self.wait_moving_frames(client, f"{client.label}'s display")
            clients.append(client)

        self.click(master, "stop")
        self.wait_idle(master, "master's display")
        time.sleep(1.0)  # the clients' streams stay quiet a while
        frozen = []
        for client in clients:
            reading = self.frame_reading(client, f"{client.label}-frozen.png")
            if reading is None:
                raise RoadError(f"{client.label}'s display shows no frame after the master's Stop Live")
            frozen.append(reading)
            log(f"{client.label} stays on frame {reading[1]} while the master is stopped")
        self.fail_on_boxes("the master's Stop Live")

        started = time.monotonic()
        self.click(master, "start")
        # Both clients are watched from the click on, in turn, until each shows a newer frame.
        moved = {}

        def both_moved():
            for client, before in zip(clients, frozen):
                if client.label in moved:
                    continue
                reading = self.frame_reading(client, f"{client.label}-latest.png")
                if reading and self.moved_past(reading, before):
                    moved[client.label] = reading
                    log(f"{client.label} moved on by itself to frame {reading[1]}, at most "
                        f"{reading[2][1] - started:.2f} s after the master's Start Live click")
            return len(moved) == len(clients)
        self.wait_until(both_moved, "waiting for both clients' displays to move on without a click", seconds=10,
                        interval=0.05)
        reference = self.wait_moving_frames(master, "master's display after its second Start Live")
        for client in clients:
            reading = self.wait_moving_frames(client, f"{client.label}'s display after the master's restart")
            self.check_same_stream(reading, reference, f"{client.label}'s display")
        self.fail_on_boxes("the master's restart of live capture")
        for i, client in enumerate(clients):
            self.client_ends(client, 100 + i)
        self.master_ends(master)
        self.camera_ends()

    def fail_on_boxes_of(self, kind, context):
        if self.boxes(kind):
            self.fail_on_boxes(context)

    def wait_until_no_box(self, kind, what):
        end = self.step_deadline(10)
        while self.boxes(kind):
            if time.monotonic() >= end:
                raise RoadError(f"{what} did not close on Return")
            time.sleep(0.1)

    # --- the figures ------------------------------------------------------------------------------

    def stream_figures(self):
        lines = []
        for process in self.processes:
            if process.name in ("camera", "xvfb"):
                continue
            try:
                with open(process.log_path, errors="replace") as f:
                    found = [m.group(1) for m in map(STATS_RE.search, f) if m]
            except OSError:
                found = []
            if not found:
                lines.append(f"{process.name}: no stream stats line in {process.log_path} "
                             f"(the library wrote none)")
            for text in found:
                fields = dict(kv.split("=", 1) for kv in text.split() if "=" in kv)

                def n(key):
                    return int(fields.get(key, "0")) if fields.get(key, "0").isdigit() else 0
                received = n("frames_complete") + n("frames_incomplete")
                lines.append(f"{process.name}: frames received {received} (complete "
                             f"{n('frames_complete')}, incomplete {n('frames_incomplete')}), lost "
                             f"{n('frames_dropped')}, shown to the program {n('frames_delivered')}; "
                             f"packets received {n('packets_received')}, lost {n('packets_lost')}, "
                             f"resent {n('packets_resent')}, bad {n('packets_bad')}")
        return lines


def missing_tools(camera):
    tools = ("Xvfb", "xdotool", "import") + ((ARAVIS_CAMERA, ARAVIS_TOOL) if camera == "aravis" else ())
    return [tool for tool in tools if shutil.which(tool) is None]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario", choices=("road", "client_before_master", "two_clients", "master_restart"),
                        default="road")
    parser.add_argument("--bin-dir", required=True, help="folder with orvyn-camera and the two programs")
    parser.add_argument("--probe", required=True, help="the orvyn-display-probe program")
    parser.add_argument("--out", required=True, help="folder for screenshots and logs")
    parser.add_argument("--time-limit", type=float, default=60.0, help="seconds for the whole run")
    parser.add_argument("--hold", type=float, default=0.0,
                        help="seconds to keep everything live once all displays move (road, two_clients)")
    parser.add_argument("--width", type=int, default=1280, help="the camera's sensor width")
    parser.add_argument("--height", type=int, default=1024, help="the camera's sensor height")
    parser.add_argument("--fps", type=int, default=30, help="the camera's frame rate")
    parser.add_argument("--packet-size", type=int, default=8192, help="the camera's GVSP packet size")
    parser.add_argument("--pixel-format",
                        help="the camera's pixel format (Mono8, BayerRG8, ...; RGB8 from our camera, Mono8 from "
                             "Aravis's); the windows get it as RGB8")
    parser.add_argument("--camera", choices=("orvyn", "aravis"), default="orvyn",
                        help="our emulator (orvyn-camera) or Aravis's fake camera (with --lan, Mono8)")
    parser.add_argument("--lan", action="store_true",
                        help="camera, master and clients on simulated hosts of their own (root only)")
    args = parser.parse_args()

    if args.pixel_format is None:
        args.pixel_format = "Mono8" if args.camera == "aravis" else "RGB8"
    if args.camera == "aravis":
        if not args.lan:
            parser.error("--camera aravis runs on simulated hosts only: add --lan")
        if args.pixel_format != "Mono8":
            parser.error("--camera aravis reads its displays for the fake camera's Mono8 ramp: --pixel-format Mono8")
    missing = missing_tools(args.camera)
    if missing:
        print(f"road: skipped: {', '.join(missing)} not installed (scripts/install-deps.sh installs them)",
              flush=True)
        return SKIP

    if args.lan:
        why = simulated_network.why_not()
        if why:
            print(f"road: skipped: --lan {why}", flush=True)
            return SKIP
    try:
        road = Road(args)
    except simulated_network.NetworkError as error:
        print(f"road: FAILED: cannot make the simulated network: {error}", flush=True)
        return 1
    log(f"scenario {args.scenario}: camera {road.address}:{road.port}, groups {road.first_group} and "
        f"{road.second_group}, output {road.out}, at most {args.time_limit:.0f} s")
    failed = None
    try:
        if args.scenario == "road":
            road.road(clients=1)
        elif args.scenario == "two_clients":
            road.road(clients=2)
        elif args.scenario == "master_restart":
            road.master_restart()
        else:
            road.client_before_master()
    except (RoadError, subprocess.TimeoutExpired) as error:
        failed = str(error)
    except KeyboardInterrupt:
        failed = "interrupted"
    finally:
        road.stop_everything()
        if road.net:
            road.net.close()
        shutil.rmtree(road.work, ignore_errors=True)

    print("Stream figures (from the camera library's log):", flush=True)
    for line in road.stream_figures():
        print(f"  {line}", flush=True)
    if failed:
        print(f"road: FAILED: {failed}", flush=True)
        print(f"road: logs and screenshots are in {road.out}", flush=True)
        return 1
    print(f"road: passed; screenshots and logs are in {road.out}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
