// The offers per pixel format, from the library's table of known formats.
#include "pixel_caps.h"

#include "orvyn_api.h"
#include "protocol/pixel_format.h"

namespace orvyn::gst {
namespace {

using protocol::BayerPhase;
using protocol::PixelFamily;

// Shared by rgbOffer() and the tail of pixelOffers(), so both hand out an offer that compares
// equal.
constexpr PixelOffer kRgb{COLOR_MODE_RGB24, "video/x-raw", "RGB", GST_VIDEO_FORMAT_RGB, 3};

PixelOffer raw(int mode, const char *format, GstVideoFormat videoFormat, guint bytes) {
    return {mode, "video/x-raw", format, videoFormat, bytes};
}

// The return after the switch serves a phase value outside the four cases, which is then laid out
// as rggb.
const char *bayerLayout(BayerPhase phase) {
    switch (phase) {
        case BayerPhase::RG:
            return "rggb";
        case BayerPhase::GR:
            return "grbg";
        case BayerPhase::GB:
            return "gbrg";
        case BayerPhase::BG:
            return "bggr";
    }
    return "rggb";
}

}  // namespace

PixelOffer rgbOffer() {
    return kRgb;
}

// The order of the list is the order of preference: the camera's own form, if there is one, comes
// before RGB. A code the table does not know skips the switch and gives RGB alone, so the list is
// never empty.
std::vector<PixelOffer> pixelOffers(std::uint32_t pixelFormat) {
    std::vector<PixelOffer> offers;
    if (const auto f = protocol::pixelFormatInfo(pixelFormat)) {
        switch (f->family) {
            case PixelFamily::Mono:
            case PixelFamily::MonoPacked:
                // Only unpacked 8-bit grey keeps the camera's bytes. Every other depth and each
                // packed form goes out as two bytes a pixel, so a 10-bit camera takes the second
                // branch.
                if (f->bitDepth == 8 && f->family == PixelFamily::Mono)
                    offers.push_back(raw(COLOR_MODE_CAMERA, "GRAY8", GST_VIDEO_FORMAT_GRAY8, 1));
                else
                    offers.push_back(raw(COLOR_MODE_MONO16, "GRAY16_LE", GST_VIDEO_FORMAT_GRAY16_LE, 2));
                break;
            case PixelFamily::Bayer:
                // The unknown video format is what sends capsOf() and layoutOf() down their Bayer
                // paths.
                if (f->bitDepth == 8)
                    offers.push_back({COLOR_MODE_CAMERA, "video/x-bayer", bayerLayout(f->phase),
                                      GST_VIDEO_FORMAT_UNKNOWN, 1});
                break;
            // Nothing is added here, as the push after the switch already offers RGB and a second
            // one would be a duplicate.
            case PixelFamily::Rgb:
                break;
            case PixelFamily::Bgr:
                offers.push_back(raw(COLOR_MODE_CAMERA, "BGR", GST_VIDEO_FORMAT_BGR, 3));
                break;
            case PixelFamily::YuvUyvy:
                offers.push_back(raw(COLOR_MODE_CAMERA, "UYVY", GST_VIDEO_FORMAT_UYVY, 2));
                break;
            case PixelFamily::YuvYuyv:
                offers.push_back(raw(COLOR_MODE_CAMERA, "YUY2", GST_VIDEO_FORMAT_YUY2, 2));
                break;
        }
    }
    offers.push_back(kRgb);
    return offers;
}

GstCaps *capsOf(const PixelOffer &offer, guint width, guint height, gint fps) {
    // The sizes are cast because G_TYPE_INT takes a gint from the variable arguments. For Bayer
    // these caps are the final result; for the rest they only carry the frame rate over to the
    // fuller caps below.
    GstCaps *caps = gst_caps_new_simple(offer.mediaType, "format", G_TYPE_STRING, offer.format, "width",
                                        G_TYPE_INT, static_cast<gint>(width), "height", G_TYPE_INT,
                                        static_cast<gint>(height), nullptr);
    GstStructure *s = gst_caps_get_structure(caps, 0);
    // 30 gives 30/1, while -1 gives the whole range from 0/1 up.
    if (fps >= 0)
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
    else
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
    if (offer.videoFormat != GST_VIDEO_FORMAT_UNKNOWN) {
        // As gst_video_info_to_caps writes them, so downstream sees the fields it expects.
        GstVideoInfo info;
        // This call resets the whole structure and fills in default colorimetry, so a change to
        // the range has to come after it.
        gst_video_info_set_format(&info, offer.videoFormat, width, height);
        // The library and the emulator take YUV 4:2:2 as full-range BT.601, as JPEG does.
        if (GST_VIDEO_INFO_IS_YUV(&info)) info.colorimetry.range = GST_VIDEO_COLOR_RANGE_0_255;
        GstCaps *full = gst_video_info_to_caps(&info);
        GstStructure *f = gst_caps_get_structure(full, 0);
        // The video info holds no frame rate, so its caps carry 0/1 until this overwrites it. The
        // copy must happen before caps is released, because s lies inside caps.
        gst_structure_set_value(f, "framerate", gst_structure_get_value(s, "framerate"));
        gst_caps_unref(caps);
        caps = full;
    }
    // The caller owns the returned reference.
    return caps;
}

GstCaps *templateCaps() {
    GstCaps *all = gst_caps_new_empty();
    for (const auto &f : protocol::knownPixelFormats()) {
        for (const PixelOffer &o : pixelOffers(f.code)) {
            GstCaps *one = gst_caps_new_simple(o.mediaType, "format", G_TYPE_STRING, o.format, "width",
                                               GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE,
                                               1, G_MAXINT, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1,
                                               G_MAXINT, 1, nullptr);
            // The merge takes over both arguments and drops caps already covered, which matters
            // because RGB comes back for each known format.
            all = gst_caps_merge(all, one);
        }
    }
    return gst_caps_simplify(all);
}

RowLayout layoutOf(const PixelOffer &offer, guint width, guint height) {
    RowLayout l;
    // The width is widened first so that the product is formed in gsize.
    l.row = gsize{width} * offer.bytesPerPixel;
    if (offer.videoFormat != GST_VIDEO_FORMAT_UNKNOWN) {
        GstVideoInfo info;
        // RGB rows are padded too: 5 pixels are 15 bytes packed and 16 in the buffer, so frames
        // must be copied row by row when row and stride differ.
        gst_video_info_set_format(&info, offer.videoFormat, width, height);
        l.stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        l.size = GST_VIDEO_INFO_SIZE(&info);
    } else {
        // Rounds up to a multiple of 4: a width of 6 gives (6 + 3) / 4 * 4 = 8, and 4 such rows
        // take 32 bytes.
        l.stride = (l.row + 3) / 4 * 4;
        l.size = l.stride * height;
    }
    return l;
}

}  // namespace orvyn::gst
