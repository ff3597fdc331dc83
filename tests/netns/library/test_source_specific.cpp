// Source-specific joins on simulated hosts: a socket joined for the camera's address gets the camera's
// datagrams to the group and none of another host's to the same group and port, while a socket joined
// for any sender gets both; the bridge's snooping sees the join with its source; the library's
// controller and virtual device join so, and another host's packets to their group never reach them.
#include <gtest/gtest.h>

#include <set>

#include "lib/camera_library.h"
#include "lib/virtual_device.h"
#include "net/udp_socket.h"
#include "network_support.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
using namespace orvyn::camera;
using orvyn::net::Endpoint;
using orvyn::net::UdpSocket;

namespace {

constexpr std::uint32_t kGroup = 0xEFFF4D01;  // 239.255.77.1
constexpr std::uint16_t kPort = 50077;

// A multicast sender on host `h`, out of its link with TTL 1.
UdpSocket senderOn(const SimulatedNetwork &net, int h) {
    InsideNamespace inside(net.host(h));
    auto s = UdpSocket::bind({net.addressValue(h), 0});
    if (!s || !s->setMulticastSender(net.addressValue(h), 1))
        throw std::runtime_error("no sender on host " + std::to_string(h));
    return std::move(*s);
}

// The sources of every datagram waiting on `socket` within `quiet` of the last one.
std::multiset<std::uint32_t> sourcesOf(UdpSocket &socket, std::chrono::milliseconds quiet) {
    std::multiset<std::uint32_t> sources;
    std::vector<std::uint8_t> buffer(2048);
    Endpoint from;
    while (socket.receiveFrom(buffer, from, std::chrono::steady_clock::now() + quiet))
        sources.insert(from.ip);
    return sources;
}

}  // namespace

TEST(NetworkSourceSpecificJoin, theKernelDropsOtherSendersToTheGroup) {
    SIMULATED_NETWORK(net, 3, 1500);
    auto camera = senderOn(*net, 0);
    auto stranger = senderOn(*net, 2);
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    auto specific = UdpSocket::bind({kGroup, kPort}, {.reuseAddress = true});
    auto anySource = UdpSocket::bind({kGroup, kPort}, {.reuseAddress = true});
    ASSERT_TRUE(specific && anySource);
    ASSERT_EQ(specific->joinGroupFrom(kGroup, net->addressValue(1), net->addressValue(0)),
              UdpSocket::Membership::SourceSpecific);
    ASSERT_TRUE(anySource->joinGroup(kGroup, net->addressValue(1)));
    ASSERT_TRUE(eventually([&] { return net->joined(1, "239.255.77.1"); }, 3s)) << net->multicastDatabase();

    const std::vector<std::uint8_t> datagram(200, 0x42);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(camera.sendTo(datagram, {kGroup, kPort}));
        ASSERT_TRUE(stranger.sendTo(datagram, {kGroup, kPort}));
        std::this_thread::sleep_for(1ms);
    }
    const auto fromSpecific = sourcesOf(*specific, 300ms);
    EXPECT_EQ(fromSpecific.count(net->addressValue(0)), 20u) << "every datagram of the camera";
    EXPECT_EQ(fromSpecific.size(), 20u) << "and nothing of the other host";
    const auto fromAny = sourcesOf(*anySource, 300ms);
    EXPECT_EQ(fromAny.count(net->addressValue(0)), 20u);
    EXPECT_EQ(fromAny.count(net->addressValue(2)), 20u) << "a plain join gets every sender";
}

TEST(NetworkSourceSpecificJoin, theBridgeSeesTheJoinWithItsSource) {
    SIMULATED_NETWORK(net, 2, 1500);
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    auto specific = UdpSocket::bind({kGroup, kPort}, {.reuseAddress = true});
    ASSERT_TRUE(specific);
    ASSERT_EQ(specific->joinGroupFrom(kGroup, net->addressValue(1), net->addressValue(0)),
              UdpSocket::Membership::SourceSpecific);
    ASSERT_TRUE(eventually(
        [&] {
            const auto db = net->multicastDatabase();
            return db.find("port " + SimulatedNetwork::portName(1) + " grp 239.255.77.1 src " +
                           net->address(0)) != std::string::npos;
        },
        3s))
        << net->multicastDatabase();
}

TEST(NetworkSourceSpecificJoin, controllerAndVirtualDeviceNeverSeeAnotherSendersPackets) {
    SIMULATED_NETWORK(net, 4, 1500);
    const std::string group = "239.255.77.2";
    CameraOnHost cam(*net, 0,
                     {"--device-id", "7201", "--width", "160", "--height", "120", "--fps", "25",
                      "--multicast", "on", "--multicast-ip", group, "--heartbeat-ms", "60000"});
    // The controller on host 1, a virtual device on host 2, a stranger on host 3 sending to the group.
    CameraLibrary controller(settingsOn("eth0"));
    std::uint32_t handle = 7201 | SELECT_BY_DEVICE_ID;
    {
        InsideNamespace inside(net->host(1));
        ASSERT_TRUE(inside.inside());
        ASSERT_EQ(controller.open(handle), Outcome::Ok);
        ASSERT_EQ(controller.startLive(handle), Outcome::Ok);
    }
    std::shared_ptr<OpenCamera> passive;
    {
        InsideNamespace inside(net->host(2));
        ASSERT_TRUE(inside.inside());
        VirtualDeviceConfig device{};
        orvyn::net::ipv4ToBytes(net->addressValue(0), device.deviceIp);
        orvyn::net::ipv4ToBytes(*orvyn::net::parseIpv4(group), device.multicastIp);
        device.cameraId = 40;
        device.errorHandling = ERROR_HANDLING_IGNORE_ERRORS;
        ASSERT_EQ(openVirtualDevice(settingsOn("eth0"), device, passive), Outcome::Ok);
    }
    std::uint32_t scp0 = 0;
    ASSERT_TRUE(passive->client().readRegister(orvyn::protocol::reg::SCP0, scp0));
    const auto port = static_cast<std::uint16_t>(scp0 & 0xFFFF);
    ASSERT_NE(port, 0);

    auto stranger = senderOn(*net, 3);
    std::vector<std::uint8_t> junk(1000, 0);
    junk[4] = 3;  // a GVSP payload header of block 0: taken for a packet, if it came in
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(stranger.sendTo(junk, {*orvyn::net::parseIpv4(group), port}));
        if (i % 20 == 19) std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(300ms);

    StreamStats master{};
    ASSERT_EQ(controller.streamStats(handle, master), Outcome::Ok);
    const StreamStats client = passive->streamStats();
    EXPECT_GE(master.framesComplete, 5u);
    EXPECT_GE(client.framesComplete, 5u);
    EXPECT_EQ(master.packetsBad, 0u) << "the stranger's packets never reached the controller";
    EXPECT_EQ(client.packetsBad, 0u) << "nor the virtual device";
    passive.reset();
    InsideNamespace inside(net->host(1));
    EXPECT_EQ(controller.close(handle), Outcome::Ok);
}
