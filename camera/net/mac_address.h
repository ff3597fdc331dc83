// MAC addresses as six bytes and as text ("02:00:00:00:03:e9"): the one parser and formatter of the
// library and its tools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvyn::net {

using MacAddress = std::array<std::uint8_t, 6>;

// Six pairs of hex digits split by ':' or '-' (either case); nullopt for anything else.
std::optional<MacAddress> parseMac(std::string_view text);
// Six pairs of lower-case hex digits split by ':'.
std::string formatMac(const MacAddress &mac);

}  // namespace orvyn::net
