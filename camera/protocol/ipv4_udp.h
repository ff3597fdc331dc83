// IPv4 and UDP headers of a captured packet, for a receiver that reads below the socket layer: the
// checks the kernel's own UDP receive makes before a datagram reaches a socket.
#pragma once

#include <cstdint>
#include <span>

namespace orvyn::protocol {

struct Ipv4UdpDatagram {
    std::uint32_t sourceIp = 0;  // first octet in the top byte
    std::uint32_t destinationIp = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::span<const std::uint8_t> payload;  // the UDP payload, as long as the UDP header says
};

enum class Ipv4UdpError {
    None,
    Short,        // fewer bytes than the headers or the IP total length need
    NotIpv4,      // version other than 4, or a header length under 20 bytes
    BadChecksum,  // the IP header's checksum does not add up
    NotUdp,
    Fragment,   // one piece of a fragmented datagram (more fragments, or an offset)
    BadLength,  // a UDP length under 8 or past the IP datagram
};

struct Ipv4UdpResult {
    Ipv4UdpError error = Ipv4UdpError::None;
    // Valid when error is None; its addresses from NotUdp and Fragment on too (the IP header was sound).
    Ipv4UdpDatagram datagram;
};

// Parses an IPv4 packet (from its IP header on) carrying one UDP datagram. Bytes past the IP total
// length (link padding) are ignored, and so are bytes past the UDP length within it, as the kernel
// trims them; the UDP checksum is not checked (on loopback and with offloads it is often not filled in).
Ipv4UdpResult parseIpv4Udp(std::span<const std::uint8_t> packet);

// The one's-complement sum of an IPv4 header as it stands, folded: 0xFFFF when its checksum is right.
std::uint16_t ipv4HeaderSum(std::span<const std::uint8_t> header);

}  // namespace orvyn::protocol
