// How both windows show IPv4 addresses held as 4 bytes, first octet first; the group check and the
// Qt-free text form live in ipv4.h.
#pragma once

#include <cstdint>

#include <QString>

#include "ipv4.h"

namespace orvyn {

// "%1.%2.%3.%4", each octet an unsigned decimal number without leading zeros.
inline QString formatIpv4(const std::uint8_t (&ip)[4]) {
    return QString::fromStdString(ipv4Text(ip));
}

}  // namespace orvyn
