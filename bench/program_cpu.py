#!/usr/bin/env python3
"""The CPU of each program while live: runs the road (scripts/orvyn_road.py) with the camera at each
size, holds the master and the client live, and reads utime + stime from /proc/<pid>/stat of the
master, the client, the camera and Xvfb at the start and the end of a fixed window. Prints the share
of one core each used, per size. Target: each program under half a core at 30 fps.

Example:
  python3 bench/program_cpu.py --bin-dir build/bin --probe build/bin/orvyn-display-probe

Exit codes: 0 measured, 1 a road failed, 77 a tool the road needs is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import orvyn_road  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
MEASURED = ("master", "client", "camera", "xvfb")
COLUMNS = ("master", "master GUI thread", "client", "client GUI thread", "camera", "xvfb")


def cpu_seconds(pid, thread=None):
    """utime + stime so far, in seconds: of the whole process, or of one of its threads."""
    with open(f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class MeasuredRoad(orvyn_road.Road):
    """The road, with the CPU of its processes read over the time it holds everything live."""

    def __init__(self, args):
        super().__init__(args)
        self.shares = None
        self.wall = 0.0

    def hold(self, windows):
        processes = {p.name: p for p in self.processes if p.name in MEASURED}
        start_wall = time.monotonic()
        # The GUI thread (its id is the PID) runs the display ticks; the rest is mostly the receiver.
        guis = {f"{w.label} GUI thread": w.process.pid for w in windows}
        start = {name: cpu_seconds(p.pid) for name, p in processes.items()}
        start.update({name: cpu_seconds(pid, pid) for name, pid in guis.items()})
        super().hold(windows)
        end = {name: cpu_seconds(p.pid) for name, p in processes.items()}
        end.update({name: cpu_seconds(pid, pid) for name, pid in guis.items()})
        wall = time.monotonic() - start_wall
        self.shares = {name: (end[name] - start[name]) / wall for name in start}
        self.wall = wall


def road_args(args, width, height, out):
    return argparse.Namespace(scenario="road", bin_dir=args.bin_dir, probe=args.probe, out=out,
                              time_limit=90.0 + args.seconds, hold=args.seconds, width=width,
                              height=height, fps=args.fps, packet_size=args.packet_size)


def measure(args, width, height, out):
    road = MeasuredRoad(road_args(args, width, height, out))
    orvyn_road.log(f"{width} x {height} at {args.fps} fps, packets of {args.packet_size} bytes, "
                   f"CPU over {args.seconds:g} s; logs in {out}")
    failed = None
    try:
        road.road(clients=1)
    except (orvyn_road.RoadError, subprocess.TimeoutExpired) as error:
        failed = str(error)
    finally:
        road.stop_everything()
        shutil.rmtree(road.work, ignore_errors=True)
    for line in road.stream_figures():
        orvyn_road.log(line)
    if failed:
        orvyn_road.log(f"FAILED at {width} x {height}: {failed}")
        return None
    return road.shares


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", required=True, help="folder with orvyn-camera and the two programs")
    parser.add_argument("--probe", required=True, help="the orvyn-display-probe program")
    parser.add_argument("--out", help="folder for the roads' logs and screenshots (default: a new temporary one)")
    parser.add_argument("--seconds", type=float, default=10.0, help="the measuring window")
    parser.add_argument("--sizes", default="1280x1024,1920x1200", help="camera sizes, WxH[,WxH...]")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--packet-size", type=int, default=8192, help="the camera's GVSP packet size")
    args = parser.parse_args()

    missing = orvyn_road.missing_tools()
    if missing:
        print(f"program_cpu: skipped: {', '.join(missing)} not installed", flush=True)
        return orvyn_road.SKIP
    out = os.path.abspath(args.out or tempfile.mkdtemp(prefix="orvyn-program-cpu-"))

    rows = []
    for size in args.sizes.split(","):
        width, height = (int(v) for v in size.lower().split("x"))
        shares = measure(args, width, height, os.path.join(out, f"{width}x{height}"))
        if shares is None:
            return 1
        rows.append((f"{width} x {height}", shares))

    print(f"\nCPU while live at {args.fps} fps ({args.packet_size}-byte packets), share of one core over "
          f"{args.seconds:g} s:")
    print("| frame size | master | of it, GUI thread | client | of it, GUI thread | camera | Xvfb |")
    print("|---|---|---|---|---|---|---|")
    for size, shares in rows:
        cells = " | ".join(f"{100 * shares[name]:.0f} %" for name in COLUMNS)
        print(f"| {size} | {cells} |")
    over = [f"{name} at {size}" for size, shares in rows for name in ("master", "client")
            if shares[name] >= 0.5]
    print("target (each program under half a core): " + ("missed by " + ", ".join(over) if over else "met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
