// Colour modes: which formats each takes and the copy into the program's memory.
#include "lib/colour_mode.h"

#include <algorithm>
#include <cstring>

#include "image/pixel_conversion.h"
#include "orvyn_api.h"
#include "protocol/pixel_format.h"

namespace orvyn::camera {

// Maps the API's mode numbers to ColourMode, decides which pixel formats a mode takes, and sizes
// and fills the program's memory. takesFormat is the gate: bytesInMode gives 0 for a pair it
// refuses, while copyInMode mostly trusts its caller to have checked the pair and provided the
// room.
std::optional<ColourMode> colourModeOf(int apiMode) {
    switch (apiMode) {
        case COLOR_MODE_RGB24:
            return ColourMode::Rgb24;
        case COLOR_MODE_CAMERA:
            return ColourMode::Camera;
        case COLOR_MODE_MONO16:
            return ColourMode::Mono16;
        default:
            return std::nullopt;
    }
}

bool takesFormat(ColourMode mode, std::uint32_t pixelFormat) {
    const auto info = protocol::pixelFormatInfo(pixelFormat);
    // An unknown format is refused in every mode, Camera included.
    if (!info) return false;
    if (mode != ColourMode::Mono16) return true;
    return info->family == protocol::PixelFamily::Mono || info->family == protocol::PixelFamily::MonoPacked;
}

std::size_t bytesInMode(ColourMode mode, const FrameView &frame) {
    if (!takesFormat(mode, frame.pixelFormat)) return 0;
    // Widened before multiplying. A 1920 x 1080 frame has 2,073,600 pixels: 6,220,800 bytes in
    // Rgb24, 4,147,200 in Mono16.
    const std::size_t pixels = std::size_t{frame.width} * frame.height;
    switch (mode) {
        case ColourMode::Rgb24:
            return pixels * 3;
        case ColourMode::Camera:
            return image::frameBytes(frame.pixelFormat, frame.width, frame.height);
        case ColourMode::Mono16:
            return pixels * 2;
    }
    return 0;
}

void copyInMode(ColourMode mode, const FrameView &frame, std::span<std::uint8_t> out) {
    const auto &f = frame;
    // The camera's own bytes, and RGB8 into RGB24, need no conversion.
    if (mode == ColourMode::Camera ||
        (mode == ColourMode::Rgb24 && f.pixelFormat == protocol::PIXEL_FORMAT_RGB8)) {
        // The smaller size bounds the copy: extra frame data never runs past the mode's size, and
        // a short frame leaves the rest of `out` untouched.
        std::memcpy(out.data(), f.data.data(), std::min(f.data.size(), bytesInMode(mode, f)));
        return;
    }
    if (mode == ColourMode::Mono16)
        image::convertToMono16(f.pixelFormat, f.width, f.height, f.data, out);
    else
        image::convertToRgb8(f.pixelFormat, f.width, f.height, f.data, out);
}

}  // namespace orvyn::camera
