// IPv4 addresses as the camera code holds them: a 32-bit value with the first octet in the top byte,
// as GVCP registers carry them. The one parser, formatter and multicast test of the library and the
// emulated camera, and the conversion to and from the 4-byte arrays of the C API.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvyn::net {

// "A.B.C.D", each part a decimal number 0..255 of one to three digits; nullopt for anything else.
std::optional<std::uint32_t> parseIpv4(std::string_view text);
// "A.B.C.D" without leading zeros.
std::string formatIpv4(std::uint32_t address);

// A multicast address: 224.0.0.0 to 239.255.255.255 (how a socket treats it).
constexpr bool isMulticast(std::uint32_t address) {
    return (address >> 28) == 0xE;
}
// A group a camera may stream to and a receiver may join: 224.0.0.1 to 239.255.255.255. 224.0.0.0 is the
// base address, which no host may join, so a camera set to it would stream to nobody.
constexpr bool isMulticastGroup(std::uint32_t address) {
    return isMulticast(address) && address != 0xE0000000u;
}
// 127.0.0.0/8.
constexpr bool isLoopback(std::uint32_t address) {
    return (address >> 24) == 127;
}

// Four bytes, first octet first, to the address value and back.
constexpr std::uint32_t ipv4FromBytes(std::span<const std::uint8_t, 4> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
constexpr void ipv4ToBytes(std::uint32_t address, std::span<std::uint8_t, 4> b) {
    b[0] = static_cast<std::uint8_t>(address >> 24);
    b[1] = static_cast<std::uint8_t>(address >> 16);
    b[2] = static_cast<std::uint8_t>(address >> 8);
    b[3] = static_cast<std::uint8_t>(address);
}

}  // namespace orvyn::net
