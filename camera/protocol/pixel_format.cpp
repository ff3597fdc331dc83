// The table of known pixel formats.
#include "protocol/pixel_format.h"

#include <algorithm>
#include <array>

namespace orvyn::protocol {
namespace {

using F = PixelFamily;
using P = BayerPhase;

// Both lookups scan from the top and take the first match, so codes and names must stay unique;
// the order here is also the order callers list. The last number is the significant bits, not the
// storage: Mono10 and Mono10p both say 10, but their codes carry 16 (0x10) and 10 (0x0A) bits per
// pixel. Rows without a phase get the default RG, which means nothing outside the Bayer family.
constexpr std::array kFormats{
    PixelFormatInfo{"Mono8", PIXEL_FORMAT_MONO8, F::Mono, 8},
    PixelFormatInfo{"Mono10", PIXEL_FORMAT_MONO10, F::Mono, 10},
    PixelFormatInfo{"Mono12", PIXEL_FORMAT_MONO12, F::Mono, 12},
    PixelFormatInfo{"Mono16", PIXEL_FORMAT_MONO16, F::Mono, 16},
    PixelFormatInfo{"Mono10p", PIXEL_FORMAT_MONO10P, F::MonoPacked, 10},
    PixelFormatInfo{"Mono12p", PIXEL_FORMAT_MONO12P, F::MonoPacked, 12},
    PixelFormatInfo{"BayerGR8", PIXEL_FORMAT_BAYER_GR8, F::Bayer, 8, P::GR},
    PixelFormatInfo{"BayerRG8", PIXEL_FORMAT_BAYER_RG8, F::Bayer, 8, P::RG},
    PixelFormatInfo{"BayerGB8", PIXEL_FORMAT_BAYER_GB8, F::Bayer, 8, P::GB},
    PixelFormatInfo{"BayerBG8", PIXEL_FORMAT_BAYER_BG8, F::Bayer, 8, P::BG},
    PixelFormatInfo{"BayerGR10", PIXEL_FORMAT_BAYER_GR10, F::Bayer, 10, P::GR},
    PixelFormatInfo{"BayerRG10", PIXEL_FORMAT_BAYER_RG10, F::Bayer, 10, P::RG},
    PixelFormatInfo{"BayerGB10", PIXEL_FORMAT_BAYER_GB10, F::Bayer, 10, P::GB},
    PixelFormatInfo{"BayerBG10", PIXEL_FORMAT_BAYER_BG10, F::Bayer, 10, P::BG},
    PixelFormatInfo{"BayerGR12", PIXEL_FORMAT_BAYER_GR12, F::Bayer, 12, P::GR},
    PixelFormatInfo{"BayerRG12", PIXEL_FORMAT_BAYER_RG12, F::Bayer, 12, P::RG},
    PixelFormatInfo{"BayerGB12", PIXEL_FORMAT_BAYER_GB12, F::Bayer, 12, P::GB},
    PixelFormatInfo{"BayerBG12", PIXEL_FORMAT_BAYER_BG12, F::Bayer, 12, P::BG},
    PixelFormatInfo{"RGB8", PIXEL_FORMAT_RGB8, F::Rgb, 8},
    PixelFormatInfo{"BGR8", PIXEL_FORMAT_BGR8, F::Bgr, 8},
    PixelFormatInfo{"YUV422_8_UYVY", PIXEL_FORMAT_YUV422_8_UYVY, F::YuvUyvy, 8},
    PixelFormatInfo{"YCbCr422_8", PIXEL_FORMAT_YCBCR422_8, F::YuvYuyv, 8},
};

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run and callers need
// no copy.
std::span<const PixelFormatInfo> knownPixelFormats() {
    return kFormats;
}

// Compares the full 32-bit code, so a code that differs only in its low bits is another format:
// 0x01080008 finds BayerGR8, 0x01080009 BayerRG8. An unlisted code gives nullopt.
std::optional<PixelFormatInfo> pixelFormatInfo(std::uint32_t code) {
    auto it = std::find_if(kFormats.begin(), kFormats.end(), [&](const auto &f) { return f.code == code; });
    if (it == kFormats.end()) return std::nullopt;
    return *it;
}

std::optional<PixelFormatInfo> pixelFormatByName(std::string_view name) {
    // The match is exact and case-sensitive: "Mono10p" never finds Mono10, and "mono8" finds
    // nothing.
    auto it = std::find_if(kFormats.begin(), kFormats.end(), [&](const auto &f) { return f.name == name; });
    if (it == kFormats.end()) return std::nullopt;
    return *it;
}

}  // namespace orvyn::protocol
