// IPv4 addresses as the camera API holds them (4 bytes, first octet first) or as a number with the first
// octet on top: the multicast group check both windows and the tools apply, and the dotted text form
// without Qt, which the library and the emulated camera use too.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvyn {

// A multicast group address counts as valid when its first octet lies in 224 to 239; only that octet
// is tested.
inline bool isMulticastGroup(std::uint8_t firstOctet) {
    return firstOctet >= 224 && firstOctet <= 239;
}

// "A.B.C.D", each octet an unsigned decimal number without leading zeros.
inline std::string ipv4Text(const std::uint8_t (&ip)[4]) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

struct Ipv4Bytes {
    std::uint8_t octets[4];

    std::uint32_t value() const {
        return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
               std::uint32_t{octets[2]} << 8 | octets[3];
    }
};

// The dotted text of an address held as a number, first octet on top.
inline std::string ipv4Text(std::uint32_t address) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    return ipv4Text(bytes);
}

// Reads exactly "A.B.C.D" with four decimal octets 0..255 of at most three digits; nothing otherwise.
inline std::optional<Ipv4Bytes> parseIpv4Text(std::string_view text) {
    Ipv4Bytes out{};
    const char *p = text.data();
    const char *end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        unsigned octet = 0;
        auto [next, ec] = std::from_chars(p, end, octet);
        if (ec != std::errc() || next == p || next - p > 3 || octet > 255) return std::nullopt;
        out.octets[i] = static_cast<std::uint8_t>(octet);
        p = next;
        if (i < 3) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return out;
}

}  // namespace orvyn
