// How both windows show and judge IPv4 addresses held as 4 bytes, first octet first, as the C API
// hands them out. The windows link only that API, not the camera library's internal IPv4 module, and
// want QString text, so they keep this small form of their own.
#pragma once

#include <cstdint>

#include <QString>

namespace orvyn {

// "%1.%2.%3.%4", each octet an unsigned decimal number without leading zeros.
inline QString formatIpv4(const std::uint8_t (&ip)[4]) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(unsigned{ip[0]})
        .arg(unsigned{ip[1]})
        .arg(unsigned{ip[2]})
        .arg(unsigned{ip[3]});
}

// A multicast group address counts as valid when its first octet lies in 224 to 239; only that octet
// is tested.
inline bool isMulticastGroup(std::uint8_t firstOctet) {
    return firstOctet >= 224 && firstOctet <= 239;
}

}  // namespace orvyn
