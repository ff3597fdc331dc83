"""Simulated hosts for the road and the bench, as the C++ tests make them (tests/support/simulated_network.h):
network namespaces, each with a veth link to one Linux bridge in a namespace of its own (IGMP snooping
with the bridge as querier), on a subnet of 10.77.0.0/16 of the network's own, MTU 1500 or 9000.

Every namespace is held by a `cat` of its own reading a pipe from this process: when the network is
closed, or this process dies however it dies, the pipe closes, the holder ends and the kernel removes the
namespace with its links, rules and queues. Nothing is made in the namespace this process runs in: the
links are made inside the bridge's namespace and their far ends moved into the hosts'.

Needs root and ip, tc, nft, nsenter, unshare (iproute2, nftables, util-linux).
"""

import os
import shutil
import subprocess
import time

TOOLS = ("ip", "tc", "bridge", "nsenter", "unshare")


class NetworkError(Exception):
    pass


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


def why_not():
    """Why this machine cannot make a simulated network, or None when it can."""
    if os.geteuid() != 0:
        return "needs root: it makes network namespaces, a bridge and links of its own"
    missing = missing_tools()
    if missing:
        return f"needs {', '.join(missing)} (scripts/install-deps.sh installs them)"
    return None


class Namespace:
    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "cat"], stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        self.path = f"/proc/{self.holder.pid}/ns/net"
        # unshare makes the namespace before it runs cat; wait until the holder is in it.
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while True:
            try:
                if os.readlink(self.path) != own:
                    break
            except OSError:
                pass
            if self.holder.poll() is not None:
                raise NetworkError("cannot make a network namespace (unshare --net)")
            if time.monotonic() > deadline:
                self.close()
                raise NetworkError("the namespace holder did not enter its namespace")
            time.sleep(0.002)

    def command(self, argv):
        return ["nsenter", f"--net={self.path}", "--"] + list(argv)

    def run(self, argv, text_input=None):
        result = subprocess.run(self.command(argv), input=text_input, capture_output=True, text=True,
                                timeout=20)
        if result.returncode != 0:
            raise NetworkError(f"{' '.join(argv)}: {result.stderr.strip() or result.stdout.strip()}")
        return result.stdout

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait(timeout=5)


class SimulatedNetwork:
    INTERFACE = "eth0"

    def __init__(self, hosts, mtu=1500, subnet=None):
        self.mtu = mtu
        third = subnet if subnet is not None else 1 + (os.getpid() * 7) % 254
        self.prefix = f"10.77.{third}."
        self.bridge = None
        self.hosts = []
        try:
            self._build(hosts)
        except Exception:
            self.close()
            raise

    def address(self, host):
        return f"{self.prefix}{10 + host}"

    @property
    def bridge_address(self):
        return f"{self.prefix}1"

    @staticmethod
    def port(host):
        return f"p{host}"

    def on_host(self, host, argv, environment=None):
        """A command line that runs argv on `host`, with `environment` (a dict) added."""
        inner = list(argv)
        if environment:
            inner = ["env"] + [f"{k}={v}" for k, v in environment.items()] + inner
        return self.hosts[host].command(inner)

    def limit_rate(self, host, rate="1gbit", queue_ms=20):
        """A token bucket both ways on host's link that charges each frame what an Ethernet wire
        carries (24 bytes of check sequence, preamble and gap beyond what the kernel counts), as the C++
        helper's limitRate."""
        tbf = ["root", "stab", "overhead", "24", "tbf", "rate", rate, "burst", "64kb", "latency",
               f"{queue_ms}ms"]
        self.hosts[host].run(["tc", "qdisc", "replace", "dev", self.INTERFACE] + tbf)
        self.bridge.run(["tc", "qdisc", "replace", "dev", self.port(host)] + tbf)

    def multicast_database(self):
        return self.bridge.run(["bridge", "mdb", "show"])

    def _build(self, hosts):
        self.bridge = Namespace()
        m = str(self.mtu)
        batch = ["link set lo up",
                 "link add br0 type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 3 "
                 "mcast_query_use_ifaddr 1",
                 f"addr add {self.bridge_address}/24 dev br0"]
        for h in range(hosts):
            ns = Namespace()
            self.hosts.append(ns)
            batch.append(f"link add {self.port(h)} mtu {m} type veth peer name {self.INTERFACE} mtu {m} "
                         f"netns {ns.holder.pid}")
            batch.append(f"link set {self.port(h)} master br0 up")
        batch.append(f"link set br0 mtu {m} up")
        self.bridge.run(["ip", "-batch", "-"], "\n".join(batch) + "\n")
        for h, ns in enumerate(self.hosts):
            ns.run(["ip", "-batch", "-"], "\n".join([
                "link set lo up",
                f"link set {self.INTERFACE} mtu {m} up",
                f"addr add {self.address(h)}/24 dev {self.INTERFACE}",
                f"route add default via {self.bridge_address}"]) + "\n")
        # A link carries traffic once the host's side has its carrier and the bridge forwards on its port.
        deadline = time.monotonic() + 5
        for h, ns in enumerate(self.hosts):
            while not ("LOWER_UP" in ns.run(["ip", "-o", "link", "show", "dev", self.INTERFACE])
                       and "state forwarding" in self.bridge.run(["bridge", "link", "show", "dev", self.port(h)])):
                if time.monotonic() > deadline:
                    raise NetworkError(f"host {h}'s link does not come up")
                time.sleep(0.01)

    def close(self):
        for ns in self.hosts:
            ns.close()
        if self.bridge:
            self.bridge.close()
        self.hosts, self.bridge = [], None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
