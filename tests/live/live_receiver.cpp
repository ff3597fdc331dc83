// A receiving program for the live tests and the benchmark: opens a camera (device ID | 0x8000, or a
// virtual device's camera ID) through libOrvyn_api_64 as the windows do, starts live capture and polls
// cameraCurrentBuffer until a time or frame count is reached, checking every new frame against the test
// pattern of its number (VERIFY 0: only fetch, as a window does).
// Usage: orvyn-live-receiver WORD SECONDS [MAX_FRAMES [POLL_MS [VERIFY]]]
// Prints "live W H" once capturing, then "frames N1 N2 ..." (intact frames in the order seen),
// "damaged K", and "stats" with the library's counters; exits 0, or 1 when the open failed.
#include <sys/resource.h>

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

using namespace std::chrono;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orvyn-live-receiver WORD SECONDS [MAX_FRAMES [POLL_MS [VERIFY]]]\n");
        return 2;
    }
    std::uint32_t handle = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const double seconds = std::atof(argv[2]);
    const long maxFrames = argc > 3 ? std::atol(argv[3]) : 0;
    const int pollMs = argc > 4 ? std::atoi(argv[4]) : 2;
    const bool verify = argc > 5 ? std::atoi(argv[5]) != 0 : true;

    int status = cameraOpen(&handle, nullptr);
    if (status != STATUS_SUCCESS) {
        std::printf("open failed %d\n", status);
        return 1;
    }
    SensorInfo sensor{};
    cameraReadSensorInfo(handle, &sensor);
    const std::uint32_t w = sensor.maxWidth, h = sensor.maxHeight;
    char *memory = nullptr;
    int memoryId = 0;
    if (cameraAllocateBuffer(handle, static_cast<int>(w), static_cast<int>(h), 24, &memory, &memoryId) != 0) {
        std::printf("allocate failed\n");
        return 1;
    }
    cameraActivateBuffer(handle, memory, memoryId);
    cameraSetColorMode(handle, COLOR_MODE_RGB24);
    status = cameraStartLive(handle, 1);
    std::printf("live %u %u %d\n", w, h, status);
    std::fflush(stdout);

    const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
    std::vector<std::uint8_t> expected(bytes);
    std::vector<std::uint32_t> intact;
    long damaged = 0;
    std::optional<std::uint64_t> lastChecksum;
    const auto start = steady_clock::now();
    const double cpuStart = cpuSeconds();
    const auto end = start + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (steady_clock::now() < end && (maxFrames == 0 || static_cast<long>(intact.size()) < maxFrames)) {
        char *current = nullptr;
        cameraCurrentBuffer(handle, &current);
        if (current && verify) {
            std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t *>(current), bytes);
            const std::uint64_t checksum = orvyn::emulator::pixelChecksum(image);
            if (checksum != lastChecksum) {  // a new frame
                lastChecksum = checksum;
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
    cameraStopLive(handle, 1);
    StreamStats s{};
    cameraGetStreamStats(handle, &s, sizeof s);
    cameraReleaseBuffer(handle, memory, memoryId);
    cameraClose(handle);

    std::string list = "frames";
    for (auto n : intact) list += " " + std::to_string(n);
    std::printf("%s\n", list.c_str());
    std::printf("damaged %ld\n", damaged);
    std::printf(
        "stats complete=%llu incomplete=%llu dropped=%llu delivered=%llu received=%llu lost=%llu "
        "resent=%llu bad=%llu\n",
        static_cast<unsigned long long>(s.framesComplete),
        static_cast<unsigned long long>(s.framesIncomplete), static_cast<unsigned long long>(s.framesDropped),
        static_cast<unsigned long long>(s.framesDelivered),
        static_cast<unsigned long long>(s.packetsReceived), static_cast<unsigned long long>(s.packetsLost),
        static_cast<unsigned long long>(s.packetsResent), static_cast<unsigned long long>(s.packetsBad));
    std::printf("cpu %.3f wall %.3f\n", cpu, wall);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}
