// IPv4 addresses as the camera API holds them (4 bytes, first octet first): the multicast group check
// both windows and the tools apply, and the dotted text form without Qt.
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
};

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
