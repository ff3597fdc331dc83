// The GVSP test packet a camera sends when SCPS0 is written with the fire-test-packet bit: one datagram
// of exactly the packet size asked for (IP and UDP headers included), so its arrival tells that a
// packet of that size crosses the path whole. It carries block id 0, which no image block uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvyn::protocol {

// The UDP payload bytes of a test packet of SCPS size `packetSize` (0 when the size leaves no room for
// the GVSP header).
std::size_t testPacketPayloadSize(std::uint32_t packetSize);

// Writes the UDP payload of a test packet of `packetSize` into `out`; returns its length, 0 when
// `out` is too small or the size leaves no room for the header.
std::size_t encodeGvspTestPacket(std::uint32_t packetSize, std::span<std::uint8_t> out);

// True when `datagram` is a whole test packet of `packetSize`: the right length and block id 0.
bool isGvspTestPacket(std::span<const std::uint8_t> datagram, std::uint32_t packetSize);

}  // namespace orvyn::protocol
