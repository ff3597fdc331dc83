// The camera's stream destinations.
#include "emulator/stream_destination.h"

#include "emulator/camera_options.h"

namespace orvyn::emulator {

// Multicast groups pass at once; anything else must be a host on the camera's own subnet. The
// refusal text derives the same subnet from address and netmask, so it names the range actually
// tested.
bool isAllowedStreamDestination(std::uint32_t address, const net::InterfaceAddress &network) {
    if (isMulticast(address)) return true;
    const std::uint32_t subnet = network.address & network.netmask;
    // On a /24, host parts 1 to 254 pass.
    return network.onSubnet(address) && address != network.broadcast() && address != subnet;
}

std::string refusedDestinationMessage(std::uint32_t address, const net::InterfaceAddress &network) {
    return "not streaming to " + formatIpv4(address) + ": only hosts of its subnet " +
           formatIpv4(network.address & network.netmask) + "/" +
           std::to_string(net::prefixLength(network.netmask)) + " and multicast groups are served";
}

}  // namespace orvyn::emulator
