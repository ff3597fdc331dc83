// Test pattern rendering: rows are built once per band or stripe and copied, so a full-size frame
// costs little more than a memcpy.
#include "emulator/test_pattern.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvyn::emulator {

namespace {

constexpr unsigned kCells = kBandColumns * kBandRows;  // 48: 32 number bits + 16 check bits
constexpr unsigned kStripes = 8;                       // colour stripes below the band

std::uint16_t checkValue(std::uint32_t n) {
    return static_cast<std::uint16_t>((n & 0xFFFFu) ^ (n >> 16) ^ 0xA5C3u);
}

std::uint64_t bandBits(std::uint32_t n) {
    return (static_cast<std::uint64_t>(n) << 16) | checkValue(n);
}

// Band row r covers image rows [r * height / 8, (r + 1) * height / 8); the band is the top 3/8.
std::uint32_t bandRowStart(unsigned r, std::uint32_t height) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(r) * height / 8);
}

std::uint32_t cellStart(unsigned c, std::uint32_t width) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) * width / kBandColumns);
}

bool cellBit(std::uint64_t bits, unsigned cell) {
    return (bits >> (kCells - 1 - cell)) & 1u;
}

}  // namespace

namespace {

// The picture under the band: kStripes stripes of a horizontal gradient and a bar that moves right by
// `step` each frame.
struct Picture {
    std::uint32_t width, height, bandEnd, barWidth, step;

    Picture(std::uint32_t w, std::uint32_t h)
        : width(w),
          height(h),
          bandEnd(bandRowStart(kBandRows, h)),
          barWidth(std::max<std::uint32_t>(2, w / 24)),
          step(std::max<std::uint32_t>(1, w / 120)) {}

    std::uint32_t barX(std::uint32_t frameNumber) const {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(frameNumber) * step) % width);
    }
    std::uint32_t stripeStart(unsigned s) const {
        return bandEnd +
               static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) * (height - bandEnd) / kStripes);
    }
    void gradient(unsigned s, std::uint32_t x, std::uint8_t *p) const {
        const auto ramp = static_cast<std::uint8_t>(static_cast<std::uint64_t>(x) * 255 / width);
        p[0] = ramp;
        p[1] = static_cast<std::uint8_t>(40 + s * 25);
        p[2] = static_cast<std::uint8_t>(255 - ramp);
    }
    static void bar(std::uint8_t *p) {
        p[0] = 255;
        p[1] = 255;
        p[2] = 0;
    }
};

bool fits(std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> out) {
    return width != 0 && height != 0 && out.size() / (static_cast<std::size_t>(width) * 3) >= height;
}

}  // namespace

bool renderTestPattern(std::uint32_t frameNumber, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> out) {
    if (!fits(width, height, out)) return false;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;

    std::vector<std::uint8_t> row(rowBytes);
    const std::uint64_t bits = bandBits(frameNumber);

    // The number band: one row per band row, copied down its height.
    for (unsigned r = 0; r < kBandRows; ++r) {
        for (unsigned c = 0; c < kBandColumns; ++c) {
            const std::uint8_t v = cellBit(bits, r * kBandColumns + c) ? 255 : 0;
            const std::uint32_t x0 = cellStart(c, width), x1 = cellStart(c + 1, width);
            std::memset(row.data() + static_cast<std::size_t>(x0) * 3, v,
                        static_cast<std::size_t>(x1 - x0) * 3);
        }
        for (std::uint32_t y = bandRowStart(r, height); y < bandRowStart(r + 1, height); ++y)
            std::memcpy(out.data() + y * rowBytes, row.data(), rowBytes);
    }

    // The picture: colour stripes of a horizontal gradient, and a bar that moves right each frame.
    const Picture picture(width, height);
    const std::uint32_t barX = picture.barX(frameNumber);
    for (unsigned s = 0; s < kStripes; ++s) {
        const std::uint32_t y0 = picture.stripeStart(s), y1 = picture.stripeStart(s + 1);
        if (y0 == y1) continue;
        for (std::uint32_t x = 0; x < width; ++x)
            picture.gradient(s, x, row.data() + static_cast<std::size_t>(x) * 3);
        for (std::uint32_t i = 0; i < picture.barWidth; ++i)
            Picture::bar(row.data() + static_cast<std::size_t>((barX + i) % width) * 3);
        for (std::uint32_t y = y0; y < y1; ++y) std::memcpy(out.data() + y * rowBytes, row.data(), rowBytes);
    }
    return true;
}

bool updateTestPattern(std::uint32_t previous, std::uint32_t frameNumber, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> out) {
    if (!fits(width, height, out)) return false;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;

    const std::uint64_t before = bandBits(previous), bits = bandBits(frameNumber);
    for (unsigned cell = 0; cell < kCells; ++cell) {
        if (cellBit(before, cell) == cellBit(bits, cell)) continue;
        const unsigned r = cell / kBandColumns, c = cell % kBandColumns;
        const std::uint8_t v = cellBit(bits, cell) ? 255 : 0;
        const std::uint32_t x0 = cellStart(c, width), x1 = cellStart(c + 1, width);
        for (std::uint32_t y = bandRowStart(r, height); y < bandRowStart(r + 1, height); ++y)
            std::memset(out.data() + y * rowBytes + static_cast<std::size_t>(x0) * 3, v,
                        static_cast<std::size_t>(x1 - x0) * 3);
    }

    // The old bar gives its columns back to the gradient, then the new one is drawn, as a full render
    // draws the bar over the gradient.
    const Picture picture(width, height);
    const std::uint32_t oldX = picture.barX(previous), newX = picture.barX(frameNumber);
    std::vector<std::uint8_t> restore(static_cast<std::size_t>(picture.barWidth) * 3);
    for (unsigned s = 0; s < kStripes; ++s) {
        // The gradient under the old bar is the same on every row of a stripe: worked out once.
        for (std::uint32_t i = 0; i < picture.barWidth; ++i)
            picture.gradient(s, (oldX + i) % width, restore.data() + static_cast<std::size_t>(i) * 3);
        for (std::uint32_t y = picture.stripeStart(s); y < picture.stripeStart(s + 1); ++y) {
            std::uint8_t *line = out.data() + y * rowBytes;
            for (std::uint32_t i = 0, x = oldX; i < picture.barWidth; ++i, x = x + 1 == width ? 0 : x + 1)
                std::memcpy(line + static_cast<std::size_t>(x) * 3,
                            restore.data() + static_cast<std::size_t>(i) * 3, 3);
            for (std::uint32_t i = 0, x = newX; i < picture.barWidth; ++i, x = x + 1 == width ? 0 : x + 1)
                Picture::bar(line + static_cast<std::size_t>(x) * 3);
        }
    }
    return true;
}

std::vector<PatternRegion> changedPatternRegions(std::uint32_t previous, std::uint32_t frameNumber,
                                                 std::uint32_t width, std::uint32_t height) {
    std::vector<PatternRegion> regions;
    if (width == 0 || height == 0) return regions;
    const std::uint64_t before = bandBits(previous), bits = bandBits(frameNumber);
    for (unsigned cell = 0; cell < kCells; ++cell) {
        if (cellBit(before, cell) == cellBit(bits, cell)) continue;
        const unsigned r = cell / kBandColumns, c = cell % kBandColumns;
        regions.push_back({cellStart(c, width), cellStart(c + 1, width), bandRowStart(r, height),
                           bandRowStart(r + 1, height)});
    }
    const Picture picture(width, height);
    for (const std::uint32_t x : {picture.barX(previous), picture.barX(frameNumber)}) {
        const std::uint32_t end = x + std::min(picture.barWidth, width);
        regions.push_back({x, std::min(end, width), picture.bandEnd, height});
        if (end > width) regions.push_back({0, end - width, picture.bandEnd, height});
    }
    return regions;
}

std::optional<std::uint32_t> decodeTestPatternFrameNumber(std::span<const std::uint8_t> rgb,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::size_t stride) {
    if (width < kMinDecodableWidth || height < kMinDecodableHeight) return std::nullopt;
    if (stride == 0) stride = static_cast<std::size_t>(width) * 3;
    if (stride < static_cast<std::size_t>(width) * 3) return std::nullopt;
    if (rgb.size() < stride * (height - 1) + static_cast<std::size_t>(width) * 3) return std::nullopt;

    std::uint64_t bits = 0;
    for (unsigned r = 0; r < kBandRows; ++r) {
        // The middle of each cell, wherever scaling moved its edges by a pixel.
        const auto y = static_cast<std::size_t>((2ull * r + 1) * height / 16);
        for (unsigned c = 0; c < kBandColumns; ++c) {
            const auto x = static_cast<std::size_t>((2ull * c + 1) * width / (2 * kBandColumns));
            const std::uint8_t *p = rgb.data() + y * stride + x * 3;
            const unsigned level = (p[0] + p[1] + p[2]) / 3;
            if (level > 64 && level < 192) return std::nullopt;  // neither black nor white
            bits = (bits << 1) | (level >= 192 ? 1u : 0u);
        }
    }
    const auto n = static_cast<std::uint32_t>(bits >> 16);
    if (static_cast<std::uint16_t>(bits & 0xFFFF) != checkValue(n)) return std::nullopt;
    return n;
}

std::uint64_t pixelChecksum(std::span<const std::uint8_t> bytes) {
    // Eight bytes a step, each mixed in by multiply and xor-shift; the length goes in too.
    std::uint64_t h = 0x243F6A8885A308D3ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i + k < bytes.size(); ++k)
        tail |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
    return h;
}

}  // namespace orvyn::emulator
