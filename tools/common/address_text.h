// The 4-byte addresses of the C API's records as text, through the one IPv4 module of camera/net.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "net/ipv4.h"

namespace orvyn::tools {

inline std::string ipv4Text(const std::uint8_t (&ip)[4]) {
    return net::formatIpv4(net::ipv4FromBytes(std::span<const std::uint8_t, 4>(ip)));
}

}  // namespace orvyn::tools
