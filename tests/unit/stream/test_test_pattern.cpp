// The test pattern: its frame number reads back at full size and after nearest-neighbour scaling, the
// picture moves from frame to frame, and other pictures decode to nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "emulator/test_pattern.h"
#include "image/pixel_conversion.h"
#include "protocol/pixel_format.h"

using namespace orvyn::emulator;

namespace {

std::vector<std::uint8_t> render(std::uint32_t n, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * 3);
    EXPECT_TRUE(renderTestPattern(n, w, h, img));
    return img;
}

// Nearest-neighbour scaling as a display does it, into rows padded to `stride` bytes.
std::vector<std::uint8_t> scale(const std::vector<std::uint8_t> &src, std::uint32_t sw, std::uint32_t sh,
                                std::uint32_t dw, std::uint32_t dh, std::size_t stride) {
    std::vector<std::uint8_t> out(stride * dh, 0x7F);
    for (std::uint32_t y = 0; y < dh; ++y) {
        const std::size_t sy = static_cast<std::size_t>(y) * sh / dh;
        for (std::uint32_t x = 0; x < dw; ++x) {
            const std::size_t sx = static_cast<std::size_t>(x) * sw / dw;
            for (int c = 0; c < 3; ++c) out[y * stride + x * 3 + c] = src[(sy * sw + sx) * 3 + c];
        }
    }
    return out;
}

}  // namespace

struct SizeCase {
    std::uint32_t width, height;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << c.width << "x" << c.height;
}

class TestPatternSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TestPatternSizes, frameNumberReadsBackAtFullSize) {
    const auto [w, h] = GetParam();
    for (std::uint32_t n : {0u, 1u, 2u, 255u, 65535u, 65536u, 123456789u, 0xFFFFFFFFu}) {
        const auto img = render(n, w, h);
        const auto decoded = decodeTestPatternFrameNumber(img, w, h);
        ASSERT_TRUE(decoded) << n;
        EXPECT_EQ(*decoded, n);
    }
}

TEST_P(TestPatternSizes, frameNumberReadsBackAfterScalingToTheDisplays) {
    const auto [w, h] = GetParam();
    for (auto [dw, dh] : {std::pair{692u, 518u}, std::pair{638u, 478u}, std::pair{w / 2, h / 2}}) {
        for (std::uint32_t n : {7u, 4242u, 0xDEADBEEFu}) {
            const auto img = render(n, w, h);
            const std::size_t stride =
                (dw * 3 + 3) / 4 * 4;  // rows aligned to 4 bytes, as an image class pads
            const auto scaled = scale(img, w, h, dw, dh, stride);
            const auto decoded = decodeTestPatternFrameNumber(scaled, dw, dh, stride);
            ASSERT_TRUE(decoded) << n << " at " << dw << "x" << dh;
            EXPECT_EQ(*decoded, n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TestPatternSizes,
                         ::testing::Values(SizeCase{1280, 1024}, SizeCase{1920, 1200}, SizeCase{640, 480},
                                           SizeCase{64, 48}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(TestPattern, consecutiveFramesDiffer) {
    const auto a = render(10, 320, 240);
    const auto b = render(11, 320, 240);
    EXPECT_NE(pixelChecksum(a), pixelChecksum(b));
    // The picture below the number band moves too, not only the number.
    const std::size_t band = 240 * 3 / 8 * 320 * 3;
    EXPECT_FALSE(std::equal(a.begin() + band, a.end(), b.begin() + band));
    // The same frame renders the same.
    EXPECT_EQ(pixelChecksum(render(10, 320, 240)), pixelChecksum(a));
}

TEST(TestPattern, picturesThatAreNotAPatternDecodeToNothing) {
    const std::uint32_t w = 320, h = 240;
    std::vector<std::uint8_t> black(w * h * 3, 0), white(w * h * 3, 255), grey(w * h * 3, 128);
    EXPECT_FALSE(decodeTestPatternFrameNumber(black, w, h));
    EXPECT_FALSE(decodeTestPatternFrameNumber(white, w, h));
    EXPECT_FALSE(decodeTestPatternFrameNumber(grey, w, h));
    // One flipped cell breaks the check value.
    auto img = render(99, w, h);
    const std::size_t y = h / 16, x = w / 32;
    for (int c = 0; c < 3; ++c) img[(y * w + x) * 3 + c] ^= 0xFF;
    EXPECT_FALSE(decodeTestPatternFrameNumber(img, w, h));
}

TEST(TestPattern, refusesBuffersAndSizesItCannotUse) {
    std::vector<std::uint8_t> small(10 * 10 * 3 - 1);
    EXPECT_FALSE(renderTestPattern(1, 10, 10, small));
    std::vector<std::uint8_t> img(10 * 10 * 3);
    EXPECT_FALSE(renderTestPattern(1, 0, 10, img));
    EXPECT_TRUE(renderTestPattern(1, 1, 1, std::span(img).first(3)));
    // Too small to carry the band, or a buffer shorter than the rows it claims.
    EXPECT_FALSE(decodeTestPatternFrameNumber(img, 10, 10));
    const auto full = render(5, 64, 48);
    EXPECT_FALSE(decodeTestPatternFrameNumber(std::span(full).first(full.size() - 1), 64, 48));
    EXPECT_FALSE(decodeTestPatternFrameNumber(full, 64, 48, 64 * 3 - 1));
}

TEST(TestPattern, checksumSeesEveryByte) {
    std::vector<std::uint8_t> a(1001, 0);
    const auto base = pixelChecksum(a);
    for (std::size_t i : {std::size_t{0}, std::size_t{7}, std::size_t{500}, std::size_t{1000}}) {
        auto b = a;
        b[i] = 1;
        EXPECT_NE(pixelChecksum(b), base) << i;
    }
    EXPECT_NE(pixelChecksum(std::span(a).first(1000)), base);  // length counts
}

// A frame updated from an older one in place is byte for byte the frame rendered whole, at sizes with
// and without a stripe of zero rows, for near and far frame numbers and across the bar's wrap.
TEST(TestPattern, updatingAnOlderFrameGivesTheWholeRender) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {320, 240}, {1920, 1200}, {33, 17}, {7, 3}, {1, 1}};
    const std::pair<std::uint32_t, std::uint32_t> frames[] = {
        {1, 2}, {10, 15}, {10, 10}, {15, 10}, {119, 121}, {65535, 65540}, {0xFFFFFFFFu, 4}, {3, 0x12345678u}};
    for (auto [w, h] : sizes)
        for (auto [from, to] : frames) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " frame " + std::to_string(from) +
                         " -> " + std::to_string(to));
            auto updated = render(from, w, h);
            ASSERT_TRUE(updateTestPattern(from, to, w, h, updated));
            EXPECT_EQ(updated, render(to, w, h));
        }
    std::vector<std::uint8_t> small(10);
    EXPECT_FALSE(updateTestPattern(1, 2, 4, 4, small));
}

// The emulator's incremental drawing: the older frame in a camera format, with only the regions the
// update changed drawn again from the updated RGB8, is byte for byte the new frame drawn whole, in every
// format, at an odd size (units across row ends) and across the bar's wrap.
class PatternInFormat : public ::testing::TestWithParam<orvyn::protocol::PixelFormatInfo> {};

TEST_P(PatternInFormat, drawingTheChangedRegionsGivesTheWholeDrawing) {
    const auto format = GetParam().code;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{320, 240}, {33, 17}};
    const std::pair<std::uint32_t, std::uint32_t> frames[] = {{1, 2},   {119, 121},     {155, 156},
                                                              {32, 33}, {65535, 65540}, {3, 0x12345678u}};
    for (auto [w, h] : sizes)
        for (auto [from, to] : frames) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " frame " + std::to_string(from) +
                         " -> " + std::to_string(to));
            auto rgb = render(from, w, h);
            std::vector<std::uint8_t> drawn(orvyn::image::frameBytes(format, w, h));
            ASSERT_EQ(orvyn::image::drawFromRgb8(format, w, h, rgb, drawn), orvyn::image::Conversion::Done);
            ASSERT_TRUE(updateTestPattern(from, to, w, h, rgb));
            for (const PatternRegion &r : changedPatternRegions(from, to, w, h)) {
                ASSERT_LE(r.x1, w);
                ASSERT_LE(r.y1, h);
                for (std::uint32_t y = r.y0; y < r.y1; ++y)
                    orvyn::image::drawPixelsFromRgb8(format, w, h, rgb, drawn, std::size_t{y} * w + r.x0,
                                                     r.x1 - r.x0);
            }
            std::vector<std::uint8_t> whole(drawn.size());
            orvyn::image::drawFromRgb8(format, w, h, render(to, w, h), whole);
            EXPECT_EQ(drawn, whole);
        }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, PatternInFormat,
                         ::testing::ValuesIn(orvyn::protocol::knownPixelFormats().begin(),
                                             orvyn::protocol::knownPixelFormats().end()),
                         [](const auto &info) { return std::string(info.param.name); });
