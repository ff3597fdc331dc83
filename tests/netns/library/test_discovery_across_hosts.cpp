// Discovery between two simulated hosts: found through the interface ORVYN_INTERFACE names (address,
// name or all) and not on the default loopback; the camera answers senders of its own subnet only,
// whether they ask its address, its subnet's broadcast address or 255.255.255.255; and it streams to no
// host off its subnet.
#include <gtest/gtest.h>

#include <ostream>

#include "lib/discovery.h"
#include "lib/gvcp_client.h"
#include "network_support.h"
#include "protocol/gvcp.h"
#include "protocol/gvsp.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

// The camera runs on host 0 and the search on host 1, so a result has to cross the simulated
// network. Each pass checks both ends: the endpoint must be the camera's address, and the local
// link must be the one of host 1 that the answer came in on.
TEST(NetworkDiscovery, findsTheCameraOnAnotherHostThroughTheNamedInterfaceOnly) {
    SIMULATED_NETWORK(net, 2, 1500);
    CameraOnHost cam(*net, 0, {"--device-id", "7001"});
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    // One link is named in three ways: by interface name, by its address, and by a list that also
    // holds loopback. All three must end at eth0, so the expectations in the loop are the same for
    // each.
    for (const std::string &interfaces : {std::string("eth0"), net->address(1), std::string("lo,all")}) {
        SCOPED_TRACE("ORVYN_INTERFACE=" + interfaces);
        auto found = findCamera(settingsOn(interfaces), {CameraQuery::By::DeviceId, 7001});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->endpoint.ip, net->addressValue(0));
        EXPECT_EQ(found->local.address, net->addressValue(1)) << "it answered on the host's own link";
        EXPECT_EQ(found->local.name, "eth0");
        EXPECT_EQ(found->local.mtu, 1500);
        EXPECT_EQ(found->info.subnetMask, 0xFFFFFF00u) << "the camera reports its interface's subnet";
        EXPECT_EQ(found->client->camera().ip, net->addressValue(0));
    }
    EXPECT_FALSE(findCamera(settingsOn("127.0.0.1"), {CameraQuery::By::DeviceId, 7001}))
        << "the default stays on loopback";
}

namespace {

// One row of the table: where the discovery command is sent from and to, and whether an answer is
// expected.
struct ScopeCase {
    const char *name;
    bool fromOwnSubnet;  // else from a second address of the host, off the camera's subnet
    enum class To { CameraAddress, SubnetBroadcast, LimitedBroadcast } to;
    bool answered;
};

// GoogleTest prints a parameter through this operator; without it a failing case would show up as
// raw bytes instead of its name.
std::ostream &operator<<(std::ostream &os, const ScopeCase &c) {
    return os << c.name;
}

class NetworkDiscoveryScope : public ::testing::TestWithParam<ScopeCase> {};

}  // namespace

// Sends one encoded discovery command through a plain socket instead of findCamera, so that the
// test picks the source and destination addresses itself.
TEST_P(NetworkDiscoveryScope, answersSendersOfItsOwnSubnetOnly) {
    const auto &c = GetParam();
    SIMULATED_NETWORK(net, 2, 1500);
    CameraOnHost cam(*net, 0, {"--device-id", "7002"});
    const std::string other = otherSubnetAddress(*net, 1);
    ASSERT_EQ(addOtherSubnet(*net, 1, other, 0), "");
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());

    // The address bound here is the sender address the camera sees, which is what the cases vary;
    // port 0 lets the system pick a free port. Broadcast has to be enabled on the socket, or sends
    // to the two broadcast destinations would fail.
    auto socket =
        UdpSocket::bind({ipValue(c.fromOwnSubnet ? net->address(1) : other), 0}, {.broadcast = true});
    ASSERT_TRUE(socket);
    const std::uint32_t camera = net->addressValue(0);
    const std::uint32_t to = c.to == ScopeCase::To::CameraAddress     ? camera
                             : c.to == ScopeCase::To::SubnetBroadcast ? (camera | 0xFF)
                                                                      : 0xFFFFFFFF;
    std::array<std::uint8_t, orvyn::protocol::GVCP_MAX_DATAGRAM> cmd{};
    const std::size_t n = orvyn::protocol::encodeDiscoveryCmd(0xFFFF, cmd);
    ASSERT_TRUE(socket->sendTo(std::span(cmd).first(n), {to, kGvcpPort}));
    std::array<std::uint8_t, 1500> buffer{};
    Endpoint from;
    // Silence can only be told by the deadline passing, so a case that expects no answer waits the
    // full 500 ms.
    auto got = socket->receiveFrom(buffer, from, std::chrono::steady_clock::now() + 500ms);
    EXPECT_EQ(got.has_value(), c.answered);
    if (got) {
        EXPECT_EQ(from, (Endpoint{camera, kGvcpPort})) << "answered from the camera's own address";
    }
}

// The last argument turns each row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkDiscoveryScope,
    ::testing::Values(
        ScopeCase{"ownSubnetToTheCamerasAddress", true, ScopeCase::To::CameraAddress, true},
        ScopeCase{"ownSubnetToTheSubnetBroadcast", true, ScopeCase::To::SubnetBroadcast, true},
        ScopeCase{"ownSubnetToTheLimitedBroadcast", true, ScopeCase::To::LimitedBroadcast, true},
        ScopeCase{"otherSubnetToTheCamerasAddress", false, ScopeCase::To::CameraAddress, false},
        ScopeCase{"otherSubnetToTheLimitedBroadcast", false, ScopeCase::To::LimitedBroadcast, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Both sockets are on the same host and one client does the writing, so the destination address is
// what differs between the refused attempt and the accepted one.
TEST(NetworkStreamDestination, aHostOffTheSubnetIsRefusedWithAMessageAndGetsNothing) {
    SIMULATED_NETWORK(net, 2, 1500);
    CameraOnHost cam(*net, 0, {"--device-id", "7003", "--width", "64", "--height", "48", "--fps", "20"});
    const std::string other = otherSubnetAddress(*net, 1);
    ASSERT_EQ(addOtherSubnet(*net, 1, other, 0), "");
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    const Settings settings = settingsOn("eth0");
    auto client = GvcpClient::connect(settings, {net->addressValue(0), kGvcpPort});
    ASSERT_TRUE(client);
    // Control is taken before any stream register is written, so that the failure expected below
    // comes from the destination and not from a missing privilege.
    ASSERT_TRUE(client->writeRegister(reg::CCP, reg::CCP_CONTROL));

    auto offSubnet = UdpSocket::bind({ipValue(other), 0});
    auto onSubnet = UdpSocket::bind({net->addressValue(1), 0});
    ASSERT_TRUE(offSubnet && onSubnet);
    // Points the stream at the socket's own address and port. The start command stands last, after
    // the packet size, address and port it depends on.
    auto streamTo = [&](UdpSocket &socket) {
        const std::array<orvyn::protocol::RegisterWrite, 4> writes{{{reg::SCPS0, 1500},
                                                                    {reg::SCDA0, socket.local().ip},
                                                                    {reg::SCP0, socket.local().port},
                                                                    {reg::ACQUISITION_START, 1}}};
        return client->writeRegisters(writes);
    };
    // 65536 bytes is more than the largest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(0x10000);
    Endpoint from;

    const auto refused = streamTo(*offSubnet);
    EXPECT_FALSE(refused) << "the write of the destination fails: a client learns it at once";
    EXPECT_EQ(refused.status, orvyn::protocol::GvcpStatus::InvalidParameter);
    EXPECT_TRUE(cam.saysOnStderr("not streaming to " + other + ": only hosts of its subnet " + net->subnet() +
                                     " and multicast groups are served",
                                 2s))
        << cam.process().stderrText();
    EXPECT_FALSE(offSubnet->receiveFrom(buffer, from, std::chrono::steady_clock::now() + 500ms))
        << "nothing streams to the refused host";

    // The same client writes again without taking control anew: a refused destination must not
    // cost it control or block a later valid one.
    ASSERT_TRUE(streamTo(*onSubnet));
    // A host of its subnet gets the stream: a leader of the camera's frames comes.
    std::optional<orvyn::protocol::GvspImageLeader> leader;
    // One deadline covers the whole loop, so other packets do not extend the wait. At 20 frames
    // per second, 2 s spans about 40 frames, which leaves room to join in the middle of one.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!leader) {
        auto got = onSubnet->receiveFrom(buffer, from, deadline);
        if (!got) break;
        EXPECT_EQ(from.ip, net->addressValue(0)) << "only the camera streams here";
        // The length is capped at the buffer's size, so the span stays within the buffer whatever
        // length is reported. Packets that do not decode, or are no leader, are passed over.
        auto packet = orvyn::protocol::decodeGvsp(std::span(buffer).first(std::min(*got, buffer.size())));
        if (packet && packet->header.format == orvyn::protocol::GvspFormat::Leader) leader = packet->leader;
    }
    ASSERT_TRUE(leader) << "no leader within 2 s";
    // The size matches the --width and --height the camera was started with, which ties the leader
    // to this camera's frames.
    EXPECT_EQ(leader->width, 64u);
    EXPECT_EQ(leader->height, 48u);
}
