// The picture is cropped, converted to RGB888 and handed to the test pattern's own decoder, which
// copes with the scaling that the display applies.
#include "display_probe.h"

#include <span>

#include "emulator/test_pattern.h"

DisplayReading readDisplay(const QImage &screenshot, const QRect &view) {
    const QRect picture = view.adjusted(1, 1, -1, -1);
    if (picture.isEmpty() || !screenshot.rect().contains(picture)) return {};
    const QImage rgb = screenshot.copy(picture).convertToFormat(QImage::Format_RGB888);

    const std::span<const std::uint8_t> bytes(rgb.constBits(), static_cast<std::size_t>(rgb.sizeInBytes()));
    if (auto n = orvyn::emulator::decodeTestPatternFrameNumber(bytes, static_cast<std::uint32_t>(rgb.width()),
                                                               static_cast<std::uint32_t>(rgb.height()),
                                                               static_cast<std::size_t>(rgb.bytesPerLine())))
        return {DisplayReading::Kind::Frame, *n};

    for (int y = 0; y < rgb.height(); ++y) {
        const std::uint8_t *row = rgb.constScanLine(y);
        for (int i = 0; i < rgb.width() * 3; ++i)
            if (row[i] != 255) return {};
    }
    return {DisplayReading::Kind::Idle, 0};
}
