// Stream benchmark on the simulated network (not a test; root only): orvyn-camera on host 0, the
// controller and the passive receivers each on a host of its own (orvyn-live-receiver processes with
// their own address and state folder), all on one bridge with links of the given MTU.
//  - With --limit (default 1gbit): every link is a token bucket of that rate charging what an Ethernet
//    wire carries; the highest loss-free rate of the frame size is set against the line-rate limit: the
//    frame's bytes in packets of the size the controller found, each with its GVSP, UDP, IP and Ethernet
//    overhead (preamble and gap included), over the link rate. The camera keeps to the same rate
//    (--link-mbps), as a camera's own NIC on such a link would; --camera-pacing off sends unpaced.
//    The camera sends UDP GSO runs (--camera-segmentation off: each datagram by itself). A token bucket
//    charges a run's Ethernet overhead once, so with runs it is the camera's pacer, which charges every
//    datagram its whole wire cost, that holds the stream to the link rate.
//  - With --limit none: against the raw limit of the bench's own sendmmsg/recvmmsg blast from host 0 to
//    the same receiving hosts over the same bridge, in the same run, with datagrams of the same size.
// Loss-free: after each receiver's first second, every receiver delivered at least 0.97 of the asked rate,
// no frame incomplete or dropped, no packet lost (what the first second lost is printed apart). Prints each
// run's receivers (fps, CPU of a core) and the camera's CPU, in user mode and in the kernel. The kernel
// part holds the simulated bridge's work too: the bridge floods each packet to every joined port, and
// the receiving hosts' stacks take it in, in the sending process's own softirq (a real switch copies in
// hardware); --profile DIR records the camera's run with `perf record -g` so that share can be told
// apart (bench/lan_fanout.py sums it).
//  - With --churn K: K more hosts join the stream's group and leave it again, each stay 1-3 s at random,
//    while the receivers run; each leave's stream packets still reaching that host's link are counted,
//    and how long after the leave the last came (the bridge aging the port's membership out).
//
// Usage: bench_lan [--width 1920] [--height 1200] [--receivers 5] [--mtu 1500,9000]
//                  [--limit 1gbit|none] [--camera-pacing on|off] [--camera-segmentation on|off]
//                  [--seconds 4] [--budget 150] [--fps 10,12] [--churn 8] [--profile DIR]
// --fps runs the rates given instead of searching. Every run is bounded by --seconds, each search by
// --budget; every process it starts is ended by its PID and the simulated network goes with the bench.
#include <sched.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "emulator_process.h"
#include "group_churn.h"
#include "net/ipv4.h"
#include "net/udp_socket.h"
#include "orvyn_api.h"
#include "simulated_network.h"
#include "stream_bench_support.h"

using namespace orvyn::testing;
using orvyn::bench::processCpuParts;
using orvyn::testing::readReceiverReport;
using orvyn::testing::ReceiverReport;
using namespace std::chrono;

namespace {

struct Options {
    std::uint32_t width = 1920, height = 1200;
    int receivers = 5;
    std::vector<int> mtus{1500, 9000};
    std::string limit = "1gbit";
    bool cameraPacing = true;
    // The camera's --segmentation. On: each run crosses the simulated veths and bridge as one packet,
    // so the camera's process does not pay the simulated network's work per packet and receiving port,
    // which a real camera's NIC and switch do in hardware.
    std::string cameraSegmentation = "on";
    std::uint32_t cameraLinkMbps = 0;  // --link-mbps of the camera: the link rate when paced, else 0
    double seconds = 4;
    double budget = 150;
    std::vector<int> rates;  // --fps: these rates only, no search
    int churn = 0;           // hosts that join and leave the group during each run
    std::string profile;     // a folder for the camera's perf record of each run
};

// The hosts that come and go: a thread each cycling its membership, joined at the end of the run.
class Churn {
public:
    Churn(const SimulatedNetwork &net, int firstHost, int count, const std::string &group, double secs) {
        const std::uint32_t g = *orvyn::net::parseIpv4(group);
        const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(secs));
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, &net, g, end, h = firstHost + i, i] {
                auto leaves = cycleMembership(net, h, g, {}, end, stop_, 1000u + static_cast<unsigned>(i));
                std::lock_guard lock(mutex_);
                leaves_.insert(leaves_.end(), leaves.begin(), leaves.end());
            });
    }
    Churn(const Churn &) = delete;
    Churn &operator=(const Churn &) = delete;
    ~Churn() { finish(); }
    // Stops the cycling and prints what the leaves saw.
    void report(int hosts) {
        finish();
        // A stop: the last packet came at least this long before the host joined again.
        constexpr double quiet = 0.3;
        std::vector<double> tails;
        std::size_t stopped = 0, neverCame = 0;
        double longestNotStopped = 0;
        std::uint64_t after = 0, withStreamBefore = 0;
        for (const auto &l : leaves_) {
            if (l.beforeLeave > 0) ++withStreamBefore;
            after += l.afterLeave;
            if (l.lastPacket < 0) ++neverCame;
            if (!l.stopped(quiet)) {
                longestNotStopped = std::max(longestNotStopped, l.outFor);
                continue;
            }
            ++stopped;
            tails.push_back(std::max(0.0, l.lastPacket));
        }
        std::sort(tails.begin(), tails.end());
        auto at = [&](double q) {
            return tails.empty() ? 0.0 : tails[static_cast<std::size_t>(q * (tails.size() - 1))];
        };
        std::printf(
            "  churn: %d hosts, %zu leaves (%zu with the stream arriving just before); the stream stopped "
            "reaching the host %.1f s or more before its next join after %zu (none came after %zu), "
            "%.0f stream packets a leave after it (a GSO run counts one)\n",
            hosts, leaves_.size(), static_cast<std::size_t>(withStreamBefore), quiet, stopped, neverCame,
            leaves_.empty() ? 0.0 : static_cast<double>(after) / static_cast<double>(leaves_.size()));
        if (!tails.empty())
            std::printf(
                "  churn: last stream packet after the leave: min %.2f s, median %.2f s, max %.2f s\n",
                tails.front(), at(0.5), tails.back());
        std::printf(
            "  churn: %zu leaves joined again while the stream still came, the longest out for %.2f s\n",
            leaves_.size() - stopped, longestNotStopped);
    }

private:
    void finish() {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<GroupLeave> leaves_;
    std::vector<std::thread> threads_;
};

// Bytes of one GVSP datagram's payload data, and packets a frame takes, at `packetSize` (headers
// included: IP 20, UDP 8, GVSP 8).
struct FrameOnWire {
    std::uint64_t dataPackets = 0;
    double wireBytes = 0;  // everything an Ethernet wire carries for one frame
};

FrameOnWire frameOnWire(std::uint64_t frameBytes, std::uint32_t packetSize) {
    constexpr double ethernet = 14 + SimulatedNetwork::kWireOverhead;  // header, FCS, preamble, gap
    constexpr double leader = 20 + 8 + 8 + 36, trailer = 20 + 8 + 8 + 8;
    FrameOnWire f;
    const std::uint64_t data = packetSize - 36;
    f.dataPackets = (frameBytes + data - 1) / data;
    const double lastData = static_cast<double>(frameBytes - (f.dataPackets - 1) * data);
    f.wireBytes = static_cast<double>(f.dataPackets - 1) * (packetSize + ethernet) +
                  (lastData + 36 + ethernet) + (leader + ethernet) + (trailer + ethernet);
    return f;
}

double rateBits(const std::string &limit) {
    std::smatch m;
    if (!std::regex_match(limit, m, std::regex("([0-9.]+)([kmg]?)bit"))) return 0;
    const double v = std::stod(m[1]);
    const std::string unit = m[2];
    return v * (unit == "g" ? 1e9 : unit == "m" ? 1e6 : unit == "k" ? 1e3 : 1);
}

// A run is judged on its steady part, after each receiver's first sample: the start of a run, while the
// other receivers open, is reported apart.
constexpr double kWarmUp = 1.0;

std::string group(int run) {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "239.253." + std::to_string(pid & 0xFF) + "." + std::to_string(1 + run % 250);
}

// The state folders and environment of the receiving hosts.
struct Receivers {
    std::vector<std::unique_ptr<TempDir>> states;
    std::vector<std::string> launcher(const SimulatedNetwork &net, int h) {
        while (states.size() <= static_cast<std::size_t>(h)) states.push_back(std::make_unique<TempDir>());
        return net.onHost(h, {},
                          {"ORVYN_INTERFACE=" + net.address(h), "ORVYN_LOG=1",
                           "ORVYN_STATE_DIR=" + states[static_cast<std::size_t>(h)]->path().string(),
                           "ORVYN_GVCP_PORT=" + std::to_string(processPort())});
    }
};

// One run of the camera and its receivers at `fps`; true when loss-free. `packetSize` gets the size
// the controller found.
bool runCamera(const Options &o, SimulatedNetwork &net, Receivers &hosts, int fps, int run,
               std::uint32_t &packetSize) {
    const int deviceId = 6000 + run;
    const std::string g = group(run);
    EmulatorProcess camera(
        net.address(0),
        {"--device-id", std::to_string(deviceId), "--width", std::to_string(o.width), "--height",
         std::to_string(o.height), "--fps", std::to_string(fps), "--heartbeat-ms", "10000", "--multicast",
         "on", "--multicast-ip", g, "--segmentation", o.cameraSegmentation, "--link-mbps",
         std::to_string(o.cameraLinkMbps)},
        seconds(20), net.onHost(0, {}));
    ChildProcess master([&] {
        auto argv = hosts.launcher(net, 1);
        for (const auto &a :
             {std::string(ORVYN_LIVE_RECEIVER_EXE), std::to_string(deviceId | SELECT_BY_DEVICE_ID),
              std::to_string(o.seconds + 1.5), std::string("0"), std::string("20"), std::string("0"),
              std::string("--report-every"), std::to_string(kWarmUp)})
            argv.push_back(a);
        return argv;
    }());
    if (auto l = master.readLine(seconds(30)); !l || l->rfind("live", 0) != 0) {
        std::printf("  controller did not start: %s\n", master.stderrText().c_str());
        return false;
    }
    static const std::regex size("packets of ([0-9]+) bytes");
    std::smatch m;
    const std::string log = master.stderrText();
    if (std::regex_search(log, m, size)) packetSize = static_cast<std::uint32_t>(std::stoul(m[1]));
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int h = 2; h <= o.receivers; ++h) {
        auto argv = hosts.launcher(net, h);
        for (const auto &a :
             {std::string(ORVYN_LIVE_RECEIVER_EXE), std::string("100"), std::to_string(o.seconds),
              std::string("0"), std::string("20"), std::string("0"), std::string("--report-every"),
              std::to_string(kWarmUp), std::string("--virtual-device"), net.address(0), g,
              std::to_string(ERROR_HANDLING_REFUSE_INCOMPLETE)})
            argv.push_back(a);
        clients.push_back(std::make_unique<ChildProcess>(argv));
    }
    for (auto &c : clients)
        if (auto l = c->readLine(seconds(30)); !l || l->rfind("live", 0) != 0) {
            std::printf("  a passive receiver did not start: %s\n", c->stderrText().c_str());
            return false;
        }
    const auto cameraCpu0 = processCpuParts(camera.process().pid());
    const auto t0 = steady_clock::now();
    // The camera's time while the receivers run, with call chains, kernel and user.
    std::optional<ChildProcess> profile;
    if (!o.profile.empty())
        profile.emplace(std::vector<std::string>{
            findTool("perf"), "record", "-q", "-g", "-F", "999", "-o",
            (std::filesystem::path(o.profile) /
             ("camera-" + std::to_string(o.receivers) + "-" + std::to_string(run) + ".data"))
                .string(),
            "-p", std::to_string(camera.process().pid()), "--", findTool("sleep"),
            std::to_string(std::max(1.0, o.seconds - 1.0))});
    std::optional<Churn> churn;
    if (o.churn > 0) churn.emplace(net, 1 + o.receivers, o.churn, g, o.seconds);
    std::vector<ReceiverReport> results;
    for (auto &c : clients) results.push_back(readReceiverReport(*c, seconds(60), seconds(20)));
    // The camera is measured while the passive receivers run; with none (--receivers 1) over the same
    // length while the controller receives, which runs longer than that.
    if (clients.empty()) std::this_thread::sleep_for(duration<double>(o.seconds));
    const auto cameraCpu1 = processCpuParts(camera.process().pid());
    const double cameraWall = duration<double>(steady_clock::now() - t0).count();
    results.insert(results.begin(), readReceiverReport(master, seconds(60), seconds(20)));
    if (profile && profile->wait(seconds(30)).value_or(-1) != 0)
        std::printf("  perf record did not finish cleanly: %s\n", profile->stderrText().c_str());

    bool allWhole = true;
    std::printf("  %-10s %9s %10s %8s %12s %9s   %s\n", "receiver", "fps", "incomplete", "dropped",
                "packets lost", "CPU %", "(first second: incomplete, dropped, lost)");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto &r = results[i];
        const char *who = i == 0 ? "controller" : "passive";
        if (!r.ok || r.wall <= 0) {
            std::printf("  %-10s no report\n", who);
            allWhole = false;
            continue;
        }
        const double delivered = static_cast<double>(r.sinceFirstSample("delivered")) / (r.wall - kWarmUp);
        if (delivered < 0.97 * fps || r.sinceFirstSample("incomplete") > 0 ||
            r.sinceFirstSample("dropped") > 0 || r.sinceFirstSample("lost") > 0)
            allWhole = false;
        auto first = [&](const char *key) { return r.firstSample.count(key) ? r.firstSample.at(key) : 0ull; };
        std::printf("  %-10s %9.1f %10llu %8llu %12llu %9.1f   (%llu, %llu, %llu)\n", who, delivered,
                    r.sinceFirstSample("incomplete"), r.sinceFirstSample("dropped"),
                    r.sinceFirstSample("lost"), 100.0 * r.cpu / r.wall, first("incomplete"), first("dropped"),
                    first("lost"));
    }
    auto share = [&](double cpu) { return cameraWall > 0 ? 100.0 * cpu / cameraWall : 0.0; };
    std::printf("  camera CPU %.1f %% of a core (user %.1f %%, kernel %.1f %%); packets of %u bytes\n",
                share(cameraCpu1.total() - cameraCpu0.total()), share(cameraCpu1.user - cameraCpu0.user),
                share(cameraCpu1.system - cameraCpu0.system), packetSize);
    if (churn) {
        churn->report(o.churn);
        std::printf("  bridge: %s\n", net.snoopingTimers().c_str());
    }
    return allWhole;
}

// The bench's own blast from host 0 to a group that hosts 1..receivers joined, datagrams of
// `packetSize` (headers included) sent in sendmmsg batches, received in recvmmsg batches by receivers
// that nap between drains while data flows (as the library's receiver does). The lowest receiver's
// datagrams per second.
double blastDatagrams(const SimulatedNetwork &net, int receivers, std::uint32_t packetSize, double secs,
                      int run) {
    const std::uint32_t g = *orvyn::net::parseIpv4(group(200 + run));
    const std::uint16_t port = static_cast<std::uint16_t>(40000 + run);
    const std::size_t datagram = packetSize - 28;
    orvyn::bench::BlastReceivers receiving(
        receivers,
        [&](int i) -> std::optional<orvyn::net::UdpSocket> {
            const int h = i + 1;
            const int ns = ::open(net.host(h).path().c_str(), O_RDONLY);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return std::nullopt;
            auto s = orvyn::net::UdpSocket::bind({g, port}, {.reuseAddress = true});
            if (!s || !s->joinGroup(g, net.addressValue(h))) return std::nullopt;
            s->setReceiveBuffer(64 << 20);
            return std::move(*s);
        },
        [&](orvyn::net::UdpSocket &s) {
            return orvyn::bench::drainBlast(s, datagram, secs, true, false).datagramsPerSecond;
        });
    if (!receiving.ready()) return 0;
    std::this_thread::sleep_for(milliseconds(300));  // the joins reach the bridge's snooping
    {
        InsideNamespace inside(net.host(0));
        auto s = orvyn::net::UdpSocket::bind({net.addressValue(0), 0});
        s->setMulticastSender(net.addressValue(0), 1);
        s->setSendBuffer(8 << 20);
        std::vector<std::uint8_t> payload(datagram, 0x5A);
        orvyn::net::SendBatch batch(64);
        const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(secs));
        while (steady_clock::now() < end) {
            for (int i = 0; i < 64; ++i) batch.add(payload, {});
            batch.flush(*s, {g, port}, milliseconds(100));
        }
    }
    return receiving.lowest();
}

// One run at `fps`, printed with its verdict; true when loss-free.
bool attempt(const Options &o, SimulatedNetwork &net, Receivers &hosts, int fps, int &run,
             std::uint32_t &packetSize) {
    std::printf("\n%d fps:\n", fps);
    const bool ok = runCamera(o, net, hosts, fps, ++run, packetSize);
    std::printf("  -> %s\n", ok ? "loss-free" : "not loss-free");
    return ok;
}

// The highest loss-free rate up to `upper` fps, by bisection within the deadline.
int findMax(const Options &o, SimulatedNetwork &net, Receivers &hosts, int upper, int &run,
            std::uint32_t &packetSize, steady_clock::time_point deadline) {
    const int resolution = std::max(1, upper / 50);
    auto timeLeft = [&] { return steady_clock::now() + seconds(static_cast<int>(o.seconds) + 8) < deadline; };
    int good = 0, bad = upper + 1;
    int probe = std::clamp(static_cast<int>(0.95 * upper), 1, upper);
    while (bad - good > resolution && timeLeft()) {
        if (attempt(o, net, hosts, probe, run, packetSize))
            good = probe;
        else
            bad = probe;
        probe = good + (bad - good) / 2;
    }
    if (bad - good > resolution) std::printf("\n(bisection stopped by the %.0f s budget)\n", o.budget);
    return good;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    CLI::App app{"Stream bench on simulated hosts: camera, controller and passive receivers each on its own"};
    std::string mtus = "1500,9000";
    app.add_option("--width", o.width, "frame width")->capture_default_str();
    app.add_option("--height", o.height, "frame height")->capture_default_str();
    app.add_option("--receivers", o.receivers, "receiving hosts: 1 controller + passive ones")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    app.add_option("--mtu", mtus, "link MTUs to run, comma separated")->capture_default_str();
    app.add_option("--limit", o.limit, "link rate (tc notation, 1gbit) or none")->capture_default_str();
    std::string pacing = "on";
    app.add_option("--camera-pacing", pacing, "the camera keeps to the --limit rate (--link-mbps)")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();
    app.add_option("--camera-segmentation", o.cameraSegmentation,
                   "the camera sends UDP GSO runs (--segmentation)")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();
    app.add_option("--seconds", o.seconds, "seconds a run")
        ->check(CLI::Range(1.0, 120.0))
        ->capture_default_str();
    app.add_option("--budget", o.budget, "seconds for one MTU's search")
        ->check(CLI::Range(20.0, 600.0))
        ->capture_default_str();
    app.add_option("--churn", o.churn, "more hosts that join and leave the group every 1-3 s during each run")
        ->check(CLI::Range(0, 64))
        ->capture_default_str();
    app.add_option("--profile", o.profile, "a folder: perf record -g of the camera during each run");
    std::string rates;
    app.add_option("--fps", rates, "run these rates only (comma separated) instead of searching");
    CLI11_PARSE(app, argc, argv);
    std::stringstream rateList(rates);
    for (std::string r; std::getline(rateList, r, ',');) o.rates.push_back(std::stoi(r));
    o.mtus.clear();
    std::stringstream list(mtus);
    for (std::string m; std::getline(list, m, ',');) o.mtus.push_back(std::stoi(m));
    const bool limited = o.limit != "none";
    const double linkBits = limited ? rateBits(o.limit) : 0;
    if (limited && linkBits <= 0) {
        std::fprintf(stderr, "bench_lan: --limit %s is not a rate like 1gbit\n", o.limit.c_str());
        return 2;
    }
    o.cameraPacing = pacing == "on";
    if (limited && o.cameraPacing) o.cameraLinkMbps = static_cast<std::uint32_t>(std::lround(linkBits / 1e6));

    const std::uint64_t frameBytes = std::uint64_t{o.width} * o.height * 3;
    std::printf(
        "lan bench: %ux%u RGB8 (%.2f MB a frame), camera + 1 controller + %d passive on hosts of their own, "
        "links %s, %.0f s a run; camera %s\n",
        o.width, o.height, static_cast<double>(frameBytes) / 1e6, o.receivers - 1, o.limit.c_str(), o.seconds,
        o.cameraLinkMbps ? ("paced to its link: --link-mbps " + std::to_string(o.cameraLinkMbps)).c_str()
                         : "unpaced (--link-mbps 0)");
    if (o.churn > 0)
        std::printf("%d more hosts join and leave the group every 1-3 s during each run\n", o.churn);
    if (!o.profile.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.profile, ec);
        if (findTool("perf").empty()) {
            std::fprintf(stderr, "bench_lan: --profile needs perf (Debian's linux-perf)\n");
            return 2;
        }
    }
    int run = 0;
    for (int mtu : o.mtus) {
        std::string why;
        auto net = SimulatedNetwork::make(1 + o.receivers + o.churn, mtu, why);
        if (!net) {
            std::fprintf(stderr, "bench_lan: %s\n", why.c_str());
            return 77;
        }
        for (int h = 0; limited && h <= o.receivers + o.churn; ++h)
            if (!net->limitRate(h, o.limit, 20, why)) {
                std::fprintf(stderr, "bench_lan: %s\n", why.c_str());
                return 1;
            }
        Receivers hosts;
        const auto start = steady_clock::now();
        // The packet size the controller will find fills the link; the line rate and the blast use it.
        std::uint32_t packetSize = static_cast<std::uint32_t>(mtu);
        const auto wire = frameOnWire(frameBytes, packetSize);
        double limitFps = 0;
        if (limited) {
            limitFps = linkBits / 8 / wire.wireBytes;
            std::printf(
                "\nMTU %d: line-rate limit %.1f fps (%.0f wire bytes a frame in %llu packets of %u bytes)\n",
                mtu, limitFps, wire.wireBytes, static_cast<unsigned long long>(wire.dataPackets), packetSize);
        } else {
            const double datagrams = blastDatagrams(*net, o.receivers, packetSize, o.seconds, run++);
            limitFps = datagrams / static_cast<double>(wire.dataPackets + 2);
            std::printf("\nMTU %d: raw limit %.0f datagrams/s of %u bytes per receiver = %.1f fps\n", mtu,
                        datagrams, packetSize, limitFps);
        }
        if (!o.rates.empty()) {  // the rates asked for, no search
            for (int fps : o.rates) attempt(o, *net, hosts, fps, run, packetSize);
            continue;
        }
        const int upper = std::max(1, static_cast<int>(std::ceil(limitFps * (limited ? 1.0 : 1.02))));
        const int best = findMax(o, *net, hosts, upper, run, packetSize,
                                 start + duration_cast<steady_clock::duration>(duration<double>(o.budget)));
        std::printf(
            "\nMTU %d, links %s: highest loss-free rate %d fps, %s limit %.1f fps, ratio %.2f (search %.0f "
            "s)\n",
            mtu, o.limit.c_str(), best, limited ? "line-rate" : "raw", limitFps,
            limitFps > 0 ? best / limitFps : 0.0, duration<double>(steady_clock::now() - start).count());
    }
    return 0;
}
