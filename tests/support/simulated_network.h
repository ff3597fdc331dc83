// Simulated hosts for the network tests: network namespaces, each with a link to one Linux bridge in a
// namespace of its own, on a subnet of 10.77.0.0/16 of the network's own. Faults on one host's link:
// loss by nftables, a rate limit by tc tbf, delay and jitter by vde-wirefilter (the host's link moved
// onto two vde hubs with the filter between them). Nothing of it touches the namespace the test runs
// in: links are made inside the bridge's namespace and their far ends moved into the hosts'.
//
// Every namespace is held by a small child process of the test and lives exactly as long as it: when
// the network goes, or the test dies however it dies (a failed assertion, a signal, SIGKILL), the
// holder sees its pipe close and ends, and the kernel removes the namespace with its links, rules and
// queues. The vde processes read their console from the test and end on its close too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "host_tools.h"

namespace orvyn::testing {

// Polls `done` every 20 ms until it holds or `timeout` passes.
template <class Done>
bool eventually(Done &&done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// ---- nftables loss of a camera's stream packets, shared by every test that drops them ----

// The nftables script that drops `percent` % of the stream packets `cameraIp` sends, at random: every
// UDP datagram from the camera's address except its GVCP answers (source port `gvcpPort`). Resent
// packets are stream packets too and are dropped alike. The rule sits on the egress of `device`, the
// interface that hands them to the receiving host: before any packet socket of that host sees them (a
// receiver reading a packet ring sees what comes in before prerouting), and the sender never learns of
// a drop (the device's queue reports it, which UDP keeps to itself), as on a real network. A counter
// before the drop counts them all. One chain per device, so several hosts can lose their own.
inline std::string streamLossScript(const std::string &cameraIp, std::uint16_t gvcpPort, int percent,
                                    const std::string &device) {
    const std::string match = "ip saddr " + cameraIp + " udp sport != " + std::to_string(gvcpPort);
    const std::string chain = "add rule netdev orvyn_loss to_" + device + " ";
    return "add table netdev orvyn_loss\n"
           "add chain netdev orvyn_loss to_" +
           device + " { type filter hook egress device \"" + device + "\" priority 0; policy accept; }\n" +
           chain + match + " counter\n" + chain + match + " numgen random mod 100 < " +
           std::to_string(percent) + " counter drop\n";
}

// The nft arguments that list the loss chain of `device`.
inline std::vector<std::string> streamLossListing(const std::string &device) {
    return {"list", "chain", "netdev", "orvyn_loss", "to_" + device};
}

// The packets an nftables listing's counters show, in the order of its rules.
inline std::vector<std::uint64_t> nftCounters(const std::string &listing) {
    static const std::regex counter("counter packets ([0-9]+) bytes");
    std::vector<std::uint64_t> values;
    for (std::sregex_iterator it(listing.begin(), listing.end(), counter), end; it != end; ++it)
        values.push_back(std::stoull((*it)[1]));
    return values;
}

// The stream packets the camera sent and those dropped, from the loss rules' counters.
struct StreamLossCount {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
};

inline std::optional<StreamLossCount> streamLossCount(const std::string &listing) {
    const auto values = nftCounters(listing);
    if (values.size() != 2) return std::nullopt;
    return StreamLossCount{values[0], values[1]};
}

// ---- one network namespace ----

// A network namespace held by a child process that does nothing but wait for its pipe to close.
class NetworkNamespace {
public:
    static std::optional<NetworkNamespace> make(std::string &why) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            why = std::string("pipe: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            why = std::string("pipe: ") + std::strerror(errno);
            ::close(ready[0]);
            ::close(ready[1]);
            return std::nullopt;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only system calls from here: the parent may have threads. The holder keeps nothing of
            // the parent's open files but its two pipe ends, so no other holder's pipe stays open here.
            ::dup2(hold[0], 0);
            ::dup2(ready[1], 1);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(1, &ok, 1);
            ::close(1);
            char byte;
            for (;;) {
                const ssize_t n = ::read(0, &byte, 1);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        NetworkNamespace ns;
        ns.holder_ = pid;
        ns.hold_ = hold[1];
        char ok = 0;
        const bool made = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        if (!made) {
            why = pid < 0 ? "fork failed" : "cannot make a network namespace (unshare CLONE_NEWNET)";
            return std::nullopt;
        }
        ns.path_ = "/proc/" + std::to_string(pid) + "/ns/net";
        return ns;
    }

    NetworkNamespace(NetworkNamespace &&o) noexcept
        : holder_(std::exchange(o.holder_, -1)),
          hold_(std::exchange(o.hold_, -1)),
          path_(std::move(o.path_)) {}
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(NetworkNamespace &&) = delete;
    ~NetworkNamespace() {
        if (hold_ >= 0) ::close(hold_);
        if (holder_ > 0) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(holder_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(holder_, SIGKILL);
                    ::waitpid(holder_, &status, 0);
                    break;
                }
                ::usleep(2000);
            }
        }
    }

    pid_t pid() const { return holder_; }
    // /proc/PID/ns/net of the holder: what setns and nsenter take.
    const std::string &path() const { return path_; }

    // A command line that runs argv inside this namespace.
    std::vector<std::string> command(const std::vector<std::string> &argv) const {
        static const std::string nsenter = findTool("nsenter");
        std::vector<std::string> full{nsenter, "--net=" + path_, "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // Runs a tool inside this namespace to its end.
    ToolResult run(std::vector<std::string> argv, const std::string &input = {}) const {
        if (!argv.empty() && argv[0].find('/') == std::string::npos) {
            const std::string path = findTool(argv[0]);
            if (!path.empty()) argv[0] = path;
        }
        return runTool(command(argv), input);
    }

private:
    NetworkNamespace() = default;

    pid_t holder_ = -1;
    int hold_ = -1;
    std::string path_;
};

// While it lives, the calling thread is inside a namespace: every socket it opens and every process
// it starts is too (as are the threads it starts, which the library does at its first call).
class InsideNamespace {
public:
    explicit InsideNamespace(const NetworkNamespace &ns) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
        inside_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    InsideNamespace(const InsideNamespace &) = delete;
    InsideNamespace &operator=(const InsideNamespace &) = delete;
    ~InsideNamespace() {
        if (inside_) ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
    }
    bool inside() const { return inside_; }

private:
    int home_ = -1;
    bool inside_ = false;
};

// ---- the simulated network ----

class SimulatedNetwork {
public:
    // Tools the network needs, by package: iproute2 (ip, tc, bridge), nftables (nft), util-linux
    // (nsenter), vde2 (vde_switch, vde_plug, dpipe, wirefilter).
    static std::string missingTools() {
        std::string missing;
        for (const char *tool :
             {"ip", "tc", "bridge", "nft", "nsenter", "vde_switch", "vde_plug", "dpipe", "wirefilter"})
            if (findTool(tool).empty()) missing += std::string(missing.empty() ? "" : ", ") + tool;
        return missing;
    }

    // `hosts` hosts with links of `mtu` bytes, or nothing with `why` set when this machine cannot make
    // them (no root, a missing tool, no namespaces).
    static std::unique_ptr<SimulatedNetwork> make(int hosts, int mtu, std::string &why) {
        if (::geteuid() != 0) {
            why = "needs root: it makes network namespaces, a bridge and links of its own";
            return nullptr;
        }
        if (auto missing = missingTools(); !missing.empty()) {
            why = "needs " + missing + " (scripts/install-deps.sh installs them)";
            return nullptr;
        }
        std::unique_ptr<SimulatedNetwork> net(new SimulatedNetwork(mtu));
        if (!net->build(hosts, why)) return nullptr;
        return net;
    }

    SimulatedNetwork(const SimulatedNetwork &) = delete;
    SimulatedNetwork &operator=(const SimulatedNetwork &) = delete;
    ~SimulatedNetwork() {
        // The vde links first (their processes would otherwise see their taps vanish), then the
        // namespaces: the holders end and the kernel removes everything inside.
        delayed_.clear();
        hosts_.clear();
        bridge_.reset();
        std::error_code ec;
        if (!vdeDir_.empty()) std::filesystem::remove_all(vdeDir_, ec);
    }

    int hosts() const { return static_cast<int>(hosts_.size()); }
    int mtu() const { return mtu_; }
    // 10.77.S.0/24 with S of this network's own.
    std::string subnet() const { return prefix_ + "0/24"; }
    std::string bridgeAddress() const { return prefix_ + "1"; }
    std::string address(int host) const { return prefix_ + std::to_string(10 + host); }
    std::uint32_t addressValue(int host) const {
        const auto b = addressBytes(address(host));
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    }
    // What an Ethernet wire carries per frame beyond what the kernel counts (header and payload): frame
    // check sequence 4, preamble 8, inter-frame gap 12.
    static constexpr int kWireOverhead = 24;
    // Every host's interface has this name, as a machine's one network interface has.
    static std::string interfaceName() { return "eth0"; }
    // The bridge's port of a host's link.
    static std::string portName(int host) { return "p" + std::to_string(host); }

    const NetworkNamespace &host(int h) const { return *hosts_.at(static_cast<std::size_t>(h)); }
    const NetworkNamespace &bridge() const { return *bridge_; }

    // A command line that runs argv on a host with `environment` ("NAME=value") added.
    std::vector<std::string> onHost(int h, const std::vector<std::string> &argv,
                                    const std::vector<std::string> &environment = {}) const {
        std::vector<std::string> inner;
        if (!environment.empty()) {
            inner.push_back(findTool("env"));
            inner.insert(inner.end(), environment.begin(), environment.end());
        }
        inner.insert(inner.end(), argv.begin(), argv.end());
        return host(h).command(inner);
    }

    // ---- faults on one host's link ----

    // Drops `percent` % of the stream packets that reach host `h` from `cameraIp` (see
    // streamLossScript), on the bridge's port toward it.
    bool dropStream(int h, const std::string &cameraIp, std::uint16_t gvcpPort, int percent,
                    std::string &error) const {
        auto r = bridge().run({"nft", "-f", "-"}, streamLossScript(cameraIp, gvcpPort, percent, portName(h)));
        error = r.output;
        return r.status == 0;
    }
    std::optional<StreamLossCount> streamLoss(int h) const {
        std::vector<std::string> argv{"nft"};
        const auto listing = streamLossListing(portName(h));
        argv.insert(argv.end(), listing.begin(), listing.end());
        auto r = bridge().run(argv);
        if (r.status != 0) return std::nullopt;
        return streamLossCount(r.output);
    }

    // Limits host `h`'s link to `rate` (tc's notation, "1gbit") both ways: a token bucket on the
    // host's interface for what it sends and on its bridge port for what it gets. Each frame is charged
    // what an Ethernet wire carries for it: the kernel counts header and payload, the size table adds
    // the frame check sequence, preamble and inter-frame gap. The queue holds `queueMs` of traffic at
    // that rate, as a switch port's buffer does; what overflows is dropped.
    bool limitRate(int h, const std::string &rate, int queueMs, std::string &error) const {
        const std::vector<std::string> tbf{
            "root",  "stab", "overhead", std::to_string(kWireOverhead), "tbf", "rate", rate,
            "burst", "64kb", "latency",  std::to_string(queueMs) + "ms"};
        std::vector<std::string> hostSide{"tc", "qdisc", "replace", "dev", interfaceName()};
        std::vector<std::string> bridgeSide{"tc", "qdisc", "replace", "dev", portName(h)};
        hostSide.insert(hostSide.end(), tbf.begin(), tbf.end());
        bridgeSide.insert(bridgeSide.end(), tbf.begin(), tbf.end());
        auto a = host(h).run(hostSide);
        auto b = bridge().run(bridgeSide);
        error = a.output + b.output;
        return a.status == 0 && b.status == 0;
    }

    // Delays every frame on host `h`'s link by `ms` ± `jitterMs` milliseconds each way: the link
    // becomes two vde hubs, one with a tap in the host (its interface, same name and address), one
    // with a tap on the bridge (its port, same name), and vde-wirefilter between them.
    bool delay(int h, int ms, int jitterMs, std::string &error) {
        if (vdeDir_.empty()) {
            vdeDir_ = std::filesystem::temp_directory_path() / ("orvyn-vde-" + tag_);
            std::filesystem::create_directories(vdeDir_);
        }
        const std::string hostSock = (vdeDir_ / ("h" + std::to_string(h))).string();
        const std::string bridgeSock = (vdeDir_ / ("b" + std::to_string(h))).string();
        if (auto r = bridge().run({"ip", "link", "del", portName(h)}); r.status != 0) {
            error = "removing the link: " + r.output;
            return false;
        }
        auto link = std::make_unique<DelayedLink>();
        link->hostHub.emplace(
            host(h).command({findTool("vde_switch"), "--hub", "-s", hostSock, "-t", interfaceName()}));
        link->bridgeHub.emplace(
            bridge().command({findTool("vde_switch"), "--hub", "-s", bridgeSock, "-t", portName(h)}));
        if (!waitForLink(host(h), interfaceName()) || !waitForLink(bridge(), portName(h))) {
            error =
                "the vde hubs made no taps: " + link->hostHub->stderrText() + link->bridgeHub->stderrText();
            return false;
        }
        link->filter.emplace(bridge().command({findTool("dpipe"), findTool("vde_plug"), "vde://" + hostSock,
                                               "=", findTool("wirefilter"), "-d",
                                               std::to_string(ms) + "+" + std::to_string(jitterMs), "=",
                                               findTool("vde_plug"), "vde://" + bridgeSock}));
        delayed_.push_back(std::move(link));
        if (!configureHost(h, error)) return false;
        auto up = bridge().run(
            {"ip", "link", "set", portName(h), "mtu", std::to_string(mtu_), "master", "br0", "up"});
        if (up.status != 0) {
            error = "the bridge-side tap: " + up.output;
            return false;
        }
        return waitUntilForwarding(h, error);
    }

    // Takes host `h`'s link down at the bridge (as a pulled cable) or brings it back.
    bool setLink(int h, bool up) const {
        return bridge().run({"ip", "link", "set", portName(h), up ? "up" : "down"}).status == 0;
    }

    // ---- what the bridge sees ----

    // The bridge's IGMP snooping timers, as `ip -d link` shows them ("mcast_last_member_interval 100"
    // and so on, times in hundredths of a second).
    std::string snoopingTimers() const {
        const std::string details = bridge().run({"ip", "-d", "link", "show", "br0"}).output;
        static const std::regex timer("(mcast_[a-z_]+_(count|interval)) ([0-9]+)");
        std::string out;
        for (std::sregex_iterator it(details.begin(), details.end(), timer), end; it != end; ++it)
            out += (out.empty() ? "" : ", ") + (*it)[1].str() + " " + (*it)[3].str();
        return out;
    }

    // The bridge's multicast database ("bridge mdb show").
    std::string multicastDatabase() const { return bridge().run({"bridge", "mdb", "show"}).output; }

    // Whether the bridge's multicast database has host `h`'s port joined to `group`.
    bool joined(int h, const std::string &group) const {
        const std::regex entry("port " + portName(h) + " grp " +
                               std::regex_replace(group, std::regex("\\."), "\\.") + "( |$)");
        const std::string db = multicastDatabase();
        std::istringstream lines(db);
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, entry)) return true;
        return false;
    }

    // Counts, from now on, the IPv4 packets the bridge forwards between its ports: UDP ones and IP
    // fragments (a set more-fragments bit or a fragment offset).
    bool countForwarded(std::string &error) const {
        const std::string script =
            "add table bridge orvyn_count\n"
            "add chain bridge orvyn_count forwarded { type filter hook forward priority 0; policy accept; }\n"
            "add rule bridge orvyn_count forwarded meta l4proto udp counter\n"
            "add rule bridge orvyn_count forwarded ip frag-off & 0x3fff != 0 counter\n";
        auto r = bridge().run({"nft", "-f", "-"}, script);
        error = r.output;
        return r.status == 0;
    }
    struct Forwarded {
        std::uint64_t udp = 0;
        std::uint64_t fragments = 0;
    };
    std::optional<Forwarded> forwarded() const {
        auto r = bridge().run({"nft", "list", "chain", "bridge", "orvyn_count", "forwarded"});
        const auto values = nftCounters(r.output);
        if (r.status != 0 || values.size() != 2) return std::nullopt;
        return Forwarded{values[0], values[1]};
    }

private:
    explicit SimulatedNetwork(int mtu) : mtu_(mtu) {
        static std::atomic<int> made{0};
        const unsigned pid = static_cast<unsigned>(::getpid());
        const int n = made++;
        tag_ = std::to_string(pid) + "-" + std::to_string(n);
        // The namespaces keep networks apart already; a subnet of its own per network keeps what the
        // tests print (and any mix-up) telling.
        prefix_ = "10.77." + std::to_string(1 + (pid * 7 + static_cast<unsigned>(n)) % 254) + ".";
    }

    struct DelayedLink {
        // Destroyed in reverse: the filter first, then the hubs (they end on their console's close).
        std::optional<ChildProcess> hostHub, bridgeHub, filter;
        ~DelayedLink() {
            if (filter) {
                // dpipe's two plugs and the filter are its children; they go first, by their PIDs.
                for (pid_t child : childrenOf(filter->pid())) ::kill(child, SIGTERM);
                filter->stop(SIGTERM);
            }
            filter.reset();
            bridgeHub.reset();
            hostHub.reset();
        }
    };

    static std::vector<pid_t> childrenOf(pid_t parent) {
        std::vector<pid_t> children;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string text;
            std::getline(stat, text);
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state;
            pid_t ppid = 0;
            if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
        }
        return children;
    }

    static bool waitForLink(const NetworkNamespace &ns, const std::string &name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ns.run({"ip", "link", "show", name}).status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool build(int hosts, std::string &why) {
        auto bridge = NetworkNamespace::make(why);
        if (!bridge) return false;
        bridge_.emplace(std::move(*bridge));
        // IGMP snooping with the bridge as querier (its own address as the queries' source), version 3
        // so source-specific joins show with their source. A querier that has just started floods every
        // group to every port for its query response interval, as it stood when the querier was turned
        // on (it cannot know the members before they had the time to answer): 1 s instead of 10, set
        // before the querier, makes the snooping hold from a test's first second.
        const std::string m = std::to_string(mtu_);
        std::string batch =
            "link set lo up\n"
            "link add br0 type bridge mcast_snooping 1 mcast_igmp_version 3 mcast_query_use_ifaddr 1 "
            "mcast_query_response_interval 100\n"
            "link set br0 type bridge mcast_querier 1\n"
            "addr add " +
            bridgeAddress() + "/24 dev br0\n";
        for (int h = 0; h < hosts; ++h) {
            auto ns = NetworkNamespace::make(why);
            if (!ns) return false;
            hosts_.push_back(std::make_unique<NetworkNamespace>(std::move(*ns)));
            const std::string holder = std::to_string(hosts_.back()->pid());
            batch += "link add " + portName(h) + " mtu " + m + " type veth peer name " + interfaceName() +
                     " mtu " + m + " netns " + holder + "\n";
            batch += "link set " + portName(h) + " master br0 up\n";
        }
        batch += "link set br0 mtu " + m + " up\n";
        if (auto r = bridge_->run({"ip", "-batch", "-"}, batch); r.status != 0) {
            why = "cannot make the bridge and its links: " + r.output;
            return false;
        }
        for (int h = 0; h < hosts; ++h)
            if (!configureHost(h, why)) return false;
        for (int h = 0; h < hosts; ++h)
            if (!waitUntilForwarding(h, why)) return false;
        return true;
    }

    // A link carries traffic once the host's side has its carrier and the bridge forwards on its port.
    bool waitUntilForwarding(int h, std::string &why) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const auto hostSide = host(h).run({"ip", "-o", "link", "show", "dev", interfaceName()}).output;
            const auto port = bridge().run({"bridge", "link", "show", "dev", portName(h)}).output;
            if (hostSide.find("LOWER_UP") != std::string::npos &&
                port.find("state forwarding") != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline) {
                why = "host " + std::to_string(h) + "'s link does not come up: " + hostSide + port;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The host's side of its link: its address on the subnet, up, the bridge as its gateway.
    bool configureHost(int h, std::string &why) const {
        const std::string batch =
            "link set lo up\n"
            "link set " +
            interfaceName() + " mtu " + std::to_string(mtu_) +
            " up\n"
            "addr add " +
            address(h) + "/24 dev " + interfaceName() +
            "\n"
            "route add default via " +
            bridgeAddress() + "\n";
        if (auto r = host(h).run({"ip", "-batch", "-"}, batch); r.status != 0) {
            why = "cannot set up host " + std::to_string(h) + ": " + r.output;
            return false;
        }
        return true;
    }

    int mtu_;
    std::string tag_, prefix_;
    std::optional<NetworkNamespace> bridge_;
    std::vector<std::unique_ptr<NetworkNamespace>> hosts_;
    std::vector<std::unique_ptr<DelayedLink>> delayed_;
    std::filesystem::path vdeDir_;
};

// An address on another /24 than `net`'s, for a second address of a host that is off the camera's
// subnet (the namespaces keep it from anything outside the test).
inline std::string otherSubnetAddress(const SimulatedNetwork &net, int host) {
    const std::uint32_t own = net.addressValue(host);
    const std::uint32_t third = ((own >> 8) & 0xFF) % 254 + 1;
    return "10.77." + std::to_string(third) + "." + std::to_string(10 + host);
}

// Gives host `h` a second address `address`/24 off the network's subnet and puts that subnet on the
// link of host `reaching` too, so packets between them would flow: only the camera's rules keep them
// apart, not routing. Empty on success, else what failed.
inline std::string addOtherSubnet(const SimulatedNetwork &net, int h, const std::string &address,
                                  int reaching) {
    if (auto r = net.host(h).run({"ip", "addr", "add", address + "/24", "dev", "eth0"}); r.status != 0)
        return r.output;
    const std::string subnet = address.substr(0, address.rfind('.')) + ".0/24";
    if (auto r = net.host(reaching).run({"ip", "route", "add", subnet, "dev", "eth0"}); r.status != 0)
        return r.output;
    return {};
}

}  // namespace orvyn::testing

// Makes `var`, a SimulatedNetwork of `hosts` hosts with links of `mtu` bytes. Without root the test is
// skipped with the reason; as root (as CI runs) a network that cannot be made fails it.
#define SIMULATED_NETWORK(var, hosts, mtu)                                     \
    std::string var##Why;                                                      \
    auto var = ::orvyn::testing::SimulatedNetwork::make(hosts, mtu, var##Why); \
    if (!var && ::geteuid() != 0) GTEST_SKIP() << var##Why;                    \
    ASSERT_TRUE(var) << "cannot make the simulated network: " << var##Why
