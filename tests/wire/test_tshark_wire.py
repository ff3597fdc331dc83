#!/usr/bin/env python3
"""Captures everything the camera library and orvyn-camera exchange on loopback and checks that tshark
decodes every packet as the GVCP command or ack, or the GVSP leader, payload or trailer, that we meant.

The camera and the library get their own 127.77.x.1 / .2 addresses and a free GVCP port; dumpcap
captures only those addresses. orvyn-wire-driver walks the library through discovery, device info,
multicast reads and writes, READMEM of the GenICam XML, register and memory reads and writes (two
refused on purpose), open with control and heartbeat, a stream of a few frames with packets dropped
by the camera (--loss) and resent on request, stop and close. tshark then decodes the capture with
`-d udp.port==GVCP,gvcp -d udp.port==STREAM,gvsp`, and each packet's decoded fields are compared with
our own reading of its bytes and with what the exchange must look like.

Needs root (capture on lo); exits 77 (skip) otherwise.
"""

import argparse
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
GVCP_CODES = {
    0x0002: "DISCOVERY_CMD", 0x0003: "DISCOVERY_ACK", 0x0040: "PACKETRESEND_CMD",
    0x0080: "READREG_CMD", 0x0081: "READREG_ACK", 0x0082: "WRITEREG_CMD", 0x0083: "WRITEREG_ACK",
    0x0084: "READMEM_CMD", 0x0085: "READMEM_ACK", 0x0086: "WRITEMEM_CMD", 0x0087: "WRITEMEM_ACK",
}
ACK_CODES = {name: code for code, name in GVCP_CODES.items()}
CCP, SCPS0, SCDA0, SCP0, FIRST_URL = 0x0A00, 0x0D04, 0x0D18, 0x0D00, 0x0200
PIXEL_FORMAT_RGB8 = 0x02180014
LOOPBACK_BROADCAST = "127.255.255.255"
LIMITED_BROADCAST = "255.255.255.255"
BROADCASTS = (LOOPBACK_BROADCAST, LIMITED_BROADCAST)

# Camera set-up: a small image in packets small enough for several payload packets a frame, and every
# 7th packet dropped on its first transmission so the library has to ask for resends.
WIDTH, HEIGHT, PACKET_SIZE, LOSS_EVERY, FRAMES, DEVICE_ID = 64, 48, 1000, 7, 6, 4242

FIELDS = [
    "frame.number", "frame.protocols", "ip.src", "ip.dst", "udp.srcport", "udp.dstport", "udp.payload",
    "_ws.malformed", "_ws.expert.severity", "_ws.expert.message",
    "gvcp.cmd.flags", "gvcp.cmd.command", "gvcp.ack", "gvcp.cmd.status", "gvcp.cmd.payloadlength",
    "gvcp.cmd.req_id", "gvcp.cmd.readreg.bootstrapregister", "gvcp.cmd.writereg.bootstrapregister",
    "gvcp.cmd.readmem.address", "gvcp.cmd.readmem.count",
    "gvcp.bootstrap.currentip", "gvcp.bootstrap.manufacturername", "gvcp.bootstrap.serialnumber",
    "gvcp.bootstrap.firsturl", "gvcp.bootstrap.control.controlaccess", "gvcp.bootstrap.scpx.hostport",
    "gvcp.bootstrap.scdax", "gvcp.bootstrap.scpsx.packetsize",
    "gvcp.cmd.resend.blockid", "gvcp.cmd.resend.firstpacketid", "gvcp.cmd.resend.lastpacketid",
    "gvsp.status", "gvsp.blockid16", "gvsp.format", "gvsp.packetid24", "gvsp.payloadtype", "gvsp.pixel",
    "gvsp.sizex", "gvsp.sizey",
]


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, message):
        if not ok:
            self.items.append(message)
        return ok


def number(text):
    """A tshark field value (decimal, 0x-hex or True/False) as an int; None when absent."""
    if text is None or text == "":
        return None
    if text in ("True", "False"):
        return int(text == "True")
    return int(text, 0)


def free_port(ip):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def wait_for_line(stream, prefix, deadline):
    """Reads lines from `stream` until one starts with `prefix`; the lines read, or None on timeout."""
    lines = []
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    buffer = b""
    while time.monotonic() < deadline:
        if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
            continue
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            return None
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            lines.append(line.decode(errors="replace"))
            if lines[-1].startswith(prefix):
                return lines
    return None


def await_marker(capture, ip, port, text):
    """Sends `text` to ip:port until tshark finds it in `capture` (20 s at most)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            s.sendto(text, (ip, port))
            if os.path.exists(capture):
                seen = subprocess.run(["tshark", "-n", "-r", capture, "-Y", f"udp.dstport=={port} && data.data == {text.hex(':')}"],
                                      capture_output=True, text=True, timeout=30).stdout
                if seen.strip():
                    return
            time.sleep(0.2)
    raise RuntimeError(f"the capture never showed the marker {text!r}")


def stop(process, sig=signal.SIGTERM, timeout=10):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


# Wireshark guesses a traceroute from the UDP port alone (33434-33523); an ephemeral port of ours can
# fall there by chance, and that says nothing of how the packet decodes.
PORT_GUESSES = ("Possible traceroute",)


def decoder_findings(packet):
    """The expert messages tshark gave `packet`, less the guesses it makes from port numbers alone."""
    messages = [m for m in packet["_ws.expert.message"].split("|") if m]
    if packet["_ws.expert.severity"] and not messages:
        messages = ["(no message)"]
    return [m for m in messages if not m.startswith(PORT_GUESSES)]


def decode(capture, decode_as, display_filter):
    """The packets of `capture` that match `display_filter`, decoded with `-d udp.port==PORT,PROTO`."""
    args = ["tshark", "-n", "-r", capture, "-Y", display_filter]
    for port, protocol in decode_as:
        args += ["-d", f"udp.port=={port},{protocol}"]
    args += ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=|"]
    for f in FIELDS:
        args += ["-e", f]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout
    packets = []
    for line in out.splitlines():
        values = line.split("\t")
        values += [""] * (len(FIELDS) - len(values))
        packets.append(dict(zip(FIELDS, values)))
    return packets


def capture_traffic(args, workdir, camera_ip, host_ip, gvcp_port):
    """Runs camera, driver and dumpcap; returns (capture path, driver output lines)."""
    capture = os.path.join(workdir, "wire.pcapng")
    marker_port = free_port(camera_ip)
    dumpcap = subprocess.Popen(
        ["dumpcap", "-q", "-i", "lo", "-f", f"udp and (host {camera_ip} or host {host_ip})", "-w", capture],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    camera = None
    try:
        if wait_for_line(dumpcap.stderr, "Capturing on", time.monotonic() + 20) is None:
            raise RuntimeError("dumpcap did not start capturing")
        # libpcap drops what it queued before its filter was set, so capturing starts for sure only
        # once a datagram sent now shows up in the file.
        await_marker(capture, camera_ip, marker_port, b"start of capture")
        camera = subprocess.Popen(
            [args.camera, "--ip", camera_ip, "--gvcp-port", str(gvcp_port), "--device-id", str(DEVICE_ID),
             "--width", str(WIDTH), "--height", str(HEIGHT), "--packet-size", str(PACKET_SIZE),
             "--loss", f"every:{LOSS_EVERY}", "--heartbeat-ms", "1500", "--fps", "30"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait_for_line(camera.stdout, "ready", time.monotonic() + 20) is None:
            stop(camera)
            raise RuntimeError("orvyn-camera did not get ready: " + camera.stderr.read().decode())

        env = dict(os.environ, ORVYN_INTERFACE=host_ip, ORVYN_GVCP_PORT=str(gvcp_port),
                   ORVYN_STATE_DIR=os.path.join(workdir, "state"), ORVYN_TIMEOUT_MS="1000",
                   ORVYN_PACKET_SIZE=str(PACKET_SIZE))
        driver = subprocess.run(
            [args.driver, "--camera-ip", camera_ip, "--device-id", str(DEVICE_ID), "--frames", str(FRAMES),
             "--hold-ms", "2000"],
            env=env, capture_output=True, text=True, timeout=60)
        print(driver.stdout, end="")
        print(driver.stderr, end="", file=sys.stderr)
        if driver.returncode != 0:
            raise RuntimeError(f"orvyn-wire-driver failed (exit {driver.returncode})")

        # A marker after the last exchange: once it is in the file, everything before it is.
        await_marker(capture, camera_ip, marker_port, b"end of capture")
    finally:
        if camera is not None:
            stop(camera)
        stop(dumpcap, signal.SIGINT)
    return capture, driver.stdout.splitlines(), marker_port


def stream_port_of(packets, camera_ip, gvcp_port, marker_port):
    ports = {number(p["udp.dstport"]) for p in packets
             if p["ip.src"] == camera_ip and number(p["udp.srcport"]) != gvcp_port
             and number(p["udp.dstport"]) != marker_port}
    return ports


def check_gvcp(packets, gvcp_port, camera_ip, host_ip, expected_errors, f):
    commands = {}   # (host port, req_id) -> command code
    acks = []       # (host port, ack_id, ack code, status, frame)
    seen_commands = set()
    discovery_targets = set()
    heartbeats = 0
    for p in packets:
        frame = p["frame.number"]
        payload = bytes.fromhex(p["udp.payload"].replace(":", ""))
        if len(payload) < 8:
            f.check(False, f"frame {frame}: GVCP datagram shorter than a header")
            continue
        length = int.from_bytes(payload[4:6], "big")
        req_id = int.from_bytes(payload[6:8], "big")
        f.check(length == len(payload) - 8, f"frame {frame}: length field {length} but {len(payload) - 8} bytes follow")
        f.check(number(p["gvcp.cmd.payloadlength"]) == length, f"frame {frame}: tshark reads length {p['gvcp.cmd.payloadlength']}, bytes say {length}")
        f.check(number(p["gvcp.cmd.req_id"]) == req_id, f"frame {frame}: tshark reads id {p['gvcp.cmd.req_id']}, bytes say {req_id}")
        if payload[0] == 0x42:
            code = int.from_bytes(payload[2:4], "big")
            flags = payload[1]
            f.check(number(p["gvcp.cmd.command"]) == code, f"frame {frame}: tshark reads command {p['gvcp.cmd.command']}, bytes say 0x{code:04x}")
            f.check(number(p["gvcp.cmd.flags"]) == flags, f"frame {frame}: tshark reads flags {p['gvcp.cmd.flags']}, bytes say 0x{flags:02x}")
            f.check(code in GVCP_CODES and code & 1 == 0, f"frame {frame}: command 0x{code:04x} is none we send")
            f.check(p["ip.src"] == host_ip and number(p["udp.dstport"]) == gvcp_port
                    and p["ip.dst"] in (camera_ip, *BROADCASTS),
                    f"frame {frame}: command not from the library to the camera's GVCP port")
            f.check(req_id != 0, f"frame {frame}: request id 0")
            seen_commands.add(code)
            if code == 0x0002:
                f.check(p["ip.dst"] in BROADCASTS, f"frame {frame}: discovery not broadcast")
                discovery_targets.add(p["ip.dst"])
            if code == 0x0040:
                f.check(flags & 0x01 == 0, f"frame {frame}: PACKETRESEND asks for an ack")
                f.check(length == 12, f"frame {frame}: PACKETRESEND with standard ids is 12 bytes, not {length}")
            if code == 0x0080 and p["gvcp.cmd.readreg.bootstrapregister"] == "0x00000a00" and length == 4:
                heartbeats += 1
            if flags & 0x01:
                key = (number(p["udp.srcport"]), req_id)
                f.check(commands.get(key, code) == code, f"frame {frame}: request id {req_id} reused for another command")
                commands[key] = code
        else:
            status = int.from_bytes(payload[0:2], "big")
            code = int.from_bytes(payload[2:4], "big")
            f.check(number(p["gvcp.ack"]) == code, f"frame {frame}: tshark reads ack {p['gvcp.ack']}, bytes say 0x{code:04x}")
            f.check(number(p["gvcp.cmd.status"]) == status, f"frame {frame}: tshark reads status {p['gvcp.cmd.status']}, bytes say 0x{status:04x}")
            f.check(p["ip.src"] == camera_ip and number(p["udp.srcport"]) == gvcp_port and p["ip.dst"] == host_ip,
                    f"frame {frame}: ack not from the camera's GVCP port to the library")
            acks.append((number(p["udp.dstport"]), req_id, code, status, frame))

    # Every ack answers the command with its id, under that command's ack code; every command is answered.
    answered = set()
    errors = []
    for port, ack_id, code, status, frame in acks:
        command = commands.get((port, ack_id))
        if f.check(command is not None, f"frame {frame}: ack id {ack_id} answers no command"):
            f.check(code == command + 1, f"frame {frame}: {GVCP_CODES.get(code, hex(code))} answers {GVCP_CODES[command]}")
            answered.add((port, ack_id))
        if status != 0:
            errors.append((GVCP_CODES.get(code, hex(code)), status))
    for key, code in commands.items():
        f.check(key in answered, f"{GVCP_CODES[code]} id {key[1]} got no ack")
    f.check(sorted(errors) == sorted(expected_errors),
            f"error acks {[(n, hex(s)) for n, s in errors]}, expected {[(n, hex(s)) for n, s in expected_errors]}")

    for code in (0x0002, 0x0080, 0x0082, 0x0084, 0x0086, 0x0040):
        f.check(code in seen_commands, f"no {GVCP_CODES[code]} in the capture")
    # Cameras answer one or the other: discovery goes to the subnet's broadcast address and to
    # 255.255.255.255.
    f.check(discovery_targets == set(BROADCASTS), f"discovery went to {sorted(discovery_targets)} only")
    f.check(heartbeats >= 2, f"{heartbeats} heartbeat reads of CCP while the camera was open, expected 2 or more")


def check_gvcp_content(packets, camera_ip, host_ip, stream_ports, f):
    """What tshark shows inside the packets: the discovery answer, the XML's URL, control, stream set-up."""
    discovery = [p for p in packets if number(p["gvcp.ack"]) == 0x0003]
    f.check(discovery and all(p["gvcp.bootstrap.currentip"] == camera_ip
                              and p["gvcp.bootstrap.manufacturername"] == "Orvyn"
                              and p["gvcp.bootstrap.serialnumber"] == f"OC{DEVICE_ID}" for p in discovery),
            "DISCOVERY_ACK does not decode to the camera's address, maker and serial number")
    urls = [p["gvcp.bootstrap.firsturl"] for p in packets if p["gvcp.bootstrap.firsturl"]]
    f.check(urls and all(re.fullmatch(r"Local:orvyn-camera\.xml;10000;[0-9A-F]+", u) for u in urls),
            f"READMEM_ACK of the First URL decodes as {urls}")
    f.check(any(number(p["gvcp.cmd.readmem.address"]) == 0x10000 for p in packets), "no READMEM of the XML region")
    control = [p for p in packets if number(p["gvcp.cmd.command"]) == 0x0082
               and p["gvcp.cmd.writereg.bootstrapregister"] == "0x00000a00"]
    f.check(any(p["gvcp.bootstrap.control.controlaccess"] == "1" for p in control),
            "no WRITEREG of CCP that tshark decodes as control access")
    setups = [p for p in packets if p["gvcp.bootstrap.scpx.hostport"] and number(p["gvcp.cmd.command"]) == 0x0082]
    f.check(any(number(p["gvcp.bootstrap.scpx.hostport"]) in stream_ports and p["gvcp.bootstrap.scdax"] == host_ip
                and number(p["gvcp.bootstrap.scpsx.packetsize"]) == PACKET_SIZE for p in setups),
            f"no WRITEREG that sets SCDA0 {host_ip}, SCP0 {stream_ports} and SCPS0 {PACKET_SIZE}")


def check_gvsp(packets, resends, f):
    data_size = PACKET_SIZE - 36
    image_size = WIDTH * HEIGHT * 3
    n_payload = -(-image_size // data_size)
    blocks = {}  # block id -> {packet id: resent}
    for p in packets:
        frame = p["frame.number"]
        payload = bytes.fromhex(p["udp.payload"].replace(":", ""))
        if not f.check(len(payload) >= 8, f"frame {frame}: GVSP datagram shorter than a header"):
            continue
        status = int.from_bytes(payload[0:2], "big")
        block = int.from_bytes(payload[2:4], "big")
        fmt = payload[4]
        packet_id = int.from_bytes(payload[5:8], "big")
        f.check(number(p["gvsp.status"]) == status and number(p["gvsp.blockid16"]) == block
                and number(p["gvsp.format"]) == fmt & 0x7F and number(p["gvsp.packetid24"]) == packet_id,
                f"frame {frame}: tshark reads status {p['gvsp.status']} block {p['gvsp.blockid16']} format "
                f"{p['gvsp.format']} packet {p['gvsp.packetid24']}; bytes say 0x{status:04x} {block} {fmt} {packet_id}")
        f.check(fmt & 0x80 == 0, f"frame {frame}: extended ids")
        f.check(block != 0, f"frame {frame}: block id 0")
        f.check(status in (0x0000, 0x0100), f"frame {frame}: stream status 0x{status:04x}")
        if fmt == 1:
            f.check(packet_id == 0 and len(payload) == 44, f"frame {frame}: leader with packet id {packet_id}, {len(payload)} bytes")
            f.check(number(p["gvsp.payloadtype"]) == 1 and number(p["gvsp.pixel"]) == PIXEL_FORMAT_RGB8
                    and number(p["gvsp.sizex"]) == WIDTH and number(p["gvsp.sizey"]) == HEIGHT,
                    f"frame {frame}: leader decodes as type {p['gvsp.payloadtype']} pixel {p['gvsp.pixel']} "
                    f"{p['gvsp.sizex']}x{p['gvsp.sizey']}")
        elif fmt == 3:
            expected = data_size if packet_id < n_payload else image_size - (n_payload - 1) * data_size
            f.check(1 <= packet_id <= n_payload and len(payload) - 8 == expected,
                    f"frame {frame}: payload packet {packet_id} with {len(payload) - 8} bytes, expected {expected}")
        elif fmt == 2:
            f.check(packet_id == n_payload + 1 and len(payload) == 16,
                    f"frame {frame}: trailer with packet id {packet_id}, {len(payload)} bytes")
            f.check(number(p["gvsp.payloadtype"]) == 1 and number(p["gvsp.sizey"]) == HEIGHT,
                    f"frame {frame}: trailer decodes as type {p['gvsp.payloadtype']}, {p['gvsp.sizey']} lines")
        else:
            f.check(False, f"frame {frame}: packet format {fmt}")
        if status == 0x0100:
            f.check(any(r[0] == block and r[1] <= packet_id <= r[2] and r[3] < number(frame) for r in resends),
                    f"frame {frame}: block {block} packet {packet_id} resent without a request")
        blocks.setdefault(block, {}).setdefault(packet_id, []).append(status == 0x0100)

    ids = sorted(blocks)
    f.check(ids and ids == list(range(1, len(ids) + 1)), f"block ids {ids} do not count up from 1")
    # Complete as the library counts it: every image byte arrived (first time or resent). A lost leader
    # or trailer is not asked for again, since the layout is known from the registers.
    complete = [b for b in ids if set(range(1, n_payload + 1)) <= set(blocks[b])]
    f.check(len(complete) >= FRAMES, f"{len(complete)} complete blocks, expected {FRAMES} or more")
    incomplete = [b for b in ids if b not in complete]
    # A block may stay incomplete when the controller's resend budget or deadline runs out (a loaded
    # machine), but not unnoticed: every incomplete block but the last was asked for again.
    unasked = [b for b in incomplete if b != ids[-1] and not any(r[0] == b for r in resends)]
    f.check(not unasked, f"incomplete blocks {unasked} with no resend request for them")
    resent = sum(flags.count(True) for packets_ in blocks.values() for flags in packets_.values())
    f.check(resent > 0, "no resent packet in the capture")
    f.check(resends, "no PACKETRESEND in the capture")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--camera", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--keep", help="copy the capture to this file, to look at it afterwards")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("SKIP: capturing on lo needs root; run this test as root to check the wire format with tshark")
        return SKIP
    for tool in ("tshark", "dumpcap"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} is missing; scripts/install-deps.sh installs it")
            return 1
    print(subprocess.run(["tshark", "--version"], capture_output=True, text=True).stdout.splitlines()[0])

    net = 1 + os.getpid() % 250
    camera_ip, host_ip = f"127.77.{net}.1", f"127.77.{net}.2"
    gvcp_port = free_port(camera_ip)
    f = Failures()
    with tempfile.TemporaryDirectory(prefix="orvyn-wire-") as workdir:
        try:
            capture, driver_lines, marker_port = capture_traffic(args, workdir, camera_ip, host_ip, gvcp_port)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            print(f"FAIL: {e}")
            return 1
        if args.keep:
            shutil.copyfile(capture, args.keep)
        # Two passes: the receiver sends its PACKETRESEND from the stream port, so decoding GVSP on that
        # port would take those GVCP commands for stream packets.
        not_marker = f"udp.dstport != {marker_port}"
        gvcp_filter = f"{not_marker} && udp.port == {gvcp_port}"
        packets = decode(capture, [(gvcp_port, "gvcp")], gvcp_filter)
        others = decode(capture, [], f"{not_marker} && !(udp.port == {gvcp_port})")
        stream_ports = stream_port_of(others, camera_ip, gvcp_port, marker_port)
        if not f.check(len(stream_ports) == 1, f"stream went to ports {stream_ports}, expected one"):
            stream_ports = set()
        stream_port = next(iter(stream_ports), None)
        if stream_port:
            others = decode(capture, [(stream_port, "gvsp")], f"{not_marker} && !(udp.port == {gvcp_port})")
        packets = sorted(packets + others, key=lambda p: int(p["frame.number"]))
        print(f"{len(packets)} packets captured; GVCP port {gvcp_port}, stream port {stream_port}")

        expected_errors = []
        for line in driver_lines:
            if line.startswith("expect-error "):
                _, name, status = line.split()
                expected_errors.append((name, int(status, 16)))

        for p in packets:
            protocols = p["frame.protocols"].split(":")
            f.check(protocols[-1] in ("gvcp", "gvsp"), f"frame {p['frame.number']}: decoded as {p['frame.protocols']}")
            f.check(not p["_ws.malformed"], f"frame {p['frame.number']}: malformed packet")
            expert = decoder_findings(p)
            f.check(not expert, f"frame {p['frame.number']}: expert info {'|'.join(expert)}")
        gvcp = [p for p in packets if p["frame.protocols"].endswith(":gvcp")]
        gvsp = [p for p in packets if p["frame.protocols"].endswith(":gvsp")]
        resends = [(number(p["gvcp.cmd.resend.blockid"]), number(p["gvcp.cmd.resend.firstpacketid"]),
                    number(p["gvcp.cmd.resend.lastpacketid"]), number(p["frame.number"]))
                   for p in gvcp if number(p["gvcp.cmd.command"]) == 0x0040]
        check_gvcp(gvcp, gvcp_port, camera_ip, host_ip, expected_errors, f)
        check_gvcp_content(gvcp, camera_ip, host_ip, stream_ports, f)
        check_gvsp(gvsp, resends, f)
        print(f"{len(gvcp)} GVCP and {len(gvsp)} GVSP packets, {len(resends)} resend requests")

    for item in f.items:
        print("FAIL:", item)
    if f.items:
        return 1
    print("PASS: tshark decodes every packet as meant")
    return 0


if __name__ == "__main__":
    sys.exit(main())
