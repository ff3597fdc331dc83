// Writes an RGB8 picture to a PNG file with libpng.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvyn::tools {

// `rgb` holds width * height * 3 bytes, rows without padding; a `grey` picture (every pixel's three bytes
// equal) is written as a grey PNG. Throws Failure when the file cannot be written.
void writePng(const std::string &path, std::uint32_t width, std::uint32_t height,
              std::span<const std::uint8_t> rgb, bool grey = false);

}  // namespace orvyn::tools
