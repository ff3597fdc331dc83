// Listing the host's IPv4 interfaces.
#include "net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>
#include <memory>

#include "net/ipv4.h"
#include "sys/unique_fd.h"

namespace orvyn::net {

namespace {

// Turns the kernel's address list into host-order records, one per IPv4 address, so an interface
// with two addresses appears twice, and finds the record that serves an address. The lookup works
// on the caller's list without asking the kernel, so it is as old as that list.
std::uint32_t addressOf(const sockaddr *a) {
    return ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr);
}

int mtuOf(int fd, const char *name) {
    ifreq request{};
    // The request starts zeroed and its last byte is never written, so a cut name still ends in a
    // null.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFMTU, &request) != 0) return 0;
    return request.ifr_mtu;
}

}  // namespace

std::vector<InterfaceAddress> listInterfaces() {
    std::vector<InterfaceAddress> found;
    ifaddrs *first = nullptr;
    if (::getifaddrs(&first) != 0) return found;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(first, &::freeifaddrs);
    const sys::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));  // only for SIOCGIFMTU
    for (auto *ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come first.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress a;
        a.name = ifa->ifa_name;
        a.address = addressOf(ifa->ifa_addr);
        // Without a netmask the address is a subnet of its own (/32).
        a.netmask = ifa->ifa_netmask ? addressOf(ifa->ifa_netmask) : 0xFFFFFFFF;
        a.mtu = mtuOf(socket.get(), ifa->ifa_name);
        a.up = (ifa->ifa_flags & IFF_UP) != 0;
        a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        found.push_back(std::move(a));
    }
    return found;
}

std::optional<InterfaceAddress> interfaceServing(std::uint32_t ip,
                                                 std::span<const InterfaceAddress> interfaces) {
    for (const auto &i : interfaces)
        if (i.address == ip) return i;
    if (!isLoopback(ip)) return std::nullopt;
    for (const auto &i : interfaces) {
        if (i.loopback && isLoopback(i.address) && i.onSubnet(ip)) {
            InterfaceAddress served = i;
            served.address = ip;
            return served;
        }
    }
    return std::nullopt;
}

int prefixLength(std::uint32_t netmask) {
    return std::countl_one(netmask);
}

}  // namespace orvyn::net
