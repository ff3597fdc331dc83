// Conversions of every known pixel format into RGB8 on small images whose bytes are laid out here by
// hand, the Bayer demosaic against a reference written differently, and the drawing the emulator uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/pixel_conversion.h"
#include "protocol/pixel_format.h"

namespace {

using namespace orvyn::image;
using namespace orvyn::protocol;
using Bytes = std::vector<std::uint8_t>;

// The target is sized to exactly three bytes a pixel and filled with 0xEE first, so a byte the
// conversion leaves unwritten stands out in the comparison. The check is an EXPECT because gtest's
// ASSERT macros only work in functions returning void.
Bytes toRgb(std::uint32_t format, std::uint32_t w, std::uint32_t h, const Bytes &src) {
    Bytes out(static_cast<std::size_t>(w) * h * 3, 0xEE);
    EXPECT_EQ(convertToRgb8(format, w, h, src, out), Conversion::Done);
    return out;
}

// A grey pixel in RGB8 is its value three times over: {0, 128} becomes 0 0 0 128 128 128.
Bytes grey(std::initializer_list<int> values) {
    Bytes rgb;
    for (int v : values) rgb.insert(rgb.end(), 3, static_cast<std::uint8_t>(v));
    return rgb;
}

// Low byte first, so 0x3FF becomes FF 03. The casts keep only the low 16 bits of each value.
Bytes littleEndian16(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return b;
}

// Samples of `bits` bits one after another, least significant bit first, written bit by bit.
Bytes packBits(std::initializer_list<int> values, int bits) {
    // Rounded up to whole bytes: seven 10-bit samples are 70 bits and take 9 bytes. The spare bits
    // at the end stay zero.
    Bytes b((values.size() * bits + 7) / 8, 0);
    // The bit position runs on from sample to sample and is never moved to a byte boundary. With
    // 10-bit samples the second one starts at bit 10, which is bit 2 of byte 1.
    std::size_t bit = 0;
    for (int v : values)
        for (int k = 0; k < bits; ++k, ++bit)
            if (v >> k & 1) b[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    return b;
}

// The name becomes part of the gtest test name, so it must be unique among the cases and made of
// letters, digits and underscores.
struct GreyCase {
    std::string name;
    std::uint32_t format, width, height;
    Bytes source;
    Bytes expected;
};

class GreyAndRgb : public ::testing::TestWithParam<GreyCase> {};

TEST_P(GreyAndRgb, convertsToTheExpectedPixels) {
    const auto &c = GetParam();
    // Checks the hand-written source against frameBytes as well, including the rounding up of
    // packed formats, and stops before converting if they disagree.
    ASSERT_EQ(frameBytes(c.format, c.width, c.height), c.source.size());
    EXPECT_EQ(toRgb(c.format, c.width, c.height, c.source), c.expected);
}

// Deep samples are cut to their top eight bits, not rounded: 0xFF in Mono10 gives 255 >> 2 = 63,
// and 0x00FF in Mono16 gives 0. The 0xFC00 bits in the last Mono10 sample lie above its ten bits
// and must be ignored, which leaves 0x100 >> 2 = 64. In the 3 x 2 packed case the first row ends
// at bit 30, so the second starts in the middle of a byte.
INSTANTIATE_TEST_SUITE_P(
    Formats, GreyAndRgb,
    ::testing::Values(GreyCase{"mono8", PIXEL_FORMAT_MONO8, 3, 1, {0, 128, 255}, grey({0, 128, 255})},
                      GreyCase{"mono10", PIXEL_FORMAT_MONO10, 5, 1,
                               littleEndian16({0, 0x3FF, 0x200, 0xFF, 0xFC00 | 0x100}),
                               grey({0, 255, 128, 63, 64})},
                      GreyCase{"mono12", PIXEL_FORMAT_MONO12, 3, 1, littleEndian16({0xFFF, 0x010, 0x80F}),
                               grey({255, 1, 128})},
                      GreyCase{"mono16", PIXEL_FORMAT_MONO16, 3, 1, littleEndian16({0xFFFF, 0x00FF, 0x1234}),
                               grey({255, 0, 0x12})},
                      GreyCase{"mono10pFullGroupAndTail", PIXEL_FORMAT_MONO10P, 3, 2,
                               packBits({0x3FF, 0x001, 0x2A8, 0x155, 0x100, 0x0FC}, 10),
                               grey({255, 0, 0xAA, 0x55, 0x40, 0x3F})},
                      GreyCase{"mono10pOddPixelCount", PIXEL_FORMAT_MONO10P, 7, 1,
                               packBits({4, 8, 12, 16, 20, 0x3FC, 0x204}, 10),
                               grey({1, 2, 3, 4, 5, 255, 129})},
                      GreyCase{"mono12pOddPixelCount", PIXEL_FORMAT_MONO12P, 3, 1,
                               packBits({0xFFF, 0x7F0, 0x011}, 12), grey({255, 127, 1})},
                      GreyCase{"rgb8", PIXEL_FORMAT_RGB8, 2, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
                      GreyCase{"bgr8", PIXEL_FORMAT_BGR8, 2, 1, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}}),
    [](const auto &info) { return info.param.name; });

// The reference demosaic: each channel a site lacks is the mean of the 3 x 3 neighbours of that colour,
// with rows and columns past the border mirrored.
Bytes referenceDemosaic(const std::vector<int> &mosaic, std::uint32_t w, std::uint32_t h, BayerPhase phase,
                        int shift) {
    // Reflects about the border sample without repeating it: -1 becomes 1, and n becomes n - 2.
    // Each move is by an even distance, so the colour is kept. A side of length one has nothing to
    // reflect onto and gives 0, since -(-1) would lie outside it.
    auto mirror = [](int i, int n) { return n == 1 ? 0 : i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; };
    // Colour of a site: 0 red, 1 green, 2 blue.
    auto colour = [&](int x, int y) {
        // The 2 x 2 cell is written row by row, so the index is row times two plus column. In
        // GRBG, x = 1, y = 0 picks index 1, a red site.
        const char *cell = phase == BayerPhase::RG   ? "RGGB"
                           : phase == BayerPhase::GR ? "GRBG"
                           : phase == BayerPhase::GB ? "GBRG"
                                                     : "BGGR";
        // Both coordinates must be non-negative, because % on a negative int gives a negative
        // remainder and the index would fall outside the string.
        const char c = cell[(y % 2) * 2 + x % 2];
        return c == 'R' ? 0 : c == 'G' ? 1 : 2;
    };
    Bytes out;
    for (int y = 0; y < static_cast<int>(h); ++y)
        for (int x = 0; x < static_cast<int>(w); ++x)
            for (int ch = 0; ch < 3; ++ch) {
                // The channel a site measures itself is taken over with no averaging, only cut to
                // eight bits.
                if (colour(x, y) == ch) {
                    out.push_back(static_cast<std::uint8_t>(mosaic[y * w + x] >> shift));
                    continue;
                }
                int sum = 0, n = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        // Position and colour are handled apart: the sample comes from the
                        // mirrored place, the colour from the unmirrored one, shifted by twice the
                        // size to stay non-negative. In a 1 x 1 frame every neighbour thus reads
                        // the single sample but still counts for its own colour, and the pixel
                        // comes out grey.
                        const int sx = mirror(x + dx, w), sy = mirror(y + dy, h);
                        // Mirroring keeps a site's colour, so the neighbour's colour is read where it lies.
                        if ((dx || dy) && colour(x + dx + 2 * static_cast<int>(w),
                                                 y + dy + 2 * static_cast<int>(h)) == ch) {
                            // Samples are cut to eight bits before they are summed, and the order
                            // matters. For 10-bit samples 0 and 4 this gives 0 and 1, whose
                            // rounded mean is 1, while averaging first would give 2 >> 2 = 0.
                            sum += mosaic[sy * w + sx] >> shift;
                            ++n;
                        }
                    }
                // Rounds halves up: a sum of 5 over two neighbours gives 3. n cannot be zero,
                // since the eight neighbours of a site contain both colours it lacks.
                out.push_back(static_cast<std::uint8_t>((sum + n / 2) / n));
            }
    return out;
}

struct BayerCase {
    std::uint32_t format;
    std::uint32_t width, height;
};

class Bayer : public ::testing::TestWithParam<BayerCase> {};

TEST_P(Bayer, matchesTheReferenceDemosaic) {
    const auto c = GetParam();
    const auto info = *pixelFormatInfo(c.format);
    // A seed made from format and size gives each case the same mosaic on every run, so a failure
    // can be repeated.
    std::mt19937 random(c.format ^ (c.width * 131 + c.height));
    std::vector<int> mosaic(c.width * c.height);
    Bytes source;
    for (int &v : mosaic) {
        // Keeps the sample within the format's depth, 0 to 1023 for ten bits. The reference does
        // not mask its input, so higher bits would spoil its sums.
        v = static_cast<int>(random() % (1u << info.bitDepth));
        if (info.bitDepth == 8) {
            source.push_back(static_cast<std::uint8_t>(v));
        } else {
            source.push_back(static_cast<std::uint8_t>(v));
            source.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    // The loop above writes one byte for 8-bit samples and two for deeper ones. A Bayer format
    // stored in another way would stop here.
    ASSERT_EQ(frameBytes(c.format, c.width, c.height), source.size());
    // The shift brings a sample down to eight bits: 2 for a depth of ten, 4 for twelve.
    EXPECT_EQ(toRgb(c.format, c.width, c.height, source),
              referenceDemosaic(mosaic, c.width, c.height, info.phase, static_cast<int>(info.bitDepth) - 8));
}

// Crosses each known Bayer format with every size below, so a format added to the table is tested
// with no change here. Sizes with a side of one exercise the mirror's special case.
std::vector<BayerCase> bayerCases() {
    std::vector<BayerCase> cases;
    for (const auto &f : knownPixelFormats()) {
        if (f.family != PixelFamily::Bayer) continue;
        // Below, at and past the 16-pixel blocks of the vector kernel, with odd tails.
        for (auto [w, h] : {std::pair{1u, 1u},
                            {2u, 2u},
                            {3u, 3u},
                            {7u, 5u},
                            {6u, 1u},
                            {1u, 4u},
                            {16u, 9u},
                            {37u, 6u},
                            {64u, 3u}})
            cases.push_back({f.code, w, h});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPhaseAndDepth, Bayer, ::testing::ValuesIn(bayerCases()), [](const auto &info) {
    return std::string(pixelFormatInfo(info.param.format)->name) + "_" + std::to_string(info.param.width) +
           "x" + std::to_string(info.param.height);
});

// Averaging equal samples gives that same sample, so borders and rounding cannot excuse a
// difference. The three channel values differ, so a swapped colour phase shows too. gtest puts the
// parameterised cases under the EveryPhaseAndDepth prefix, so this plain test can share the name
// Bayer.
TEST(Bayer, aUniformColourComesBackExactlyInEveryFormat) {
    const std::uint32_t w = 9, h = 7;
    Bytes rgb;
    for (std::uint32_t i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {200, 90, 17});
    for (const auto &f : knownPixelFormats()) {
        if (f.family != PixelFamily::Bayer) continue;
        Bytes mosaic(frameBytes(f.code, w, h));
        ASSERT_EQ(drawFromRgb8(f.code, w, h, rgb, mosaic), Conversion::Done) << f.name;
        EXPECT_EQ(toRgb(f.code, w, h, mosaic), rgb) << f.name;
    }
}

TEST(Yuv422, convertsFullRangeBt601) {
    // Grey, then pure red and blue as full-range BT.601 gives them; odd pixel count in the YCbCr frame.
    const Bytes uyvy{128, 128, 128, 128, 85, 76, 255, 76};
    EXPECT_EQ(toRgb(PIXEL_FORMAT_YUV422_8_UYVY, 4, 1, uyvy),
              (Bytes{128, 128, 128, 128, 128, 128, 254, 0, 0, 254, 0, 0}));
    // Here luma comes first: the pair has luma 29 twice, blue difference 255 and red difference
    // 107, which gives blue. The third pixel has only luma 200 and a neutral blue difference, and
    // must come out grey.
    const Bytes yuyv{29, 255, 29, 107, 200, 128};
    const Bytes rgb = toRgb(PIXEL_FORMAT_YCBCR422_8, 3, 1, yuyv);
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 6), (Bytes{0, 0, 254, 0, 0, 254}));
    EXPECT_EQ(Bytes(rgb.begin() + 6, rgb.end()),
              (Bytes{200, 200, 200}));  // a last pixel without red difference
}

TEST(Drawing, everyFormatGivesBackWhatItKeeps) {
    // Colours in pixel pairs (4:2:2 keeps one chroma a pair): grey formats give back their luma, colour
    // formats their pixels (YUV within rounding).
    const std::uint32_t w = 37, h = 3;  // wider than a vector block, with a tail
    Bytes rgb;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Pairs are counted through the whole frame and not per row, so pixel 36, the last of row
        // 0, shares its colour with pixel 37, the first of row 1. With k at most 6 the channel
        // values below stay within 0 to 255.
        const std::uint32_t k = i / 2 % 7;
        rgb.insert(rgb.end(), {static_cast<std::uint8_t>(k * 35), static_cast<std::uint8_t>(255 - k * 19),
                               static_cast<std::uint8_t>(k * k * 5)});
    }
    for (const auto &f : knownPixelFormats()) {
        if (f.family == PixelFamily::Bayer) continue;
        Bytes frame(frameBytes(f.code, w, h));
        ASSERT_EQ(drawFromRgb8(f.code, w, h, rgb, frame), Conversion::Done) << f.name;
        const Bytes back = toRgb(f.code, w, h, frame);
        for (std::uint32_t i = 0; i < w * h; ++i) {
            const std::uint8_t *p = &rgb[3 * i];
            // The weights add up to 256, so a grey pixel keeps its value, and 128 rounds to
            // nearest. Pure green (0, 255, 0) gives (38250 + 128) >> 8 = 149.
            const int luma = (77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8;
            for (int ch = 0; ch < 3; ++ch) {
                if (f.family == PixelFamily::Mono || f.family == PixelFamily::MonoPacked) {
                    EXPECT_EQ(back[3 * i + ch], luma) << f.name << " pixel " << i;
                } else if (f.family == PixelFamily::Rgb || f.family == PixelFamily::Bgr) {
                    EXPECT_EQ(back[3 * i + ch], p[ch]) << f.name << " pixel " << i;
                } else if (i + 1 < w * h) {  // the odd last pixel keeps no red difference
                    EXPECT_NEAR(back[3 * i + ch], p[ch], 3) << f.name << " pixel " << i;
                }
            }
        }
    }
}

// Drawing a frame a pixel at a time, over memory that held something else, gives the whole drawing's
// bytes in every format: each range grows to the format's whole units (pairs, packed bytes) and writes
// them whole, and nothing outside them. An odd width puts units across row ends.
TEST(Drawing, pixelRangesGiveTheWholeDrawingsBytes) {
    // 55 pixels in all, so pairs and packed groups are also cut short at the end of the frame.
    const std::uint32_t w = 11, h = 5;
    Bytes rgb;
    for (std::uint32_t i = 0; i < w * h; ++i)
        rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i * 11),
                               static_cast<std::uint8_t>(i * i)});
    for (const auto &f : knownPixelFormats()) {
        Bytes whole(frameBytes(f.code, w, h));
        ASSERT_EQ(drawFromRgb8(f.code, w, h, rgb, whole), Conversion::Done) << f.name;
        // Starting from 0xA5 instead of zero shows up drawing that only sets bits in shared bytes
        // and leaves old ones standing.
        Bytes pieces(whole.size(), 0xA5);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
            ASSERT_EQ(drawPixelsFromRgb8(f.code, w, h, rgb, pieces, i, 1), Conversion::Done) << f.name;
        EXPECT_EQ(pieces, whole) << f.name;
        // One row's middle alone: the rest keeps what it held.
        Bytes row(whole.size(), 0xA5);
        // Starts at pixel 26 and covers three pixels, columns 4 to 6 of row 2.
        ASSERT_EQ(drawPixelsFromRgb8(f.code, w, h, rgb, row, 2 * w + 4, 3), Conversion::Done);
        std::size_t changed = 0;
        // Bytes that changed must equal those of the whole drawing, even where they belong to
        // neighbours in the same unit. A byte whose drawn value happens to be 0xA5 is not counted,
        // so the count is a lower bound on what was written.
        for (std::size_t b = 0; b < row.size(); ++b)
            if (row[b] != 0xA5) {
                ++changed;
                EXPECT_EQ(row[b], whole[b]) << f.name << " byte " << b;
            }
        EXPECT_GT(changed, 0u) << f.name;
        EXPECT_LE(changed, 3 * 8u) << f.name << ": more than the range's units";
    }
    // Five bytes would hold pixel 0, yet the call is refused: the source must cover the whole
    // frame, 165 bytes here, whatever the range.
    Bytes frame(frameBytes(PIXEL_FORMAT_MONO8, w, h));
    EXPECT_EQ(drawPixelsFromRgb8(PIXEL_FORMAT_MONO8, w, h, Bytes(5), frame, 0, 1),
              Conversion::SourceTooSmall);
}

// Wide rows run through the vector kernels (16 pixels a step) and their tails; a frame of one pixel, or of
// one pixel pair for 4:2:2, runs through the scalar code. Both must give the same bytes.
TEST(VectorKernels, agreeWithFramesConvertedPixelByPixel) {
    std::mt19937 random(7);
    // Three steps of 16 pixels and a tail of five.
    const std::uint32_t w = 53;
    for (const auto &f : knownPixelFormats()) {
        // These cannot be cut into single pixels: a Bayer pixel takes colours from its neighbours,
        // and packed samples share bytes.
        if (f.family == PixelFamily::Bayer || f.family == PixelFamily::MonoPacked) continue;  // see above
        const std::size_t group =
            f.family == PixelFamily::YuvUyvy || f.family == PixelFamily::YuvYuyv ? 2 : 1;
        Bytes frame(frameBytes(f.code, w, 1));
        for (auto &b : frame) b = static_cast<std::uint8_t>(random());
        const Bytes wide = toRgb(f.code, w, 1, frame);
        const std::size_t bytesPerGroup = frameBytes(f.code, static_cast<std::uint32_t>(group), 1);
        // With pairs the loop ends after pixel 51, so the odd last pixel of a 4:2:2 row is not
        // compared here.
        for (std::size_t i = 0; i + group <= w; i += group) {
            const Bytes part(frame.begin() + i / group * bytesPerGroup,
                             frame.begin() + (i / group + 1) * bytesPerGroup);
            const Bytes one = toRgb(f.code, static_cast<std::uint32_t>(group), 1, part);
            EXPECT_EQ(Bytes(wide.begin() + 3 * i, wide.begin() + 3 * (i + group)), one)
                << f.name << " pixel " << i;
        }
    }
}

// Drawing widens eight bits to ten by repeating the top bits below: 128 becomes 0x200 | 2 = 0x202,
// 64 becomes 0x101 and 255 the full 0x3FF. The five samples take 50 bits, so the frame is 7 bytes
// with the last six bits zero.
TEST(Drawing, packedGreyLaysOutItsBitsAsPfnc) {
    const Bytes rgb = grey({255, 0, 128, 64, 1});
    Bytes frame(frameBytes(PIXEL_FORMAT_MONO10P, 5, 1));
    ASSERT_EQ(drawFromRgb8(PIXEL_FORMAT_MONO10P, 5, 1, rgb, frame), Conversion::Done);
    EXPECT_EQ(frame, packBits({0x3FF, 0, 0x202, 0x101, 0x004}, 10));
}

// Each refused call breaks one condition and meets the others, so the result names that condition.
// The short buffers mostly miss by a single byte: 7 of 8 for Mono16, 4 of 5 for three Mono12p
// pixels, 11 of 12 for the RGB source.
TEST(Conversion, refusesWhatDoesNotFit) {
    Bytes big(64), small(5);
    EXPECT_EQ(convertToRgb8(0x01234567, 2, 2, big, big), Conversion::UnknownFormat);
    EXPECT_EQ(convertToRgb8(PIXEL_FORMAT_MONO8, 0, 2, big, big), Conversion::BadSize);
    EXPECT_EQ(convertToRgb8(PIXEL_FORMAT_MONO16, 2, 2, Bytes(7), big), Conversion::SourceTooSmall);
    EXPECT_EQ(convertToRgb8(PIXEL_FORMAT_MONO8, 2, 2, big, small), Conversion::TargetTooSmall);
    Bytes four(4);
    EXPECT_EQ(drawFromRgb8(PIXEL_FORMAT_MONO12P, 3, 1, big, four), Conversion::TargetTooSmall);
    EXPECT_EQ(drawFromRgb8(0x01234567, 2, 2, big, big), Conversion::UnknownFormat);
    EXPECT_EQ(drawFromRgb8(PIXEL_FORMAT_MONO8, 2, 0, big, big), Conversion::BadSize);
    EXPECT_EQ(drawFromRgb8(PIXEL_FORMAT_MONO8, 2, 2, Bytes(11), big), Conversion::SourceTooSmall);
    // Both sides exactly as large as the frame needs are enough, either way.
    Bytes mono16(8), rgb(12);
    EXPECT_EQ(convertToRgb8(PIXEL_FORMAT_MONO16, 2, 2, mono16, rgb), Conversion::Done);
    EXPECT_EQ(drawFromRgb8(PIXEL_FORMAT_MONO16, 2, 2, rgb, mono16), Conversion::Done);
    // Three bytes for each of these pixels is more than 64 bits can count; the size must come back
    // as 0 and not wrapped to some smaller number.
    EXPECT_EQ(frameBytes(PIXEL_FORMAT_RGB8, 0xFFFFFFFF, 0xFFFFFFFF), 0u);
}

TEST(PixelFormats, namesAndCodesFindEachOther) {
    // Eight pixels fill whole bytes at any depth, so the size check below expects as many bytes as
    // one pixel has bits: 10 for a 10-bit packed format.
    for (const auto &f : knownPixelFormats()) {
        ASSERT_TRUE(pixelFormatByName(f.name)) << f.name;
        EXPECT_EQ(pixelFormatByName(f.name)->code, f.code);
        EXPECT_EQ(pixelFormatInfo(f.code)->name, f.name);
        // The code's own bits-per-pixel field agrees with the bytes a frame takes.
        EXPECT_EQ(frameBytes(f.code, 8, 1), 8 * pixelFormatBits(f.code) / 8) << f.name;
        if (f.family == PixelFamily::Bayer) {
            // Indexed by the numeric value of the phase, so this list must follow the order of the
            // BayerPhase enumerators. The two letters are read from the name right after the five
            // of "Bayer".
            const char *phases[] = {"GR", "RG", "GB", "BG"};
            EXPECT_EQ(f.name.substr(5, 2), phases[static_cast<int>(f.phase)]) << f.name;
        }
    }
    EXPECT_FALSE(pixelFormatByName("Mono9"));
}

}  // namespace

// Grey samples of every depth come out over the whole 16-bit range, their high bits repeated below them;
// bits above a sample's depth in its container are ignored.
struct Mono16Case {
    const char *name;
    std::uint32_t format;
    std::uint32_t width;
    Bytes source;
    Bytes expected;
    // gtest finds this by argument-dependent lookup and prints the case's name instead of a dump
    // of the struct's bytes.
    friend void PrintTo(const Mono16Case &c, std::ostream *os) { *os << c.name; }
};

class ToMono16 : public ::testing::TestWithParam<Mono16Case> {};

TEST_P(ToMono16, scalesEachSampleToTheFullRange) {
    const auto &c = GetParam();
    // Exactly two bytes a pixel, filled with 0xEE so that unwritten bytes fail the comparison.
    Bytes out(std::size_t{c.width} * 2, 0xEE);
    ASSERT_EQ(convertToMono16(c.format, c.width, 1, c.source, out), Conversion::Done);
    EXPECT_EQ(out, c.expected);
}

// Repeating the high bits makes the largest sample reach 0xFFFF, which a plain shift would miss.
// Mono10 0x200 gives 0x8000 | 0x20 = 0x8020, and 0xFD55 is first cut to 0x155, giving 0x5540 |
// 0x15 = 0x5555. Mono12 0xABC gives 0xABC0 | 0xA = 0xABCA.
INSTANTIATE_TEST_SUITE_P(
    Formats, ToMono16,
    ::testing::Values(
        Mono16Case{
            "Mono8", PIXEL_FORMAT_MONO8, 4, {0, 1, 128, 255}, littleEndian16({0, 0x0101, 0x8080, 0xFFFF})},
        Mono16Case{"Mono10", PIXEL_FORMAT_MONO10, 5, littleEndian16({0, 0x3FF, 0x200, 0x001, 0xFD55}),
                   littleEndian16({0, 0xFFFF, 0x8020, 0x0040, 0x5555})},
        Mono16Case{"Mono12", PIXEL_FORMAT_MONO12, 3, littleEndian16({0xFFFF, 0x800, 0xABC}),
                   littleEndian16({0xFFFF, 0x8008, 0xABCA})},
        Mono16Case{"Mono16", PIXEL_FORMAT_MONO16, 2, littleEndian16({0x1234, 0xFFFF}),
                   littleEndian16({0x1234, 0xFFFF})},
        Mono16Case{"Mono10p", PIXEL_FORMAT_MONO10P, 5, packBits({0x3FF, 0x001, 0x2A8, 0x155, 0x100}, 10),
                   littleEndian16({0xFFFF, 0x0040, 0xAA2A, 0x5555, 0x4010})},
        Mono16Case{"Mono12p", PIXEL_FORMAT_MONO12P, 3, packBits({0xFFF, 0x001, 0xABC}, 12),
                   littleEndian16({0xFFFF, 0x0010, 0xABCA})}),
    [](const auto &info) { return std::string(info.param.name); });

// A known colour format and an unknown code are told apart, NotGrey against UnknownFormat. In the
// last two calls four bytes are needed and three are given.
TEST(ToMono16, refusesColourFormatsAndWhatDoesNotFit) {
    Bytes big(64), small(3);
    EXPECT_EQ(convertToMono16(PIXEL_FORMAT_BAYER_RG8, 2, 2, big, big), Conversion::NotGrey);
    EXPECT_EQ(convertToMono16(PIXEL_FORMAT_RGB8, 2, 2, big, big), Conversion::NotGrey);
    EXPECT_EQ(convertToMono16(0x01234567, 2, 2, big, big), Conversion::UnknownFormat);
    EXPECT_EQ(convertToMono16(PIXEL_FORMAT_MONO12, 2, 1, small, big), Conversion::SourceTooSmall);
    EXPECT_EQ(convertToMono16(PIXEL_FORMAT_MONO8, 2, 1, big, small), Conversion::TargetTooSmall);
}

// Wide rows of random samples, through the grouped loops and the one-sample reader of their tails.
TEST(ToMono16, wideRowsOfRandomSamplesScaleEverySampleExactly) {
    std::mt19937 random(11);
    // Four 10-bit samples fill five bytes and two 12-bit ones fill three, so 37 samples leave one
    // over in both packed layouts.
    const std::uint32_t w = 37;
    for (const std::uint32_t format :
         {PIXEL_FORMAT_MONO10, PIXEL_FORMAT_MONO12, PIXEL_FORMAT_MONO10P, PIXEL_FORMAT_MONO12P}) {
        const auto info = *pixelFormatInfo(format);
        std::vector<int> samples(w);
        for (auto &v : samples) v = static_cast<int>(random() & ((1u << info.bitDepth) - 1));
        Bytes frame;
        if (info.family == PixelFamily::MonoPacked) {
            // Packed here with the same bit order as packBits, which takes an initializer_list and
            // so cannot be given samples made at run time. 37 samples of ten bits take 47 bytes.
            frame.assign((w * info.bitDepth + 7) / 8, 0);
            for (std::size_t i = 0, bit = 0; i < w; ++i)
                for (std::uint32_t k = 0; k < info.bitDepth; ++k, ++bit)
                    if (samples[i] >> k & 1) frame[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
        } else {
            for (int v : samples)
                frame.insert(frame.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        }
        Bytes wide(2 * w);
        ASSERT_EQ(convertToMono16(format, w, 1, frame, wide), Conversion::Done);
        for (std::uint32_t i = 0; i < w; ++i) {
            const std::uint32_t bits = info.bitDepth;
            // For ten bits this is v << 6 | v >> 4, for twelve v << 4 | v >> 8. It holds for
            // depths from 8 to 16; below 8 the second shift count would wrap around.
            const std::uint32_t expected = (samples[i] << (16 - bits)) | (samples[i] >> (2 * bits - 16));
            EXPECT_EQ(wide[2 * i] | wide[2 * i + 1] << 8, static_cast<int>(expected))
                << info.name << " pixel " << i;
        }
    }
}
