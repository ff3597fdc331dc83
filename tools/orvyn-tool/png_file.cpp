// libpng's simplified writer: no setjmp, the file is complete or removed.
#include "png_file.h"

#include <png.h>

#include <cstdio>
#include <vector>

#include "tool_failure.h"

namespace orvyn::tools {

void writePng(const std::string &path, std::uint32_t width, std::uint32_t height,
              std::span<const std::uint8_t> rgb, bool grey) {
    const std::size_t pixels = std::size_t{width} * height;
    if (rgb.size() < pixels * 3) throw Failure("the frame is smaller than its picture");
    std::vector<std::uint8_t> luma;
    if (grey) {
        luma.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i) luma[i] = rgb[3 * i];
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    const std::uint8_t *data = grey ? luma.data() : rgb.data();
    if (!png_image_write_to_file(&image, path.c_str(), 0, data,
                                 static_cast<png_int_32>(width * (grey ? 1 : 3)), nullptr)) {
        const std::string reason = image.message;
        png_image_free(&image);
        std::remove(path.c_str());
        throw Failure("cannot write " + path + ": " + reason);
    }
}

}  // namespace orvyn::tools
