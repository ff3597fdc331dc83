// Source-specific joins on simulated hosts: a socket joined for the camera's address gets the camera's
// datagrams to the group and none of another host's to the same group and port, while a socket joined
// for any sender gets both; the bridge's snooping sees the join with its source.
#include <gtest/gtest.h>

#include <set>

#include "net/udp_socket.h"
#include "network_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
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
    NETWORK(net, 3, 1500);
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
    NETWORK(net, 2, 1500);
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
