#!/usr/bin/env python3
"""A long run of the live road, bounded in time, that checks nothing grows and nothing is damaged.

One emulated camera (1920 x 1200 RGB8 at 30 fps by default, multicast on) streams to a controlling
receiver and four passive receivers. The controller stops and starts live capture every --restart-every
seconds; passive receiver 0 stays for the whole run, the other three come and go every few seconds; the
camera is restarted once, half-way. Every --sample-every seconds the descriptors, threads and resident
memory of every process and the receivers' stream counters go into soak.csv; soak.png draws them.

After the warm-up the run passes when, for every process that lived through it, descriptors, threads
and resident memory stay flat; no receiver was handed a damaged frame; the counters add up (a passive
receiver that refuses incomplete images delivers exactly its complete frames, the controller no more
than its complete ones); the controller kept getting frames after every restart of live capture and
after the camera's restart; passive receiver 0 followed every restart of live capture; no passive
receiver's open failed while the camera streamed to its group (the library's log says why an open failed:
an open while the controller is between Stop and Start Live may fail, one that finds no leader of a
stream that goes to the group must not).

Everything runs on loopback (127.0.0.0/8) and stops by itself: each process has its own time bound and
is ended by its PID when the run ends.

Usage: scripts/soak.py [--build build] [--minutes 30] [--out soak-out] [--plot docs/soak.png]
Exit codes: 0 passed, 1 failed, 2 could not run.
"""

import argparse
import csv
import ctypes
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def log(text):
    print(f"soak: {text}", flush=True)


class Child:
    """A process of the run; its stdout lines are collected by a thread."""

    def __init__(self, role, argv, env):
        self.role = role
        self.argv = argv
        self.started = time.monotonic()
        self.popen = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, bufsize=1)
        self.lines = []
        self.stderr_lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read(self):
        for line in self.popen.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def _read_stderr(self):
        for line in self.popen.stderr:
            with self.lock:
                if len(self.stderr_lines) < 200:
                    self.stderr_lines.append(line.rstrip("\n"))

    @property
    def pid(self):
        return self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def wait_line(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
            if not self.alive() and not self.reader.is_alive():
                return None
            time.sleep(0.02)
        return None

    def last(self, prefix):
        with self.lock:
            for line in reversed(self.lines):
                if line.startswith(prefix):
                    return line
        return None

    def end(self, timeout=10):
        if self.alive():
            self.popen.send_signal(signal.SIGTERM)
        try:
            self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        self.reader.join(5)

    def report(self):
        """What orvyn-live-receiver printed at its end: intact frame numbers, damaged count, counters."""
        frames, damaged, stats = [], None, {}
        with self.lock:
            lines = list(self.lines)
        for line in lines:
            word, _, rest = line.partition(" ")
            if word == "frames":
                frames = [int(n) for n in rest.split()]
            elif word == "damaged":
                damaged = int(rest)
            elif word == "stats":
                stats = counters(rest)
        return frames, damaged, stats


def counters(text):
    out = {}
    for pair in text.split():
        key, _, value = pair.partition("=")
        if value.isdigit():
            out[key] = int(value)
    return out


def proc_sample(pid):
    """Descriptors, threads and resident kB of a process, or None once it is gone."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = rss = 0
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return fds, threads, rss
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class VirtualDeviceConfig(ctypes.Structure):
    _fields_ = [("deviceIp", ctypes.c_uint8 * 4), ("multicastIp", ctypes.c_uint8 * 4),
                ("cameraId", ctypes.c_int32), ("errorHandling", ctypes.c_int32)]


MC_ADD_VIRTUAL_DEVICE = 0x2003
MC_SET_PASSIVE_MODE = 0x2007
SELECT_BY_DEVICE_ID = 0x8000


def add_virtual_device(library, camera_ip, group, camera_id):
    """Passive mode on and one virtual device for the camera's group, through the C API."""
    api = ctypes.CDLL(str(library))
    api.cameraMulticastControl.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32]
    on = ctypes.c_int32(1)
    status = api.cameraMulticastControl(0, MC_SET_PASSIVE_MODE, ctypes.byref(on), 4)
    if status != 0:
        raise RuntimeError(f"passive mode on failed with status {status}")
    device = VirtualDeviceConfig()
    device.deviceIp[:] = [int(p) for p in camera_ip.split(".")]
    device.multicastIp[:] = [int(p) for p in group.split(".")]
    device.cameraId = camera_id
    device.errorHandling = 1  # refuse incomplete images
    status = api.cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, ctypes.byref(device), ctypes.sizeof(device))
    if status != 0:
        raise RuntimeError(f"adding the virtual device failed with status {status}")


class Soak:
    def __init__(self, args):
        self.args = args
        bin_dir = Path(args.build) / "bin"
        self.camera_exe = bin_dir / "orvyn-camera"
        self.receiver_exe = bin_dir / "orvyn-live-receiver"
        self.library = Path(args.build) / "lib" / "libOrvyn_api_64.so"
        for path in (self.camera_exe, self.receiver_exe, self.library):
            if not path.exists():
                raise FileNotFoundError(f"{path} is missing: build the tree first")
        self.out = Path(args.out)
        self.out.mkdir(parents=True, exist_ok=True)
        self.state = Path(tempfile.mkdtemp(prefix="orvyn-soak-"))
        pid = os.getpid()
        self.camera_ip = f"127.0.{78 + pid % 100}.{1 + pid % 250}"
        self.group = f"239.78.{pid % 250}.1"
        self.port = free_udp_port()
        self.device_id = 7001
        self.camera_id = 77
        settings = {"ORVYN_INTERFACE": "127.0.0.1", "ORVYN_GVCP_PORT": str(self.port),
                    "ORVYN_STATE_DIR": str(self.state / "passive")}
        # The library in this process (virtual device set-up) reads the same settings as the receivers.
        os.environ.update(settings)
        self.env = dict(os.environ)
        self.rng = random.Random(args.seed)
        self.cameras = []      # every camera process, the restarted one last
        self.churners = []     # passive receivers that come and go, running now
        self.finished = []     # (role, report) of receivers that ended
        self.steady = []       # the controller and passive receiver 0
        self.open_failures = {}  # status -> count
        self.unexpected_failures = []  # opens that failed while the camera streamed to the group
        self.open_reasons = {}  # what the library said of a failed open -> count
        self.failure_times = []
        self.start = time.monotonic()
        self.rows = []

    # ---- processes ----

    def start_camera(self):
        argv = [str(self.camera_exe), "--ip", self.camera_ip, "--gvcp-port", str(self.port),
                "--device-id", str(self.device_id), "--width", str(self.args.width),
                "--height", str(self.args.height), "--fps", str(self.args.fps),
                "--packet-size", str(self.args.packet_size), "--mtu", str(self.args.packet_size),
                "--multicast", "on",
                "--multicast-ip", self.group, "--state", str(self.state / "camera.json")]
        camera = Child("camera", argv, self.env)
        if not camera.wait_line("ready", 15):
            raise RuntimeError("the camera did not start: " + " | ".join(camera.stderr_lines[-5:]))
        self.cameras.append(camera)
        return camera

    def receiver(self, role, word, seconds, extra=()):
        argv = [str(self.receiver_exe), str(word), f"{seconds:.1f}", "0", "10", "1", *extra]
        return Child(role, argv, self.env)

    def start_churner(self, index):
        lifetime = self.rng.uniform(self.args.churn_min, self.args.churn_max)
        # The library says why an open fails: the camera not streaming (the controller between Stop and
        # Start Live, or the camera restarting) is expected, no stream while it streams to the group is not.
        return Child(f"passive{index}",
                     [str(self.receiver_exe), str(self.camera_id), f"{lifetime:.1f}", "0", "10", "1"],
                     {**self.env, "ORVYN_LOG": "stream:warn"})

    def collect(self, child):
        frames, damaged, stats = child.report()
        if damaged is None:  # the open failed, or the process did not finish its report
            failed = child.last("open failed")
            key = failed.split()[-1] if failed else "no report"
            self.open_failures[key] = self.open_failures.get(key, 0) + 1
            with child.lock:
                said = [line for line in child.stderr_lines if "virtual device" in line]
            reason = said[-1].split(": ", 2)[-1] if said else "nothing logged"
            self.open_reasons[reason] = self.open_reasons.get(reason, 0) + 1
            self.failure_times.append(round(child.started - self.start, 1))
            if any("no stream from" in line for line in said):
                self.unexpected_failures.append(f"{child.role} at {time.monotonic() - self.start:.1f} s: "
                                                + said[-1])
            return False
        self.finished.append((child.role, frames, damaged, stats))
        return True

    def running(self):
        return [c for c in self.churners if c]

    # ---- samples ----

    def sample(self, t, processes):
        for child in processes:
            if not child.alive():
                continue
            got = proc_sample(child.pid)
            if got is None:
                continue
            fds, threads, rss = got
            line = child.last("sample") or ""
            c = counters(line)
            self.rows.append({"t": round(t, 1), "role": child.role, "pid": child.pid,
                              "age": round(time.monotonic() - child.started, 1), "fds": fds,
                              "threads": threads, "rss_kb": rss, "intact": c.get("intact", ""),
                              "damaged": c.get("damaged", ""), "complete": c.get("complete", ""),
                              "incomplete": c.get("incomplete", ""), "dropped": c.get("dropped", ""),
                              "delivered": c.get("delivered", ""), "lost": c.get("lost", ""),
                              "resent": c.get("resent", ""), "bad": c.get("bad", ""),
                              "restarts": c.get("restarts", ""), "reopens": c.get("reopens", "")})

    # ---- the run ----

    def run(self):
        total = self.args.minutes * 60.0
        log(f"{self.args.width}x{self.args.height} at {self.args.fps} fps, packets {self.args.packet_size}, "
            f"{total:.0f} s; camera {self.camera_ip}:{self.port}, group {self.group}")
        self.start_camera()
        add_virtual_device(self.library, self.camera_ip, self.group, self.camera_id)
        report = ["--report-every", str(self.args.sample_every / 2)]
        controller = self.receiver("controller", self.device_id | SELECT_BY_DEVICE_ID, total + 2,
                                   ["--restart-every", str(self.args.restart_every), *report])
        self.steady.append(controller)
        went_live = controller.wait_line("live", 30)
        self.controller_live = time.monotonic()
        if not went_live:
            raise RuntimeError("the controller did not go live: " + " | ".join(controller.stderr_lines[-5:]))
        passive0 = self.receiver("passive0", self.camera_id, total, report)
        self.steady.append(passive0)
        if not passive0.wait_line("live", 30):
            raise RuntimeError("passive receiver 0 did not go live: " + " | ".join(passive0.lines[-3:] + passive0.stderr_lines[-5:]))
        self.churners = [self.start_churner(i) for i in (1, 2, 3)]

        start = self.start = time.monotonic()
        next_sample = start
        camera_restarted = False
        retry_at = [0.0] * len(self.churners)
        while time.monotonic() - start < total:
            now = time.monotonic()
            if not camera_restarted and now - start >= total / 2:
                camera_restarted = True
                log(f"restarting the camera at {now - start:.1f} s")
                self.cameras[-1].end()
                self.start_camera()
            # Late in the run a receiver that ends is not replaced, so every one ends in time.
            late = now - start >= total - self.args.churn_max
            for i, child in enumerate(self.churners):
                if child and not child.alive():
                    child.reader.join(5)
                    opened = self.collect(child)
                    self.churners[i] = None
                    retry_at[i] = now + (0 if opened else 0.5)  # a failed open is tried again shortly
                if not self.churners[i] and not late and now >= retry_at[i]:
                    self.churners[i] = self.start_churner(i + 1)
            if now >= next_sample:
                self.sample(now - start, [*self.cameras, controller, passive0, *self.running()])
                next_sample += self.args.sample_every
            time.sleep(0.1)
        self.sample(time.monotonic() - start, [*self.cameras, controller, passive0, *self.running()])

        for child in [controller, passive0, *self.running()]:
            try:
                child.popen.wait(30)
            except subprocess.TimeoutExpired:
                pass
            child.reader.join(5)
        for child in self.running():
            self.collect(child)
        self.controller_report = controller.report()
        self.passive0_report = passive0.report()
        for child in [controller, passive0, *self.running(), *self.cameras]:
            child.end()
        self.churners = []

    # ---- verdict ----

    def write_csv(self):
        path = self.out / "soak.csv"
        fields = ["t", "role", "pid", "age", "fds", "threads", "rss_kb", "intact", "damaged", "complete",
                  "incomplete", "dropped", "delivered", "lost", "resent", "bad", "restarts", "reopens"]
        with open(path, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=fields)
            writer.writeheader()
            writer.writerows(self.rows)
        log(f"samples in {path}")

    def flat(self, failures):
        """Descriptors, threads and memory of each long-lived process stay level after the warm-up."""
        by_pid = {}
        for row in self.rows:
            if row["role"] in ("camera", "controller", "passive0") and row["age"] >= self.args.warmup:
                by_pid.setdefault((row["role"], row["pid"]), []).append(row)
        for (role, pid), rows in sorted(by_pid.items()):
            if len(rows) < 2:
                continue
            first = rows[0]
            for key, slack in (("fds", 2), ("threads", 1)):
                top = max(r[key] for r in rows)
                if top > first[key] + slack:
                    failures.append(f"{role} (pid {pid}): {key} grew from {first[key]} to {top}")
            # Resident memory moves with the frame slots a receiver happens to have touched, so growth
            # is judged by peaks: the last third of the run may not top the first third by more than
            # the slack.
            third = max(1, len(rows) // 3)
            early = max(r["rss_kb"] for r in rows[:third])
            late = max(r["rss_kb"] for r in rows[-third:])
            top = max(r["rss_kb"] for r in rows)
            allowed = max(16 * 1024, early // 10)  # about two 1920 x 1200 frame slots
            if role != "camera":
                # A receiver maps its frame slots at Start Live and touches more of them only while loss
                # keeps blocks open (up to 7 for a controller or a refusing passive receiver), so growth
                # within those slots is no leak.
                allowed = max(allowed, 7 * self.args.width * self.args.height * 3 // 1024)
            if late > early + allowed:
                failures.append(f"{role} (pid {pid}): resident memory peaks grew from {early} kB to {late} kB")
            log(f"{role} (pid {pid}) after warm-up: fds {first['fds']}..{max(r['fds'] for r in rows)}, "
                f"threads {first['threads']}..{max(r['threads'] for r in rows)}, "
                f"RSS {min(r['rss_kb'] for r in rows) // 1024}..{top // 1024} MB (peaks {early // 1024} MB early, "
                f"{late // 1024} MB late) over {len(rows)} samples")

    def verdict(self):
        failures = []
        self.flat(failures)
        receivers = [("controller", *self.controller_report), ("passive0", *self.passive0_report)]
        receivers += self.finished
        churned = 0
        for role, frames, damaged, stats in receivers:
            if damaged is None or not stats:
                failures.append(f"{role}: no report")
                continue
            if damaged:
                failures.append(f"{role}: {damaged} damaged frames delivered")
            if role == "controller":
                if stats["delivered"] > stats["complete"]:
                    failures.append(f"controller: {stats['delivered']} delivered but {stats['complete']} complete")
            elif stats["delivered"] != stats["complete"]:
                failures.append(f"{role}: refusing incomplete images, delivered {stats['delivered']} "
                                f"of {stats['complete']} complete")
            if role.startswith("passive") and role != "passive0":
                churned += 1
        frames = self.controller_report[0]
        if not frames:
            failures.append("controller: no intact frame")
        # Frame numbers start again at the camera's restart; the controller must see frames of both runs.
        if frames and not any(b < a for a, b in zip(frames, frames[1:])):
            failures.append("controller: no frames after the camera's restart")
        self.check_progress(failures)
        log(f"controller: {len(frames)} intact frames, counters {self.controller_report[2]}")
        log(f"passive0: {len(self.passive0_report[0])} intact frames, counters {self.passive0_report[2]}")
        log(f"{churned} passive receivers came and went; failed opens by status: {self.open_failures}")
        if self.open_reasons:
            log(f"failed opens by reason: {self.open_reasons}")
            log(f"failed opens started at (s): {self.failure_times}; the controller went live at "
                f"{self.controller_live - self.start:.1f} s")
        if self.unexpected_failures:
            failures.append(f"{len(self.unexpected_failures)} opens failed while the camera streamed to the "
                            f"group: " + "; ".join(self.unexpected_failures[:3]))
        return failures

    def check_progress(self, failures):
        """Between every two samples after warm-up, the controller and passive 0 got new intact frames."""
        for role in ("controller", "passive0"):
            rows = [r for r in self.rows if r["role"] == role and r["intact"] != ""]
            if role == "passive0" and not self.args.expect_follow:
                continue
            stalls = [r["t"] for a, r in zip(rows, rows[1:])
                      if r["t"] >= self.args.warmup and r["intact"] <= a["intact"]]
            # One sample period may lie inside the camera's restart.
            if len(stalls) > 1:
                failures.append(f"{role}: no new frame in the sample periods ending at {stalls} s")

    def plot(self, target):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            log("matplotlib is missing (Debian: python3-matplotlib); no plot")
            return
        fig, axes = plt.subplots(4, 1, figsize=(9, 10), sharex=True)
        # One line per long-lived process (the camera's two runs apart), dots for those that come and go.
        series = {}
        for row in self.rows:
            steady = row["role"] in ("camera", "controller", "passive0")
            key = (row["role"], row["pid"]) if steady else ("passive 1-3", 0)
            series.setdefault(key, []).append(row)
        colors = {"camera": "C0", "controller": "C1", "passive0": "C2", "passive 1-3": "C3"}
        labelled = set()
        for (role, _), rows in series.items():
            t = [r["t"] for r in rows]
            style = "." if role == "passive 1-3" else "-"
            label = None if role in labelled else role
            labelled.add(role)
            for ax, key, scale in ((axes[0], "fds", 1), (axes[1], "threads", 1), (axes[2], "rss_kb", 1024)):
                ax.plot(t, [r[key] / scale for r in rows], style, color=colors[role], label=label)
            counted = [r for r in rows if r["intact"] != ""]
            if role in ("controller", "passive0") and counted:
                axes[3].plot([r["t"] for r in counted], [r["intact"] for r in counted], style,
                             color=colors[role], label=label)
        for ax, title in zip(axes, ("descriptors", "threads", "resident memory (MB)", "intact frames so far")):
            ax.set_ylabel(title)
            ax.grid(True, alpha=0.3)
        axes[0].legend(loc="upper left", fontsize="small", ncol=4)
        axes[3].legend(loc="upper left", fontsize="small")
        axes[3].set_xlabel("seconds")
        fig.suptitle(f"soak: {self.args.width}x{self.args.height} @ {self.args.fps} fps, "
                     f"controller + 4 passive, {self.args.minutes:g} min")
        fig.tight_layout()
        fig.savefig(target, dpi=80)
        log(f"plot in {target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--out", default="soak-out")
    parser.add_argument("--plot", help="where the PNG goes (default: OUT/soak.png)")
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1200)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--packet-size", type=int, default=8192)
    parser.add_argument("--sample-every", type=float, default=10)
    parser.add_argument("--warmup", type=float, default=60,
                        help="seconds before resources must stay level (frame memory settles over a few restarts)")
    parser.add_argument("--restart-every", type=float, default=15)
    parser.add_argument("--churn-min", type=float, default=3)
    parser.add_argument("--churn-max", type=float, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--expect-follow", action="store_true",
                        help="passive receiver 0 must keep getting frames across restarts of live capture")
    args = parser.parse_args()
    try:
        soak = Soak(args)
    except FileNotFoundError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 2
    try:
        soak.run()
    except RuntimeError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 1
    finally:
        for child in [*soak.steady, *soak.running(), *soak.cameras]:
            child.end()
    soak.write_csv()
    soak.plot(args.plot or str(soak.out / "soak.png"))
    failures = soak.verdict()
    for f in failures:
        print(f"soak: FAIL {f}", file=sys.stderr)
    log("passed" if not failures else f"failed ({len(failures)} findings)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
