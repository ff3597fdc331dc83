// What orvynsrc offers downstream for a camera's pixel format: the camera's own form where GStreamer has
// caps for it (the library's colour mode that gives it), then RGB, which every format converts into.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvyn::gst {

struct PixelOffer {
    int colourMode;              // COLOR_MODE_* the library copies frames in
    const char *mediaType;       // "video/x-raw" or "video/x-bayer"
    const char *format;          // the caps' format field
    GstVideoFormat videoFormat;  // GST_VIDEO_FORMAT_UNKNOWN for Bayer, which GstVideoInfo does not know
    guint bytesPerPixel;         // in the library's memory, rows without padding

    bool operator==(const PixelOffer &o) const {
        return colourMode == o.colourMode && std::string_view(format) == o.format;
    }
};

// RGB, the form every format converts into.
PixelOffer rgbOffer();

// The camera's own form first (Mono8 as GRAY8; Mono10/12/16 and Mono10p/12p as GRAY16_LE over the whole
// 16-bit range; 8-bit Bayer as video/x-bayer in its layout; BGR8 as BGR; YUV422_8_UYVY as UYVY;
// YCbCr422_8 as YUY2), then RGB. 10- and 12-bit Bayer, for which GStreamer has no caps, and RGB8 give
// RGB alone.
std::vector<PixelOffer> pixelOffers(std::uint32_t pixelFormat);

// Caps of one offer at a size; `fps` 0 or more fixes the frame rate, a negative one leaves it open.
GstCaps *capsOf(const PixelOffer &offer, guint width, guint height, gint fps);

// Every caps the element can give, any size and rate: its pad template.
GstCaps *templateCaps();

// How a frame lies in the library's memory (`row` bytes a row, packed) and in a GStreamer buffer of the
// caps (`stride` bytes a row, `size` in all): video/x-raw rows as GstVideoInfo lays them out, Bayer rows
// on 4 bytes as bayer2rgb reads them.
struct RowLayout {
    gsize row = 0;
    gsize stride = 0;
    gsize size = 0;
};
RowLayout layoutOf(const PixelOffer &offer, guint width, guint height);

}  // namespace orvyn::gst
