// Receive cost against Aravis (not a test; root only): one orvyn-camera in a network namespace of the
// bench's own with only loopback (Aravis sends discovery on every interface), and as its controller, one
// after the other at the same size, rate and packet size: Aravis's arv-camera-test-0.8 with its packet
// socket (its default as root), arv-camera-test-0.8 --no-packet-socket, and our orvyn-live-receiver
// (fetching the newest frame every --poll-ms, as a window does) reading its packet ring, then its
// socket (ORVYN_RECEIVE). Each receiver's and the camera's CPU are
// read from /proc over the same --seconds window after the stream has settled; on loopback the kernel's
// delivery into the receiving socket (or packet ring) runs on the camera's sending thread, so the sum of
// receiver and camera is printed too. Prints, per packet size, our receiver's CPU over Aravis's, alone
// and summed, and whether every frame came whole on each side.
//
// Usage: bench_aravis [--width 1920] [--height 1200] [--fps 60] [--packet-size 8192,1500] [--seconds 6]
//                     [--poll-ms 20] [--no-plain-socket]
// Every run is bounded (--seconds plus a few for start-up); every process it starts is ended by its PID
// and the namespace goes with the bench.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "receiver_report.h"
#include "simulated_network.h"
#include "stream_bench_options.h"
#include "stream_bench_support.h"

using namespace orvyn::testing;
using orvyn::bench::processCpu;
using namespace std::chrono;

namespace {

struct Options : orvyn::bench::StreamOptions {
    Options() {
        packetSizes = {8192, 1500};
        seconds = 6;
    }
    int pollMs = 20;
    bool plainSocket = true;
};

constexpr std::uint32_t kDeviceId = 5151;
// The camera's user-visible name as Aravis lists it: vendor-model-serial.
const char *const kAravisName = "Orvyn-Orvyn emulated RGB camera-OC5151";
// Discovery, the XML and the stream's start before the measured window; the receiver's tail after it.
constexpr double kSettle = 3.0, kTail = 1.5;

enum class Kind { AravisPacketSocket, AravisPlainSocket, Ours, OursSocket };

const char *label(Kind k) {
    switch (k) {
        case Kind::AravisPacketSocket:
            return "aravis, packet socket";
        case Kind::AravisPlainSocket:
            return "aravis, --no-packet-socket";
        case Kind::Ours:
            return "orvyn, packet ring";
        case Kind::OursSocket:
            return "orvyn, socket";
    }
    return "";
}

struct Measured {
    bool ran = false;
    bool whole = false;  // every frame the camera sent came whole: none incomplete, dropped or missing
    double fps = 0;      // frames a second the receiver completed
    double receiverCpu = 0, cameraCpu = 0;  // % of a core over the window
    std::string detail;                     // its own counters, for the table
};

// The value of a "name = value" line of arv-camera-test's closing counters.
std::optional<unsigned long long> aravisCounter(const std::string &out, const std::string &name) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, eq;
        unsigned long long value = 0;
        if (words >> key >> eq >> value && key == name && eq == "=") return value;
    }
    return std::nullopt;
}

// The median of arv-camera-test's "N frames/s" lines, one a second.
double aravisFps(const std::string &out) {
    std::istringstream in(out);
    std::vector<double> rates;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        double fps = 0;
        std::string unit;
        if (words >> fps >> unit && unit == "frames/s") rates.push_back(fps);
    }
    if (rates.empty()) return 0;
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

Measured measure(const Options &o, Kind kind, std::uint32_t packetSize, ChildProcess &camera) {
    const double runFor = kSettle + o.seconds + kTail;
    std::vector<std::string> argv;
    const bool ours = kind == Kind::Ours || kind == Kind::OursSocket;
    if (ours) {
        ::setenv("ORVYN_RECEIVE", kind == Kind::Ours ? "ring" : "socket", 1);
        ::setenv("ORVYN_PACKET_SIZE", std::to_string(packetSize).c_str(), 1);
        argv = {ORVYN_LIVE_RECEIVER_EXE,  std::to_string(kDeviceId | 0x8000),
                std::to_string(runFor),   "0",
                std::to_string(o.pollMs), "0"};
    } else {
        // Aravis keeps the asked packet size (no adjustment), so both sides receive the same packets.
        argv = {findTool("arv-camera-test-0.8"),
                "-n",
                kAravisName,
                "--duration=" + std::to_string(static_cast<int>(runFor + 0.5)),
                "-i",
                std::to_string(packetSize),
                "-j",
                "never"};
        if (kind == Kind::AravisPlainSocket) argv.push_back("--no-packet-socket");
    }
    Measured m;
    ChildProcess receiver(argv);
    receiver.closeStdin();
    std::this_thread::sleep_for(duration<double>(kSettle));
    const double r0 = processCpu(receiver.pid()), c0 = processCpu(camera.pid());
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(duration<double>(o.seconds));
    const double r1 = processCpu(receiver.pid()), c1 = processCpu(camera.pid());
    const double wall = duration<double>(steady_clock::now() - t0).count();
    std::string out;
    while (auto line = receiver.readLine(seconds(30))) out += *line + "\n";
    const auto status = receiver.wait(seconds(10));
    if (!status) receiver.stop(SIGKILL);
    if (r0 <= 0 || r1 <= r0) {
        m.detail = "no CPU figure: " + receiver.stderrText();
        return m;
    }
    m.ran = true;
    m.receiverCpu = 100.0 * (r1 - r0) / wall;
    m.cameraCpu = 100.0 * (c1 - c0) / wall;
    if (ours) {
        orvyn::testing::ReceiverReport report;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!orvyn::testing::takeReceiverLine(line, report)) break;
        auto &stats = report.stats;
        const double ownWall = report.wall;
        if (stats.empty() || ownWall <= 0) {
            m.ran = false;
            m.detail = "no report: " + receiver.stderrText();
            return m;
        }
        // Over its whole window, start included, so a little under the camera's rate.
        m.fps = static_cast<double>(stats["complete"]) / ownWall;
        m.whole = stats["incomplete"] == 0 && stats["dropped"] == 0 && stats["lost"] == 0;
        m.detail = "complete " + std::to_string(stats["complete"]) + ", incomplete " +
                   std::to_string(stats["incomplete"]) + ", lost packets " + std::to_string(stats["lost"]) +
                   ", resent " + std::to_string(stats["resent"]);
    } else {
        const auto completed = aravisCounter(out, "n_completed_buffers");
        if (!completed) {
            m.ran = false;
            m.detail = "no counters: " + out + receiver.stderrText();
            return m;
        }
        m.fps = aravisFps(out);
        unsigned long long faults = 0;
        for (const char *c : {"n_failures", "n_timeouts", "n_aborted", "n_missing_frames",
                              "n_missing_packets", "n_size_mismatch_errors", "n_error_packets"})
            faults += aravisCounter(out, c).value_or(1);
        m.whole = faults == 0;
        m.detail = "completed " + std::to_string(*completed) + ", missing frames " +
                   std::to_string(aravisCounter(out, "n_missing_frames").value_or(0)) + ", missing packets " +
                   std::to_string(aravisCounter(out, "n_missing_packets").value_or(0)) + ", resent " +
                   std::to_string(aravisCounter(out, "n_resent_packets").value_or(0));
    }
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    CLI::App app{
        "bench_aravis: our receiver's CPU beside Aravis's arv-camera-test-0.8 on one stream of "
        "orvyn-camera, in a network namespace of its own (root only)",
        "bench_aravis"};
    orvyn::bench::addStreamOptions(
        app, o,
        {.severalPacketSizes = true, .minSeconds = 2, .secondsHelp = "the measured window of each receiver"});
    app.add_option("--poll-ms", o.pollMs, "how often our receiver fetches the newest frame, as a window does")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_flag("!--no-plain-socket", o.plainSocket, "skip Aravis without its packet socket");
    CLI11_PARSE(app, argc, argv);

    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "bench_aravis: needs root: it makes a network namespace of its own (Aravis discovers on "
                     "every interface) and Aravis's packet socket needs CAP_NET_RAW\n");
        return 1;
    }
    for (const char *tool : {"arv-camera-test-0.8", "ip"})
        if (findTool(tool).empty()) {
            std::fprintf(stderr, "bench_aravis: %s is missing (scripts/install-deps.sh installs it)\n", tool);
            return 1;
        }
    std::string why;
    auto ns = NetworkNamespace::make(why);
    if (!ns) {
        std::fprintf(stderr, "bench_aravis: %s\n", why.c_str());
        return 1;
    }
    if (const auto up = ns->run({"ip", "link", "set", "lo", "up"}); up.status != 0) {
        std::fprintf(stderr, "bench_aravis: cannot bring up loopback in the namespace: %s\n",
                     up.output.c_str());
        return 1;
    }
    // Every process the bench starts from here on is inside the namespace.
    InsideNamespace inside(*ns);
    if (!inside.inside()) {
        std::fprintf(stderr, "bench_aravis: cannot enter the network namespace\n");
        return 1;
    }
    TempDir state;
    ::setenv("ORVYN_GVCP_PORT", "3956", 1);  // the GigE Vision port, where Aravis looks
    ::setenv("ORVYN_INTERFACE", "127.0.0.1", 1);
    ::setenv("ORVYN_STATE_DIR", state.path().c_str(), 1);

    std::printf("aravis bench: %ux%u RGB8 @ %d fps, one controller at a time, %.0f s measured each\n",
                o.width, o.height, o.fps.front(), o.seconds);
    for (const auto packetSize : o.packetSizes) {
        ChildProcess camera({ORVYN_CAMERA_EXE, "--ip", "127.0.0.1", "--gvcp-port", "3956", "--device-id",
                             std::to_string(kDeviceId), "--width", std::to_string(o.width), "--height",
                             std::to_string(o.height), "--fps", std::to_string(o.fps.front()),
                             "--packet-size", std::to_string(packetSize)});
        if (auto line = camera.readLine(seconds(20)); !line || line->rfind("ready", 0) != 0) {
            std::fprintf(stderr, "bench_aravis: orvyn-camera did not get ready: %s\n",
                         camera.stderrText().c_str());
            return 1;
        }
        std::map<Kind, Measured> results;
        std::printf("\npacket size %u:\n  %-28s %7s %6s %13s %11s %8s  %s\n", packetSize, "receiver", "fps",
                    "whole", "receiver CPU%", "camera CPU%", "sum", "counters");
        for (Kind kind : {Kind::AravisPacketSocket, Kind::AravisPlainSocket, Kind::Ours, Kind::OursSocket}) {
            if (kind == Kind::AravisPlainSocket && !o.plainSocket) continue;
            const Measured m = measure(o, kind, packetSize, camera);
            results[kind] = m;
            if (!m.ran) {
                std::printf("  %-28s did not run: %s\n", label(kind), m.detail.c_str());
                continue;
            }
            std::printf("  %-28s %7.1f %6s %13.1f %11.1f %8.1f  %s\n", label(kind), m.fps,
                        m.whole ? "yes" : "NO", m.receiverCpu, m.cameraCpu, m.receiverCpu + m.cameraCpu,
                        m.detail.c_str());
        }
        camera.stop();
        for (Kind side : {Kind::Ours, Kind::OursSocket})
            for (Kind peer : {Kind::AravisPacketSocket, Kind::AravisPlainSocket}) {
                const auto &ours = results[side];
                const auto &a = results[peer];
                if (!ours.ran || !a.ran || a.receiverCpu <= 0) continue;
                // Our rate counts the start too, so 0.9 of the asked one still means the camera kept up.
                const bool kept = ours.fps >= 0.9 * o.fps.front() && a.fps >= 0.9 * o.fps.front();
                std::printf("packet size %u: %s / %s: receiver alone %.2f, receiver + camera %.2f%s%s\n",
                            packetSize, label(side), label(peer), ours.receiverCpu / a.receiverCpu,
                            (ours.receiverCpu + ours.cameraCpu) / (a.receiverCpu + a.cameraCpu),
                            ours.whole && a.whole ? "" : " (not every frame whole on both sides)",
                            kept ? "" : " (the camera fell below the asked rate in a run)");
            }
    }
    return 0;
}
