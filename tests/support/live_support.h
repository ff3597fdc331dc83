// Helpers of the tests that stream through the library: its environment, the receiver program run
// as a process (its report read by receiver_report.h), the bare GVCP controller (raw_controller.h),
// and the test pattern cut into the stream's packet places.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_environment.h"
#include "emulator/test_pattern.h"
#include "emulator_process.h"
#include "net/ipv4.h"
#include "net/udp_socket.h"
#include "orvyn_api.h"
#include "protocol/gvcp.h"
#include "protocol/gvsp.h"
#include "protocol/registers.h"
#include "raw_controller.h"
#include "receiver_report.h"

#ifndef ORVYN_LIVE_RECEIVER_EXE
#error "ORVYN_LIVE_RECEIVER_EXE must name the orvyn-live-receiver binary"
#endif

namespace orvyn::testing {

inline const bool liveEnvironmentReady = shortStreamWaitEnvironment();

// An IPv4 address as the registers hold it; 0 for text that is none.
inline std::uint32_t parseAddress(const std::string &ip) {
    return net::parseIpv4(ip).value_or(0);
}

// Runs orvyn-live-receiver in its own process.
class ReceiverProcess {
public:
    ReceiverProcess(std::uint32_t word, double seconds, long maxFrames = 0)
        : process_({ORVYN_LIVE_RECEIVER_EXE, std::to_string(word), std::to_string(seconds),
                    std::to_string(maxFrames)}) {}

    // A receiver started through `launcher` (a command that runs it elsewhere, such as on a simulated
    // host) that adds virtual device `cameraId` for `deviceIp` on `group` first, in its own state
    // folder, as a client on a machine of its own does.
    struct VirtualDevice {
        std::string deviceIp, group;
        int errorHandling = ERROR_HANDLING_REFUSE_INCOMPLETE;
    };
    ReceiverProcess(std::vector<std::string> launcher, std::uint32_t word, double seconds, long maxFrames,
                    std::optional<VirtualDevice> device = std::nullopt)
        : process_([&] {
              auto argv = std::move(launcher);
              for (const auto &a :
                   {std::string(ORVYN_LIVE_RECEIVER_EXE), std::to_string(word), std::to_string(seconds),
                    std::to_string(maxFrames), std::string("2"), std::string("1")})
                  argv.push_back(a);
              if (device) {
                  argv.push_back("--virtual-device");
                  argv.push_back(device->deviceIp);
                  argv.push_back(device->group);
                  argv.push_back(std::to_string(device->errorHandling));
              }
              return argv;
          }()) {}

    // Waits for "live" (true) or a failed open (false).
    bool waitLive(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto line = process_.readLine(timeout);
        if (!line) return false;
        ReceiverReport opening;
        takeReceiverLine(*line, opening);
        failedStatus_ = opening.openStatus;
        return line->rfind("live", 0) == 0;
    }

    ReceiverReport finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto r = readReceiverReport(process_, timeout);
        if (failedStatus_ != 0) r.openStatus = failedStatus_;
        return r;
    }

    ChildProcess &process() { return process_; }

private:
    ChildProcess process_;
    int failedStatus_ = 0;
};

// The test pattern of frames 1..count of one camera, and the places (payload packets) of its stream.
class PatternTable {
public:
    PatternTable(std::uint32_t width, std::uint32_t height, std::uint32_t packetSize, std::uint32_t count)
        : width_(width),
          height_(height),
          layout_(*protocol::makeGvspLayout(width, height, protocol::PIXEL_FORMAT_RGB8, packetSize)) {
        frames_.resize(count + 1);
        for (std::uint32_t n = 1; n <= count; ++n) {
            frames_[n].resize(layout_.payloadSize);
            emulator::renderTestPattern(n, width, height, frames_[n]);
        }
    }
    const protocol::GvspLayout &layout() const { return layout_; }

    // How each place of `image` came about: the frames whose pattern it equals there (empty: none), and
    // whether it is all zero.
    struct Place {
        std::vector<std::uint32_t> frames;
        bool zero = false;
    };
    std::vector<Place> classify(std::span<const std::uint8_t> image) const {
        std::vector<Place> places(layout_.packetCount + 1);
        for (std::uint32_t k = 1; k <= layout_.packetCount; ++k) {
            const auto r = layout_.range(k);
            auto part = image.subspan(r.offset, r.size);
            places[k].zero = std::all_of(part.begin(), part.end(), [](std::uint8_t b) { return b == 0; });
            for (std::uint32_t n = 1; n < frames_.size(); ++n)
                if (std::equal(part.begin(), part.end(), frames_[n].begin() + static_cast<long>(r.offset)))
                    places[k].frames.push_back(n);
        }
        return places;
    }

private:
    std::uint32_t width_, height_;
    protocol::GvspLayout layout_;
    std::vector<std::vector<std::uint8_t>> frames_;
};

// Checks frames a virtual device delivered, in the order seen, and its counters against the definition
// of its error-handling mode; `table` holds every frame number the camera may have sent by then.
inline void expectErrorHandlingHolds(int errorHandling, const std::vector<std::vector<std::uint8_t>> &frames,
                                     const StreamStats &s, const PatternTable &table) {
    const std::uint64_t ended = s.framesComplete + s.framesIncomplete;
    std::size_t mixed = 0, withHoles = 0;
    std::vector<bool> dataSeen;  // a place showed some frame's pixels in an earlier frame
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto places = table.classify(frames[i]);
        dataSeen.resize(places.size(), false);
        // Frames whose pattern matches at every place that is not a hole.
        std::optional<std::set<std::uint32_t>> common;
        bool everyPlaceKnown = true, holes = false, holeAfterData = false;
        for (std::size_t k = 1; k < places.size(); ++k) {
            const auto &p = places[k];
            if (p.frames.empty()) {
                everyPlaceKnown = false;
                EXPECT_TRUE(p.zero) << "place " << k << " holds neither a frame's pixels nor zeros";
                holes = true;
                holeAfterData = holeAfterData || dataSeen[k];
                continue;
            }
            dataSeen[k] = true;
            std::set<std::uint32_t> here(p.frames.begin(), p.frames.end());
            if (!common) {
                common = here;
            } else {
                std::set<std::uint32_t> both;
                std::set_intersection(common->begin(), common->end(), here.begin(), here.end(),
                                      std::inserter(both, both.begin()));
                common = both;
            }
        }
        const bool oneFrame = common && !common->empty();
        mixed += !oneFrame;
        withHoles += holes;
        switch (errorHandling) {
            case ERROR_HANDLING_REFUSE_INCOMPLETE:
                EXPECT_TRUE(oneFrame && everyPlaceKnown) << "only whole frames";
                break;
            case ERROR_HANDLING_IGNORE_ERRORS:
                EXPECT_TRUE(oneFrame) << "one frame, its holes zero";
                break;
            case ERROR_HANDLING_MERGE_ON_COMPLETE:
                EXPECT_TRUE(everyPlaceKnown) << "every place written since the last delivery";
                break;
            case ERROR_HANDLING_MERGE_ON_NEW:
                // Zero only where no data has come yet: once a place got pixels it keeps the newest.
                EXPECT_FALSE(holeAfterData) << "a hole keeps the newest data of its place";
                break;
        }
    }
    ASSERT_FALSE(frames.empty());
    switch (errorHandling) {
        case ERROR_HANDLING_REFUSE_INCOMPLETE:
            EXPECT_GT(s.framesIncomplete, 0u);
            EXPECT_EQ(s.framesDelivered, s.framesComplete) << "incomplete blocks are refused";
            break;
        case ERROR_HANDLING_IGNORE_ERRORS:
            EXPECT_GT(withHoles, 0u);
            EXPECT_GE(s.framesDelivered + 2, ended) << "every block is delivered when it ends";
            break;
        case ERROR_HANDLING_MERGE_ON_COMPLETE:
            EXPECT_GT(mixed, 0u) << "merged images mix blocks";
            EXPECT_LT(s.framesDelivered, ended) << "released only once every place is new";
            break;
        case ERROR_HANDLING_MERGE_ON_NEW:
            EXPECT_GT(mixed, 0u) << "merged images mix blocks";
            EXPECT_GE(s.framesDelivered + 2, ended) << "released at every new block";
            break;
    }
}

inline int setInt(std::uint32_t command, int value) {
    return cameraMulticastControl(0, command, &value, sizeof value);
}

inline VirtualDeviceConfig virtualDevice(const std::string &deviceIp, const std::string &group, int cameraId,
                                         int errorHandling) {
    VirtualDeviceConfig d{};
    auto a = addressBytes(deviceIp), g = addressBytes(group);
    std::copy(a.begin(), a.end(), d.deviceIp);
    std::copy(g.begin(), g.end(), d.multicastIp);
    d.cameraId = cameraId;
    d.errorHandling = errorHandling;
    return d;
}

// Adds a virtual device (passive mode on first) and removes it again when it goes.
class AddedVirtualDevice {
public:
    explicit AddedVirtualDevice(const VirtualDeviceConfig &device) : device_(device) {
        EXPECT_EQ(setInt(MC_SET_PASSIVE_MODE, 1), STATUS_SUCCESS);
        EXPECT_EQ(cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device_, sizeof device_), STATUS_SUCCESS);
    }
    ~AddedVirtualDevice() { cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device_, sizeof device_); }

private:
    VirtualDeviceConfig device_;
};

}  // namespace orvyn::testing

namespace orvyn::testing {

// A UDP port that was free a moment ago.
inline std::uint16_t freePort() {
    auto s = net::UdpSocket::bind({0x7F000001, 0});
    return s ? s->local().port : 0;
}

// A camera opened through the C API in this process, with image memory, as the windows use it.
class LiveCamera {
public:
    explicit LiveCamera(std::uint32_t word) : handle_(word) {
        openStatus_ = cameraOpen(&handle_, nullptr);
        if (openStatus_ != STATUS_SUCCESS) return;
        cameraReadSensorInfo(handle_, &sensor_);
        EXPECT_EQ(cameraAllocateBuffer(handle_, static_cast<int>(sensor_.maxWidth),
                                       static_cast<int>(sensor_.maxHeight), 24, &memory_, &memoryId_),
                  STATUS_SUCCESS);
        EXPECT_EQ(cameraActivateBuffer(handle_, memory_, memoryId_), STATUS_SUCCESS);
        EXPECT_EQ(cameraSetColorMode(handle_, COLOR_MODE_RGB24), STATUS_SUCCESS);
    }
    ~LiveCamera() {
        if (openStatus_ != STATUS_SUCCESS) return;
        cameraStopLive(handle_, 1);
        cameraReleaseBuffer(handle_, memory_, memoryId_);
        cameraClose(handle_);
    }
    LiveCamera(const LiveCamera &) = delete;
    LiveCamera &operator=(const LiveCamera &) = delete;

    int openStatus() const { return openStatus_; }
    std::uint32_t handle() const { return handle_; }
    const SensorInfo &sensor() const { return sensor_; }
    std::size_t frameBytes() const { return std::size_t{sensor_.maxWidth} * sensor_.maxHeight * 3; }
    int startLive() { return cameraStartLive(handle_, 1); }

    // The next frame whose pixels differ from the last one returned, polled until `timeout`.
    std::optional<std::vector<std::uint8_t>> nextFrame(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            char *current = nullptr;
            cameraCurrentBuffer(handle_, &current);
            if (current) {
                std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t *>(current),
                                                    frameBytes());
                const auto sum = emulator::pixelChecksum(image);
                if (sum != lastChecksum_) {
                    lastChecksum_ = sum;
                    return std::vector<std::uint8_t>(image.begin(), image.end());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    StreamStats stats() const {
        StreamStats s{};
        EXPECT_EQ(cameraGetStreamStats(handle_, &s, sizeof s), STATUS_SUCCESS);
        return s;
    }

private:
    std::uint32_t handle_;
    int openStatus_ = -1;
    SensorInfo sensor_{};
    char *memory_ = nullptr;
    int memoryId_ = 0;
    std::optional<std::uint64_t> lastChecksum_;
};

// Checks that `camera` opened, starts live capture and waits for `frames` new frames (20 s each at
// most). Call it inside ASSERT_NO_FATAL_FAILURE: the test stops at the first step that fails.
inline void goLive(LiveCamera &camera, int frames) {
    ASSERT_EQ(camera.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(camera.startLive(), STATUS_SUCCESS);
    for (int i = 0; i < frames; ++i)
        ASSERT_TRUE(camera.nextFrame(std::chrono::seconds(20))) << "frame " << i << " after Start Live";
}

// Prints a measured time into the test's output, where the figures are read from.
inline void reportTiming(const std::string &what, std::chrono::steady_clock::duration took) {
    std::printf("[ timing   ] %s: %.1f ms\n", what.c_str(),
                std::chrono::duration<double, std::milli>(took).count());
}

// Runs `call` and gives its result and how long it took.
template <class Call>
auto timed(Call &&call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    return std::pair{result, std::chrono::steady_clock::now() - start};
}

// The frame number of an intact test pattern image, or nothing when it is not one.
inline std::optional<std::uint32_t> intactFrameNumber(std::span<const std::uint8_t> image, std::uint32_t w,
                                                      std::uint32_t h) {
    auto n = emulator::decodeTestPatternFrameNumber(image, w, h);
    if (!n) return std::nullopt;
    std::vector<std::uint8_t> expected(image.size());
    emulator::renderTestPattern(*n, w, h, expected);
    if (!std::equal(image.begin(), image.end(), expected.begin())) return std::nullopt;
    return n;
}

// Waits for `count` new frames of `camera` (20 s each at most) and checks that each is an intact test
// pattern image of width x height.
inline void expectIntactFrames(LiveCamera &camera, int count, std::uint32_t width, std::uint32_t height) {
    for (int i = 0; i < count; ++i) {
        auto frame = camera.nextFrame(std::chrono::seconds(20));
        ASSERT_TRUE(frame) << "frame " << i << " did not come";
        EXPECT_TRUE(intactFrameNumber(*frame, width, height)) << "frame " << i << " is damaged";
    }
}

// Adds to `numbers` the frame number of every new frame `camera` shows for `duration`, each checked to
// be an intact test pattern image of width x height; `each` runs after every frame. Fails when no new
// frame comes for `gap` or one is damaged.
inline void collectIntactFrames(LiveCamera &camera, std::uint32_t width, std::uint32_t height,
                                std::chrono::milliseconds duration, std::vector<std::uint32_t> &numbers,
                                const std::function<void()> &each = {},
                                std::chrono::milliseconds gap = std::chrono::seconds(2)) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration) {
        auto frame = camera.nextFrame(gap);
        ASSERT_TRUE(frame) << "frames stopped after " << numbers.size();
        auto n = intactFrameNumber(*frame, width, height);
        ASSERT_TRUE(n) << "frame " << numbers.size() << " delivered with damage";
        numbers.push_back(*n);
        if (each) each();
    }
}

}  // namespace orvyn::testing
