// The packet size a controller finds on simulated hosts: the links' MTU when the whole path carries it,
// the narrower port's when a jumbo host sits behind an Ethernet port of the bridge; the stream then goes
// in packets of that size, every one with IP do-not-fragment set and no IP fragment on the bridge. A
// virtual device on a host whose link is narrower than the stream's packets fails its open at once.
#include <gtest/gtest.h>

#include <iostream>
#include <ostream>

#include "lib/camera_library.h"
#include "lib/gvcp_client.h"
#include "lib/virtual_device.h"
#include "network_support.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

namespace {

struct PathCase {
    const char *name;
    int linkMtu;            // every link of the network
    int controllerPortMtu;  // the bridge's port toward the controller (0: as the links)
    int cameraRouteMtu;     // the camera host's route to the controller (0: as its link)
    std::uint32_t expected;
};

std::ostream &operator<<(std::ostream &os, const PathCase &c) {
    return os << c.name;
}

class NetworkPacketSize : public ::testing::TestWithParam<PathCase> {};

// Counts what reaches the host from `cameraIp` other than its GVCP answers: all, and those with IP
// do-not-fragment set.
std::string dontFragmentCount(const std::string &cameraIp) {
    const std::string match = "ip saddr " + cameraIp + " udp sport != " + std::to_string(kGvcpPort);
    return "add table ip orvyn_df\n"
           "add chain ip orvyn_df in { type filter hook prerouting priority 0; policy accept; }\n"
           "add rule ip orvyn_df in " +
           match +
           " counter\n"
           "add rule ip orvyn_df in " +
           match + " ip frag-off & 0x4000 != 0 counter\n";
}

}  // namespace

TEST_P(NetworkPacketSize, controllerFindsWhatThePathCarriesAndStreamsItUnfragmented) {
    const auto &c = GetParam();
    SIMULATED_NETWORK(net, 2, c.linkMtu);
    if (c.controllerPortMtu != 0) {
        auto r = net->bridge().run(
            {"ip", "link", "set", SimulatedNetwork::portName(1), "mtu", std::to_string(c.controllerPortMtu)});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    if (c.cameraRouteMtu != 0) {
        // A path narrower than the camera's own link, as a router on the way would make it: packets
        // that do not fit must not go out as fragments.
        auto r = net->host(0).run({"ip", "route", "add", net->address(1) + "/32", "dev", "eth0", "mtu",
                                   std::to_string(c.cameraRouteMtu)});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    CameraOnHost cam(*net, 0, {"--device-id", "7101", "--width", "320", "--height", "240", "--fps", "20"});
    auto counted = net->host(1).run({"nft", "-f", "-"}, dontFragmentCount(cam.ip()));
    ASSERT_EQ(counted.status, 0) << counted.output;
    std::string error;
    ASSERT_TRUE(net->countForwarded(error)) << error;

    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    CameraLibrary library(settingsOn("eth0"));
    std::uint32_t handle = 7101 | SELECT_BY_DEVICE_ID;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(library.open(handle), Outcome::Ok);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::cout << c.name << ": open with the packet size probe took " << took.count() << " ms\n";
    // Reads need no control: a second client sees what the controller wrote.
    auto reader = GvcpClient::connect(settingsOn("eth0"), {net->addressValue(0), kGvcpPort});
    ASSERT_TRUE(reader);
    std::uint32_t scps0 = 0;
    ASSERT_TRUE(reader->readRegister(reg::SCPS0, scps0));
    EXPECT_EQ(scps0, reg::SCPS_DO_NOT_FRAGMENT | c.expected);

    ASSERT_EQ(library.startLive(handle), Outcome::Ok);
    StreamStats stats{};
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && stats.framesComplete < 10) {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(library.streamStats(handle, stats), Outcome::Ok);
    }
    EXPECT_GE(stats.framesComplete, 10u) << "frames come whole in packets of the size found";
    EXPECT_EQ(stats.packetsBad, 0u);
    ASSERT_EQ(library.stopLive(handle), Outcome::Ok);

    auto listing = net->host(1).run({"nft", "list", "chain", "ip", "orvyn_df", "in"});
    const auto values = nftCounters(listing.output);
    ASSERT_EQ(values.size(), 2u) << listing.output;
    EXPECT_GT(values[0], 100u) << "stream packets came";
    EXPECT_EQ(values[1], values[0]) << "every test and stream packet carries do-not-fragment";
    auto forwarded = net->forwarded();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->fragments, 0u) << "no IP fragment crossed the bridge";
    EXPECT_EQ(library.close(handle), Outcome::Ok);
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkPacketSize,
                         ::testing::Values(PathCase{"ethernet", 1500, 0, 0, 1500},
                                           PathCase{"jumbo", 9000, 0, 0, 9000},
                                           PathCase{"jumboHostsBehindAnEthernetPort", 9000, 1500, 0, 1500},
                                           PathCase{"jumboHostsBehindAnOddPort", 9000, 4000, 0, 4000},
                                           PathCase{"pathNarrowerThanTheCamerasLink", 1500, 0, 1400, 1400}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NetworkPassivePacketSize, aStreamInPacketsAboveTheClientsMtuFailsTheOpenAtOnce) {
    SIMULATED_NETWORK(net, 3, 9000);
    // Host 2 has no jumbo frames: its link and the bridge's port toward it carry 1500 bytes.
    for (const auto &[ns, dev] : {std::pair{&net->host(2), SimulatedNetwork::interfaceName()},
                                  std::pair{&net->bridge(), SimulatedNetwork::portName(2)}}) {
        auto r = ns->run({"ip", "link", "set", dev, "mtu", "1500"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const std::string group = "239.255.77.9";
    CameraOnHost cam(*net, 0,
                     {"--device-id", "7301", "--width", "320", "--height", "240", "--fps", "20",
                      "--multicast", "on", "--multicast-ip", group, "--heartbeat-ms", "60000"});
    Settings jumbo = settingsOn("eth0");
    jumbo.packetSize = 8192;
    CameraLibrary controller(jumbo);
    std::uint32_t handle = 7301 | SELECT_BY_DEVICE_ID;
    VirtualDeviceConfig device{};
    orvyn::net::ipv4ToBytes(net->addressValue(0), device.deviceIp);
    orvyn::net::ipv4ToBytes(*orvyn::net::parseIpv4(group), device.multicastIp);
    device.cameraId = 41;
    device.errorHandling = ERROR_HANDLING_IGNORE_ERRORS;
    std::shared_ptr<OpenCamera> passive;
    {
        InsideNamespace inside(net->host(1));
        ASSERT_TRUE(inside.inside());
        ASSERT_EQ(controller.open(handle), Outcome::Ok);
        ASSERT_EQ(controller.startLive(handle), Outcome::Ok);
        // A client on a jumbo link beside the controller takes the stream.
        ASSERT_EQ(openVirtualDevice(settingsOn("eth0"), device, passive), Outcome::Ok);
    }
    {
        InsideNamespace inside(net->host(2));
        ASSERT_TRUE(inside.inside());
        std::shared_ptr<OpenCamera> narrow;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(openVirtualDevice(settingsOn("eth0"), device, narrow), Outcome::NoStream);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 1s) << "the open fails at once, without waiting for a leader";
        EXPECT_FALSE(narrow);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(passive->streamStats().framesComplete, 3u) << "the jumbo client gets its frames";
    passive.reset();
    EXPECT_EQ(controller.close(handle), Outcome::Ok);
}
