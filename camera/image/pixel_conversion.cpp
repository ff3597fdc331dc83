// Pixel conversions. The Bayer demosaic runs row by row on three row pointers; rows and columns past the
// border are mirrored (row -1 is row 1), which keeps each site's colour, so one formula serves everywhere.
#include "image/pixel_conversion.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "image/simd_rows.h"
#include "protocol/pixel_format.h"

namespace orvyn::image {
namespace {

using protocol::BayerPhase;
using protocol::PixelFamily;
using protocol::PixelFormatInfo;

std::uint8_t clamp8(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// clamp8 as a table for the YUV sums, which stay within -256..511.
struct ClampTable {
    std::uint8_t v[768];
    constexpr ClampTable() : v{} {
        for (int i = 0; i < 768; ++i) v[i] = static_cast<std::uint8_t>(i < 256 ? 0 : i > 511 ? 255 : i - 256);
    }
    std::uint8_t operator()(int x) const { return v[x + 256]; }
};
constexpr ClampTable kClamp;

// Luma of an RGB pixel, full-range BT.601 in 8.8 fixed point.
std::uint8_t luma(const std::uint8_t *p) {
    return static_cast<std::uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
}

// An 8-bit value spread over `bits` bits so that its top 8 give it back.
std::uint16_t widen(std::uint8_t v, std::uint32_t bits) {
    return static_cast<std::uint16_t>((v << (bits - 8)) | (v >> (16 - bits)));
}

// Reads a sample of a Bayer or grey row as 8 bits: one byte, or a little-endian 16-bit container.
struct Load8 {
    std::uint8_t operator()(const std::uint8_t *row, std::size_t x) const { return row[x]; }
};
struct Load16 {
    std::uint32_t shift;
    std::uint32_t mask;
    std::uint8_t operator()(const std::uint8_t *row, std::size_t x) const {
        const std::uint32_t v = row[2 * x] | (static_cast<std::uint32_t>(row[2 * x + 1]) << 8);
        return static_cast<std::uint8_t>((v & mask) >> shift);
    }
};

void convertMono8(const std::uint8_t *src, std::size_t pixels, std::uint8_t *out) {
    for (std::size_t i = simd::greyRow(src, pixels, out); i < pixels; ++i)
        out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = src[i];
}

// Samples in 16-bit containers: narrowed to 8 bits a chunk at a time, then spread as grey.
void convertMono16(const std::uint8_t *src, std::size_t pixels, std::uint8_t *out, Load16 load) {
    std::uint8_t chunk[2048];
    for (std::size_t done = 0; done < pixels;) {
        const std::size_t n = std::min(pixels - done, sizeof chunk);
        for (std::size_t i = simd::narrowRow(src, n, load.mask, load.shift, chunk); i < n; ++i)
            chunk[i] = load(src, i);
        convertMono8(chunk, n, out);
        done += n;
        src += 2 * n;
        out += 3 * n;
    }
}

// PFNC packed grey: samples of `bits` bits one after another, least significant bit first.
void convertMonoPacked(const std::uint8_t *src, std::size_t pixels, std::uint32_t bits, std::uint8_t *out) {
    if (bits == 12) {
        std::size_t i = 0;
        for (; i + 1 < pixels; i += 2, src += 3, out += 6) {
            out[0] = out[1] = out[2] = static_cast<std::uint8_t>((src[0] >> 4) | (src[1] << 4));
            out[3] = out[4] = out[5] = src[2];
        }
        if (i < pixels) out[0] = out[1] = out[2] = static_cast<std::uint8_t>((src[0] >> 4) | (src[1] << 4));
        return;
    }
    // 10 bits: four samples in five bytes; the last group may be cut short.
    std::size_t i = 0;
    for (; i + 3 < pixels; i += 4, src += 5, out += 12) {
        out[0] = out[1] = out[2] = static_cast<std::uint8_t>((src[0] >> 2) | (src[1] << 6));
        out[3] = out[4] = out[5] = static_cast<std::uint8_t>((src[1] >> 4) | (src[2] << 4));
        out[6] = out[7] = out[8] = static_cast<std::uint8_t>((src[2] >> 6) | (src[3] << 2));
        out[9] = out[10] = out[11] = src[4];
    }
    for (std::size_t k = 0; i < pixels; ++i, ++k, out += 3) {
        const std::size_t bit = 10 * k;
        const std::uint32_t v =
            (src[bit / 8] | (static_cast<std::uint32_t>(src[bit / 8 + 1]) << 8)) >> (bit % 8);
        out[0] = out[1] = out[2] = static_cast<std::uint8_t>((v & 0x3FF) >> 2);
    }
}

// One Bayer row on 8-bit rows padded by one mirrored sample at each end (u[-1] and u[w] are valid).
// `Red` says whether the row holds red sites (else blue). A non-green site takes its own colour, green
// from its four sides and the other colour from its four corners; a green site takes the row's colour
// from left and right and the other colour from above and below. The loop walks site pairs with the
// samples it shares kept in registers (v: the sum of the samples above and below) and writes each pair's
// six bytes in two stores.
inline void storePair(std::uint8_t *out, int r0, int g0, int b0, int r1, int g1, int b1) {
    const std::uint32_t first = static_cast<std::uint32_t>(r0) | static_cast<std::uint32_t>(g0) << 8 |
                                static_cast<std::uint32_t>(b0) << 16 | static_cast<std::uint32_t>(r1) << 24;
    const std::uint16_t second = static_cast<std::uint16_t>(g1 | b1 << 8);
    std::memcpy(out, &first, 4);
    std::memcpy(out + 4, &second, 2);
}

template <bool Red>
inline void storeSites(std::uint8_t *out, int own0, int g0, int other0, int own1, int g1, int other1) {
    if constexpr (Red)
        storePair(out, own0, g0, other0, own1, g1, other1);
    else
        storePair(out, other0, g0, own0, other1, g1, own1);
}

// Starts at an even column x, where the vector kernel stopped.
template <bool Red, bool GreenFirst>
void bayerRow(const std::uint8_t *__restrict u, const std::uint8_t *__restrict c,
              const std::uint8_t *__restrict d, std::size_t x, std::size_t w, std::uint8_t *__restrict out) {
    auto v = [&](std::ptrdiff_t i) { return u[i] + d[i]; };
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(x);
    out += 3 * x;
    if constexpr (GreenFirst) {
        int cl = c[s - 1], c0 = c[s], v0 = v(s);
        for (; x + 1 < w; x += 2, out += 6) {
            const int c1 = c[x + 1], c2 = c[x + 2], v1 = v(x + 1), v2 = v(x + 2);
            storeSites<Red>(out, (cl + c1 + 1) >> 1, c0, (v0 + 1) >> 1,  // green site
                            c1, (v1 + c0 + c2 + 2) >> 2, (v0 + v2 + 2) >> 2);
            cl = c1;
            c0 = c2;
            v0 = v2;
        }
        if (x < w) {
            std::uint8_t last[6];
            storeSites<Red>(last, (cl + c[x + 1] + 1) >> 1, c0, (v0 + 1) >> 1, 0, 0, 0);
            std::memcpy(out, last, 3);
        }
    } else {
        int cl = c[s - 1], c0 = c[s], vl = v(s - 1), v0 = v(s);
        for (; x + 1 < w; x += 2, out += 6) {
            const int c1 = c[x + 1], c2 = c[x + 2], v1 = v(x + 1);
            storeSites<Red>(out, c0, (v0 + cl + c1 + 2) >> 2, (vl + v1 + 2) >> 2,  // non-green site
                            (c0 + c2 + 1) >> 1, c1, (v1 + 1) >> 1);
            cl = c1;
            c0 = c2;
            vl = v1;
            v0 = v(x + 2);
        }
        if (x < w) {
            std::uint8_t last[6];
            storeSites<Red>(last, c0, (v0 + cl + c[x + 1] + 2) >> 2, (vl + v(x + 1) + 2) >> 2, 0, 0, 0);
            std::memcpy(out, last, 3);
        }
    }
}

// Copies row y as 8-bit samples into `padded` (w + 2 bytes) with a mirrored sample at each end.
template <typename Load>
void padRow(const std::uint8_t *src, std::size_t w, std::uint8_t *padded, Load load) {
    if constexpr (std::is_same_v<Load, Load8>)
        std::memcpy(padded + 1, src, w);
    else
        for (std::size_t x = simd::narrowRow(src, w, load.mask, load.shift, padded + 1); x < w; ++x)
            padded[x + 1] = load(src, x);
    padded[0] = padded[w > 1 ? 2 : 1];
    padded[w + 1] = padded[w > 1 ? w - 1 : 1];
}

// Rows are padded into a ring of three, each converted once; rows past the border are mirrored too.
template <typename Load>
void convertBayer(const std::uint8_t *src, std::size_t w, std::size_t h, std::size_t bytesPerSample,
                  BayerPhase phase, std::uint8_t *out, std::uint8_t *ring, Load load) {
    const bool red0 = phase == BayerPhase::RG || phase == BayerPhase::GR;
    const bool green0 = phase == BayerPhase::GR || phase == BayerPhase::GB;
    const std::size_t stride = w * bytesPerSample, padded = w + 2;
    auto slot = [&](std::size_t y) { return ring + (y % 3) * padded; };
    auto mirrored = [&](std::ptrdiff_t y) -> std::size_t {
        if (h == 1) return 0;
        if (y < 0) return 1;
        if (static_cast<std::size_t>(y) >= h) return h - 2;
        return static_cast<std::size_t>(y);
    };
    padRow(src, w, slot(0), load);
    if (h > 1) padRow(src + stride, w, slot(1), load);
    for (std::size_t y = 0; y < h; ++y) {
        if (y >= 1 && y + 1 < h) padRow(src + (y + 1) * stride, w, slot(y + 1), load);
        const std::size_t above = mirrored(static_cast<std::ptrdiff_t>(y) - 1);
        const std::size_t below = mirrored(static_cast<std::ptrdiff_t>(y) + 1);
        const std::uint8_t *u = slot(above) + 1, *c = slot(y) + 1, *d = slot(below) + 1;
        const bool even = y % 2 == 0;
        const bool red = even ? red0 : !red0;
        const bool greenFirst = even ? green0 : !green0;
        std::uint8_t *row = out + 3 * w * y;
        const std::size_t x = simd::bayerRow(u, c, d, w, red, greenFirst, row);
        if (red)
            greenFirst ? bayerRow<true, true>(u, c, d, x, w, row) : bayerRow<true, false>(u, c, d, x, w, row);
        else
            greenFirst ? bayerRow<false, true>(u, c, d, x, w, row)
                       : bayerRow<false, false>(u, c, d, x, w, row);
    }
}

// 4:2:2 as pixel pairs over the whole frame, full-range BT.601 in 14-bit fixed point (the vector kernel's
// too): each pair's chroma terms once, then its two lumas. Uyvy: U Y0 V Y1, else Y0 U Y1 V.
template <bool Uyvy>
void convertYuv422(const std::uint8_t *__restrict src, std::size_t pixels, std::uint8_t *__restrict out) {
    constexpr int y0 = Uyvy ? 1 : 0, y1 = Uyvy ? 3 : 2, cb = Uyvy ? 0 : 1, cr = Uyvy ? 2 : 3;
    auto pixel = [](int y, int r, int g, int b, std::uint8_t *o) {
        o[0] = kClamp(y + r);
        o[1] = kClamp(y + g);
        o[2] = kClamp(y + b);
    };
    auto terms = [](int u, int v, int &r, int &g, int &b) {
        u -= 128;
        v -= 128;
        r = (22970 * v + 8192) >> 14;
        g = -((5638 * u + 11700 * v + 8192) >> 14);
        b = (29032 * u + 8192) >> 14;
    };
    const std::size_t done = simd::yuv422Row(src, pixels, Uyvy, out);
    src += 2 * done;
    out += 3 * done;
    std::size_t i = done;
    int r, g, b;
    for (; i + 1 < pixels; i += 2, src += 4, out += 6) {
        terms(src[cb], src[cr], r, g, b);
        pixel(src[y0], r, g, b, out);
        pixel(src[y1], r, g, b, out + 3);
    }
    // A last pixel of its own has only its two bytes: luma and blue difference.
    if (i < pixels) {
        terms(src[cb], 128, r, g, b);
        pixel(src[y0], r, g, b, out);
    }
}

// A sample of `bits` bits (the bits above masked off) over the whole 16-bit range: shifted to the top,
// its high bits repeated below it.
inline std::uint16_t toFullRange(std::uint32_t v, std::uint32_t bits) {
    std::uint32_t wide = (v & ((1u << bits) - 1)) << (16 - bits);
    return static_cast<std::uint16_t>(wide | wide >> bits);
}

inline void store16(std::uint8_t *out, std::size_t i, std::uint16_t v) {
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
}

void widen8(const std::uint8_t *src, std::size_t pixels, std::uint8_t *out) {
    for (std::size_t i = 0; i < pixels; ++i) store16(out, i, static_cast<std::uint16_t>(src[i] * 257));
}

// Samples in 16-bit little-endian containers: the vector kernel, then the rest one by one.
void widen16(const std::uint8_t *src, std::size_t pixels, std::uint32_t bits, std::uint8_t *out) {
    for (std::size_t i = simd::widenRow(src, pixels, bits, out); i < pixels; ++i)
        store16(out, i, toFullRange(src[2 * i] | static_cast<std::uint32_t>(src[2 * i + 1]) << 8, bits));
}

// PFNC packed grey, least significant bit first: Mono12p two samples in three bytes, Mono10p four in
// five; a last group cut short is read a sample at a time (each within two bytes of the `need` bytes).
void widenPacked(const std::uint8_t *src, std::size_t need, std::size_t pixels, std::uint32_t bits,
                 std::uint8_t *out) {
    std::size_t i = 0;
    if (bits == 12) {
        for (const std::uint8_t *s = src; i + 1 < pixels; i += 2, s += 3) {
            store16(out, i, toFullRange(s[0] | (s[1] & 0x0Fu) << 8, 12));
            store16(out, i + 1, toFullRange(s[1] >> 4 | static_cast<std::uint32_t>(s[2]) << 4, 12));
        }
    } else {
        for (const std::uint8_t *s = src; i + 3 < pixels; i += 4, s += 5) {
            store16(out, i, toFullRange(s[0] | (s[1] & 0x03u) << 8, 10));
            store16(out, i + 1, toFullRange(s[1] >> 2 | (s[2] & 0x0Fu) << 6, 10));
            store16(out, i + 2, toFullRange(s[2] >> 4 | (s[3] & 0x3Fu) << 4, 10));
            store16(out, i + 3, toFullRange(s[3] >> 6 | static_cast<std::uint32_t>(s[4]) << 2, 10));
        }
    }
    for (; i < pixels; ++i) {
        const std::size_t bit = i * bits, at = bit / 8;
        const std::uint32_t low = src[at], high = at + 1 < need ? src[at + 1] : 0;
        store16(out, i, toFullRange((low | high << 8) >> (bit % 8), bits));
    }
}

std::size_t bytesFor(const PixelFormatInfo &f, std::size_t pixels) {
    switch (f.family) {
        case PixelFamily::MonoPacked:
            return (pixels * f.bitDepth + 7) / 8;
        case PixelFamily::Rgb:
        case PixelFamily::Bgr:
            return pixels * 3;
        case PixelFamily::YuvUyvy:
        case PixelFamily::YuvYuyv:
            return pixels * 2;
        case PixelFamily::Mono:
        case PixelFamily::Bayer:
            return pixels * (f.bitDepth > 8 ? 2 : 1);
    }
    return 0;
}

// Frames above this many pixels are refused; a GigE Vision leader holds 32-bit sizes.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 32;

}  // namespace

std::size_t frameBytes(std::uint32_t format, std::uint32_t width, std::uint32_t height) {
    const auto info = protocol::pixelFormatInfo(format);
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (!info || pixels == 0 || pixels > kMaxPixels) return 0;
    return bytesFor(*info, static_cast<std::size_t>(pixels));
}

namespace {

// A frame whose format and size both sides of a conversion hold.
struct CheckedFrame {
    protocol::PixelFormatInfo info{};
    std::size_t pixels = 0;
    std::size_t bytes = 0;  // on the format's side
};

// Checks `format` and the size against the bytes on the format's side and on the RGB8 side (or another
// side of `otherBytesPerPixel` bytes a pixel); `toRgb` says which side the conversion reads (the source)
// and which it writes (the target).
Conversion checkFrame(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                      std::size_t formatBytes, std::size_t rgbBytes, bool toRgb, CheckedFrame &frame,
                      std::size_t otherBytesPerPixel = 3) {
    const auto info = protocol::pixelFormatInfo(format);
    if (!info) return Conversion::UnknownFormat;
    const std::size_t need = frameBytes(format, width, height);
    if (need == 0) return Conversion::BadSize;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const bool formatSideFits = formatBytes >= need, rgbSideFits = rgbBytes >= pixels * otherBytesPerPixel;
    if (!(toRgb ? formatSideFits : rgbSideFits)) return Conversion::SourceTooSmall;
    if (!(toRgb ? rgbSideFits : formatSideFits)) return Conversion::TargetTooSmall;
    frame = {*info, pixels, need};
    return Conversion::Done;
}

}  // namespace

Conversion convertToRgb8(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> source, std::span<std::uint8_t> target) {
    CheckedFrame frame;
    if (auto c = checkFrame(format, width, height, source.size(), target.size(), true, frame);
        c != Conversion::Done)
        return c;
    const protocol::PixelFormatInfo *info = &frame.info;
    const std::size_t pixels = frame.pixels;

    const std::uint8_t *src = source.data();
    std::uint8_t *out = target.data();
    const Load16 load16{info->bitDepth - 8, (1u << info->bitDepth) - 1};
    switch (info->family) {
        case PixelFamily::Rgb:
            std::memcpy(out, src, pixels * 3);
            break;
        case PixelFamily::Bgr:
            for (std::size_t i = simd::swapRedBlue(src, pixels, out); i < pixels; ++i) {
                out[3 * i] = src[3 * i + 2];
                out[3 * i + 1] = src[3 * i + 1];
                out[3 * i + 2] = src[3 * i];
            }
            break;
        case PixelFamily::Mono:
            if (info->bitDepth == 8)
                convertMono8(src, pixels, out);
            else
                convertMono16(src, pixels, out, load16);
            break;
        case PixelFamily::MonoPacked:
            convertMonoPacked(src, pixels, info->bitDepth, out);
            break;
        case PixelFamily::Bayer: {
            std::vector<std::uint8_t> ring(3 * (static_cast<std::size_t>(width) + 2));
            if (info->bitDepth == 8)
                convertBayer(src, width, height, 1, info->phase, out, ring.data(), Load8{});
            else
                convertBayer(src, width, height, 2, info->phase, out, ring.data(), load16);
            break;
        }
        case PixelFamily::YuvUyvy:
            convertYuv422<true>(src, pixels, out);
            break;
        case PixelFamily::YuvYuyv:
            convertYuv422<false>(src, pixels, out);
            break;
    }
    return Conversion::Done;
}

Conversion convertToMono16(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                           std::span<const std::uint8_t> source, std::span<std::uint8_t> target) {
    const auto grey = protocol::pixelFormatInfo(format);
    if (grey && grey->family != PixelFamily::Mono && grey->family != PixelFamily::MonoPacked)
        return Conversion::NotGrey;
    CheckedFrame frame;
    if (auto c = checkFrame(format, width, height, source.size(), target.size(), true, frame, 2);
        c != Conversion::Done)
        return c;
    const protocol::PixelFormatInfo *info = &frame.info;
    const std::size_t need = frame.bytes, pixels = frame.pixels;

    const std::uint8_t *src = source.data();
    std::uint8_t *out = target.data();
    const std::uint32_t bits = info->bitDepth;
    if (info->family == PixelFamily::MonoPacked)
        widenPacked(src, need, pixels, bits, out);
    else if (bits == 8)
        widen8(src, pixels, out);
    else if (bits < 16)
        widen16(src, pixels, bits, out);
    else
        std::memcpy(out, src, pixels * 2);
    return Conversion::Done;
}

Conversion drawFromRgb8(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb, std::span<std::uint8_t> target) {
    return drawPixelsFromRgb8(format, width, height, rgb, target, 0, std::size_t{width} * height);
}

Conversion drawPixelsFromRgb8(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgb, std::span<std::uint8_t> target,
                              std::size_t first, std::size_t count) {
    CheckedFrame frame;
    if (auto c = checkFrame(format, width, height, target.size(), rgb.size(), false, frame);
        c != Conversion::Done)
        return c;
    const protocol::PixelFormatInfo *info = &frame.info;
    const std::size_t pixels = frame.pixels;
    if (first >= pixels || count == 0) return Conversion::Done;
    const std::uint32_t bits = info->bitDepth;
    // The range grows to whole units: a YUV pixel pair, the pixels of a whole number of packed bytes.
    std::size_t unit = 1;
    if (info->family == PixelFamily::YuvUyvy || info->family == PixelFamily::YuvYuyv) unit = 2;
    if (info->family == PixelFamily::MonoPacked) unit = 8 / std::gcd(bits, 8u);
    const std::size_t begin = first / unit * unit;
    const std::size_t end = std::min(pixels, (std::min(pixels, first + count) + unit - 1) / unit * unit);

    const std::uint8_t *src = rgb.data();
    std::uint8_t *out = target.data();
    auto put = [&](std::size_t i, std::uint8_t v) {
        if (bits == 8) {
            out[i] = v;
        } else {
            const std::uint16_t wide = widen(v, bits);
            out[2 * i] = static_cast<std::uint8_t>(wide);
            out[2 * i + 1] = static_cast<std::uint8_t>(wide >> 8);
        }
    };
    switch (info->family) {
        case PixelFamily::Rgb:
            std::memcpy(out + 3 * begin, src + 3 * begin, (end - begin) * 3);
            break;
        case PixelFamily::Bgr:
            for (std::size_t i = begin; i < end; ++i) {
                out[3 * i] = src[3 * i + 2];
                out[3 * i + 1] = src[3 * i + 1];
                out[3 * i + 2] = src[3 * i];
            }
            break;
        case PixelFamily::Mono:
            for (std::size_t i = begin; i < end; ++i) put(i, luma(src + 3 * i));
            break;
        case PixelFamily::MonoPacked: {
            // Whole bytes: the bits past the last pixel stay 0.
            const std::size_t firstByte = begin * bits / 8, endByte = (end * bits + 7) / 8;
            std::fill(out + firstByte, out + endByte, std::uint8_t{0});
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t v = widen(luma(src + 3 * i), bits);
                for (std::uint32_t b = 0; b < bits; ++b) {
                    const std::size_t bit = i * bits + b;
                    if (v & (1u << b)) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
                }
            }
            break;
        }
        case PixelFamily::Bayer: {
            const bool red0 = info->phase == BayerPhase::RG || info->phase == BayerPhase::GR;
            const bool green0 = info->phase == BayerPhase::GR || info->phase == BayerPhase::GB;
            for (std::size_t i = begin; i < end;) {
                const std::size_t y = i / width, rowEnd = std::min(end, (y + 1) * width);
                const bool red = (y % 2 == 0) == red0;
                for (std::size_t x = i - y * width; i < rowEnd; ++i, ++x) {
                    const bool green = (x % 2 == 0) == ((y % 2 == 0) == green0);
                    put(i, src[3 * i + (green ? 1 : red ? 0 : 2)]);
                }
            }
            break;
        }
        case PixelFamily::YuvUyvy:
        case PixelFamily::YuvYuyv: {
            const bool uyvy = info->family == PixelFamily::YuvUyvy;
            auto chroma = [&](const std::uint8_t *p, int &cb, int &cr) {
                cb = 128 * 256 + (-43 * p[0] - 85 * p[1] + 128 * p[2]);
                cr = 128 * 256 + (128 * p[0] - 107 * p[1] - 21 * p[2]);
            };
            for (std::size_t i = begin; i < end; i += 2) {
                const std::uint8_t *a = src + 3 * i;
                const bool pair = i + 1 < pixels;
                const std::uint8_t *b = pair ? a + 3 : a;
                int cbA, crA, cbB, crB;
                chroma(a, cbA, crA);
                chroma(b, cbB, crB);
                const std::uint8_t cb = clamp8((cbA + cbB + 256) >> 9);
                const std::uint8_t cr = clamp8((crA + crB + 256) >> 9);
                std::uint8_t *o = out + 2 * i;
                o[uyvy ? 0 : 1] = cb;
                o[uyvy ? 1 : 0] = luma(a);
                if (pair) {
                    o[uyvy ? 2 : 3] = cr;
                    o[uyvy ? 3 : 2] = luma(b);
                }
            }
            break;
        }
    }
    return Conversion::Done;
}

}  // namespace orvyn::image
