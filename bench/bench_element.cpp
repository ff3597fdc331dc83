// Bench of the GStreamer element (not a test): one orvyn-camera multicasting on loopback, its controller
// (an orvyn-live-receiver), and, side by side on that same stream as passive receivers of one virtual
// device, the library's own receiver (an orvyn-live-receiver polling every 1 ms, so it copies every
// frame), `orvynsrc ! fakesink sync=false` and `orvynsrc ! fakesink sync=true`; then GStreamer's own
// `videotestsrc pattern=black ! rtpvrawpay ! multiudpsink` / `udpsrc ! rtpvrawdepay ! fakesink` at the
// same size, rate and packet size (the black pattern costs the sender about what a pre-rendered frame
// does, as the camera sends one). Prints each one's frames and CPU of a core and the element's ratios
// to the library's receiver and to GStreamer's; the goal is the element within 5 points of a core of the
// library's receiver, and every frame through the synced sink or each one not pushed counted. With a
// `--pixel-format` other than RGB8 the element gives the camera's own form (GRAY8, video/x-bayer, ...)
// and one more run asks it for RGB (the library converting in its copy), to compare the two.
//
// Usage: bench_element [--width 1920] [--height 1200] [--fps 60] [--packet-size 8192] [--seconds 4]
//                      [--pixel-format RGB8]
// Every process it starts is ended by its PID; every run is bounded by --seconds.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <regex>
#include <set>

#include "emulator_process.h"
#include "orvyn_api.h"
#include "stream_bench_options.h"
#include "stream_bench_support.h"

using namespace orvyn::testing;
using orvyn::bench::processCpu;
using namespace std::chrono;

namespace {

// The shared stream options and the camera's pixel format.
struct Options : orvyn::bench::StreamOptions {
    std::string pixelFormat = "RGB8";
};

// A gst-launch-1.0 of orvynsrc on the virtual device, its buffers printed by fakesink, its messages by -m.
struct ElementRun {
    std::string label;
    std::unique_ptr<ChildProcess> process;
    std::vector<unsigned long long> offsets;  // block ids of the buffers inside the window
    unsigned long long skipped = 0;           // frames the element said it could not take (frames-skipped)
    double cpu0 = 0, cpu = 0;
    bool inWindow = false;

    void take(const std::string &line) {
        static const std::regex offset(R"(last-message = chain .*offset: (\d+),)");
        static const std::regex skip(R"(frames-skipped=\(guint64\)(\d+))");
        std::smatch m;
        if (inWindow && std::regex_search(line, m, offset)) offsets.push_back(std::stoull(m[1]));
        if (inWindow && std::regex_search(line, m, skip)) skipped += std::stoull(m[1]);
    }
    void drain() {
        while (auto line = process->readLine(milliseconds(2))) take(*line);
    }
    // Frames the element did not push between its first and last buffer of the window.
    unsigned long long missing() const {
        return offsets.size() < 2 ? 0 : offsets.back() - offsets.front() + 1 - offsets.size();
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    CLI::App app{"bench_element: orvynsrc beside the library's receiver and GStreamer's RTP pipeline",
                 "bench_element"};
    orvyn::bench::addStreamOptions(app, o, {});
    app.add_option("--pixel-format", o.pixelFormat, "the camera's pixel format (as orvyn-camera names it)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    const int fps = o.fps.front();
    const std::uint32_t packetSize = o.packetSizes.front();
    if (!orvyn::bench::haveGstreamer()) {
        std::printf("gst-launch-1.0 is not installed\n");
        return 77;
    }
    TempDir state;
    ::setenv("ORVYN_GVCP_PORT", std::to_string(processPort()).c_str(), 1);
    ::setenv("ORVYN_INTERFACE", "127.0.0.1", 1);
    ::setenv("ORVYN_STATE_DIR", state.path().c_str(), 1);
    ::setenv("ORVYN_PACKET_SIZE", std::to_string(packetSize).c_str(), 1);
    if (!std::getenv("GST_PLUGIN_PATH")) ::setenv("GST_PLUGIN_PATH", ORVYN_GST_PLUGIN_DIR, 1);

    const int deviceId = 5900;
    const std::string group = "239.254." + std::to_string(::getpid() & 0xFF) + ".200";
    EmulatorProcess camera(testAddress(230),
                           {"--device-id", std::to_string(deviceId), "--width", std::to_string(o.width),
                            "--height", std::to_string(o.height), "--fps", std::to_string(fps),
                            "--packet-size", std::to_string(packetSize), "--heartbeat-ms", "10000",
                            "--multicast", "on", "--multicast-ip", group, "--pixel-format", o.pixelFormat});
    // The controller outlives the passive window: their start-up, the window, their ends.
    const double controllerSeconds = o.seconds + 8;
    ChildProcess master({ORVYN_LIVE_RECEIVER_EXE, std::to_string(deviceId | SELECT_BY_DEVICE_ID),
                         std::to_string(controllerSeconds), "0", "20", "0"});
    if (auto l = master.readLine(seconds(30)); !l || l->rfind("live", 0) != 0) {
        std::printf("controller did not start: %s\n", master.stderrText().c_str());
        return 1;
    }
    VirtualDeviceConfig device{};
    const auto ip = addressBytes(camera.ip()), g = addressBytes(group);
    std::copy(ip.begin(), ip.end(), device.deviceIp);
    std::copy(g.begin(), g.end(), device.multicastIp);
    device.cameraId = 200;
    device.errorHandling = ERROR_HANDLING_REFUSE_INCOMPLETE;
    int on = 1;
    cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &on, sizeof on);
    if (cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device, sizeof device) != STATUS_SUCCESS) {
        std::printf("cannot add the virtual device\n");
        return 1;
    }

    const std::string gst = orvyn::bench::gstPath();
    std::vector<ElementRun> elements;
    const auto addElement = [&](const std::string &label, std::vector<std::string> between,
                                const char *sync) {
        ElementRun e;
        e.label = label;
        std::vector<std::string> argv{
            gst, "-v", "-m", "orvynsrc", "camera-id=" + std::to_string(device.cameraId), "!"};
        for (auto &b : between) argv.insert(argv.end(), {b, "!"});
        argv.insert(argv.end(), {"fakesink", "silent=false", std::string("sync=") + sync});
        e.process = std::make_unique<ChildProcess>(argv);
        elements.push_back(std::move(e));
    };
    for (const char *sync : {"false", "true"})
        addElement(std::string("orvynsrc ! fakesink sync=") + sync, {}, sync);
    if (o.pixelFormat != "RGB8")
        addElement("orvynsrc ! RGB ! fakesink sync=false", {"video/x-raw,format=RGB"}, "false");
    // The library's receiver, passive on the same virtual device, running the window from when it is up.
    ChildProcess library(
        {ORVYN_LIVE_RECEIVER_EXE, std::to_string(device.cameraId), std::to_string(o.seconds), "0", "1", "0"});
    if (auto l = library.readLine(seconds(30)); !l || l->rfind("live", 0) != 0) {
        std::printf("the library's passive receiver did not start: %s\n", library.stderrText().c_str());
        return 1;
    }
    // The elements' window: the same length, from the same moment, after a second for them to settle.
    const auto up = steady_clock::now();
    while (steady_clock::now() - up < seconds(1))
        for (auto &e : elements) e.drain();
    for (auto &e : elements) {
        e.drain();
        e.inWindow = true;
        e.cpu0 = processCpu(e.process->pid());
    }
    const auto t0 = steady_clock::now();
    while (steady_clock::now() - t0 < duration<double>(o.seconds))
        for (auto &e : elements) e.drain();
    const double wall = duration<double>(steady_clock::now() - t0).count();
    for (auto &e : elements) {
        e.cpu = processCpu(e.process->pid()) - e.cpu0;
        e.drain();
        e.inWindow = false;
        e.process->stop(SIGINT);
    }
    const auto lib = orvyn::testing::readReceiverReport(library, seconds(60), seconds(20));
    cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device, sizeof device);
    master.stop(SIGTERM);

    std::printf(
        "element bench: %ux%u %s @ %d fps, packets of %u bytes, %.0f s window, passive receivers "
        "of one stream side by side\n",
        o.width, o.height, o.pixelFormat.c_str(), fps, packetSize, o.seconds);
    std::printf("  %-36s %9s %11s %10s %9s\n", "receiver", "fps", "not pushed", "counted", "CPU %");
    const double libCpu = lib.wall > 0 ? 100.0 * lib.cpu / lib.wall : 0;
    if (lib.ok)
        std::printf("  %-36s %9.1f %11s %10s %9.1f\n", "library (orvyn-live-receiver, 1 ms poll)",
                    static_cast<double>(lib.stats.at("delivered")) / lib.wall, "-", "-", libCpu);
    else
        std::printf("  library receiver: no report\n");
    for (const auto &e : elements)
        std::printf("  %-36s %9.1f %11llu %10llu %9.1f\n", e.label.c_str(),
                    static_cast<double>(e.offsets.size()) / wall, e.missing(), e.skipped,
                    100.0 * e.cpu / wall);

    const auto ref =
        orvyn::bench::runGstreamerReference({o.width, o.height, fps, packetSize, 1, o.seconds, "black"});
    const double gstCpu = ref.receivers.empty() ? 0 : ref.receivers.front().cpuPercent;
    std::printf("  %-36s %9.1f %11s %10s %9.1f   (sender, pattern=black: %.1f %%)\n",
                "udpsrc ! rtpvrawdepay ! fakesink", ref.receivers.empty() ? 0.0 : ref.receivers.front().fps,
                "-", "-", gstCpu, ref.senderCpuPercent);

    const double elementCpu = 100.0 * elements.front().cpu / wall;
    std::printf(
        "\nratios: orvynsrc / library receiver %.2f (%+.1f points of a core; goal within 5), "
        "orvynsrc / GStreamer's receiver %.2f\n",
        libCpu > 0 ? elementCpu / libCpu : 0.0, elementCpu - libCpu, gstCpu > 0 ? elementCpu / gstCpu : 0.0);
    const auto &synced = elements[1];
    std::printf("synced sink: %zu frames pushed, %llu not pushed, %llu of them counted by the element%s\n",
                synced.offsets.size(), synced.missing(), synced.skipped,
                synced.missing() == synced.skipped ? "" : " (MISMATCH)");
    return 0;
}
