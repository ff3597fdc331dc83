// The DISCOVERY_ACK payload: the image of bootstrap memory 0x0000-0x00F7, offsets equal to addresses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/gvcp.h"

namespace orvyn::protocol {

struct DiscoveryInfo {
    std::uint16_t versionMajor = 2;
    std::uint16_t versionMinor = 0;
    std::uint32_t deviceMode = 0x80000001;  // big-endian registers, transmitter, UTF-8
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t ipConfigOptions = 0;
    std::uint32_t ipConfigCurrent = 0;
    std::uint32_t currentIp = 0;  // host-order value of the address, first octet in the top byte
    std::uint32_t subnetMask = 0;
    std::uint32_t gateway = 0;
    std::string manufacturerName;  // at most 32 bytes; longer text is cut
    std::string modelName;         // 32
    std::string deviceVersion;     // 32
    std::string manufacturerInfo;  // 48
    std::string serialNumber;      // 16
    std::string userName;          // 16

    bool operator==(const DiscoveryInfo &) const = default;
};

// Writes the 248-byte payload; strings are NUL-padded (a full-length string has no NUL).
void encodeDiscoveryInfo(const DiscoveryInfo &info, std::span<std::uint8_t, DISCOVERY_PAYLOAD_SIZE> out);
// Reads a DISCOVERY_ACK payload; shorter than 248 bytes is rejected.
Decoded<DiscoveryInfo, GvcpError> decodeDiscoveryInfo(std::span<const std::uint8_t> payload);

}  // namespace orvyn::protocol
