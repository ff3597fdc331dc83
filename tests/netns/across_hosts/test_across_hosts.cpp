// The system across simulated hosts: orvyn-camera on host 0, the controlling program and passive
// receivers each on a host of their own (their own interface address and state folder, as separate
// machines have), through the C API. This test process's own library sits on one host (see
// LibraryOnHost); the other programs are orvyn-live-receiver processes on theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "lan_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
TEST(AcrossHosts, discoveryDeviceInformationAndMulticastSettingsReachACameraOnAnotherHost) {
    SIMULATED_NETWORK(net, 3, 1500);
    auto cam = cameraOn(*net, lanCameraArgs(1101, 64, 48, 10, {"--multicast", "off"}));
    const std::string group = testGroup(1);
    {
        LibraryOnHost library(*net, 1);
        DeviceInfo info{};
        ASSERT_EQ(cameraDeviceQuery(lanByDevice(1101), DEVICE_QUERY_GET_INFO, &info, sizeof info),
                  STATUS_SUCCESS);
        EXPECT_EQ(info.deviceId, 1101u);
        const auto camIp = addressBytes(net->address(0));
        EXPECT_TRUE(std::equal(camIp.begin(), camIp.end(), info.currentIp)) << "the camera's own address";
        const std::uint8_t mask[4] = {255, 255, 255, 0};
        EXPECT_TRUE(std::equal(mask, mask + 4, info.subnetMask)) << "its interface's subnet";
        EXPECT_EQ(info.flags & DEVICE_FLAG_CONTROLLED, 0u);

        int support = 0;
        ASSERT_EQ(
            cameraMulticastControl(lanByDevice(1101), MC_GET_MULTICAST_SUPPORT, &support, sizeof support),
            STATUS_SUCCESS);
        EXPECT_EQ(support, static_cast<int>(MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG));
        auto g = addressBytes(group);
        ASSERT_EQ(cameraMulticastControl(lanByDevice(1101), MC_SET_MULTICAST_IP, g.data(), 4),
                  STATUS_SUCCESS);
        int on = 1;
        ASSERT_EQ(cameraMulticastControl(lanByDevice(1101), MC_SET_MULTICAST_ENABLED, &on, sizeof on),
                  STATUS_SUCCESS);
        std::uint8_t read[4] = {};
        ASSERT_EQ(cameraMulticastControl(lanByDevice(1101), MC_GET_MULTICAST_IP, read, 4), STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(g.begin(), g.end(), read));
        int enabled = 0;
        ASSERT_EQ(
            cameraMulticastControl(lanByDevice(1101), MC_GET_MULTICAST_ENABLED, &enabled, sizeof enabled),
            STATUS_SUCCESS);
        EXPECT_EQ(enabled, 1);
    }
    // A program on a third host sees what the first one set.
    TempDir state;
    ReceiverProcess third(programOn(*net, 2, state), lanByDevice(1101), 10.0, 3);
    ASSERT_TRUE(third.waitLive()) << third.process().stderrText();
    const auto report = third.finish();
    expectWholeRun(report, 3, 0.5, "the program on host 2");
}

// The controller on host 1 opens the camera on host 0 and gets intact frames, unicast and multicast,
// with MTU 1500 and 9000: the packet size it found fills the link without passing it, and no IP
// fragment crosses the bridge.
struct StreamCase {
    const char *name;
    bool multicast;
    int mtu;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class ControllerAcrossHosts : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ControllerAcrossHosts, getsIntactFramesInPacketsThatFitTheLink) {
    const auto &c = GetParam();
    SIMULATED_NETWORK(net, 2, c.mtu);
    constexpr std::uint32_t w = 640, h = 480;
    const int deviceId = 1110 + (c.multicast ? 1 : 0) + (c.mtu > 1500 ? 2 : 0);
    const std::string group = testGroup(2);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, w, h, 30,
                                     {"--multicast", c.multicast ? "on" : "off", "--multicast-ip", group}));
    std::string error;
    ASSERT_TRUE(net->countForwarded(error)) << error;

    LibraryOnHost library(*net, 1);
    LiveCamera master(lanByDevice(deviceId));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    std::vector<std::uint32_t> numbers;
    while (numbers.size() < 30) {
        auto frame = master.nextFrame(5s);
        ASSERT_TRUE(frame) << "frames stopped after " << numbers.size();
        auto n = intactFrameNumber(*frame, w, h);
        ASSERT_TRUE(n) << "frame " << numbers.size() << " delivered with damage";
        numbers.push_back(*n);
    }
    const auto s = master.stats();
    EXPECT_EQ(s.framesIncomplete, 0u);
    EXPECT_EQ(s.packetsBad, 0u);
    EXPECT_EQ(s.packetsLost, 0u);

    const std::uint32_t size = packetSizeSeenFrom(*net, 1);
    std::cout << "MTU " << c.mtu << ": packet size found " << size << "\n";
    EXPECT_LE(size, static_cast<std::uint32_t>(c.mtu)) << "a packet passes the link whole";
    EXPECT_GE(size, static_cast<std::uint32_t>(c.mtu) - 8) << "and fills it";
    const auto counted = net->forwarded();
    ASSERT_TRUE(counted);
    EXPECT_GT(counted->udp, 30u * (w * h * 3 / static_cast<std::uint32_t>(c.mtu)))
        << "the stream crossed the bridge";
    EXPECT_EQ(counted->fragments, 0u) << "no IP fragment crossed the bridge";
    if (c.multicast) {
        EXPECT_TRUE(net->joined(1, group)) << net->multicastDatabase();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ControllerAcrossHosts,
                         ::testing::Values(StreamCase{"unicastMtu1500", false, 1500},
                                           StreamCase{"multicastMtu1500", true, 1500},
                                           StreamCase{"unicastMtu9000", false, 9000},
                                           StreamCase{"multicastMtu9000", true, 9000}),
                         [](const auto &info) { return std::string(info.param.name); });

// The controller on host 1 and passive receivers on hosts 2, 3 and 4, each with a state folder of its
// own: all get the same frames whole, and the bridge's multicast database has each one's port in the
// group.
TEST(AcrossHosts, controllerAndPassiveReceiversOnFourHostsGetTheSameFramesWhole) {
    SIMULATED_NETWORK(net, 5, 1500);
    const int deviceId = 1120;
    const std::string group = testGroup(3);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, 320, 240, 30, {"--multicast", "on", "--multicast-ip", group}));
    std::vector<std::unique_ptr<TempDir>> states;
    for (int i = 0; i < 4; ++i) states.push_back(std::make_unique<TempDir>());

    ReceiverProcess master(programOn(*net, 1, *states[0]), lanByDevice(deviceId), 6.0, 0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();
    std::vector<std::unique_ptr<ReceiverProcess>> passive;
    for (int hostIndex = 2; hostIndex <= 4; ++hostIndex) {
        passive.push_back(
            passiveOn(*net, hostIndex, *states[static_cast<std::size_t>(hostIndex - 1)], group, 4.0));
        ASSERT_TRUE(passive.back());
    }
    EXPECT_TRUE(eventually(
        [&] {
            for (int hostIndex = 1; hostIndex <= 4; ++hostIndex)
                if (!net->joined(hostIndex, group)) return false;
            return true;
        },
        5s))
        << "each receiving host's port joined the group:\n"
        << net->multicastDatabase();
    EXPECT_FALSE(net->joined(0, group)) << "the camera's port did not join";
    std::cout << net->multicastDatabase();

    std::vector<ReceiverReport> reports;
    for (auto &p : passive) reports.push_back(p->finish());
    const auto controller = master.finish();
    expectWholeRun(controller, 100, 0.1, "the controller on host 1");
    const std::set<std::uint32_t> controllerFrames(controller.frames.begin(), controller.frames.end());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::string who = "the passive receiver on host " + std::to_string(i + 2);
        expectWholeRun(reports[i], 60, 0.1, who);
        // The same stream: its frames are the controller's frames.
        std::size_t common = 0;
        for (auto n : reports[i].frames) common += controllerFrames.count(n);
        EXPECT_GE(common, reports[i].frames.size() * 9 / 10) << who << " shows the controller's frames";
    }
}
