// Helpers of the tool tests: the library's environment for this process and the tools it starts, a
// program that holds a camera open (so it counts as controlled), and PNG and pattern checks.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_environment.h"
#include "emulator/test_pattern.h"
#include "emulator_process.h"
#include "orvyn_api.h"

#ifndef ORVYN_TOOL_EXE
#error "ORVYN_TOOL_EXE must name the orvyn-tool binary"
#endif

namespace orvyn::testing {

inline const bool toolEnvironmentReady = shortStreamWaitEnvironment();

inline ToolResult orvynTool(std::vector<std::string> args,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    args.insert(args.begin(), ORVYN_TOOL_EXE);
    return runTool(args, limit);
}

// An RGB8 picture read back from a PNG file with libpng; nothing when the file is no PNG.
struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGB8, whatever the file holds
    bool storedGrey = false;           // the file holds a grey picture
};

inline std::optional<RgbPicture> readPng(const std::string &path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    const bool grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = PNG_FORMAT_RGB;
    RgbPicture p{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), grey};
    if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return p;
}

// The frame number the test pattern in `p` carries, if it is one.
inline std::optional<std::uint32_t> patternFrameNumber(const RgbPicture &p) {
    return emulator::decodeTestPatternFrameNumber(p.pixels, p.width, p.height);
}

}  // namespace orvyn::testing
