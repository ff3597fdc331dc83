// A receiving program for the live tests, the benchmark and the soak: opens a camera (device ID | 0x8000,
// or a virtual device's camera ID) through libOrvyn_api_64 as the windows do, starts live capture and polls
// cameraCurrentBuffer until a time or frame count is reached, checking every new frame against the test
// pattern of its number (VERIFY 0: only fetch, as a window does).
// Usage: orvyn-live-receiver WORD SECONDS [MAX_FRAMES [POLL_MS [VERIFY]]] [--restart-every S]
//        [--report-every S]
// Prints "live W H" once capturing, then "frames N1 N2 ..." (intact frames in the order seen),
// "damaged K", and "stats" with the library's counters; exits 0, or 1 when the open failed.
// --restart-every stops and starts live capture every S seconds, as a controlling program does when its
// user presses Stop Live and Start Live; when the camera is gone (a restart: no new frame for 2 s) the
// camera is closed and opened again, at once and then every 2 s until it streams. --report-every prints a
// "sample" line every S seconds with the counters so far, summed over every open. --virtual-device makes
// WORD a camera ID: the receiver turns the passive mode on and adds that virtual device first (in
// ORVYN_STATE_DIR, as a client on a machine of its own does), and removes it at the end.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator/test_pattern.h"
#include "orvyn_api.h"
#include "stream_counters.h"

using namespace std::chrono;

namespace {

constexpr auto kSilentAfter = seconds(2);  // with --restart-every: no new frame this long, the camera is gone

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string statsText(const StreamStats &s) {
    return orvyn::streamCountersText(s, [](const orvyn::StreamCounter &c) { return std::string(c.word); });
}

// One open of the camera with its image memory; closes what it opened.
class Session {
public:
    explicit Session(std::uint32_t word) : handle_(word) {
        status_ = cameraOpen(&handle_, nullptr);
        if (status_ != STATUS_SUCCESS) return;
        opened_ = true;
        cameraReadSensorInfo(handle_, &sensor_);
        if (cameraAllocateBuffer(handle_, static_cast<int>(sensor_.maxWidth),
                                 static_cast<int>(sensor_.maxHeight), 24, &memory_,
                                 &memoryId_) != STATUS_SUCCESS) {
            status_ = STATUS_OUT_OF_MEMORY;
            return;
        }
        cameraActivateBuffer(handle_, memory_, memoryId_);
        cameraSetColorMode(handle_, COLOR_MODE_RGB24);
    }
    ~Session() {
        if (!opened_) return;
        cameraStopLive(handle_, 1);
        if (memory_) cameraReleaseBuffer(handle_, memory_, memoryId_);
        cameraClose(handle_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int status() const { return status_; }
    std::uint32_t handle() const { return handle_; }
    std::uint32_t width() const { return sensor_.maxWidth; }
    std::uint32_t height() const { return sensor_.maxHeight; }
    StreamStats stats() const {
        StreamStats s{};
        cameraGetStreamStats(handle_, &s, sizeof s);
        return s;
    }

private:
    std::uint32_t handle_;
    int status_ = STATUS_SUCCESS;
    bool opened_ = false;
    SensorInfo sensor_{};
    char *memory_ = nullptr;
    int memoryId_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Opens a camera through the camera library, captures live and checks every frame"};
    std::string wordText;
    double seconds = 0;
    long maxFrames = 0;
    int pollMs = 2;
    int verifyFlag = 1;
    double restartEvery = 0, reportEvery = 0;
    app.add_option("word", wordText, "device ID | 0x8000, or a camera ID")->required();
    app.add_option("seconds", seconds, "how long to capture")->required();
    app.add_option("max-frames", maxFrames, "stop after this many intact frames (0: no limit)");
    app.add_option("poll-ms", pollMs, "milliseconds between reads of the current buffer");
    app.add_option("verify", verifyFlag, "1: check every frame against the test pattern, 0: only fetch");
    app.add_option("--restart-every", restartEvery, "stop and start live capture every S seconds");
    app.add_option("--report-every", reportEvery, "print a sample line every S seconds");
    std::vector<std::string> device;
    app.add_option("--virtual-device", device,
                   "add virtual device WORD first: DEVICE_IP GROUP ERROR_HANDLING")
        ->expected(3);
    CLI11_PARSE(app, argc, argv);
    const std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(wordText.c_str(), nullptr, 0));
    const bool verify = verifyFlag != 0;

    std::optional<VirtualDeviceConfig> added;
    if (!device.empty()) {
        VirtualDeviceConfig d{};
        in_addr a{}, g{};
        if (::inet_pton(AF_INET, device[0].c_str(), &a) != 1 ||
            ::inet_pton(AF_INET, device[1].c_str(), &g) != 1) {
            std::fprintf(stderr, "orvyn-live-receiver: %s or %s is no IPv4 address\n", device[0].c_str(),
                         device[1].c_str());
            return 2;
        }
        std::memcpy(d.deviceIp, &a.s_addr, 4);
        std::memcpy(d.multicastIp, &g.s_addr, 4);
        d.cameraId = static_cast<std::int32_t>(word);
        d.errorHandling = std::atoi(device[2].c_str());
        int on = 1;
        const int passive = cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &on, sizeof on);
        const int add = cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &d, sizeof d);
        if (passive != STATUS_SUCCESS || add != STATUS_SUCCESS) {
            std::printf("open failed %d\n", passive != STATUS_SUCCESS ? passive : add);
            return 1;
        }
        added = d;
    }
    struct Removal {
        std::optional<VirtualDeviceConfig> &device;
        ~Removal() {
            if (device) cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &*device, sizeof *device);
        }
    } removal{added};

    auto session = std::make_unique<Session>(word);
    if (session->status() != STATUS_SUCCESS) {
        std::printf("open failed %d\n", session->status());
        return 1;
    }
    const std::uint32_t w = session->width(), h = session->height();
    int status = cameraStartLive(session->handle(), 1);
    std::printf("live %u %u %d\n", w, h, status);
    std::fflush(stdout);

    const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
    std::vector<std::uint8_t> expected(bytes);
    std::vector<std::uint32_t> intact;
    long damaged = 0, restarts = 0, reopens = 0;
    StreamStats closed{};  // counters of the opens that ended
    // The checksum of the frame seen last; none after a reopen, so the next frame counts as new.
    std::uint64_t lastChecksum = 0;
    bool haveChecksum = false;
    const auto start = steady_clock::now();
    const double cpuStart = cpuSeconds();
    const auto end = start + duration_cast<steady_clock::duration>(duration<double>(seconds));
    const auto every = [](double s) { return duration_cast<steady_clock::duration>(duration<double>(s)); };
    auto nextRestart = start + every(restartEvery);
    auto nextReport = start + every(reportEvery);
    auto lastFrame = start;
    auto nextReopen = start;
    auto total = [&] {
        StreamStats s = closed;
        if (session) orvyn::addStats(s, session->stats());
        return s;
    };

    while (steady_clock::now() < end && (maxFrames == 0 || static_cast<long>(intact.size()) < maxFrames)) {
        const auto now = steady_clock::now();
        // A camera that went silent for longer than a restart takes (it restarted itself) is opened anew
        // at once, as a user would press Start Live again, and tried again every 2 s until it streams.
        const bool silent = restartEvery > 0 && verify && now - lastFrame > kSilentAfter && now >= nextReopen;
        if (restartEvery > 0 && (now >= nextRestart || silent)) {
            bool live = !silent;
            if (now >= nextRestart) {
                nextRestart = now + every(restartEvery);
                ++restarts;
                live = session && cameraStopLive(session->handle(), 1) == STATUS_SUCCESS &&
                       cameraStartLive(session->handle(), 1) == STATUS_SUCCESS;
            }
            if (!live || silent || now - lastFrame > every(restartEvery)) {
                nextReopen = now + kSilentAfter;
                if (session) orvyn::addStats(closed, session->stats());
                session.reset();
                auto again = std::make_unique<Session>(word);
                if (again->status() == STATUS_SUCCESS &&
                    cameraStartLive(again->handle(), 1) == STATUS_SUCCESS) {
                    session = std::move(again);
                    ++reopens;
                }
                haveChecksum = false;
            }
        }
        if (reportEvery > 0 && now >= nextReport) {
            nextReport = now + every(reportEvery);
            std::printf("sample intact=%zu damaged=%ld restarts=%ld reopens=%ld %s\n", intact.size(), damaged,
                        restarts, reopens, statsText(total()).c_str());
            std::fflush(stdout);
        }
        char *current = nullptr;
        if (session) cameraCurrentBuffer(session->handle(), &current);
        if (current && verify) {
            std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t *>(current), bytes);
            const std::uint64_t checksum = orvyn::emulator::pixelChecksum(image);
            if (!haveChecksum || checksum != lastChecksum) {  // a new frame
                lastChecksum = checksum;
                haveChecksum = true;
                lastFrame = now;
                auto number = orvyn::emulator::decodeTestPatternFrameNumber(image, w, h);
                bool ok = false;
                if (number) {
                    orvyn::emulator::renderTestPattern(*number, w, h, expected);
                    ok = orvyn::emulator::pixelChecksum(expected) == checksum;
                }
                if (ok)
                    intact.push_back(*number);
                else
                    ++damaged;
            }
        }
        std::this_thread::sleep_for(milliseconds(pollMs));
    }
    const double wall = duration<double>(steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;

    // Read once the stream has stopped, so that no block ends between this read and the close's log.
    if (session) cameraStopLive(session->handle(), 1);
    const StreamStats s = total();
    session.reset();

    std::string list = "frames";
    for (auto n : intact) list += " " + std::to_string(n);
    std::printf("%s\n", list.c_str());
    std::printf("damaged %ld\n", damaged);
    std::printf("stats %s\n", statsText(s).c_str());
    std::printf("cpu %.3f wall %.3f\n", cpu, wall);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}
