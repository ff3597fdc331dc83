// MAC address text.
#include "net/mac_address.h"

namespace orvyn::net {

namespace {

// Converts MAC addresses between text and six bytes. Parsing takes either separator and either
// letter case, while formatting writes colons and lowercase, so dashed text comes back changed.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<MacAddress> parseMac(std::string_view text) {
    // Six digit pairs and five separators; this check keeps the indexes below in range.
    if (text.size() != 17) return std::nullopt;
    const char separator = text[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t at = i * 3;
        // The first separator binds the other four, so mixed ones are refused.
        if (i > 0 && text[at - 1] != separator) return std::nullopt;
        const int high = hexDigit(text[at]), low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return mac;
}

std::string formatMac(const MacAddress &mac) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) text += ':';
        text += kDigits[mac[i] >> 4];
        text += kDigits[mac[i] & 0xF];
    }
    return text;
}

}  // namespace orvyn::net
