// Conversion of a camera's frame in any known PFNC format into the RGB8 image a program asked for, and the
// reverse drawing of an RGB8 image in a camera format. Pure functions on byte spans (a Bayer frame takes
// three rows of scratch); every read stays inside the source span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvyn::image {

enum class Conversion { Done, UnknownFormat, NotGrey, BadSize, SourceTooSmall, TargetTooSmall };

// The bytes one frame of `format` takes: packed formats as one bit stream without line padding, as PFNC
// lays them out. 0 for an unknown format, a zero or overflowing size.
std::size_t frameBytes(std::uint32_t format, std::uint32_t width, std::uint32_t height);

// Converts a frame into RGB8 (3 bytes a pixel, R G B in memory order, rows without padding). Samples of
// more than 8 bits keep their 8 most significant; Bayer mosaics are interpolated bilinearly (mirrored at
// the borders); YUV 4:2:2 is taken as full-range BT.601.
Conversion convertToRgb8(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> source, std::span<std::uint8_t> target);

// Converts a grey frame (Mono8/10/12/16, Mono10p/12p) into 16-bit little-endian samples over the whole
// 16-bit range: each sample shifted to the top and its high bits repeated below it, so black stays 0 and
// the format's white becomes 0xFFFF. NotGrey for any other family.
Conversion convertToMono16(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> source, std::span<std::uint8_t> target);

// Draws an RGB8 image in `format` (frameBytes of it): grey formats from the pixels' luma, Bayer formats by
// keeping each site's own colour, YUV 4:2:2 with the chroma of each pixel pair averaged. Samples of more
// than 8 bits spread the 8 over the whole range, so converting back gives the same 8 bits.
Conversion drawFromRgb8(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb, std::span<std::uint8_t> target);

// The same for pixels [first, first + count) of the frame (counted row after row) alone, into a `target`
// that holds a drawing of the rest: the bytes a whole drawFromRgb8 gives there. The range grows to the
// format's whole units (a YUV 4:2:2 pixel pair, the pixels of whole bytes of a packed format).
Conversion drawPixelsFromRgb8(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgb, std::span<std::uint8_t> target,
                              std::size_t first, std::size_t count);

}  // namespace orvyn::image
