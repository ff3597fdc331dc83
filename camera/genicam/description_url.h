// Where a camera keeps its GenICam description: the URL text of its First (or Second) URL register.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "genicam/result.h"

namespace orvyn::genicam {

struct DescriptionUrl {
    std::string fileName;       // e.g. "Orvyn-OC01.xml" or "camera.zip"
    std::uint64_t address = 0;  // in the camera's memory
    std::uint64_t length = 0;   // bytes
    bool zipped = false;        // the name ends in .zip: the region holds a zip archive
    std::string schemaVersion;  // "?SchemaVersion=x.y.z", when given
    std::string sha1;           // "?SHA1=<40 hex digits>", when given, in lower case
};

// Parses `Local:NAME;ADDRESS;LENGTH[?query]` (hexadecimal, `0x` allowed, `Local:///NAME` too). A File: or
// http: URL, or text of another shape, is refused with a message that quotes it.
Result<DescriptionUrl> parseDescriptionUrl(std::string_view text);

// The URL text of a URL register's bytes: up to the first NUL.
std::string urlText(std::span<const std::uint8_t> registerBytes);

}  // namespace orvyn::genicam
