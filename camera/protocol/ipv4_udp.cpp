// IPv4 and UDP header checks on captured bytes.
#include "protocol/ipv4_udp.h"

#include "protocol/byte_io.h"

namespace orvyn::protocol {

namespace {
constexpr std::uint8_t kUdp = 17;
// Both masks apply to the 16-bit word that holds the flags in its top three bits and the fragment
// offset in the other 13.
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1FFF;
}  // namespace

std::uint16_t ipv4HeaderSum(std::span<const std::uint8_t> header) {
    std::uint32_t sum = 0;
    ByteReader r(header);
    while (r.remaining() >= 2) sum += r.u16();
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (r.remaining() == 1) sum += std::uint32_t{r.u8()} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

Ipv4UdpResult parseIpv4Udp(std::span<const std::uint8_t> packet) {
    Ipv4UdpResult out;
    // Captures the result by reference, so a failure also returns whatever fields were filled in
    // before it.
    auto fail = [&out](Ipv4UdpError e) {
        out.error = e;
        return out;
    };
    ByteReader r(packet);
    const std::uint8_t versionIhl = r.u8();
    if (!r.ok()) return fail(Ipv4UdpError::Short);
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
    const std::size_t headerBytes = std::size_t{versionIhl & 0x0Fu} * 4;
    if ((versionIhl >> 4) != 4 || headerBytes < 20) return fail(Ipv4UdpError::NotIpv4);
    r.skip(1);  // DSCP, ECN
    const std::uint16_t totalLength = r.u16();
    r.skip(2);  // identification
    const std::uint16_t fragment = r.u16();
    r.skip(1);  // TTL
    const std::uint8_t protocol = r.u8();
    r.skip(2);  // header checksum
    const std::uint32_t source = r.u32();
    const std::uint32_t destination = r.u32();
    // Must precede the slicing below: it keeps first() and subspan() within the packet and
    // totalLength - headerBytes from wrapping.
    if (!r.ok() || packet.size() < headerBytes || totalLength < headerBytes || packet.size() < totalLength)
        return fail(Ipv4UdpError::Short);
    if (ipv4HeaderSum(packet.first(headerBytes)) != 0xFFFF) return fail(Ipv4UdpError::BadChecksum);
    out.datagram.sourceIp = source;
    out.datagram.destinationIp = destination;
    if (protocol != kUdp) return fail(Ipv4UdpError::NotUdp);
    // Don't-fragment (0x4000) lies outside both masks, so 0x4000 passes, while 0x2000 (a first
    // fragment) and 0x0001 (a last one) fail.
    if ((fragment & (kMoreFragments | kOffsetMask)) != 0) return fail(Ipv4UdpError::Fragment);

    ByteReader u(packet.subspan(headerBytes, totalLength - headerBytes));
    const std::uint16_t sourcePort = u.u16();
    const std::uint16_t destinationPort = u.u16();
    const std::uint16_t udpLength = u.u16();
    u.skip(2);  // checksum
    if (!u.ok()) return fail(Ipv4UdpError::Short);
    if (udpLength < 8 || udpLength > totalLength - headerBytes) return fail(Ipv4UdpError::BadLength);
    out.datagram.sourcePort = sourcePort;
    out.datagram.destinationPort = destinationPort;
    // A view into the caller's bytes, valid only as long as they are. With a 20-byte IP header and
    // UDP length 20, it is the 12 bytes from offset 28; UDP length 8 gives an empty payload.
    out.datagram.payload = packet.subspan(headerBytes + 8, udpLength - 8u);
    return out;
}

}  // namespace orvyn::protocol
