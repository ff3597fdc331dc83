// The text of a description as a camera stores it: plain XML, or a zip archive holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "genicam/result.h"

namespace orvyn::genicam {

// The first file of the zip archive `archive`, at most `maxBytes` long whatever the archive claims (a
// zip bomb stops at the limit and is refused).
Result<std::string> unzipDescription(std::span<const std::uint8_t> archive, std::size_t maxBytes);

// The SHA-1 of `bytes` in lower-case hexadecimal.
std::string sha1Hex(std::span<const std::uint8_t> bytes);

}  // namespace orvyn::genicam
