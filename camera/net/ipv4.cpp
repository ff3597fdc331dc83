// Dotted-quad text of IPv4 addresses.
#include "net/ipv4.h"

#include <charconv>

namespace orvyn::net {

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
    std::uint32_t value = 0;
    const char *p = text.data();
    const char *end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        unsigned octet = 0;
        auto [next, ec] = std::from_chars(p, end, octet);
        // The length test rejects "0001" although its value fits; "010" passes and is read as
        // decimal 10.
        if (ec != std::errc() || next == p || next - p > 3 || octet > 255) return std::nullopt;
        value = value << 8 | octet;
        p = next;
        if (i < 3) {
            // The end is tested before the read, since a string_view need not be terminated.
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return value;
}

std::string formatIpv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace orvyn::net
