// The firmware image that the library uploads into the camera's firmware region with WRITEMEM.
// Layout (big-endian): "OFW1", u32 version (major << 16 | minor), u32 body length, u32 CRC-32 of the
// body, then the body; the whole image is padded with zeros to a multiple of 4 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvyn::protocol {

inline constexpr std::uint32_t FIRMWARE_MAGIC = 0x4F465731;  // "OFW1"
inline constexpr std::size_t FIRMWARE_HEADER_SIZE = 16;
// The version a current camera runs, and the one an outdated camera starts with.
inline constexpr std::uint32_t FIRMWARE_VERSION_CURRENT = 0x00020003;   // 2.3
inline constexpr std::uint32_t FIRMWARE_VERSION_OUTDATED = 0x00010007;  // 1.7

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// Builds an image for `version` whose body is `bodySize` bytes of a fixed pattern.
std::vector<std::uint8_t> buildFirmwareImage(std::uint32_t version, std::size_t bodySize);

// Checks magic, length and CRC of an image in camera memory; returns its version when it is sound.
std::optional<std::uint32_t> checkFirmwareImage(std::span<const std::uint8_t> memory);

}  // namespace orvyn::protocol
