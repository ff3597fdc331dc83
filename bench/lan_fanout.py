#!/usr/bin/env python3
"""Fan-out on the simulated network, by hand (root): bench_lan at 1, 8, 16, 32 receiving hosts with the
camera's run recorded by `perf record -g`, and where the camera's time goes.

The simulated bridge floods each packet to every joined port, and the receiving hosts' stacks take it in,
in the sending process's own softirq, so the kernel time of the camera holds work that a switch and the
receivers' own machines do elsewhere. From each profile: the camera's user time, its own send path (its
kernel time outside softirq receive processing), the bridge (samples under br_handle_frame: the flood,
the ports' queues, the veths towards the hosts), and the receiving hosts' stacks (the rest of
net_rx_action). The shares of the profile are put on the camera's CPU that bench_lan measured.

Usage: bench/lan_fanout.py [--bench build/bin/bench_lan] [--receivers 1,8,16,32] [--width 1920]
                           [--height 1200] [--fps 15] [--seconds 6] [--out DIR] [--plot docs/fanout.png]
                           [--results DIR/results.json]
Prints a Markdown table; --plot writes the plot. The figures go to DIR/results.json; --results prints and
plots those again without running.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile


def run_bench(args, n, prof):
    cmd = [args.bench, "--receivers", str(n), "--mtu", "1500", "--fps", str(args.fps), "--seconds",
           str(args.seconds), "--width", str(args.width), "--height", str(args.height), "--profile", prof]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout
    sys.stderr.write(out)
    rows = re.findall(r"^\s+(controller|passive)\s+([\d.]+)\s+(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+)", out, re.M)
    cam = re.search(r"camera CPU ([\d.]+) % of a core \(user ([\d.]+) %, kernel ([\d.]+) %\)", out)
    if not rows or not cam:
        raise SystemExit("bench_lan printed no result:\n" + out)
    return {
        "whole": "-> loss-free" in out,
        "fps": [float(r[1]) for r in rows],
        "lost": sum(int(r[2]) + int(r[3]) + int(r[4]) for r in rows),
        "cpu": [float(r[5]) for r in rows],
        "camera": float(cam.group(1)),
    }


def profile_shares(data):
    """Children and self percentages per symbol of one perf.data, kernel ([k]) or user ([.])."""
    rep = subprocess.run(["perf", "report", "-i", data, "--children", "--sort", "sym", "--stdio", "-g", "none",
                          "--percent-limit", "0"], capture_output=True, text=True, timeout=600).stdout
    children, own, user = {}, {}, 0.0
    for m in re.finditer(r"^\s+([\d.]+)%\s+([\d.]+)%\s+\[([k.])\]\s+(\S+)", rep, re.M):
        c, s, where, sym = float(m.group(1)), float(m.group(2)), m.group(3), m.group(4)
        children[sym] = max(children.get(sym, 0.0), c)
        own[sym] = own.get(sym, 0.0) + s
        if where == ".":
            user += s
    bridge = children.get("br_handle_frame", 0.0)
    receive = max(0.0, children.get("net_rx_action", 0.0) - bridge)
    send = max(0.0, 100.0 - user - bridge - receive)
    top = sorted(own.items(), key=lambda kv: -kv[1])[:8]
    return {"user": user, "send": send, "bridge": bridge, "receive": receive, "top": top}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", default="build/bin/bench_lan")
    p.add_argument("--receivers", default="1,8,16,32")
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1200)
    p.add_argument("--fps", type=int, default=15)
    p.add_argument("--seconds", type=float, default=6)
    p.add_argument("--out", default="")
    p.add_argument("--plot", default="")
    p.add_argument("--results", default="")
    args = p.parse_args()
    if args.results:
        with open(args.results) as f:
            saved = json.load(f)
        args.width, args.height, args.fps, args.seconds = saved["width"], saved["height"], saved["fps"], saved["seconds"]
        report(args, saved["runs"])
        return
    out = args.out or tempfile.mkdtemp(prefix="orvyn-fanout-")
    results = []
    for n in [int(x) for x in args.receivers.split(",")]:
        prof = os.path.join(out, f"n{n}")
        os.makedirs(prof, exist_ok=True)
        r = run_bench(args, n, prof)
        datas = sorted(f for f in os.listdir(prof) if f.endswith(".data"))
        if not datas:
            raise SystemExit("no profile in " + prof)
        r.update(profile_shares(os.path.join(prof, datas[-1])))
        r["n"] = n
        results.append(r)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"width": args.width, "height": args.height, "fps": args.fps, "seconds": args.seconds,
                   "runs": results}, f)
    sys.stderr.write("figures in " + os.path.join(out, "results.json") + "\n")
    report(args, results)


def report(args, results):

    print(f"{args.width} x {args.height} RGB8 @ {args.fps}, MTU 1500, 1 Gbit/s links, {args.seconds:.0f} s a run\n")
    print("| receiving hosts | all frames whole | receivers' fps (min) | receiver CPU, % of a core (min-max) "
          "| camera CPU | camera user | camera's own send path | bridge flooding | receiving hosts' stacks |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        c = r["camera"]
        print(f"| {r['n']} | {'yes' if r['whole'] else 'no'} | {min(r['fps']):.1f} | "
              f"{min(r['cpu']):.1f}-{max(r['cpu']):.1f} | {c:.1f} % | {c * r['user'] / 100:.1f} % | "
              f"{c * r['send'] / 100:.1f} % | {c * r['bridge'] / 100:.1f} % | {c * r['receive'] / 100:.1f} % |")
    print("\nThe camera's most sampled functions (self, % of its samples):\n")
    for r in results:
        print(f"- {r['n']} hosts: " + ", ".join(f"{s} {v:.1f}" for s, v in r["top"]))

    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        ns = [str(r["n"]) for r in results]
        parts = [("user", "camera: user", "#1f77b4"), ("send", "camera: own send path", "#17becf"),
                 ("bridge", "simulated bridge: flooding", "#ff7f0e"),
                 ("receive", "receiving hosts' stacks (in the camera's softirq)", "#ffbb78")]
        fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4.2))
        bottom = [0.0] * len(results)
        for key, label, colour in parts:
            vals = [r["camera"] * r[key] / 100 for r in results]
            a.bar(ns, vals, bottom=bottom, label=label, color=colour)
            bottom = [x + y for x, y in zip(bottom, vals)]
        a.set_xlabel("receiving hosts")
        a.set_ylabel("% of a core")
        a.set_title("camera process: where its CPU goes")
        a.legend(fontsize=8, loc="upper left")
        own = [r["camera"] * (r["user"] + r["send"]) / 100 for r in results]
        b.plot(ns, own, "o-", label="camera's own work (user + own send path)")
        b.plot(ns, [sum(r["cpu"]) / len(r["cpu"]) for r in results], "s-", label="each receiving host (mean)")
        b.set_ylim(0, max(own + [sum(r["cpu"]) / len(r["cpu"]) for r in results]) * 1.6)
        b.set_xlabel("receiving hosts")
        b.set_ylabel("% of a core")
        b.set_title("the camera's own work and each receiving host")
        b.legend(fontsize=8, loc="upper left")
        fig.suptitle(f"{args.width} x {args.height} RGB8 @ {args.fps} fps, MTU 1500, simulated hosts on one bridge")
        fig.tight_layout()
        fig.savefig(args.plot, dpi=90)


if __name__ == "__main__":
    main()
