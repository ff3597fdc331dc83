// libpng's simplified writer: no setjmp, the file is complete or removed.
#include "png_file.h"

#include <png.h>

#include <cstdio>

#include "tool_failure.h"

namespace orvyn::tools {

// Checks the buffer against the picture size, hands it to libpng in one call and turns a failed
// write into a Failure carrying libpng's message.
void writePng(const std::string &path, std::uint32_t width, std::uint32_t height,
              std::span<const std::uint8_t> rgb) {
    // libpng gets only a pointer, so the length must be checked here: 640 x 480 needs 921600
    // bytes.
    if (rgb.size() < std::size_t{width} * height * 3) throw Failure("the frame is smaller than its picture");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), static_cast<png_int_32>(width * 3),
                                 nullptr)) {
        const std::string reason = image.message;
        png_image_free(&image);
        std::remove(path.c_str());
        throw Failure("cannot write " + path + ": " + reason);
    }
}

}  // namespace orvyn::tools
