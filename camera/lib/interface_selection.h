// Which of the host's interfaces the library works on (ORVYN_INTERFACE): an address, an interface name,
// a comma list of these, or `all` (every IPv4 interface that is up). Parsed once; matched against the
// interfaces as they are whenever the library looks, so an interface that comes up later is found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/interfaces.h"

namespace orvyn::camera {

struct InterfaceSelection {
    struct Entry {
        std::optional<std::uint32_t> address;  // an address, else `name`
        std::string name;
        bool operator==(const Entry &) const = default;
    };
    bool all = false;
    std::vector<Entry> entries;  // in the order given

    // The default: loopback's 127.0.0.1 only.
    static InterfaceSelection loopback();
    // As ORVYN_INTERFACE would say it ("all", "10.77.0.3,eth1").
    std::string text() const;
    bool operator==(const InterfaceSelection &) const = default;
};

// Parses ORVYN_INTERFACE; nullopt with `problem` set when an entry is empty, a malformed address (only
// digits and dots) or no possible interface name.
std::optional<InterfaceSelection> parseInterfaceSelection(std::string_view text, std::string &problem);

// The addresses `selection` names among `host`: each named address (a loopback one also when only its
// subnet is on lo), every address of each named interface, or with `all` every address of every
// interface that is up. Each address once, in the order named.
std::vector<net::InterfaceAddress> selectInterfaces(const InterfaceSelection &selection,
                                                    std::span<const net::InterfaceAddress> host);

// Of `selected`, the interface through which `ip` is reached: the one whose subnet holds it, else the
// first one (nullopt when there is none).
std::optional<net::InterfaceAddress> interfaceToward(std::uint32_t ip,
                                                     std::span<const net::InterfaceAddress> selected);

}  // namespace orvyn::camera
