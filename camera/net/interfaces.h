// The host's IPv4 interfaces as the kernel lists them (getifaddrs, SIOCGIFMTU), and the subnet rules the
// camera and the library apply to them: which interface serves an address, who is on its subnet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvyn::net {

// One IPv4 address of one interface (addresses have the first octet in the top byte).
struct InterfaceAddress {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    int mtu = 0;  // bytes of the largest IP datagram the interface sends unfragmented
    bool up = false;
    bool loopback = false;

    // The subnet's broadcast address: the kernel routes it as broadcast whatever `ip addr` was told.
    std::uint32_t broadcast() const { return address | ~netmask; }
    // `ip` lies on this address's subnet.
    bool onSubnet(std::uint32_t ip) const { return (ip & netmask) == (address & netmask); }
    bool operator==(const InterfaceAddress &) const = default;
};

// Every IPv4 address of every interface, in the kernel's order; empty when it cannot be listed.
std::vector<InterfaceAddress> listInterfaces();

// The interface that serves `ip`: the one holding that address, or for a loopback address (the whole of
// 127.0.0.0/8 is local) the loopback interface whose subnet holds it, then with `ip` as its address.
std::optional<InterfaceAddress> interfaceServing(std::uint32_t ip,
                                                 std::span<const InterfaceAddress> interfaces);

// How many leading one bits `netmask` has (24 for 255.255.255.0).
int prefixLength(std::uint32_t netmask);

}  // namespace orvyn::net
