// ORVYN_INTERFACE, parsed and matched.
#include "lib/interface_selection.h"

#include <net/if.h>

#include <algorithm>

#include "net/ipv4.h"

namespace orvyn::camera {

namespace {

// Turns a comma list into a selection, then resolves that selection against a list of the host's
// interfaces which the caller passes in. Parsing is strict: the first bad entry rejects the whole
// text and says why. Matching is lenient: an entry the host does not have simply adds nothing. The
// order of the entries carries through to the result, where interfaceToward falls back on the
// first one.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What the kernel accepts as an interface name: 1..15 bytes, no '/', ':' or white space, not "." or "..".
bool isInterfaceName(std::string_view s) {
    if (s.empty() || s.size() >= IFNAMSIZ || s == "." || s == "..") return false;
    return std::none_of(s.begin(), s.end(), [](char c) {
        return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
               c == '\f';
    });
}

// True for an empty string too; the parser has refused empty entries before it asks.
bool looksLikeAddress(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

InterfaceSelection InterfaceSelection::loopback() {
    InterfaceSelection s;
    s.entries.push_back({0x7F000001, {}});
    return s;
}

std::string InterfaceSelection::text() const {
    if (all) return "all";
    std::string out;
    for (const auto &e : entries) {
        if (!out.empty()) out += ",";
        out += e.address ? net::formatIpv4(*e.address) : e.name;
    }
    return out;
}

std::optional<InterfaceSelection> parseInterfaceSelection(std::string_view text, std::string &problem) {
    InterfaceSelection selection;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view entry = trimmed(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (entry.empty()) {
            problem = "an empty entry";
            return std::nullopt;
        }
        if (entry == "all") {
            // The loop goes on, so a bad entry after "all" is still reported.
            selection.all = true;
        } else if (looksLikeAddress(entry)) {
            // Digits and dots are tested before names, so "10.77.0" is reported as a malformed
            // address instead of being taken for an interface name.
            auto address = net::parseIpv4(entry);
            if (!address) {
                problem = "\"" + std::string(entry) + "\" is not an IPv4 address";
                return std::nullopt;
            }
            selection.entries.push_back({*address, {}});
        } else if (isInterfaceName(entry)) {
            selection.entries.push_back({std::nullopt, std::string(entry)});
        } else {
            problem = "\"" + std::string(entry) + "\" is neither an IPv4 address nor an interface name";
            return std::nullopt;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (selection.all) selection.entries.clear();  // all holds every other entry
    return selection;
}

std::vector<net::InterfaceAddress> selectInterfaces(const InterfaceSelection &selection,
                                                    std::span<const net::InterfaceAddress> host) {
    std::vector<net::InterfaceAddress> chosen;
    auto add = [&chosen](const net::InterfaceAddress &a) {
        // Compares addresses only, so an interface named both by address and by name appears once,
        // at its first place.
        if (std::none_of(chosen.begin(), chosen.end(), [&](const auto &c) { return c.address == a.address; }))
            chosen.push_back(a);
    };
    if (selection.all) {
        for (const auto &a : host)
            if (a.up) add(a);
        return chosen;
    }
    for (const auto &e : selection.entries) {
        if (e.address) {
            if (auto a = net::interfaceServing(*e.address, host)) add(*a);
        } else {
            // Unlike with "all", the up flag is not asked here: naming an interface is enough.
            for (const auto &a : host)
                if (a.name == e.name) add(a);
        }
    }
    return chosen;
}

std::optional<net::InterfaceAddress> interfaceToward(std::uint32_t ip,
                                                     std::span<const net::InterfaceAddress> selected) {
    // The first match wins when several subnets hold the address.
    for (const auto &a : selected)
        if (a.onSubnet(ip)) return a;
    if (selected.empty()) return std::nullopt;
    return selected.front();
}

}  // namespace orvyn::camera
