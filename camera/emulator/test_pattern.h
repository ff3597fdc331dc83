// The emulated camera's moving RGB8 test pattern, which carries its frame number in large black and
// white cells that survive nearest-neighbour scaling, and a decoder that reads the number back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvyn::emulator {

// Layout of the number band: the top kBandRows/8 of the image, kBandRows x kBandColumns cells. The
// first 32 cells hold the frame number (most significant bit first), the last 16 a check value, so a
// picture that is not a test pattern decodes to nothing.
inline constexpr unsigned kBandColumns = 16;
inline constexpr unsigned kBandRows = 3;

// The smallest image from which the number can be read back (cells of at least 2 x 2 pixels).
inline constexpr std::uint32_t kMinDecodableWidth = 2 * kBandColumns;
inline constexpr std::uint32_t kMinDecodableHeight = 16;

// Renders frame `frameNumber` into `out` (width * height * 3 bytes, rows without padding): a colour
// gradient with a bar that moves a step each frame, under the number band. False when `out` is too
// small or a dimension is 0.
bool renderTestPattern(std::uint32_t frameNumber, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> out);

// Turns `out`, which holds frame `previous` rendered at this size, into frame `frameNumber`: only the
// band cells whose bit differs and the columns of the bar's old and new places are written, a small
// part of a full render. The same result as renderTestPattern(frameNumber, ...); false as it is.
bool updateTestPattern(std::uint32_t previous, std::uint32_t frameNumber, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> out);

// A rectangle of the image: columns [x0, x1) of rows [y0, y1).
struct PatternRegion {
    std::uint32_t x0, x1, y0, y1;
};

// Where updateTestPattern(previous, frameNumber, width, height, ...) writes: the band cells whose bit
// differs and the bar's old and new columns under the band (split where they wrap past the right
// edge). Empty for a size of 0.
std::vector<PatternRegion> changedPatternRegions(std::uint32_t previous, std::uint32_t frameNumber,
                                                 std::uint32_t width, std::uint32_t height);

// Reads the frame number from an RGB8 image of any size, the original or a scaled copy; `stride` is
// the distance between rows in bytes (0: width * 3). Nothing when the band does not check out.
std::optional<std::uint32_t> decodeTestPatternFrameNumber(std::span<const std::uint8_t> rgb,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::size_t stride = 0);

// A cheap 64-bit checksum of pixel bytes, to compare frames end to end.
std::uint64_t pixelChecksum(std::span<const std::uint8_t> bytes);

}  // namespace orvyn::emulator
