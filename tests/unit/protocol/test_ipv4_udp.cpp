// IPv4 and UDP headers of captured packets: what passes to a receiver, and each damage that does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "protocol/ipv4_udp.h"

using namespace orvyn::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 127.0.0.2:4000 -> 127.0.0.1:20200 carrying `payload`, with a right header checksum; `options` 32-bit
// words of IP options after the 20 bytes.
Bytes packet(const Bytes &payload, int options = 0) {
    // Two option words give 20 + 8 = 28 bytes. The header length is stored as a count of 32-bit
    // words in the low four bits of the first byte, so 28 becomes 0x47 and a plain header 0x45.
    const std::size_t ihl = 20 + 4 * options;
    const std::size_t total = ihl + 8 + payload.size();
    // Starts zeroed, and the IP checksum in bytes 10 and 11 stays zero until `seal` fills it in.
    // The UDP checksum stays zero too, which over IPv4 means that none was computed.
    Bytes p(total);
    p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[6] = 0x40;  // do not fragment
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[] = {127, 0, 0, 2, 127, 0, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    for (int i = 0; i < 4 * options; ++i) p[20 + i] = 1;  // no-operation options
    const std::size_t u = ihl;
    p[u] = 4000 >> 8;
    p[u + 1] = 4000 & 0xFF;
    p[u + 2] = 20200 >> 8;
    p[u + 3] = 20200 & 0xFF;
    // The UDP length counts its own 8-byte header: 108 for a 100-byte payload.
    p[u + 4] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
    p[u + 5] = static_cast<std::uint8_t>(8 + payload.size());
    std::copy(payload.begin(), payload.end(), p.begin() + u + 8);
    return p;
}

// Sets the header checksum of `p` right for what its header holds now.
void seal(Bytes &p) {
    const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
    // The checksum is computed with its own field taken as zero, so the old value must be cleared
    // before summing.
    p[10] = p[11] = 0;
    // The header length comes from the packet and may exceed what is left of it: for a packet cut
    // to 19 bytes the sum covers 19, not 20.
    const std::uint16_t sum = ipv4HeaderSum(std::span(p).first(std::min(ihl, p.size())));
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
}

struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;  // applied to a sound 100-byte-payload packet, then sealed
    Ipv4UdpError error;
    // Read only when `error` is None; the rejected cases leave it at 0.
    std::size_t payloadBytes = 0;  // what passes, when it passes
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class Ipv4UdpParse : public ::testing::TestWithParam<Case> {};

// Damage comes first and sealing second, because changing a header field also spoils the checksum,
// and a packet left that way could be rejected for that instead of for the damage under test. The
// BadChecksum case is not sealed, since sealing would repair it.
TEST_P(Ipv4UdpParse, passesASoundDatagramAndNamesEachDamage) {
    const Case &c = GetParam();
    Bytes payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    Bytes p = packet(payload);
    c.damage(p);
    if (c.error != Ipv4UdpError::BadChecksum) seal(p);
    const auto r = parseIpv4Udp(p);
    EXPECT_EQ(r.error, c.error);
    if (c.error != Ipv4UdpError::None) return;
    EXPECT_EQ(r.datagram.sourceIp, 0x7F000002u);
    EXPECT_EQ(r.datagram.destinationIp, 0x7F000001u);
    EXPECT_EQ(r.datagram.sourcePort, 4000);
    EXPECT_EQ(r.datagram.destinationPort, 20200);
    // Must stop the test on a mismatch: the comparison below runs over the parsed length, and a
    // longer one would read past `payload`.
    ASSERT_EQ(r.datagram.payload.size(), c.payloadBytes);
    EXPECT_TRUE(std::equal(r.datagram.payload.begin(), r.datagram.payload.end(), payload.begin()));
}

// The undamaged packet is 128 bytes, 20 + 8 + 100, with the UDP length 108 in bytes 24 and 25.
// Taking 40 from byte 25 leaves 68, so 60 payload bytes pass; adding 1 gives 109, one more than
// the IP datagram holds. firstFragment sets the more-fragments bit, while laterFragment has only a
// non-zero offset, so both must be checked.
INSTANTIATE_TEST_SUITE_P(
    Table, Ipv4UdpParse,
    ::testing::Values(
        Case{"sound", [](Bytes &) {}, Ipv4UdpError::None, 100},
        Case{"linkPaddingAfterTheTotalLengthIsLeftOut", [](Bytes &p) { p.resize(p.size() + 30, 0xEE); },
             Ipv4UdpError::None, 100},
        Case{"aUdpLengthShortOfTheIpPayloadCutsThePayload", [](Bytes &p) { p[25] -= 40; }, Ipv4UdpError::None,
             60},
        Case{"empty", [](Bytes &p) { p.clear(); }, Ipv4UdpError::Short},
        Case{"cutInTheIpHeader", [](Bytes &p) { p.resize(19); }, Ipv4UdpError::Short},
        Case{"cutBeforeItsTotalLength", [](Bytes &p) { p.pop_back(); }, Ipv4UdpError::Short},
        Case{"totalLengthUnderItsHeader", [](Bytes &p) { p[2] = 0, p[3] = 19; }, Ipv4UdpError::Short},
        Case{"noRoomForTheUdpHeader",
             [](Bytes &p) {
                 // Size and total length agree at 24, so the packet isn't cut; it just leaves 4
                 // bytes for an 8-byte UDP header.
                 p.resize(24);
                 p[2] = 0, p[3] = 24;
             },
             Ipv4UdpError::Short},
        Case{"version6", [](Bytes &p) { p[0] = 0x65; }, Ipv4UdpError::NotIpv4},
        Case{"headerLengthUnder20", [](Bytes &p) { p[0] = 0x44; }, Ipv4UdpError::NotIpv4},
        Case{"headerChecksumWrong", [](Bytes &p) { p[10] ^= 0x01; }, Ipv4UdpError::BadChecksum},
        Case{"tcp", [](Bytes &p) { p[9] = 6; }, Ipv4UdpError::NotUdp},
        Case{"firstFragment", [](Bytes &p) { p[6] = 0x20; }, Ipv4UdpError::Fragment},
        Case{"laterFragment", [](Bytes &p) { p[6] = 0x00, p[7] = 0x10; }, Ipv4UdpError::Fragment},
        Case{"udpLengthUnder8", [](Bytes &p) { p[24] = 0, p[25] = 7; }, Ipv4UdpError::BadLength},
        Case{"udpLengthPastTheIpDatagram", [](Bytes &p) { p[25] += 1; }, Ipv4UdpError::BadLength}),
    [](const auto &info) { return std::string(info.param.name); });

// Options lengthen the IP header; the UDP header is found after them.
TEST(Ipv4Udp, findsTheUdpHeaderAfterIpOptions) {
    const Bytes payload{9, 8, 7};
    // The UDP header now starts at byte 28. A parser that assumed 20 would take the destination
    // port from option bytes 1 and 1, giving 257 instead of 20200.
    Bytes p = packet(payload, 2);
    seal(p);
    const auto r = parseIpv4Udp(p);
    ASSERT_EQ(r.error, Ipv4UdpError::None);
    EXPECT_EQ(r.datagram.destinationPort, 20200);
    EXPECT_EQ(Bytes(r.datagram.payload.begin(), r.datagram.payload.end()), payload);
}

}  // namespace
