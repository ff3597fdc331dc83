// Reads what a window's camera display shows from a screenshot: the frame number of the emulated
// camera's test pattern, the white idle picture, the grey diagonal ramp that Aravis's fake camera sends
// in Mono8, or none of them.
#pragma once

#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>

struct DisplayReading {
    enum class Kind { Frame, Idle, Ramp, Unknown } kind = Kind::Unknown;
    // Kind::Frame: the frame number. Kind::Ramp: the ramp's grey level at the picture's top left corner,
    // which the fake camera moves on by one each frame (its frame counter modulo 255; a few levels more
    // when the display shrinks the picture).
    std::uint32_t frameNumber = 0;
};

// `view` is the display widget's rectangle in the screenshot; the picture is drawn 1 px inside the
// view's frame, so the area read is `view` shrunk by 1 px on every side.
DisplayReading readDisplay(const QImage &screenshot, const QRect &view);
