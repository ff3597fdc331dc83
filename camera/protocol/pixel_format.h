// Pixel formats as PFNC codes, the one form the leader field and the PIXEL_FORMAT register share.
#pragma once

#include <cstdint>

namespace orvyn::protocol {

inline constexpr std::uint32_t PIXEL_FORMAT_RGB8 = 0x02180014;

// Bits per pixel of a PFNC code (bits 23..16).
inline std::uint32_t pixelFormatBits(std::uint32_t pixelFormat) {
    return (pixelFormat >> 16) & 0xFFu;
}

}  // namespace orvyn::protocol
