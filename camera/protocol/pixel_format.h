// Pixel formats as PFNC codes, the one form the leader field and the PIXEL_FORMAT register share, and
// the table of the formats this system knows by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvyn::protocol {

inline constexpr std::uint32_t PIXEL_FORMAT_MONO8 = 0x01080001;
inline constexpr std::uint32_t PIXEL_FORMAT_MONO10 = 0x01100003;
inline constexpr std::uint32_t PIXEL_FORMAT_MONO12 = 0x01100005;
inline constexpr std::uint32_t PIXEL_FORMAT_MONO16 = 0x01100007;
inline constexpr std::uint32_t PIXEL_FORMAT_MONO10P = 0x010A0046;
inline constexpr std::uint32_t PIXEL_FORMAT_MONO12P = 0x010C0047;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_GR8 = 0x01080008;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_RG8 = 0x01080009;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_GB8 = 0x0108000A;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_BG8 = 0x0108000B;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_GR10 = 0x0110000C;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_RG10 = 0x0110000D;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_GB10 = 0x0110000E;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_BG10 = 0x0110000F;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_GR12 = 0x01100010;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_RG12 = 0x01100011;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_GB12 = 0x01100012;
inline constexpr std::uint32_t PIXEL_FORMAT_BAYER_BG12 = 0x01100013;
inline constexpr std::uint32_t PIXEL_FORMAT_RGB8 = 0x02180014;
inline constexpr std::uint32_t PIXEL_FORMAT_BGR8 = 0x02180015;
inline constexpr std::uint32_t PIXEL_FORMAT_YUV422_8_UYVY = 0x0210001F;
inline constexpr std::uint32_t PIXEL_FORMAT_YCBCR422_8 = 0x0210003B;

// How a format's samples lie in memory.
enum class PixelFamily { Mono, MonoPacked, Bayer, Rgb, Bgr, YuvUyvy, YuvYuyv };

// Which colour the top-left 2 x 2 cell of a Bayer mosaic starts with, read left to right, top to bottom.
enum class BayerPhase { GR, RG, GB, BG };

struct PixelFormatInfo {
    std::string_view name;  // the SFNC / PFNC name, as GenICam enumerations spell it
    std::uint32_t code;     // the PFNC code
    PixelFamily family;
    std::uint32_t bitDepth;             // significant bits per sample (8, 10, 12 or 16)
    BayerPhase phase = BayerPhase::RG;  // Bayer formats only
};

// Every format the library converts and the emulator sends, in the order their names are listed.
std::span<const PixelFormatInfo> knownPixelFormats();
std::optional<PixelFormatInfo> pixelFormatInfo(std::uint32_t code);
std::optional<PixelFormatInfo> pixelFormatByName(std::string_view name);

// Bits per pixel of a PFNC code (bits 23..16).
inline std::uint32_t pixelFormatBits(std::uint32_t pixelFormat) {
    return (pixelFormat >> 16) & 0xFFu;
}

}  // namespace orvyn::protocol
