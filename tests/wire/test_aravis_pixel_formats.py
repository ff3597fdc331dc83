#!/usr/bin/env python3
"""Frames of Aravis's fake camera in Mono8, BayerRG8 and RGB8, as the library hands them on, against what
the camera sent.

The fake camera runs in a network namespace of its own (loopback only). For each format the camera is set
to a small image, the library takes a few frames live (as RGB8, with their GVSP block IDs), and a packet
socket on the namespace's loopback keeps the same blocks raw, as they came on the wire. Each frame the
library gave is compared with the raw block of its ID converted here: grey copied into all three channels,
RGB8 as it came, BayerRG8 by a bilinear demosaic written here (red on even rows and even columns, borders
mirrored), which a wrong Bayer phase or a swapped channel order fails: the fake camera paints its Bayer
mosaic from a colour map.

Needs root for the namespace and the packet socket; exits 77 (skip) without it.
Usage: test_aravis_pixel_formats.py ORVYN_GENICAM_PROBE CAPTURE_COMMAND...
  the probe sets the camera's features; the capture command (run in the namespace, {ip}, {frames} and
  {folder} in its words replaced) takes that many frames through the library and writes each as
  FOLDER/BLOCKID.rgb
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import simulated_network  # noqa: E402  (the namespace that ends with this process)

SKIP = 77
WIDTH, HEIGHT, FRAMES = 64, 48, 3
CAMERA_IP = "127.0.0.1"
GVCP_PORT = 3956
FORMATS = {"Mono8": 0x01080001, "BayerRG8": 0x01080009, "RGB8": 0x02180014}


def log(message):
    print(f"[pixel formats] {message}", flush=True)


# --- the reference conversions ---------------------------------------------------------------------------

def mono_to_rgb(raw):
    out = bytearray(3 * len(raw))
    out[0::3] = raw
    out[1::3] = raw
    out[2::3] = raw
    return bytes(out)


def bayer_rg_to_rgb(raw, width, height):
    """Bilinear demosaic of an RGGB mosaic: each missing colour is the mean of its nearest sites of that
    colour (2 or 4 of them); rows and columns past the border are mirrored (-1 is 1)."""
    def at(x, y):
        x = -x if x < 0 else (2 * (width - 1) - x if x >= width else x)
        y = -y if y < 0 else (2 * (height - 1) - y if y >= height else y)
        return raw[y * width + x]

    def colour(x, y):  # 0 red, 1 green, 2 blue
        return 0 if (x % 2 == 0 and y % 2 == 0) else 2 if (x % 2 == 1 and y % 2 == 1) else 1

    def mean(values):
        return (sum(values) + len(values) // 2) // len(values)

    out = bytearray(3 * width * height)
    for y in range(height):
        for x in range(width):
            own = colour(x, y)
            cross = [at(x - 1, y), at(x + 1, y), at(x, y - 1), at(x, y + 1)]
            diagonal = [at(x - 1, y - 1), at(x + 1, y - 1), at(x - 1, y + 1), at(x + 1, y + 1)]
            rgb = [0, 0, 0]
            rgb[own] = at(x, y)
            if own == 1:
                # Green: red and blue lie left/right or above/below, by the row's parity.
                row_has_red = y % 2 == 0
                beside = mean([at(x - 1, y), at(x + 1, y)])
                above = mean([at(x, y - 1), at(x, y + 1)])
                rgb[0], rgb[2] = (beside, above) if row_has_red else (above, beside)
            else:
                rgb[1] = mean(cross)
                rgb[2 - own] = mean(diagonal)
            out[3 * (y * width + x):3 * (y * width + x) + 3] = bytes(rgb)
    return bytes(out)


def reference(format_name, raw, width, height):
    if format_name == "Mono8":
        return mono_to_rgb(raw)
    if format_name == "RGB8":
        return raw
    return bayer_rg_to_rgb(raw, width, height)


# --- raw GVSP blocks from the wire ---------------------------------------------------------------------

class RawBlocks:
    """Every GVSP block on the namespace's loopback, put together from its packets by block ID."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)  # no drop on a loaded machine
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.blocks = {}  # block ID -> {"leader": (format, w, h), "payload": {packet ID: bytes}, "done"}
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                packet, address = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if address[2] != socket.PACKET_HOST:
                continue  # loopback shows each packet once going out too
            self.take(packet)

    def take(self, ip):
        if len(ip) < 20 or ip[9] != 17:
            return
        header = (ip[0] & 0x0F) * 4
        source_port, target_port = struct.unpack_from(">HH", ip, header)
        if GVCP_PORT in (source_port, target_port):
            return
        gvsp = ip[header + 8:]
        if len(gvsp) < 8:
            return
        status, block16, kind, packet24 = struct.unpack_from(">HHB3s", gvsp)
        packet_id = int.from_bytes(packet24, "big")
        body = gvsp[8:]
        if kind & 0x80:  # extended IDs: 64-bit block ID, 32-bit packet ID
            if len(gvsp) < 20:
                return
            block_id, packet_id = struct.unpack_from(">QI", gvsp, 8)
            body = gvsp[20:]
        else:
            block_id = block16
        block = self.blocks.setdefault(block_id, {"leader": None, "payload": {}, "done": False})
        kind &= 0x0F
        if kind == 1 and len(body) >= 28:
            pixel_format, width, height = struct.unpack_from(">III", body, 12)
            block["leader"] = (pixel_format, width, height)
        elif kind == 3:
            block["payload"][packet_id] = bytes(body)
        elif kind == 2:
            block["done"] = True

    def image(self, block_id):
        block = self.blocks.get(block_id)
        if not block or not block["leader"] or not block["done"]:
            return None
        ids = sorted(block["payload"])
        if ids != list(range(1, len(ids) + 1)):
            return None
        return block["leader"], b"".join(block["payload"][i] for i in ids)

    def close(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.sock.close()


# --- the run -------------------------------------------------------------------------------------------

def first_difference(got, want, width):
    for i in range(0, len(want), 3):
        if any(abs(got[i + c] - want[i + c]) > 1 for c in range(3)):
            pixel = i // 3
            return pixel % width, pixel // width, tuple(got[i:i + 3]), tuple(want[i:i + 3])
    return None


def check_format(format_name, capture, work, set_features, env):
    failures = []
    set_features(f"Width={WIDTH}", f"Height={HEIGHT}", f"PixelFormat={format_name}")
    folder = os.path.join(work, format_name)
    os.makedirs(folder)
    wire = RawBlocks()
    try:
        argv = [word.format(ip=CAMERA_IP, frames=FRAMES, folder=folder) for word in capture]
        result = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)
        time.sleep(0.3)  # the trailers of the last blocks
    finally:
        wire.close()
    if result.returncode != 0:
        return [f"{format_name}: the capture failed (exit {result.returncode}): "
                f"{result.stdout.strip()} {result.stderr.strip()}"]
    names = sorted(n for n in os.listdir(folder) if n.endswith(".rgb"))
    if len(names) < FRAMES:
        return [f"{format_name}: the library gave {len(names)} frames, not {FRAMES}"]
    compared = 0
    for name in names:
        block_id = int(name[:-4])
        with open(os.path.join(folder, name), "rb") as f:
            got = f.read()
        raw = wire.image(block_id)
        if raw is None:
            failures.append(f"{format_name}: block {block_id} was not seen whole on the wire")
            continue
        (pixel_format, width, height), data = raw
        if pixel_format != FORMATS[format_name] or (width, height) != (WIDTH, HEIGHT):
            failures.append(f"{format_name}: block {block_id} came as format 0x{pixel_format:08X} "
                            f"{width} x {height}")
            continue
        bytes_per_pixel = 3 if format_name == "RGB8" else 1
        want = reference(format_name, data[:width * height * bytes_per_pixel], width, height)
        if len(got) != len(want):
            failures.append(f"{format_name}: block {block_id}: {len(got)} bytes from the library, "
                            f"{len(want)} expected")
            continue
        diff = first_difference(got, want, width)
        if diff:
            failures.append(f"{format_name}: block {block_id}: pixel ({diff[0]}, {diff[1]}) is {diff[2]}, "
                            f"the camera's frame gives {diff[3]}")
            continue
        if len(set(got[0::3])) < 8:
            failures.append(f"{format_name}: block {block_id} carries no picture")
            continue
        compared += 1
    if not failures:
        log(f"{format_name}: {compared} frames match the camera's raw blocks")
    return failures


def inside(capture, probe):
    work = tempfile.mkdtemp(prefix="orvyn-aravis-formats-")
    camera = None
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"), ORVYN_STATE_DIR=os.path.join(work, "state"),
               ORVYN_INTERFACE=CAMERA_IP, ORVYN_TIMEOUT_MS="300")
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with open(os.path.join(work, "camera.log"), "wb") as camera_log:
            camera = subprocess.Popen(["timeout", "60", "arv-fake-gv-camera-0.8", "-i", CAMERA_IP],
                                      stdout=camera_log, stderr=camera_log)

        def set_features(*assignments):
            result = subprocess.run([probe, CAMERA_IP] + list(assignments), capture_output=True, text=True,
                                    env=env, timeout=30)
            if result.returncode != 0:
                raise RuntimeError(f"setting {' '.join(assignments)} failed: {result.stdout} {result.stderr}")

        end = time.monotonic() + 10
        while subprocess.run([probe, CAMERA_IP], capture_output=True, env=env).returncode != 0:
            if time.monotonic() > end:
                print("FAIL: the fake camera did not answer within 10 s")
                return 1
            time.sleep(0.2)
        failures = []
        for format_name in FORMATS:
            try:
                failures += check_format(format_name, capture, work, set_features, env)
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                failures.append(f"{format_name}: {error}")
        for failure in failures:
            print(f"FAIL: {failure}")
        if failures:
            return 1
        print("PASS: Mono8, BayerRG8 and RGB8 frames of Aravis's fake camera match what it sent")
        return 0
    finally:
        if camera:
            camera.terminate()
            camera.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inside":
        os.environ["ORVYN_TIMEOUT_MS"] = "300"
        return inside(sys.argv[3:], sys.argv[2])
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("SKIP: needs root for a network namespace of its own and a packet socket")
        return SKIP
    for tool in ("ip", "unshare", "nsenter", "arv-fake-gv-camera-0.8"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} is missing; scripts/install-deps.sh installs it")
            return 1
    probe, capture = sys.argv[1], sys.argv[2:]
    namespace = simulated_network.Namespace()
    try:
        return subprocess.run(namespace.command([sys.executable, os.path.abspath(__file__), "--inside", probe] +
                                                capture), timeout=100).returncode
    finally:
        namespace.close()


if __name__ == "__main__":
    sys.exit(main())
