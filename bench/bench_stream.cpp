// Stream benchmark (not a test): an orvyn-camera and N receivers (1 controller + N-1 passive virtual
// devices) as processes on loopback; per receiver the delivered frame rate, complete frames, packets
// lost and CPU of a core, and the camera's CPU. In the same run, the raw loopback limit for the same
// packet size and receiver count (the bench's own sendmmsg/recvmmsg blast) and, when gst-launch-1.0 is
// installed, GStreamer's raw-video RTP pipeline at the same size, rate and packet size, sending from a
// black test frame. --find-max bisects the asked rate for the highest loss-free one instead and sets it
// against the raw limits: the blasts' medians, the raw path's own highest loss-free frame rate, and
// blasts run between the camera's runs, since this machine's copy speed moves from minute to minute;
// then runs GStreamer at the rate found.
//
// Usage: bench_stream --help lists the options (sizes, rates, packet sizes, receivers, run length, search).
// Every run is bounded by --seconds, a search by --budget; every process it starts is ended by its PID.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "emulator_process.h"
#include "net/ipv4.h"
#include "net/udp_socket.h"
#include "orvyn_api.h"
#include "stream_bench_options.h"
#include "stream_bench_support.h"

using namespace orvyn::testing;
using orvyn::bench::processCpu;
using orvyn::testing::readReceiverReport;
using orvyn::testing::ReceiverReport;
using namespace std::chrono;

namespace {

struct Options : orvyn::bench::StreamOptions {
    int receivers = 5;
    bool gst = true, raw = true;
    bool findMax = false;
    double budget = 420;               // seconds for one packet size's whole search, raw limit included
    int rawSamples = 3;                // blasts a raw limit with napping receivers is the median of
    std::string segmentation = "on";   // the camera's --segmentation
    std::string pixelFormat = "RGB8";  // the camera's --pixel-format; receivers convert it to RGB8
};

// The options, or nothing with `exitCode` set when the program ends here (--help, a bad option).
std::optional<Options> parseOptions(int argc, char **argv, int &exitCode) {
    Options o;
    CLI::App app{
        "bench_stream: orvyn-camera streaming to 1 controller + N-1 passive receivers on loopback, "
        "set against the raw loopback limit and GStreamer",
        "bench_stream"};
    orvyn::bench::addStreamOptions(app, o,
                                   {.severalRates = true, .severalPacketSizes = true, .minPacketSize = 220});
    app.add_option("--receivers", o.receivers, "receivers: 1 controller + the rest passive")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app.add_flag("!--no-gst", o.gst, "skip the GStreamer pipeline");
    app.add_flag("!--no-raw", o.raw, "skip the raw loopback limit");
    app.add_option("--segmentation", o.segmentation,
                   "the camera sends runs of packets as UDP GSO messages (on) or each by itself (off)")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();
    app.add_option(
           "--pixel-format", o.pixelFormat,
           "the camera's pixel format (Mono8, BayerRG8, ...); every receiver converts it into RGB8 in its "
           "copy of the newest frame")
        ->capture_default_str();
    app.add_option("--raw-samples", o.rawSamples,
                   "blasts each raw limit with napping receivers is the median of (it moves from run to run)")
        ->capture_default_str()
        ->check(CLI::Range(1, 9));
    app.add_flag("--find-max", o.findMax, "bisect the asked rate for the highest loss-free one");
    app.add_option("--budget", o.budget, "seconds for one packet size's whole search")
        ->capture_default_str()
        ->check(CLI::Range(20.0, 600.0));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        exitCode = app.exit(e);
        return std::nullopt;
    }
    return o;
}

std::string groupAddress(int n) {
    unsigned pid = static_cast<unsigned>(::getpid());
    return "239.254." + std::to_string(pid & 0xFF) + "." + std::to_string(1 + n % 250);
}

// One run of the camera and its receivers; true when the rate is loss-free: every receiver delivered at
// least 0.97 of the asked rate, every frame whole, no frame skipped and no packet lost.
bool runCamera(const Options &o, int fps, std::uint32_t packetSize, int run) {
    const bool multicast = o.receivers > 1;
    const int deviceId = 5000 + run;
    const std::string group = groupAddress(run);
    std::vector<std::string> args{
        "--device-id",   std::to_string(deviceId),   "--width",        std::to_string(o.width),
        "--height",      std::to_string(o.height),   "--fps",          std::to_string(fps),
        "--packet-size", std::to_string(packetSize), "--heartbeat-ms", "10000"};
    if (multicast) args.insert(args.end(), {"--multicast", "on", "--multicast-ip", group});
    args.insert(args.end(), {"--segmentation", o.segmentation, "--pixel-format", o.pixelFormat});
    EmulatorProcess camera(testAddress(run), args);

    // The controller writes this size to the camera instead of the largest one loopback carries.
    ::setenv("ORVYN_PACKET_SIZE", std::to_string(packetSize).c_str(), 1);
    const double window = o.seconds;
    ChildProcess master({ORVYN_LIVE_RECEIVER_EXE, std::to_string(deviceId | SELECT_BY_DEVICE_ID),
                         std::to_string(window + 1.5), "0", "20", "0"});
    if (auto l = master.readLine(seconds(30)); !l || l->rfind("live", 0) != 0) {
        std::printf("  controller did not start: %s\n", master.stderrText().c_str());
        return false;
    }
    std::vector<std::unique_ptr<ChildProcess>> clients;
    VirtualDeviceConfig device{};
    if (multicast) {
        auto ip = addressBytes(camera.ip()), g = addressBytes(group);
        std::copy(ip.begin(), ip.end(), device.deviceIp);
        std::copy(g.begin(), g.end(), device.multicastIp);
        device.cameraId = 100 + run % 100;
        device.errorHandling = ERROR_HANDLING_REFUSE_INCOMPLETE;
        int on = 1;
        cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &on, sizeof on);
        cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device, sizeof device);
        if (cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device, sizeof device) != STATUS_SUCCESS) {
            std::printf("  cannot add the virtual device\n");
            return false;
        }
        for (int i = 1; i < o.receivers; ++i)
            clients.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{ORVYN_LIVE_RECEIVER_EXE, std::to_string(device.cameraId),
                                         std::to_string(window), "0", "20", "0"}));
        for (auto &c : clients)
            if (auto l = c->readLine(seconds(30)); !l || l->rfind("live", 0) != 0) {
                std::printf("  a passive receiver did not start: %s\n", c->stderrText().c_str());
                return false;
            }
    }
    const unsigned long long dropsBefore = orvyn::bench::udpReceiveBufferDrops();
    const double cameraCpu0 = processCpu(camera.process().pid());
    const auto t0 = steady_clock::now();
    std::vector<ReceiverReport> results;
    for (auto &c : clients) results.push_back(readReceiverReport(*c, seconds(60), seconds(20)));
    // The controller's window is the longest; with no passive receivers it is the only one.
    double cameraCpu = processCpu(camera.process().pid()) - cameraCpu0;
    double cameraWall = duration<double>(steady_clock::now() - t0).count();
    if (clients.empty()) {
        std::vector<ReceiverReport> own{readReceiverReport(master, seconds(60), seconds(20))};
        results.swap(own);
        cameraCpu = processCpu(camera.process().pid()) - cameraCpu0;
        cameraWall = duration<double>(steady_clock::now() - t0).count();
    } else {
        results.insert(results.begin(), readReceiverReport(master, seconds(60), seconds(20)));
    }
    if (multicast) cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device, sizeof device);

    bool allWhole = true;
    std::printf("  %-10s %9s %11s %10s %8s %12s %9s\n", "receiver", "fps", "complete %", "incomplete",
                "dropped", "packets lost", "CPU %");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto &r = results[i];
        if (!r.ok || r.wall <= 0) {
            std::printf("  %-10s no report\n", i == 0 ? "controller" : "passive");
            allWhole = false;
            continue;
        }
        const double delivered = static_cast<double>(r.stats.at("delivered")) / r.wall;
        const double expected = fps * r.wall;
        const double complete = 100.0 * std::min(1.0, static_cast<double>(r.stats.at("complete")) / expected);
        // A frame a receiver never saw whole (or at all) is a loss; a couple at the window's edges is not.
        if (delivered < 0.97 * fps || r.stats.at("incomplete") > 0 || r.stats.at("dropped") > 0 ||
            r.stats.at("lost") > 0)
            allWhole = false;
        std::printf("  %-10s %9.1f %11.1f %10llu %8llu %12llu %9.1f\n", i == 0 ? "controller" : "passive",
                    delivered, complete, r.stats.at("incomplete"), r.stats.at("dropped"), r.stats.at("lost"),
                    100.0 * r.cpu / r.wall);
    }
    std::printf("  camera CPU %.1f %% of a core; %llu messages dropped at full socket buffers\n",
                cameraWall > 0 ? 100.0 * cameraCpu / cameraWall : 0.0,
                orvyn::bench::udpReceiveBufferDrops() - dropsBefore);
    return allWhole;
}

// The bench's own blast: one sender, `receivers` forked receivers draining in recvmmsg batches, either
// waiting on the socket for every wake (`nap` false) or, while data flows, napping between drains as the
// library's receiver does (no wake-up per datagram on the sender's CPU). The sender sends each datagram
// by itself or, `segmented`, in UDP GSO runs as the camera can, which the receivers then take whole as
// the library's receiver does. The datagrams' bytes are one datagram's worth sent again and again
// (always in the cache) or, with `sourceBytes`, consecutive slices of a buffer that large, as a camera
// sends a frame.
struct Blast {
    std::uint32_t packetSize = 0;
    int receivers = 1;
    double secs = 4;
    bool nap = true, segmented = false;
    std::size_t sourceBytes = 0;
    // 0: as fast as the sender can, which may lose. Otherwise `sourceBytes` is a frame, sent whole at
    // this many frames a second, each as one burst, then a wait for the next.
    int fps = 0;
};

struct BlastResult {
    double lowestMBs = 0;            // unpaced: the lowest receiver's rate, its first datagram to its last
    double lowestBytes = 0;          // paced: the fewest bytes a receiver took
    std::uint64_t sentBytes = 0;     // bytes the sender handed to the kernel
    double sentFps = 0;              // frames sent a second (paced only)
    unsigned long long dropped = 0;  // messages the kernel dropped at full receive buffers meanwhile
    // A paced blast every receiver took whole at (nearly) its asked rate. (The drop count is the whole
    // namespace's, so the bytes tell.)
    bool lossFree(int fps) const {
        return sentBytes > 0 && lowestBytes == static_cast<double>(sentBytes) && sentFps >= 0.97 * fps;
    }
};

BlastResult rawBlast(const Blast &b, int run) {
    const bool multicast = b.receivers > 1;
    const std::uint32_t group = *orvyn::net::parseIpv4(groupAddress(200 + run));
    const std::uint32_t sender = *orvyn::net::parseIpv4(testAddress(200 + run));
    // A port the kernel picks, free again once the probe socket closes at the end of the line.
    const std::uint16_t port = orvyn::net::UdpSocket::bind({0x7F000001, 0})->local().port;
    const std::size_t datagram = b.packetSize - 28;
    const bool paced = b.fps > 0 && b.sourceBytes > 0;

    BlastResult result;
    const unsigned long long dropsBefore = orvyn::bench::udpReceiveBufferDrops();
    orvyn::bench::BlastReceivers receiving(
        b.receivers,
        [&](int) -> std::optional<orvyn::net::UdpSocket> {
            auto s = multicast ? orvyn::net::UdpSocket::bind({group, port}, {.reuseAddress = true})
                               : orvyn::net::UdpSocket::bind({0x7F000001, port});
            if (!s || (multicast && !s->joinGroup(group, 0x7F000001))) return std::nullopt;
            s->setReceiveBuffer(64 << 20);
            return std::move(*s);
        },
        [&](orvyn::net::UdpSocket &s) {
            const auto d = orvyn::bench::drainBlast(s, datagram, b.secs, b.nap, b.segmented);
            return paced ? d.bytes : d.bytesPerSecond / 1e6;
        });
    if (!receiving.ready()) return result;
    auto s = orvyn::net::UdpSocket::bind({sender, 0});
    s->setMulticastSender(sender, 1);
    s->setSendBuffer(8 << 20);
    const std::size_t slices = std::max<std::size_t>(1, (b.sourceBytes + datagram - 1) / datagram);
    std::vector<std::uint8_t> payload(slices * datagram, 0x5A);
    auto sliceBytes = [&](std::size_t i) {
        return paced ? std::min(datagram, b.sourceBytes - i * datagram) : datagram;
    };
    const int perBatch = b.segmented ? 512 : 64;
    orvyn::net::SendBatch batch(perBatch, b.segmented);
    const orvyn::net::Endpoint to{multicast ? group : 0x7F000001, port};
    std::vector<std::size_t> pending;  // the sizes of the datagrams in the batch
    auto flush = [&] {
        const std::size_t sent = batch.flush(*s, to, milliseconds(100));
        for (std::size_t i = 0; i < sent && i < pending.size(); ++i) result.sentBytes += pending[i];
        pending.clear();
    };
    auto sendSlices = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++from) {
            const std::size_t slice = from % slices;
            batch.add(std::span(payload).subspan(slice * datagram, sliceBytes(slice)), {});
            pending.push_back(sliceBytes(slice));
            if (batch.full()) flush();
        }
        if (!batch.empty()) flush();
    };
    const auto start = steady_clock::now();
    const auto end = start + duration_cast<steady_clock::duration>(duration<double>(b.secs));
    if (paced) {
        const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / b.fps));
        auto next = start;
        int frames = 0;
        for (; steady_clock::now() < end; ++frames) {
            sendSlices(0, slices);
            next += period;
            if (next + period < steady_clock::now()) next = steady_clock::now();  // fell behind
            std::this_thread::sleep_until(next);
        }
        result.sentFps = frames / duration<double>(steady_clock::now() - start).count();
    } else {
        for (std::size_t slice = 0; steady_clock::now() < end; slice += perBatch) sendSlices(slice, perBatch);
    }
    const double lowest = receiving.lowest();
    (paced ? result.lowestBytes : result.lowestMBs) = lowest;
    result.dropped = orvyn::bench::udpReceiveBufferDrops() - dropsBefore;
    return result;
}

// GStreamer's raw video over RTP at the same size, rate and packet size (see runGstreamerReference). It
// sends from videotestsrc pattern=black: drawing a moving pattern (pattern=ball) costs its sender most of
// a core at 1920 x 1200 @ 60, so its figures would measure the test source, not the transport; a black
// frame costs about what the camera's frame, rendered ahead and updated in place, does. Returns the
// lowest rate a receiver depayloaded.
double runGstreamer(const Options &o, int fps, std::uint32_t packetSize) {
    const auto r = orvyn::bench::runGstreamerReference(
        {o.width, o.height, fps, packetSize, o.receivers, o.seconds, "black"});
    std::printf(
        "  gstreamer (videotestsrc pattern=black ! rtpvrawpay ! multiudpsink, udpsrc ! rtpvrawdepay), "
        "%d fps asked, %d frames sent\n",
        fps, r.framesSent);
    std::printf("  %-10s %9s %9s\n", "receiver", "fps", "CPU %");
    double lowest = r.receivers.empty() ? 0 : r.receivers.front().fps;
    for (const auto &rc : r.receivers) {
        std::printf("  %-10s %9.1f %9.1f\n", "gst", rc.fps, rc.cpuPercent);
        lowest = std::min(lowest, rc.fps);
    }
    std::printf("  gst sender CPU %.1f %% of a core\n", r.senderCpuPercent);
    return lowest;
}

// Bisects [1, upper] for the highest rate `holds` accepts, to 2 % of `upper`, trying `first` first, then
// tries the best once more to confirm it (stepping down when it fails), while `timeLeft` says a run still
// fits. Returns the rate, 0 if none held.
int highestHolding(int upper, int first, const std::function<bool(int)> &holds,
                   const std::function<bool()> &timeLeft) {
    const int resolution = std::max(1, upper / 50);
    int good = 0, bad = upper + 1;
    int probe = std::clamp(first, 1, upper);
    while (bad - good > resolution && timeLeft()) {
        if (holds(probe))
            good = probe;
        else
            bad = probe;
        probe = good + (bad - good) / 2;
    }
    if (bad - good > resolution) std::printf("\n(bisection stopped by the time budget)\n");
    bool confirmed = false;
    while (good > 0 && timeLeft() && !(confirmed = holds(good))) good = std::max(0, good - resolution);
    if (good > 0 && !confirmed) std::printf("\n(%d fps held once; no time left to confirm it)\n", good);
    return good;
}

// The camera's highest loss-free rate: the asked rate between 1 and the raw limit (or --fps' largest
// value without one), from 0.8 of it, within the deadline. `afterEach` runs after every camera run (a
// raw blast, so the limit is also measured across the search's own time).
int findMaxRate(const Options &o, std::uint32_t packetSize, double rawFps, int &run,
                steady_clock::time_point deadline, const std::function<void()> &afterEach) {
    const int upper =
        rawFps > 0 ? static_cast<int>(std::ceil(rawFps)) : *std::max_element(o.fps.begin(), o.fps.end());
    // Start, opens and the controller's tail, and the two blasts after it.
    const auto runTime = duration<double>(o.seconds + 5 + (o.raw ? 2 * (o.seconds + 1) : 0));
    return highestHolding(
        upper, static_cast<int>(0.8 * upper),
        [&](int fps) {
            std::printf("\npacket size %u, %d fps:\n", packetSize, fps);
            const bool ok = runCamera(o, fps, packetSize, ++run);
            std::printf("  -> %s\n", ok ? "loss-free" : "not loss-free");
            afterEach();
            return ok;
        },
        [&] { return steady_clock::now() + duration_cast<steady_clock::duration>(runTime) < deadline; });
}

// The raw path's highest loss-free rate in frames a second, the like of the camera's: frames as many
// bytes as the camera puts in its packets (image and GVSP headers) sent in GSO runs from a frame-sized
// buffer, each frame in one burst, to receivers that nap while data flows; a rate holds when every
// receiver took every byte and the sender kept up with 0.97 of it, as the camera must. Bisected from
// `upper` down (the sender may keep up with it), in at most a dozen runs.
int findRawLossFree(const Options &o, std::uint32_t packetSize, int upper, int &run) {
    const std::size_t image = static_cast<std::size_t>(o.width) * o.height * 3;
    const std::size_t perPacket = packetSize - 28 - 8;  // a GVSP payload packet's image bytes
    const std::size_t frameBytes = image + 8 * ((image + perPacket - 1) / perPacket);
    int runs = 0;
    return highestHolding(
        upper, upper,
        [&](int fps) {
            ++runs;
            const auto r = rawBlast({.packetSize = packetSize,
                                     .receivers = o.receivers,
                                     .secs = o.seconds,
                                     .nap = true,
                                     .segmented = true,
                                     .sourceBytes = frameBytes,
                                     .fps = fps},
                                    run++);
            const bool ok = r.lossFree(fps);
            std::printf(
                "  raw frames in GSO runs, %d fps asked: %.1f fps sent, the fewest bytes a receiver took "
                "%.0f of %llu, %llu messages dropped at full socket buffers -> %s\n",
                fps, r.sentFps, r.lowestBytes, static_cast<unsigned long long>(r.sentBytes), r.dropped,
                ok ? "loss-free" : "not loss-free");
            return ok;
        },
        [&] { return runs < 12; });
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int exitCode = 0;
    const auto parsed = parseOptions(argc, argv, exitCode);
    if (!parsed) return exitCode;
    const Options &o = *parsed;
    TempDir state;
    ::setenv("ORVYN_GVCP_PORT", std::to_string(processPort()).c_str(), 1);
    ::setenv("ORVYN_INTERFACE", "127.0.0.1", 1);
    ::setenv("ORVYN_STATE_DIR", state.path().c_str(), 1);
    const double frameMb = static_cast<double>(o.width) * o.height * 3 / 1e6;
    std::printf("stream bench: %ux%u RGB8 (%.2f MB a frame), 1 controller + %d passive, %.0f s a run\n",
                o.width, o.height, frameMb, o.receivers - 1, o.seconds);
    int run = 0;
    for (auto packetSize : o.packetSizes) {
        const auto searchStart = steady_clock::now();
        // The higher of the two receiving styles is the limit the camera is set against, once with
        // every datagram sent by itself and once with UDP GSO runs.
        double limit = 0, segmentedLimit = 0, frameSourceLimit = 0;
        const auto frameBytes = static_cast<std::size_t>(o.width) * o.height * 3;
        auto blast = [&](bool nap, bool segmented, std::size_t sourceBytes) {
            const auto r = rawBlast({.packetSize = packetSize,
                                     .receivers = o.receivers,
                                     .secs = o.seconds,
                                     .nap = nap,
                                     .segmented = segmented,
                                     .sourceBytes = sourceBytes},
                                    run++);
            std::printf(
                "\npacket size %u: raw loopback limit %.0f MB/s per receiver = %.1f fps (receivers %s, %s%s; "
                "%llu messages dropped at full socket buffers)\n",
                packetSize, r.lowestMBs, r.lowestMBs / frameMb,
                nap ? "napping while data flows" : "woken per wait",
                segmented ? "sent in GSO runs" : "sent one by one",
                sourceBytes ? " from a frame-sized buffer" : "", r.dropped);
            return r.lowestMBs;
        };
        // With napping receivers (the higher ones) the median of --raw-samples blasts: one blast's figure
        // moves by a tenth or more from run to run on a shared machine.
        auto median = [&](bool segmented, std::size_t sourceBytes) {
            std::vector<double> figures;
            for (int i = 0; i < o.rawSamples; ++i) figures.push_back(blast(true, segmented, sourceBytes));
            std::sort(figures.begin(), figures.end());
            const double m = figures[figures.size() / 2];
            if (o.rawSamples > 1)
                std::printf("  median of %d: %.0f MB/s = %.1f fps\n", o.rawSamples, m, m / frameMb);
            return m;
        };
        if (o.raw) {
            for (bool segmented : {false, true}) {
                double &into = segmented ? segmentedLimit : limit;
                into = std::max(blast(false, segmented, 0), median(segmented, 0));
            }
            // Also in GSO runs from a frame-sized buffer: the bytes come from memory as the camera's do.
            frameSourceLimit = median(true, frameBytes);
        }
        const double rawFps = limit / frameMb, segmentedFps = segmentedLimit / frameMb;
        const double frameSourceFps = frameSourceLimit / frameMb;
        // With --find-max, the raw path's loss-free rate in GSO runs too: the blasts above send as fast
        // as they can and count what the slowest receiver took, losses or not.
        int lossFreeFps = 0;
        if (o.raw && o.findMax) {
            std::printf("\npacket size %u: the raw path's highest loss-free rate in GSO runs\n", packetSize);
            const int upper = static_cast<int>(std::ceil(1.25 * std::max(segmentedFps, frameSourceFps)));
            lossFreeFps = findRawLossFree(o, packetSize, std::max(upper, 1), run);
            std::printf("\npacket size %u: raw loss-free rate in GSO runs %d fps%s\n", packetSize,
                        lossFreeFps, lossFreeFps >= upper ? " (the top tried: the limit is higher)" : "");
        }
        auto printRatios = [&](int best) {
            if (rawFps > 0)
                std::printf(
                    ", raw limit %.1f fps (ratio %.2f), with GSO %.1f fps (ratio %.2f), with GSO from a "
                    "frame-sized buffer %.1f fps (ratio %.2f)",
                    rawFps, best / rawFps, segmentedFps, segmentedFps > 0 ? best / segmentedFps : 0.0,
                    frameSourceFps, frameSourceFps > 0 ? best / frameSourceFps : 0.0);
            if (lossFreeFps > 0)
                std::printf(", loss-free with GSO %d fps (ratio %.2f)", lossFreeFps,
                            static_cast<double>(best) / lossFreeFps);
        };
        // GSO blasts between the camera's runs in a search, of one cached datagram and from a frame-sized
        // buffer: the machine's copy speed moves over minutes, so the limits are also taken over the same
        // minutes as the camera's runs.
        std::vector<double> alongside, alongsideFrames;
        auto between = [&] {
            if (!o.raw) return;
            alongside.push_back(blast(true, true, 0));
            alongsideFrames.push_back(blast(true, true, frameBytes));
        };
        if (o.findMax) {
            const auto deadline =
                searchStart + duration_cast<steady_clock::duration>(duration<double>(o.budget));
            const int best = findMaxRate(o, packetSize, std::max({rawFps, segmentedFps, double(lossFreeFps)}),
                                         run, deadline, between);
            std::printf("\npacket size %u, %u receivers: highest loss-free rate %d fps", packetSize,
                        o.receivers, best);
            printRatios(best);
            auto printAlongside = [&](std::vector<double> &figures, const char *what) {
                if (figures.empty()) return;
                std::sort(figures.begin(), figures.end());
                const double m = figures[figures.size() / 2] / frameMb;
                std::printf(
                    ", with GSO%s between the camera's runs %.1f fps (median of %zu, %.1f-%.1f; ratio %.2f)",
                    what, m, figures.size(), figures.front() / frameMb, figures.back() / frameMb,
                    m > 0 ? best / m : 0.0);
            };
            printAlongside(alongside, "");
            printAlongside(alongsideFrames, " from a frame-sized buffer");
            std::printf(" (search %.0f s)\n", duration<double>(steady_clock::now() - searchStart).count());
            // GStreamer at the camera's highest loss-free rate (outside the budget: one run).
            if (best > 0 && o.gst && orvyn::bench::haveGstreamer()) {
                std::printf("\npacket size %u, GStreamer at the camera's highest loss-free rate:\n",
                            packetSize);
                const double gstFps = runGstreamer(o, best, packetSize);
                std::printf(
                    "packet size %u: GStreamer's slowest receiver %.1f fps of %d asked (ratio %.2f)\n",
                    packetSize, gstFps, best, gstFps / best);
            } else if (o.gst && !orvyn::bench::haveGstreamer()) {
                std::printf("(no gst-launch-1.0: no GStreamer reference)\n");
            } else if (o.gst) {
                std::printf("(no loss-free rate found: no GStreamer run to set beside it)\n");
            }
            continue;
        }
        int best = 0;
        for (int fps : o.fps) {
            std::printf("\npacket size %u, %d fps:\n", packetSize, fps);
            if (runCamera(o, fps, packetSize, ++run)) best = std::max(best, fps);
            if (o.gst && orvyn::bench::haveGstreamer())
                runGstreamer(o, fps, packetSize);
            else if (o.gst)
                std::printf("  (no gst-launch-1.0: no GStreamer reference)\n");
        }
        std::printf("\npacket size %u: highest loss-free rate tried %d fps", packetSize, best);
        printRatios(best);
        std::printf("\n");
    }
    return 0;
}
