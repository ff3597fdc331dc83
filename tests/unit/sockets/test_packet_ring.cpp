// The packet ring on loopback (root: a packet socket needs CAP_NET_RAW): its filter takes the stream's
// datagrams only, each once, and a run the kernel keeps whole comes with its segment size.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/packet_ring.h"
#include "net/udp_socket.h"
#include "protocol/ipv4_udp.h"

using namespace orvyn::net;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kLocal = 0x7F000001, kOther = 0x7F000002;

struct Seen {
    std::uint32_t source = 0;
    std::uint16_t port = 0;
    std::size_t payloadBytes = 0;
    std::uint16_t segmentSize = 0;
    bool outgoing = false;
};

// Everything the ring hands over within `quiet` of the last packet (a block goes after its timeout).
std::vector<Seen> collect(PacketRing &ring, std::size_t expected) {
    std::vector<Seen> seen;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{ring.fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        while (ring.takeBlock([&](const RingPacket &packet) {
            const auto r = orvyn::protocol::parseIpv4Udp(packet.bytes);
            ASSERT_EQ(r.error, orvyn::protocol::Ipv4UdpError::None);
            seen.push_back({r.datagram.sourceIp, r.datagram.destinationPort, r.datagram.payload.size(),
                            packet.segmentSize, packet.outgoing});
        })) {
        }
        if (seen.size() >= expected) {
            // Room for a wrong extra copy to show.
            std::this_thread::sleep_for(50ms);
            while (ring.takeBlock([&](const RingPacket &) { seen.push_back({}); })) {
            }
            break;
        }
    }
    return seen;
}

TEST(PacketRing, takesTheDatagramsToItsAddressAndPortEachOnce) {
    auto receiver = UdpSocket::bind({kLocal, 0});
    auto neighbour = UdpSocket::bind({kLocal, 0});
    auto sender = UdpSocket::bind({kLocal, 0});
    auto stranger = UdpSocket::bind({kOther, 0});
    ASSERT_TRUE(receiver && neighbour && sender && stranger);
    std::string error;
    auto ring = PacketRing::open({receiver->local()}, error);
    ASSERT_TRUE(ring) << error;
    const std::vector<std::uint8_t> bytes(300, 0xAB);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sender->sendTo(bytes, receiver->local()));
        ASSERT_TRUE(sender->sendTo(bytes, neighbour->local()));  // another port: left out
    }
    ASSERT_TRUE(stranger->sendTo(std::span(bytes).first(10), receiver->local()));  // another sender: in
    const auto seen = collect(*ring, 6);
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].port, receiver->local().port);
        EXPECT_FALSE(seen[i].outgoing);
        EXPECT_EQ(seen[i].source, i < 5 ? kLocal : kOther);
        EXPECT_EQ(seen[i].payloadBytes, i < 5 ? 300u : 10u);
    }
}

TEST(PacketRing, aFilterWithASourceLeavesOtherSendersOut) {
    auto receiver = UdpSocket::bind({kLocal, 0});
    auto sender = UdpSocket::bind({kLocal, 0});
    auto stranger = UdpSocket::bind({kOther, 0});
    ASSERT_TRUE(receiver && sender && stranger);
    std::string error;
    auto ring = PacketRing::open({receiver->local(), kLocal}, error);
    ASSERT_TRUE(ring) << error;
    const std::vector<std::uint8_t> bytes(50, 1);
    ASSERT_TRUE(stranger->sendTo(bytes, receiver->local()));
    ASSERT_TRUE(sender->sendTo(bytes, receiver->local()));
    const auto seen = collect(*ring, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].source, kLocal);
}

// Loopback carries a UDP GSO message whole: one packet of several datagrams, which the ring must tell.
TEST(PacketRing, aSegmentedRunComesAsOnePacketWithItsSegmentSize) {
    auto receiver = UdpSocket::bind({kLocal, 0});
    auto sender = UdpSocket::bind({kLocal, 0});
    ASSERT_TRUE(receiver && sender);
    std::string error;
    auto ring = PacketRing::open({receiver->local()}, error);
    ASSERT_TRUE(ring) << error;
    SendBatch batch(8, true);
    const std::vector<std::uint8_t> full(1000, 2), last(400, 3);
    for (int i = 0; i < 3; ++i) batch.add({}, full);
    batch.add({}, last);
    ASSERT_EQ(batch.flush(*sender, receiver->local(), 100ms), 4u);
    ASSERT_TRUE(batch.segmentation()) << "the kernel refused UDP segmentation";
    const auto seen = collect(*ring, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payloadBytes, 3400u);
    EXPECT_EQ(seen[0].segmentSize, 1000u);
}

// The program the ring is opened with: every branch that drops lands on the final drop.
TEST(PacketRing, everyFilterBranchThatDropsJumpsToTheEnd) {
    for (const RingFilter &f : {RingFilter{{kLocal, 20200}, 0}, RingFilter{{0, 20200}, kOther}}) {
        const auto program = ringFilterProgram(f);
        ASSERT_GE(program.size(), 2u);
        EXPECT_EQ(program.back().code, BPF_RET | BPF_K);
        EXPECT_EQ(program.back().k, 0u);
        for (std::size_t i = 0; i < program.size(); ++i)
            if (BPF_CLASS(program[i].code) == BPF_JMP) {
                EXPECT_EQ(program[i].jt, 0);
                EXPECT_EQ(i + 1 + program[i].jf, program.size() - 1) << "instruction " << i;
            }
    }
}

}  // namespace
