// The picture is cropped, converted to RGB888 and handed to the test pattern's own decoder, which
// copes with the scaling that the display applies.
#include "display_probe.h"

#include <cstdlib>
#include <span>

#include "emulator/test_pattern.h"

namespace {

// The fake camera's Mono8 picture is grey, level (x + y + frame) % 255 at camera pixel (x, y); scaled by
// nearest neighbour into the view (enlarged, or shrunk up to about 3.5 times) it rises by 0 to 4 levels
// (modulo 255) from each pixel to the next, rightwards and downwards. A picture counts as that ramp when
// nearly every pixel is grey and nearly every step is such a rise, and a good part of them rise at all,
// in each direction (a flat picture or a gradient along one axis is no ramp).
bool isFakeCameraRamp(const QImage &rgb) {
    const int w = rgb.width(), h = rgb.height();
    if (w < 16 || h < 16) return false;
    auto rise = [](int from, int to) { return ((to - from) % 255 + 255) % 255; };
    long pixels = 0, grey = 0, steps = 0, ramp = 0;
    long rising[2] = {0, 0};  // rightwards, downwards
    for (int y = 0; y + 1 < h; ++y) {
        const std::uint8_t *row = rgb.constScanLine(y);
        const std::uint8_t *below = rgb.constScanLine(y + 1);
        for (int x = 0; x + 1 < w; ++x) {
            const std::uint8_t *p = row + 3 * x;
            ++pixels;
            if (std::abs(p[0] - p[1]) <= 1 && std::abs(p[1] - p[2]) <= 1) ++grey;
            const int next[2] = {p[4], below[3 * x + 1]};
            for (int d = 0; d < 2; ++d) {
                const int r = rise(p[1], next[d]);
                ++steps;
                if (r <= 4) ++ramp;
                if (r >= 1 && r <= 4) ++rising[d];
            }
        }
    }
    return grey * 100 >= pixels * 99 && ramp * 100 >= steps * 99 && rising[0] * 100 >= pixels * 30 &&
           rising[1] * 100 >= pixels * 30;
}

}  // namespace

DisplayReading readDisplay(const QImage &screenshot, const QRect &view) {
    const QRect picture = view.adjusted(1, 1, -1, -1);
    if (picture.isEmpty() || !screenshot.rect().contains(picture)) return {};
    const QImage rgb = screenshot.copy(picture).convertToFormat(QImage::Format_RGB888);

    const std::span<const std::uint8_t> bytes(rgb.constBits(), static_cast<std::size_t>(rgb.sizeInBytes()));
    if (auto n = orvyn::emulator::decodeTestPatternFrameNumber(bytes, static_cast<std::uint32_t>(rgb.width()),
                                                               static_cast<std::uint32_t>(rgb.height()),
                                                               static_cast<std::size_t>(rgb.bytesPerLine())))
        return {DisplayReading::Kind::Frame, *n};

    bool white = true;
    for (int y = 0; y < rgb.height() && white; ++y) {
        const std::uint8_t *row = rgb.constScanLine(y);
        for (int i = 0; i < rgb.width() * 3; ++i)
            if (row[i] != 255) {
                white = false;
                break;
            }
    }
    if (white) return {DisplayReading::Kind::Idle, 0};
    if (isFakeCameraRamp(rgb)) return {DisplayReading::Kind::Ramp, rgb.constScanLine(0)[1]};
    return {};
}
