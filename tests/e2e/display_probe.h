// Reads what a window's camera display shows from a screenshot: the frame number of the emulated
// camera's test pattern, the white idle picture, or neither.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>

struct DisplayReading {
    enum class Kind { Frame, Idle, Unknown } kind = Kind::Unknown;
    std::uint32_t frameNumber = 0;  // Kind::Frame only
};

// `view` is the display widget's rectangle in the screenshot; the picture is drawn 1 px inside the
// view's frame, so the area read is `view` shrunk by 1 px on every side.
DisplayReading readDisplay(const QImage &screenshot, const QRect &view);
