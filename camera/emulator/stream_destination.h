// Where the camera may send stream packets: hosts of its own subnet and multicast groups (sent out of
// its own interface with TTL 1), never anywhere else, so a wrong SCDA0 cannot make it flood a network.
#pragma once

#include <cstdint>
#include <string>

#include "net/interfaces.h"

namespace orvyn::emulator {

// A multicast group, or a host of `network`'s subnet other than its network and broadcast addresses.
bool isAllowedStreamDestination(std::uint32_t address, const net::InterfaceAddress &network);

// What the camera prints when it refuses `address`.
std::string refusedDestinationMessage(std::uint32_t address, const net::InterfaceAddress &network);

}  // namespace orvyn::emulator
