// The probe reads the frame number back from a window-like picture: the test pattern scaled into a
// display view as the windows draw it, at the view's place, after a round trip through PNG.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "display_probe.h"
#include "emulator/test_pattern.h"

namespace {

QImage patternImage(std::uint32_t frame, int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    EXPECT_TRUE(orvyn::emulator::renderTestPattern(frame, width, height, rgb));
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rgb.data() + static_cast<std::size_t>(y) * width * 3,
                    static_cast<std::size_t>(width) * 3);
    return image;
}

// A window 'screenshot': grey background, the view's 1 px frame, and `picture` scaled (nearest
// neighbour, as the live view does) into the view's inside.
QImage windowShot(const QImage &picture, const QRect &view, QSize window) {
    QImage shot(window, QImage::Format_RGB32);
    shot.fill(QColor(239, 239, 239));
    QPainter p(&shot);
    p.setPen(QColor(120, 120, 120));
    p.drawRect(view.adjusted(0, 0, -1, -1));
    const QRect inside = view.adjusted(1, 1, -1, -1);
    p.drawImage(inside.topLeft(),
                picture.scaled(inside.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
    p.end();
    return shot;
}

QImage throughPng(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    QImage back;
    EXPECT_TRUE(back.loadFromData(bytes, "PNG"));
    return back;
}

struct ScaledCase {
    int sensorWidth, sensorHeight;
    QRect view;
    QSize window;
    std::uint32_t frame;
};

void PrintTo(const ScaledCase &c, std::ostream *os) {
    *os << c.sensorWidth << "x" << c.sensorHeight << " frame " << c.frame << " into a " << c.view.width()
        << "x" << c.view.height() << " view";
}

class ProbeReadsScaledPattern : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(ProbeReadsScaledPattern, decodesTheFrameNumber) {
    const ScaledCase c = GetParam();
    const QImage shot =
        throughPng(windowShot(patternImage(c.frame, c.sensorWidth, c.sensorHeight), c.view, c.window));
    const DisplayReading r = readDisplay(shot, c.view);
    ASSERT_EQ(r.kind, DisplayReading::Kind::Frame);
    EXPECT_EQ(r.frameNumber, c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, ProbeReadsScaledPattern,
    ::testing::Values(ScaledCase{1280, 1024, QRect(430, 10, 640, 480), QSize(1081, 500), 1},       // master
                      ScaledCase{1280, 1024, QRect(510, 10, 694, 520), QSize(1214, 541), 123456},  // client
                      ScaledCase{1920, 1200, QRect(430, 10, 640, 480), QSize(1081, 500), 0xFFFFFFFEu},
                      ScaledCase{640, 480, QRect(510, 10, 694, 520), QSize(1214, 541), 77}),  // enlarged
    [](const ::testing::TestParamInfo<ScaledCase> &info) {
        const ScaledCase &c = info.param;
        return std::to_string(c.sensorWidth) + "x" + std::to_string(c.sensorHeight) + "_into_" +
               std::to_string(c.view.width()) + "x" + std::to_string(c.view.height());
    });

TEST(Probe, whiteDisplayReadsAsIdle) {
    QImage white(640, 480, QImage::Format_RGB888);
    white.fill(Qt::white);
    const QRect view(430, 10, 640, 480);
    EXPECT_EQ(readDisplay(throughPng(windowShot(white, view, QSize(1081, 500))), view).kind,
              DisplayReading::Kind::Idle);
}

TEST(Probe, otherPicturesAndWrongPlacesReadAsUnknown) {
    const QRect view(430, 10, 640, 480);
    const QImage pattern = patternImage(42, 1280, 1024);
    // The picture without its number band: a gradient, neither a frame nor white.
    const QImage gradient = pattern.copy(0, 512, 1280, 512);
    EXPECT_EQ(readDisplay(windowShot(gradient, view, QSize(1081, 500)), view).kind,
              DisplayReading::Kind::Unknown);
    // The right picture read at the wrong place (the middle column of the window).
    const QImage shot = windowShot(pattern, view, QSize(1081, 500));
    EXPECT_EQ(readDisplay(shot, QRect(10, 10, 240, 480)).kind, DisplayReading::Kind::Unknown);
    // A view that does not lie inside the screenshot.
    EXPECT_EQ(readDisplay(shot, QRect(600, 10, 640, 480)).kind, DisplayReading::Kind::Unknown);
}

// Aravis's fake camera in Mono8: grey level (x + y + frame) % 255 at pixel (x, y); `colour` paints it
// into the red channel only, `steep` rises by 8 a pixel, `vertical` by y alone.
enum class RampKind { Fake, Colour, Steep, Vertical };

QImage rampImage(int width, int height, int frame, RampKind kind) {
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const int along = kind == RampKind::Steep ? 8 * x : kind == RampKind::Vertical ? 0 : x;
            const auto v = static_cast<std::uint8_t>((along + y + frame) % 255);
            row[3 * x] = v;
            row[3 * x + 1] = kind == RampKind::Colour ? 0 : v;
            row[3 * x + 2] = kind == RampKind::Colour ? 0 : v;
        }
    }
    return image;
}

struct RampCase {
    const char *name;
    int width, height, frame;
    RampKind kind;
    QRect view;
    QSize window;
    DisplayReading::Kind expected;
};

void PrintTo(const RampCase &c, std::ostream *os) {
    *os << c.name;
}

class ProbeReadsFakeCameraRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(ProbeReadsFakeCameraRamp, readsTheRampAndItsLevel) {
    const RampCase c = GetParam();
    const QImage shot =
        throughPng(windowShot(rampImage(c.width, c.height, c.frame, c.kind), c.view, c.window));
    const DisplayReading r = readDisplay(shot, c.view);
    ASSERT_EQ(r.kind, c.expected);
    if (c.expected == DisplayReading::Kind::Ramp) {
        // A shrunk picture's top left pixel shows a camera pixel a little inside the corner: its level
        // lies up to 4 above the frame's.
        const int above = ((static_cast<int>(r.frameNumber) - c.frame % 255) % 255 + 255) % 255;
        EXPECT_LE(above, 4) << "level " << r.frameNumber << " for frame " << c.frame;
    }
}

const QRect kMasterView(430, 10, 640, 480), kClientView(510, 10, 694, 520);
const QSize kMasterWindow(1081, 500), kClientWindow(1214, 541);

INSTANTIATE_TEST_SUITE_P(
    Displays, ProbeReadsFakeCameraRamp,
    ::testing::Values(RampCase{"master_512", 512, 512, 65012, RampKind::Fake, kMasterView, kMasterWindow,
                               DisplayReading::Kind::Ramp},
                      RampCase{"client_512", 512, 512, 65300, RampKind::Fake, kClientView, kClientWindow,
                               DisplayReading::Kind::Ramp},
                      RampCase{"master_640", 640, 480, 3, RampKind::Fake, kMasterView, kMasterWindow,
                               DisplayReading::Kind::Ramp},
                      RampCase{"master_1280", 1280, 1024, 254, RampKind::Fake, kMasterView, kMasterWindow,
                               DisplayReading::Kind::Ramp},
                      RampCase{"client_2048", 2048, 1536, 9, RampKind::Fake, kClientView, kClientWindow,
                               DisplayReading::Kind::Ramp},
                      RampCase{"colour", 512, 512, 10, RampKind::Colour, kMasterView, kMasterWindow,
                               DisplayReading::Kind::Unknown},
                      RampCase{"steep", 512, 512, 10, RampKind::Steep, kMasterView, kMasterWindow,
                               DisplayReading::Kind::Unknown},
                      RampCase{"vertical_only", 512, 512, 10, RampKind::Vertical, kMasterView, kMasterWindow,
                               DisplayReading::Kind::Unknown}),
    [](const ::testing::TestParamInfo<RampCase> &info) { return std::string(info.param.name); });

}  // namespace
