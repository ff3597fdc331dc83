// The colour modes a program can ask for (cameraSetColorMode) and how a frame goes into its memory in
// each: the one copy cameraCurrentBuffer makes, with the conversion done in that pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/frame_assembler.h"

namespace orvyn::camera {

enum class ColourMode {
    Rgb24,   // every format converted into RGB8
    Camera,  // the camera's own bytes
    Mono16,  // grey formats as full-range 16-bit samples
};

// The mode a COLOR_MODE_* value names; nothing for one this library does not offer.
std::optional<ColourMode> colourModeOf(int apiMode);

// Whether frames of `pixelFormat` can be given in `mode`.
bool takesFormat(ColourMode mode, std::uint32_t pixelFormat);

// The bytes `frame` takes in the program's memory in `mode`; 0 when the mode cannot give it.
std::size_t bytesInMode(ColourMode mode, const FrameView &frame);

// Writes `frame` into `out` (at least bytesInMode bytes) in `mode`.
void copyInMode(ColourMode mode, const FrameView &frame, std::span<std::uint8_t> out);

}  // namespace orvyn::camera
