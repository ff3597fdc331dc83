#!/usr/bin/env python3
"""scripts/demo.sh with a display, under an Xvfb of its own: it ends every process it started.

Two runs in a row: both windows are closed as a window manager closes them (WM_DELETE_WINDOW), the demo
ends by itself with exit code 0, nothing of it stays running, and the second run's camera binds the same
port again. The second run also starts with an empty passive state folder, whatever the first left in
it. Two more runs get SIGINT (Ctrl-C) and SIGTERM while both windows are open: each ends with 130 or 143
and takes the camera and both windows with it. The demo runs in a session of its own, so every process it started, even one
that lost its parent, carries that session's ID.

Exit codes: 0 passed, 1 failed, 77 Xvfb or xdotool is missing.
"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

MASTER_TITLE = "Tessel Orvyn Multicast Master - Demo"
CLIENT_TITLE = "Tessel Orvyn Multicast Client - Demo"
SKIP = 77


class Failed(Exception):
    pass


def log(message):
    print(f"demo test: {message}", flush=True)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_members(sid):
    """PIDs (with their command) of live processes in session `sid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == sid:
            members.append((int(entry), stat[stat.index("(") + 1:stat.rindex(")")]))
    return members


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(display_name, wid):
    """Asks window `wid` to close as a window manager does: a WM_DELETE_WINDOW client message."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise Failed(f"cannot open display {display_name}")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event)):
            raise Failed(f"XSendEvent to window {wid} failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class Run:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="orvyn-demo-test-")
        self.port = free_udp_port()
        self.started = []  # every Popen of this test, ended in cleanup()
        self.xvfb = None
        self.display = None

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1800x1200x24",
                                      "-nolisten", "tcp", "-noreset"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     pass_fds=(write_fd,), start_new_session=True)
        self.started.append(self.xvfb)
        os.close(write_fd)
        number = b""
        end = time.monotonic() + 20
        with os.fdopen(read_fd, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                if time.monotonic() > end:
                    raise Failed("Xvfb reported no display number")
                chunk = pipe.read(16)
                if not chunk:
                    raise Failed("Xvfb closed its display-number pipe")
                number += chunk
        self.display = ":" + number.decode().strip()

    def env(self):
        env = dict(os.environ)
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("SUDO_USER", None)
        env.pop("ORVYN_INTERFACE", None)
        env.update({"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb",
                    "XDG_STATE_HOME": os.path.join(self.tmp, "state"),
                    "XDG_RUNTIME_DIR": os.path.join(self.tmp, "runtime"),
                    "ORVYN_GVCP_PORT": str(self.port)})
        return env

    def x(self, *argv):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("XAUTHORITY", None)
        return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=10)

    def window(self, title):
        result = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$")
        ids = result.stdout.split() if result.returncode == 0 else []
        return int(ids[0]) if len(ids) == 1 else None

    def start_demo(self, label):
        os.makedirs(os.path.join(self.tmp, "runtime"), mode=0o700, exist_ok=True)
        log_path = os.path.join(self.tmp, f"{label}.log")
        with open(log_path, "wb") as log_file:
            demo = subprocess.Popen(["bash", os.path.join(self.args.source_dir, "scripts", "demo.sh"),
                                     "--bin-dir", self.args.bin_dir], cwd=self.args.source_dir,
                                    stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file, env=self.env(),
                                    start_new_session=True)
        self.started.append(demo)
        demo.log_path = log_path
        return demo

    def demo_log(self, demo):
        with open(demo.log_path, errors="replace") as f:
            return f.read()

    def wait_windows(self, demo):
        # The demo gives its camera up to 30 s to be ready on a busy host, then the windows open.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if demo.poll() is not None:
                raise Failed(f"the demo ended ({demo.returncode}) before its windows opened:\n"
                             + self.demo_log(demo))
            master, client = self.window(MASTER_TITLE), self.window(CLIENT_TITLE)
            if master and client:
                return master, client
            time.sleep(0.2)
        raise Failed("the two windows did not open within 60 s:\n" + self.demo_log(demo))

    def wait_end(self, demo, what, expected):
        try:
            code = demo.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failed(f"the demo did not end within 20 s after {what}")
        if code != expected:
            raise Failed(f"the demo ended with {code} after {what}, not {expected}:\n" + self.demo_log(demo))
        # A process that was told to stop may take a moment to leave; none may stay.
        end = time.monotonic() + 5
        while session_members(demo.pid) and time.monotonic() < end:
            time.sleep(0.1)
        left = session_members(demo.pid)
        if left:
            raise Failed(f"after {what} the demo left running: {left}")
        log(f"{what}: the demo ended with {code}, nothing of it left running")

    def closed_by_window_manager(self, label):
        demo = self.start_demo(label)
        master, client = self.wait_windows(demo)
        if "demo: camera: ready" not in self.demo_log(demo):
            raise Failed("the demo's camera did not start:\n" + self.demo_log(demo))
        close_window(self.display, master)
        close_window(self.display, client)
        self.wait_end(demo, f"{label}: closing both windows", 0)

    def run(self):
        self.start_xvfb()
        self.closed_by_window_manager("first run")
        # What a client closed without Remove leaves behind: the next run starts without it.
        passive = os.path.join(self.tmp, "state", "orvyn-demo", "passive")
        stale = os.path.join(passive, "passive-multicast.json")
        with open(stale, "w") as f:
            f.write('{"stale": true}\n')
        self.closed_by_window_manager("second run")
        if os.path.exists(stale) and "stale" in open(stale).read():
            raise Failed("the second run kept the first run's passive state")

        for name, number, code in (("SIGINT", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143)):
            demo = self.start_demo(f"run ended by {name}")
            self.wait_windows(demo)
            os.kill(demo.pid, number)
            self.wait_end(demo, name, code)

    def cleanup(self):
        for popen in reversed(self.started):
            for pid, _ in session_members(popen.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if popen.poll() is None:
                popen.kill()
                popen.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    import shutil
    missing = [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]
    if missing:
        log(f"skipped: {', '.join(missing)} not installed")
        return SKIP
    run = Run(args)
    try:
        run.run()
    except Failed as error:
        log(f"FAILED: {error}")
        return 1
    finally:
        run.cleanup()
        shutil.rmtree(run.tmp, ignore_errors=True)
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
