// The packet size a controller finds: the search on a scripted path, then test packets from real
// orvyn-camera processes on loopback, whose --mtu stands for the camera's own limit.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <ostream>
#include <random>
#include <set>

#include "emulator_process.h"
#include "lib/camera_library.h"
#include "lib/discovery.h"
#include "lib/packet_size_probe.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
namespace reg = orvyn::protocol::reg;

namespace {

struct SearchCase {
    const char *name;
    std::uint32_t upper;  // the interface's MTU
    std::uint32_t path;   // the largest size that crosses the path; 0 = no test packets at all
    std::uint32_t expected;
};

std::ostream &operator<<(std::ostream &os, const SearchCase &c) {
    return os << c.name;
}

class PacketSizeSearch : public ::testing::TestWithParam<SearchCase> {};

}  // namespace

TEST_P(PacketSizeSearch, findsTheLargestSizeThatCrossesInFewProbes) {
    const auto &c = GetParam();
    std::set<std::uint32_t> asked;
    int probes = 0;
    const auto found = searchLargestPacketSize(c.upper, [&](std::uint32_t size) {
        ++probes;
        asked.insert(size);
        EXPECT_LE(size, std::min<std::uint32_t>(c.upper, 65535)) << "never above the interface's MTU";
        return size <= c.path;
    });
    EXPECT_EQ(found, c.expected);
    const int sizes = 1 + static_cast<int>(std::size(kCommonPathSizes)) + 1 + kMaxProbeSteps;
    EXPECT_LE(probes, 2 * sizes) << "bounded: the MTU, the common sizes, one more byte, the bisection";
    EXPECT_LE(asked.size(), static_cast<std::size_t>(sizes));
    if (c.expected == c.path && c.path == c.upper) {
        EXPECT_EQ(probes, 1) << "the usual answer costs one packet";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PacketSizeSearch,
                         ::testing::Values(SearchCase{"loopbackTakesTheLargest", 65536, 65535, 65535},
                                           SearchCase{"uniformEthernet", 1500, 1500, 1500},
                                           SearchCase{"uniformJumbo", 9000, 9000, 9000},
                                           SearchCase{"jumboHostOnAnEthernetPath", 9000, 1500, 1500},
                                           SearchCase{"loopbackToASmallCamera", 65536, 576, 576},
                                           SearchCase{"oddPathMtu", 9000, 4321, 4321},
                                           SearchCase{"tunnelBelowEthernet", 1500, 1420, 1420},
                                           SearchCase{"loopbackToAnEthernetCamera", 65536, 1500, 1500},
                                           SearchCase{"noTestPackets", 9000, 0, 0},
                                           SearchCase{"pathBelowTheFloor", 1500, 500, 0},
                                           SearchCase{"interfaceBelowTheFloor", 500, 500, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PacketSizeSearch, aCommonPathSizeIsFoundInAFewProbes) {
    int probes = 0;
    EXPECT_EQ(searchLargestPacketSize(65535, [&](std::uint32_t size) { return ++probes, size <= 1500; }),
              1500u);
    // 65535, 9000, 8192 and 4096 twice each, 1500 once, 1501 twice.
    EXPECT_EQ(probes, 11);
}

TEST(PacketSizeSearch, aLostTestPacketNeverYieldsASizeThatDoesNotFit) {
    // 20 % of the test packets lost: the result may come out smaller, never larger than the path.
    // A size is asked again before it counts as too large, so most searches still end exact.
    std::mt19937 random(7);
    int exact = 0;
    for (int run = 0; run < 200; ++run) {
        const std::uint32_t path = 1500 + static_cast<std::uint32_t>(random() % 7500);
        const auto found = searchLargestPacketSize(
            9000, [&](std::uint32_t size) { return size <= path && random() % 5 != 0; });
        EXPECT_LE(found, path) << "run " << run;
        if (found == path) ++exact;
    }
    std::cout << exact << " of 200 searches exact under 20 % loss\n";
    EXPECT_GE(exact, 100);
    // The interface's own MTU is asked twice, so one lost packet of the usual answer costs nothing.
    int calls = 0;
    EXPECT_EQ(searchLargestPacketSize(1500, [&](std::uint32_t) { return ++calls == 2; }), 1500u);
}

namespace {

Settings testSettings() {
    Settings s;
    s.gvcpPort = processPort();
    return s;
}

// A camera found by discovery with control taken, as the library opens one.
struct ControlledCamera {
    explicit ControlledCamera(std::uint32_t deviceId) {
        found = findCamera(testSettings(), {CameraQuery::By::DeviceId, deviceId});
        if (found) taken = static_cast<bool>(found->client->writeRegister(reg::CCP, reg::CCP_CONTROL));
    }
    std::uint32_t scps0() {
        std::uint32_t v = 0;
        EXPECT_TRUE(found->client->readRegister(reg::SCPS0, v));
        return v;
    }
    std::optional<DiscoveredCamera> found;
    bool taken = false;
};

struct CameraMtuCase {
    const char *name;
    std::optional<std::uint32_t> mtu;  // --mtu of the camera
    std::uint32_t expected;
};

std::ostream &operator<<(std::ostream &os, const CameraMtuCase &c) {
    return os << c.name;
}

class PacketSizeProbe : public ::testing::TestWithParam<CameraMtuCase> {};

}  // namespace

TEST_P(PacketSizeProbe, testPacketsFromTheCameraGiveItsLimitAndTheChannelCloses) {
    const auto &c = GetParam();
    const int index = static_cast<int>(std::hash<std::string>{}(c.name) % 50);
    std::vector<std::string> args{"--device-id", std::to_string(3500 + index)};
    if (c.mtu) args.insert(args.end(), {"--mtu", std::to_string(*c.mtu)});
    EmulatorProcess cam(testAddress(150 + index), args);
    ControlledCamera camera(3500 + index);
    ASSERT_TRUE(camera.found && camera.taken);
    EXPECT_EQ(camera.found->local.name, "lo");

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(settlePacketSize(*camera.found->client, camera.found->local, testSettings()), Outcome::Ok);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(camera.scps0(), reg::SCPS_DO_NOT_FRAGMENT | c.expected);
    std::uint32_t port = 1;
    ASSERT_TRUE(camera.found->client->readRegister(reg::SCP0, port));
    EXPECT_EQ(port, 0u) << "the probe leaves the stream channel closed";
    // A loose behaviour bound for a loaded machine; the figures are in docs/performance.md.
    EXPECT_LT(took, std::chrono::seconds(2)) << "the probe is a few round trips and short waits";
}

INSTANTIATE_TEST_SUITE_P(Table, PacketSizeProbe,
                         ::testing::Values(CameraMtuCase{"loopbackFindsTheLargestSize", std::nullopt, 65535},
                                           CameraMtuCase{"cameraOfAnEthernet", 1500, 1500},
                                           CameraMtuCase{"cameraOfAnOddMtu", 4321, 4321},
                                           CameraMtuCase{"smallestCamera", 576, 576}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PacketSizeProbeOverride, packetSizeSettingIsWrittenWithoutTestPackets) {
    EmulatorProcess cam(testAddress(210), {"--device-id", "3560", "--mtu", "1500"});
    ControlledCamera camera(3560);
    ASSERT_TRUE(camera.found && camera.taken);
    Settings s = testSettings();
    s.packetSize = 1400;  // the setting is taken as given
    ASSERT_EQ(settlePacketSize(*camera.found->client, camera.found->local, s), Outcome::Ok);
    EXPECT_EQ(camera.scps0(), reg::SCPS_DO_NOT_FRAGMENT | 1400);
}

TEST(PacketSizeProbeOverride, aSettingAboveTheCamerasMtuIsRefusedByTheCameraAndReported) {
    EmulatorProcess cam(testAddress(211), {"--device-id", "3561", "--mtu", "1500"});
    ControlledCamera camera(3561);
    ASSERT_TRUE(camera.found && camera.taken);
    const std::uint32_t before = camera.scps0();
    Settings s = testSettings();
    s.packetSize = 3000;  // the camera could not send such packets whole
    EXPECT_EQ(settlePacketSize(*camera.found->client, camera.found->local, s), Outcome::CameraError);
    EXPECT_EQ(camera.scps0(), before);
}
