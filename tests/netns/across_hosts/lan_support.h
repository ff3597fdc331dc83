// Helpers of the tests on simulated hosts: a network made for the test (skipped without root, failed
// when root cannot make it), and the library's settings for the host this test process sits on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "live_support.h"
#include "simulated_network.h"

namespace orvyn::testing {

inline constexpr std::uint32_t lanByDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

// The camera's options; the packet size is left to the controller's library, which finds it.
inline std::vector<std::string> lanCameraArgs(int deviceId, std::uint32_t width, std::uint32_t height,
                                              int fps, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--device-id", std::to_string(deviceId), "--width", std::to_string(width),
                               "--height",    std::to_string(height),   "--fps",   std::to_string(fps)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The camera on host 0 of `net`.
inline EmulatorProcess cameraOn(const SimulatedNetwork &net, std::vector<std::string> args) {
    return EmulatorProcess(net.address(0), std::move(args), std::chrono::seconds(20), net.onHost(0, {}));
}

// What a program on host `h` runs with: the host's address as its interface and a state folder of its
// own.
inline std::vector<std::string> programOn(const SimulatedNetwork &net, int h, const TempDir &state) {
    return net.onHost(h, {},
                      {"ORVYN_INTERFACE=" + net.address(h), "ORVYN_STATE_DIR=" + state.path().string(),
                       "ORVYN_GVCP_PORT=" + std::to_string(processPort())});
}

// The packet size the controller settled on, read from the camera's SCPS0 by a bare GVCP reader on
// host `h`.
inline std::uint32_t packetSizeSeenFrom(const SimulatedNetwork &net, int h) {
    InsideNamespace inside(net.host(h));
    RawController reader(net.address(0), net.addressValue(h));
    return reader.read(protocol::reg::SCPS0).value_or(0) & 0xFFFF;
}

// Frames one receiver saw: at most `missingShare` of the numbers in its span are missing (a poll held
// up on a loaded machine), and none was damaged.
inline void expectWholeRun(const ReceiverReport &r, std::size_t minimum, double missingShare,
                           const std::string &who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(r.openStatus, 0) << r.stderrText;
    EXPECT_EQ(r.damaged, 0) << "frames delivered with damage";
    ASSERT_GE(r.frames.size(), minimum) << r.stderrText;
    EXPECT_TRUE(std::is_sorted(r.frames.begin(), r.frames.end())) << "frames go forward";
    const auto span = r.frames.back() - r.frames.front() + 1;
    EXPECT_LE(static_cast<double>(span - r.frames.size()), missingShare * span)
        << "frames " << r.frames.front() << ".." << r.frames.back() << ", seen " << r.frames.size();
    EXPECT_EQ(r.stats.at("incomplete"), 0u);
    EXPECT_EQ(r.stats.at("bad"), 0u);
}

// A passive receiver on host `h` (camera ID 100, refusing incomplete frames) of the camera on host 0 and
// its group, capturing for `seconds`, once live; nothing (with the reason added to the test's failures)
// when it did not get live.
inline std::unique_ptr<ReceiverProcess> passiveOn(const SimulatedNetwork &net, int h, const TempDir &state,
                                                  const std::string &group, double seconds,
                                                  long maxFrames = 0) {
    auto r = std::make_unique<ReceiverProcess>(
        programOn(net, h, state), 100, seconds, maxFrames,
        ReceiverProcess::VirtualDevice{net.address(0), group, ERROR_HANDLING_REFUSE_INCOMPLETE});
    if (r->waitLive()) return r;
    ADD_FAILURE() << "the passive receiver on host " << h
                  << " did not get live: " << r->process().stderrText();
    return nullptr;
}

// Puts this test process's library on host `h`: the calling thread (and so every socket and thread the
// library makes at its first call) in the host's namespace, and the host's address as ORVYN_INTERFACE.
// Made before the test's first library call; each test runs in a process of its own.
class LibraryOnHost {
public:
    LibraryOnHost(const SimulatedNetwork &net, int h) : inside_(net.host(h)) {
        EXPECT_TRUE(inside_.inside());
        ::setenv("ORVYN_INTERFACE", net.address(h).c_str(), 1);
    }

private:
    InsideNamespace inside_;
};

// The road most fault tests run on: this test process's library on host 1 as the controller, live, and
// a passive receiver on host 2 capturing for `clientSeconds`. `master` may be reset early to close it.
struct ControllerAndPassive {
    explicit ControllerAndPassive(const SimulatedNetwork &network) : net(network), library(network, 1) {}

    // Opens device `deviceId` and starts live capture, then the passive receiver of `group`.
    void start(std::uint32_t deviceId, const std::string &group, double clientSeconds) {
        master.emplace(lanByDevice(deviceId));
        ASSERT_EQ(master->openStatus(), STATUS_SUCCESS);
        ASSERT_EQ(master->startLive(), STATUS_SUCCESS);
        client = passiveOn(net, 2, clientState, group, clientSeconds);
        ASSERT_TRUE(client);
    }

    const SimulatedNetwork &net;
    LibraryOnHost library;
    std::optional<LiveCamera> master;
    TempDir clientState;
    std::unique_ptr<ReceiverProcess> client;
};

}  // namespace orvyn::testing
