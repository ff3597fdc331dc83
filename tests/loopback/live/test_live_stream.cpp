// Frames flowing from real orvyn-camera processes through libOrvyn_api_64: unicast and multicast to
// the controlling program, passive receivers in other processes, resends under loss, foreign senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "image/pixel_conversion.h"
#include "live_support.h"
#include "protocol/pixel_format.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

namespace {

// Sets the flag bit that makes cameraOpen take the number as a camera's device id. The virtual
// devices below are opened by their bare number (95, 97, 60 + mode), so leaving out this call asks
// for something else.
constexpr std::uint32_t byDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

// The camera sends no IP datagram larger than `packetSize` (--mtu), so the packet size the controller
// finds by test packets is exactly that.
std::vector<std::string> cameraArgs(int deviceId, std::uint32_t width, std::uint32_t height, int fps,
                                    std::uint32_t packetSize, std::vector<std::string> extra = {}) {
    // The packet size goes in twice, as the size to stream with and as the limit on what can be
    // sent; raising only one of them would break the match that the size checks below rely on.
    std::vector<std::string> a{
        "--device-id",   std::to_string(deviceId),   "--width", std::to_string(width),
        "--height",      std::to_string(height),     "--fps",   std::to_string(fps),
        "--packet-size", std::to_string(packetSize), "--mtu",   std::to_string(packetSize)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Adds a virtual device `cameraId` for the camera at `cameraIp` on `group` that refuses incomplete
// frames, runs `count` passive receiver processes on it at once for `seconds` each and collects their
// reports. Each one must go live.
void runPassiveClients(const std::string &cameraIp, const std::string &group, int cameraId, int count,
                       double seconds, std::vector<ReceiverReport> &reports) {
    // Declared before the clients, so it is destroyed after them: the virtual device stays
    // registered for as long as any receiver process object lives, also when an assertion returns
    // early.
    AddedVirtualDevice added(virtualDevice(cameraIp, group, cameraId, ERROR_HANDLING_REFUSE_INCOMPLETE));
    std::vector<std::unique_ptr<ReceiverProcess>> clients;
    // All processes are created before the first one is waited for, so they start side by side and
    // their running times overlap.
    for (int i = 0; i < count; ++i)
        clients.push_back(std::make_unique<ReceiverProcess>(static_cast<std::uint32_t>(cameraId), seconds));
    // A failed ASSERT_TRUE leaves only this function, with `reports` unfilled. That is why the
    // result is an out parameter (ASSERT needs a void function) and why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE before they index the reports.
    for (auto &c : clients) ASSERT_TRUE(c->waitLive()) << c->process().stderrText();
    // Collected in the order of creation, so reports[i] belongs to client i. Each finish() adds
    // exactly one report, which makes the size equal to `count` on success.
    for (auto &c : clients) reports.push_back(c->finish());
}

}  // namespace

// ---- The controller receives every frame whole, unicast and multicast, at every packet size ----

struct DeliveryCase {
    // Serves as the gtest name of the case and, hashed, picks its addresses. It must be unique in
    // the table and use only letters, digits and underscores.
    const char *name;
    bool multicast;
    // Bytes of the whole IP datagram, headers included; 65535 is the most an IPv4 datagram can
    // hold.
    std::uint32_t packetSize;
};

// gtest finds this by argument lookup and prints the case by name; without it a failure would show
// the struct as raw bytes.
void PrintTo(const DeliveryCase &c, std::ostream *os) {
    *os << c.name;
}

class LiveDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(LiveDelivery, controllerGetsIntactFramesInOrder) {
    const auto &c = GetParam();
    // The name's hash folded to 0..99 gives a case its own numbers: 42 would mean device 3042,
    // testAddress(142) and, for multicast, testGroup(42). The hash depends on the standard
    // library, so don't write these numbers down anywhere as fixed.
    const int index = static_cast<int>(std::hash<std::string>{}(c.name) % 100);
    const int deviceId = 3000 + index;
    std::vector<std::string> extra;
    if (c.multicast) extra = {"--multicast", "on", "--multicast-ip", testGroup(index)};
    EmulatorProcess cam(testAddress(100 + index), cameraArgs(deviceId, 320, 240, 40, c.packetSize, extra));

    LiveCamera master(byDevice(deviceId));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    // A non-null marker that is not dereferenced. If the call succeeded without writing its
    // result, the pointer would still be 1 and the null check below would fail.
    char *before = reinterpret_cast<char *>(1);
    EXPECT_EQ(cameraCurrentBuffer(master.handle(), &before), STATUS_SUCCESS);
    EXPECT_EQ(before, nullptr) << "no frame before live capture";
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);

    std::vector<std::uint32_t> numbers;
    // Counts the frames received, not the camera's frame numbers. The numbers may have gaps,
    // because the program sees the newest frame when it looks; they only have to rise.
    while (numbers.size() < 15) {
        // The wait is bounded, so a stream that stops gives an empty result and a failed
        // assertion, not a test that hangs.
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame) << "frames stopped after " << numbers.size();
        auto n = intactFrameNumber(*frame, 320, 240);
        ASSERT_TRUE(n) << "frame " << numbers.size() << " is not an intact test pattern";
        // The first frame has no predecessor, and back() on an empty vector is undefined.
        if (!numbers.empty()) {
            EXPECT_GT(*n, numbers.back()) << "frames go forward";
        }
        numbers.push_back(*n);
    }
    // The camera goes on streaming while the test looks at its frames, so the frame counters can
    // be past 15 and only lower bounds hold. The packet counters can be exact: this camera runs
    // without --loss.
    const auto s = master.stats();
    EXPECT_GE(s.framesComplete, 15u);
    EXPECT_GE(s.framesDelivered, 15u);
    EXPECT_EQ(s.packetsBad, 0u);
    EXPECT_EQ(s.packetsLost, 0u);
}

// Both ways of sending at three packet sizes. A 320x240 RGB8 frame has 230400 bytes; with 36 bytes
// of headers a packet that is 427 payload packets at 576, 29 at 8192 and 4 at 65535, so reassembly
// is tried with many packets and with hardly any.
INSTANTIATE_TEST_SUITE_P(Table, LiveDelivery,
                         ::testing::Values(DeliveryCase{"unicastSmallPackets", false, 576},
                                           DeliveryCase{"unicastDefaultPackets", false, 8192},
                                           DeliveryCase{"unicastLargestPackets", false, 65535},
                                           DeliveryCase{"multicastSmallPackets", true, 576},
                                           DeliveryCase{"multicastDefaultPackets", true, 8192},
                                           DeliveryCase{"multicastLargestPackets", true, 65535}),
                         [](const auto &info) { return std::string(info.param.name); });

// A region of the sensor set as a standard consumer sets it (the image format registers, under control,
// before the program opens the camera): the program sees that size, and every frame is the test pattern
// drawn at it, its number readable.
TEST(LiveRegion, framesComeAtTheRegionsSizeWithTheirNumbers) {
    const int deviceId = 3190;
    EmulatorProcess cam(testAddress(190), cameraArgs(deviceId, 640, 480, 40, 8192));
    {
        // The inner block ends this controller before the library opens the camera, so that the
        // two do not compete for control of it.
        RawController raw(cam.ip());
        // Control comes first: the register writes that follow are made as the controlling
        // application.
        ASSERT_TRUE(raw.write({{reg::CCP, reg::CCP_CONTROL}}));
        // The region lies inside the 640x480 sensor: 100 + 320 = 420 columns and 60 + 200 = 260
        // rows. Both offsets are non-zero, so a size taken from the sensor or a region taken from
        // the corner would not go unnoticed by accident.
        ASSERT_TRUE(raw.write({{reg::SENSOR_WIDTH, 320},
                               {reg::SENSOR_HEIGHT, 200},
                               {reg::OFFSET_X, 100},
                               {reg::OFFSET_Y, 60},
                               {reg::FRAME_RATE, 25}}));
        // Writing 0 gives control back. While another application holds it, the open below could
        // not take the camera over.
        ASSERT_TRUE(raw.write({{reg::CCP, 0}}));
    }
    LiveCamera master(byDevice(deviceId));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    // The size reported is that of the region, not the 640x480 the camera was started with;
    // programs size their frame memory by it.
    EXPECT_EQ(master.sensor().maxWidth, 320u);
    EXPECT_EQ(master.sensor().maxHeight, 200u);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    // Starting from 0 means the first frame number has to be at least 1.
    std::uint32_t last = 0;
    for (int i = 0; i < 5; ++i) {
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame) << "frames stopped after " << i;
        auto n = intactFrameNumber(*frame, 320, 200);
        ASSERT_TRUE(n) << "frame " << i << " is not an intact 320x200 test pattern";
        EXPECT_GT(*n, last);
        last = *n;
    }
    EXPECT_EQ(master.stats().packetsBad, 0u);
}

// A camera streaming another pixel format than RGB8: the program gets every frame converted into its
// RGB8 memory, exactly what drawing the pattern in that format and converting it back gives.
class LiveFormats : public ::testing::TestWithParam<std::string> {};

TEST_P(LiveFormats, framesReachTheProgramConvertedToRgb8) {
    // The dereference relies on the name being known, which holds because the parameters come from
    // the table of known formats itself.
    const auto format = *orvyn::protocol::pixelFormatByName(GetParam());
    const int deviceId = 3191;
    const std::uint32_t w = 160, h = 96;
    EmulatorProcess cam(testAddress(191),
                        cameraArgs(deviceId, w, h, 40, 1500, {"--pixel-format", GetParam()}));
    LiveCamera master(byDevice(deviceId));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    // The sensor info keeps naming the format on the wire, although the frames handed out below
    // are RGB8.
    EXPECT_EQ(master.sensor().pixelFormat, format.code);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    std::uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame) << "frames stopped after " << i;
        // Only the frame number is read here, where other tests use intactFrameNumber: a trip
        // through a grey or Bayer format does not keep the pattern's colours, so the frame cannot
        // equal the pattern as first drawn.
        auto n = orvyn::emulator::decodeTestPatternFrameNumber(*frame, w, h);
        ASSERT_TRUE(n) << "frame " << i << " carries no frame number";
        // `rgb` and `expected` hold 160 * 96 * 3 = 46080 bytes each, `camera` what the format
        // needs. The std::size_t factor makes the product count in that type instead of 32 bits.
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3),
            camera(orvyn::image::frameBytes(format.code, w, h)), expected(rgb.size());
        // Repeats the frame's whole way locally: draw pattern n, bring it into the camera's
        // format, convert it back. The losses are then the same on both sides, so the bytes can be
        // compared exactly, without a tolerance.
        orvyn::emulator::renderTestPattern(*n, w, h, rgb);
        orvyn::image::drawFromRgb8(format.code, w, h, rgb, camera);
        orvyn::image::convertToRgb8(format.code, w, h, camera, expected);
        EXPECT_TRUE(std::equal(frame->begin(), frame->end(), expected.begin()))
            << "frame " << *n << " differs";
        EXPECT_GT(*n, last);
        last = *n;
    }
    EXPECT_EQ(master.stats().packetsBad, 0u);
}

// Built from the library's own table, so a format added there gets a streaming test with no change
// here.
std::vector<std::string> everyKnownFormat() {
    std::vector<std::string> names;
    for (const auto &f : orvyn::protocol::knownPixelFormats()) names.emplace_back(f.name);
    return names;
}

// The format name is used as the test name unchanged, so each name has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, LiveFormats, ::testing::ValuesIn(everyKnownFormat()),
                         [](const auto &info) { return info.param; });

// The program asks for the camera's own bytes, or grey as full-range 16-bit samples: each frame is what
// drawing the pattern in the camera's format gives (then scaled to 16 bits), and says its format.
struct ColourModeCase {
    // Passed to the camera's --pixel-format and looked up in the library's table, so both must
    // know the name; the test dereferences the lookup without a check.
    const char *format;
    int mode;
    friend void PrintTo(const ColourModeCase &c, std::ostream *os) { *os << c.format << " " << c.mode; }
};

class LiveColourModes : public ::testing::TestWithParam<ColourModeCase> {};

TEST_P(LiveColourModes, framesComeInTheModeAskedFor) {
    const auto format = *orvyn::protocol::pixelFormatByName(GetParam().format);
    const int mode = GetParam().mode;
    const int deviceId = 3192;
    // The odd width makes rows end inside a packed group: 161 pixels of 10 bits are 1610 bits,
    // which is 201 bytes and 2 bits, and a 4:2:2 format is left with one pixel that has no
    // partner.
    const std::uint32_t w = 161, h = 96;
    EmulatorProcess cam(testAddress(192),
                        cameraArgs(deviceId, w, h, 40, 1500, {"--pixel-format", GetParam().format}));
    LiveCamera master(byDevice(deviceId));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(cameraSetColorMode(master.handle(), mode), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    // Size of one delivered frame. As 16-bit grey it is 161 * 96 * 2 = 30912 bytes whatever the
    // camera sends; in the camera's own mode it follows the format.
    const std::size_t bytes =
        mode == COLOR_MODE_MONO16 ? std::size_t{w} * h * 2 : orvyn::image::frameBytes(format.code, w, h);
    // A frame counts as new when its sequence differs from this one, so the first frame must carry
    // a sequence other than 0.
    std::uint64_t lastSequence = 0;
    // `frames` goes up in the body, once a new frame has been found; each frame gets its own 20
    // second deadline.
    for (int frames = 0; frames < 3;) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char *current = nullptr;
        FrameInfo info{};
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls the two library calls directly instead of using nextFrame, because the checks
            // need the sequence and the pixel format that come with the frame.
            ASSERT_EQ(cameraCurrentBuffer(master.handle(), &current), STATUS_SUCCESS);
            ASSERT_EQ(cameraGetFrameInfo(master.handle(), &info, sizeof info), STATUS_SUCCESS);
            // The same frame can still be current at the next look. Without the sequence check one
            // frame could be counted three times and the test would pass on a stream that had
            // stopped.
            if (current && info.sequence != lastSequence) break;
            std::this_thread::sleep_for(2ms);
        }
        // The loop also ends at the deadline, so its condition is tested again here to tell a new
        // frame from a timeout.
        ASSERT_TRUE(current && info.sequence != lastSequence) << "frames stopped after " << frames;
        lastSequence = info.sequence;
        ++frames;
        // Also holds in 16-bit grey mode: the info names the camera's format, not the layout of
        // the converted memory.
        EXPECT_EQ(info.pixelFormat, format.code);
        // A view straight into the frame memory, not a copy.
        const std::span<const std::uint8_t> got(reinterpret_cast<const std::uint8_t *>(current), bytes);
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
        // This conversion serves only to read the frame number. The source format is what the
        // memory now holds: Mono16 after scaling, otherwise the camera's own.
        orvyn::image::convertToRgb8(
            mode == COLOR_MODE_MONO16 ? orvyn::protocol::PIXEL_FORMAT_MONO16 : format.code, w, h, got, rgb);
        const auto n = orvyn::emulator::decodeTestPatternFrameNumber(rgb, w, h);
        ASSERT_TRUE(n) << "frame " << frames << " carries no frame number";
        std::vector<std::uint8_t> drawn(orvyn::image::frameBytes(format.code, w, h)), expected(bytes);
        // `rgb` is used a second time: its decoded content has given the number and is now
        // overwritten with the clean pattern of that number, from which the expected bytes are
        // derived.
        orvyn::emulator::renderTestPattern(*n, w, h, rgb);
        orvyn::image::drawFromRgb8(format.code, w, h, rgb, drawn);
        if (mode == COLOR_MODE_MONO16)
            orvyn::image::convertToMono16(format.code, w, h, drawn, expected);
        else
            expected = drawn;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "frame " << *n << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveColourModes,
                         ::testing::Values(ColourModeCase{"Mono12", COLOR_MODE_MONO16},
                                           ColourModeCase{"Mono10p", COLOR_MODE_MONO16},
                                           ColourModeCase{"BayerGB8", COLOR_MODE_CAMERA},
                                           ColourModeCase{"Mono16", COLOR_MODE_CAMERA},
                                           ColourModeCase{"YCbCr422_8", COLOR_MODE_CAMERA}),
                         [](const auto &info) {
                             // Gives names such as Mono12AsMono16. The mode is part of the name so
                             // that one format can stand in the table once for each mode without a
                             // clash.
                             return std::string(info.param.format) +
                                    (info.param.mode == COLOR_MODE_MONO16 ? "AsMono16" : "AsCamera");
                         });

// Grey as 16 bits is for grey cameras; the camera's own bytes need memory of their size.
TEST(LiveColourModes, refusesMono16ForColourAndMemoryTooSmallForTheCameraBytes) {
    const int deviceId = 3193;
    const std::uint32_t w = 160, h = 96;
    EmulatorProcess cam(testAddress(193), cameraArgs(deviceId, w, h, 40, 1500, {"--pixel-format", "Mono16"}));
    // Goes in as the selection and comes back as the handle that the calls below use.
    std::uint32_t handle = deviceId | SELECT_BY_DEVICE_ID;
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    char *memory = nullptr;
    int id = 0;
    // Asks for 8 bits a pixel, 160 * 96 = 15360 bytes, while one Mono16 frame of the camera takes
    // 30720.
    ASSERT_EQ(cameraAllocateBuffer(handle, int(w), int(h), 8, &memory, &id), STATUS_SUCCESS);
    ASSERT_EQ(cameraActivateBuffer(handle, memory, id), STATUS_SUCCESS);
    ASSERT_EQ(cameraSetColorMode(handle, COLOR_MODE_CAMERA), STATUS_SUCCESS);
    ASSERT_EQ(cameraStartLive(handle, 1), STATUS_SUCCESS);
    int status = STATUS_SUCCESS;
    char *current = nullptr;
    // Setting the mode and starting live both succeed; the refusal is expected from
    // cameraCurrentBuffer. So the loop polls until the status changes and gives up after 10
    // seconds, which the check below then reports as a failure.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         status == STATUS_SUCCESS && std::chrono::steady_clock::now() < until;) {
        status = cameraCurrentBuffer(handle, &current);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "two bytes a pixel do not fit one";
    EXPECT_EQ(current, nullptr);
    // This handle was opened without LiveCamera, so the test stops, releases and closes it itself,
    // in the reverse order of the setup.
    cameraStopLive(handle, 1);
    cameraReleaseBuffer(handle, memory, id);
    cameraClose(handle);

    // The first camera process is still running at this point, hence an address and a device id of
    // its own.
    EmulatorProcess colour(testAddress(194),
                           cameraArgs(deviceId + 1, w, h, 40, 1500, {"--pixel-format", "BayerRG8"}));
    LiveCamera bayer(byDevice(deviceId + 1));
    ASSERT_EQ(bayer.openStatus(), STATUS_SUCCESS);
    EXPECT_EQ(cameraSetColorMode(bayer.handle(), COLOR_MODE_MONO16), STATUS_NOT_SUPPORTED);
    // Asked on the same handle right after the refusal, which shows that a refused mode leaves the
    // camera usable.
    EXPECT_EQ(cameraSetColorMode(bayer.handle(), COLOR_MODE_CAMERA), STATUS_SUCCESS);
}

// ---- Live control ----

TEST(LiveControl, stopThenStartAgainDeliversNewerFrames) {
    EmulatorProcess cam(testAddress(1), cameraArgs(3101, 320, 240, 40, 8192));
    LiveCamera master(byDevice(3101));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    auto first = master.nextFrame(20s);
    ASSERT_TRUE(first);
    auto n1 = intactFrameNumber(*first, 320, 240);
    ASSERT_TRUE(n1);

    ASSERT_EQ(cameraStopLive(master.handle(), 1), STATUS_SUCCESS);
    // The library still holds control of the camera; this second connection takes none and only
    // reads a register.
    RawController reader(cam.ip());
    EXPECT_EQ(reader.read(reg::ACQUISITION_STATUS), 0u) << "stop live stops the camera";
    // The same non-null marker as before: only a call that really writes null passes.
    char *none = reinterpret_cast<char *>(1);
    cameraCurrentBuffer(master.handle(), &none);
    EXPECT_EQ(none, nullptr) << "no frames while not live";

    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    auto again = master.nextFrame(20s);
    ASSERT_TRUE(again);
    auto n2 = intactFrameNumber(*again, 320, 240);
    ASSERT_TRUE(n2);
    // The camera's frame numbers go on across the stop. An old frame left in memory, or a count
    // that began again, would fail here.
    EXPECT_GT(*n2, *n1);
    EXPECT_EQ(master.stats().packetsBad, 0u);
}

// ---- Resends make the controller's frames whole under loss ----

TEST(LiveResend, controllerFramesAreCompleteUnderLoss) {
    // 256 x 160 RGB8 in 1464-byte packets: 84 payload packets, so every:40 hits nearly every block and
    // without resends hardly a frame would be whole.
    EmulatorProcess cam(testAddress(2), cameraArgs(3102, 256, 160, 30, 1500, {"--loss", "every:40"}));
    LiveCamera master(byDevice(3102));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    for (int i = 0; i < 15; ++i) {
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame) << "frames stopped after " << i;
        // A block put together with a packet missing would not give back the pattern, so each
        // frame taken proves that its gaps were filled.
        EXPECT_TRUE(intactFrameNumber(*frame, 256, 160)) << "frame " << i << " is damaged";
    }
    const auto s = master.stats();
    // Shows that packets were really lost and fetched again; without it the test would also pass
    // if the loss option did nothing.
    EXPECT_GT(s.packetsResent, 0u);
    EXPECT_GE(s.framesComplete, 15u);
    // With 15 complete frames at most 5 may have stayed incomplete.
    EXPECT_GE(s.framesComplete, 3 * s.framesIncomplete) << "most blocks end whole after resends";
}

// ---- One master and three passive receivers, each its own process ----

TEST(LiveMulticast, masterAndThreePassiveProcessesSeeTheSameFrames) {
    const std::string group = testGroup(3);
    EmulatorProcess cam(testAddress(3),
                        cameraArgs(3103, 256, 160, 25, 8192, {"--multicast", "on", "--multicast-ip", group}));
    // Nine seconds against four for the clients, which start only when this process is live. That
    // leaves about five seconds for their start, so the master's frames should cover the whole
    // time they run.
    ReceiverProcess master(byDevice(3103), 9.0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();

    std::vector<ReceiverReport> reports;
    ASSERT_NO_FATAL_FAILURE(runPassiveClients(cam.ip(), group, 73, 3, 4.0, reports));
    const auto m = master.finish();
    ASSERT_EQ(m.damaged, 0);
    // At 25 frames a second, 50 frames are two seconds' worth of the nine; the margin is for a
    // loaded machine.
    ASSERT_GE(m.frames.size(), 50u);
    const std::set<std::uint32_t> masterFrames(m.frames.begin(), m.frames.end());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto &r = reports[i];
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(r.damaged, 0);
        ASSERT_GE(r.frames.size(), 40u);
        // The same stream: nearly every frame a client saw, the master saw too (each program sees the
        // newest frame when it looks, so one held up on a loaded machine may look past a frame).
        std::size_t shared = 0;
        // The check below is nine tenths in whole numbers: of 100 frames a client saw, 90 must be
        // in the master's set, since 90 * 10 >= 100 * 9.
        for (auto n : r.frames) shared += masterFrames.count(n);
        EXPECT_GE(shared * 10, r.frames.size() * 9) << shared << " of " << r.frames.size();
        // And the master's frames while the client ran reached the client as well.
        std::size_t window = 0;
        // Adds 1 for each master frame between the client's first and last number. front() and
        // back() are valid because at least 40 frames were asserted above, and they bound the
        // window because the numbers rise.
        for (auto n : m.frames) window += n >= r.frames.front() && n <= r.frames.back();
        // Compares how many frames there are, not which ones: with 100 master frames in the window
        // the client needs at least 90.
        EXPECT_GE(r.frames.size() * 10, window * 9);
    }
}

// ---- Passive receivers that refuse incomplete frames are made whole by the controller's resends ----

TEST(LiveResend, passiveReceiversTakeTheResendsTheControllerAskedFor) {
    // 640 x 480 RGB8 in 1464-byte packets: 630 payload packets a block, so every:200 hits every block.
    // The camera sends resends to the group, so every member gets them.
    const std::string group = testGroup(4);
    EmulatorProcess cam(testAddress(4), cameraArgs(3104, 640, 480, 25, 1500,
                                                   {"--multicast", "on", "--multicast-ip", group, "--loss",
                                                    "every:200", "--segmentation", "on"}));
    // Six seconds, twice the clients' running time, since the resends they depend on are asked for
    // by this process.
    ReceiverProcess master(byDevice(3104), 6.0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();

    std::vector<ReceiverReport> reports;
    ASSERT_NO_FATAL_FAILURE(runPassiveClients(cam.ip(), group, 74, 2, 3.0, reports));
    const auto m = master.finish();
    // The reports key their counters by the short words, such as resent, lost and bad; at() throws
    // if a report lacks one, so a missing counter cannot pass as zero.
    EXPECT_GT(m.stats.at("resent"), 0u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const auto &r = reports[i];
        EXPECT_EQ(r.damaged, 0);
        ASSERT_GE(r.frames.size(), 40u);
        // Together with the count of whole frames this shows both halves: the resends arrive at
        // the passive receivers, and they are enough to complete the blocks.
        EXPECT_GT(r.stats.at("resent"), 0u) << "the controller's resends reach the group";
        // Without them nearly every block would be refused; a loaded machine may let one run out.
        EXPECT_GE(r.stats.at("complete"), 20 * r.stats.at("incomplete"))
            << r.stats.at("complete") << " whole, " << r.stats.at("incomplete") << " incomplete";
    }
}

// ---- A camera that sends runs of packets as UDP GSO messages: every receiver takes them whole ----

struct RunsCase {
    const char *name;
    // Picks the address, the group, device 3300 + index and virtual device 80 + index % 10: 41
    // gives 3341 and 81. Cases must differ in the last digit to keep their virtual devices apart.
    int index;
    std::uint32_t packetSize;
    // Handed to the camera's --segmentation as it stands, "on" or "off".
    const char *segmentation;
};

void PrintTo(const RunsCase &c, std::ostream *os) {
    *os << c.name;
}

class LiveRuns : public ::testing::TestWithParam<RunsCase> {};

TEST_P(LiveRuns, controllerAndPassiveProcessesGetEveryFrameWhole) {
    const auto &c = GetParam();
    const std::string group = testGroup(c.index);
    const int deviceId = 3300 + c.index;
    EmulatorProcess cam(testAddress(c.index), cameraArgs(deviceId, 640, 480, 25, c.packetSize,
                                                         {"--multicast", "on", "--multicast-ip", group,
                                                          "--segmentation", c.segmentation}));
    ReceiverProcess master(byDevice(deviceId), 6.0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();
    RawController reader(cam.ip());
    // The low 16 bits of the register hold the packet size, the high ones flags, hence the mask. A
    // failed read becomes 0 and so fails the comparison.
    EXPECT_EQ(reader.read(reg::SCPS0).value_or(0) & 0xFFFF, c.packetSize)
        << "the packets are of the size asked";

    std::vector<ReceiverReport> reports;
    ASSERT_NO_FATAL_FAILURE(runPassiveClients(cam.ip(), group, 80 + c.index % 10, 2, 3.0, reports));
    const auto m = master.finish();
    // Each program sees the newest frame when it looks, so a slow one may look past a frame: the
    // counters, not the frame lists, tell that every block came whole.
    EXPECT_EQ(m.damaged, 0);
    // 80 frames are 3.2 seconds at 25 a second, out of the six the master runs.
    ASSERT_GE(m.frames.size(), 80u);
    EXPECT_TRUE(std::is_sorted(m.frames.begin(), m.frames.end()));
    EXPECT_EQ(m.stats.at("incomplete"), 0u);
    EXPECT_EQ(m.stats.at("lost"), 0u);
    // The counter may be higher than the number of frames in the list, because a block can come
    // whole without the program having looked at it.
    EXPECT_GE(m.stats.at("complete"), m.frames.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const auto &r = reports[i];
        EXPECT_EQ(r.damaged, 0);
        ASSERT_GE(r.frames.size(), 40u);
        EXPECT_TRUE(std::is_sorted(r.frames.begin(), r.frames.end()));
        // The master is live before the clients start and is finished after them, so its first and
        // last frame numbers must enclose theirs.
        EXPECT_GE(r.frames.front(), m.frames.front()) << "frames of the stream the master started";
        EXPECT_LE(r.frames.back(), m.frames.back());
        EXPECT_EQ(r.stats.at("incomplete"), 0u);
        EXPECT_EQ(r.stats.at("lost"), 0u);
        EXPECT_EQ(r.stats.at("bad"), 0u);
    }
}

// The last case differs from the first in the segmentation and the index alone, so a failure in
// just one of them points at how the packets are sent.
INSTANTIATE_TEST_SUITE_P(Table, LiveRuns,
                         ::testing::Values(RunsCase{"packets1500InRuns", 41, 1500, "on"},
                                           RunsCase{"packets8192InRuns", 42, 8192, "on"},
                                           RunsCase{"packets1500OneByOne", 43, 1500, "off"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Each error-handling mode under deterministic loss gives its defined result ----

struct ModeCase {
    const char *name;
    // The mode's number, 1 to 4. It is passed to the virtual device and also sets the addresses
    // and ids of the case.
    int errorHandling;
    const char *loss;
};

void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class LiveErrorHandling : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LiveErrorHandling, passiveReceiverDeliversWhatItsModeDefines) {
    const auto &c = GetParam();
    // Mode 1 gives 11 and mode 4 gives 14, so the cameras are devices 3211 to 3214 and the virtual
    // devices 61 to 64.
    const int n = 10 + c.errorHandling;
    const std::string group = testGroup(n);
    constexpr std::uint32_t w = 256, h = 160, packetSize = 1500;
    // The long heartbeat time keeps the camera from dropping the bare controller, and with it the
    // stream, during the test.
    EmulatorProcess cam(testAddress(n), cameraArgs(3200 + n, w, h, 25, packetSize,
                                                   {"--loss", c.loss, "--heartbeat-ms", "60000"}));
    // A bare controller that never asks for resends: the group carries exactly what the loss left.
    RawController controller(cam.ip());
    const std::uint16_t port = freePort();
    // Must come before the passive open, which fails when the group carries no stream. The port
    // goes to the camera alone; the virtual device is described only by the camera's address and
    // the group.
    ASSERT_TRUE(controller.startStream(parseAddress(group), port, packetSize));

    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 60 + c.errorHandling, c.errorHandling));
    LiveCamera passive(static_cast<std::uint32_t>(60 + c.errorHandling));
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    EXPECT_EQ(passive.sensor().sensorId, SENSOR_ID_PASSIVE_MULTICAST);
    EXPECT_EQ(passive.sensor().maxWidth, w);
    EXPECT_EQ(passive.sensor().maxHeight, h);
    ASSERT_EQ(passive.startLive(), STATUS_SUCCESS);

    std::vector<std::vector<std::uint8_t>> frames;
    // At 25 frames a second this gives about 62 frames; the loop ends at 60 or at the time limit,
    // whichever comes first.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    // The remaining time is rounded up to whole milliseconds, so a rest of 0.4 ms becomes a wait
    // of 1 ms, not 0. An empty result adds nothing, as a mode may hold frames back.
    while (std::chrono::steady_clock::now() < until && frames.size() < 60)
        if (auto f = passive.nextFrame(
                std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
            frames.push_back(*f);
    const auto s = passive.stats();
    // Counts blocks that ended either way, including those the mode does not deliver. Asserting it
    // first keeps the final check from passing on a stream that never arrived.
    const std::uint64_t ended = s.framesComplete + s.framesIncomplete;
    ASSERT_GE(ended, 10u) << "the stream reached the virtual device";
    EXPECT_EQ(s.packetsBad, 0u);

    expectErrorHandlingHolds(c.errorHandling, frames, s, PatternTable(w, h, packetSize, 400));
}

// A block has 84 payload packets here. Losing every 7th takes about 12 out of each block, so the
// modes that deliver damaged frames have something to show; every 300th leaves most blocks whole,
// so the refusing mode still has frames to deliver.
INSTANTIATE_TEST_SUITE_P(Table, LiveErrorHandling,
                         ::testing::Values(ModeCase{"refuseIncomplete", 1, "every:300"},
                                           ModeCase{"ignoreImageErrors", 2, "every:7"},
                                           ModeCase{"mergeReleaseOnComplete", 3, "every:7"},
                                           ModeCase{"mergeReleaseOnNewImage", 4, "every:7"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Packets from anybody but the camera are dropped ----

namespace {

// A stranger on another loopback address that sends well-formed packets of the block ids in use to
// `to` until it goes (or 400 blocks are out).
class Stranger {
public:
    // The thread starts in the initialiser list and outlives the constructor's parameters, so it
    // captures them by value; `this` is there for stop_ and sent_.
    Stranger(orvyn::net::Endpoint to, std::uint32_t w, std::uint32_t h, std::uint32_t packetSize)
        : thread_([=, this] {
              const std::uint32_t own = parseAddress(testAddress(21));
              auto socket = orvyn::net::UdpSocket::bind({own, 0});
              // A failed setup ends the thread quietly with sent_ at 0, which the tests catch by
              // asserting that finish() is above 0.
              if (!socket || !socket->setMulticastSender(own, 1)) return;
              // The same layout as the camera's blocks, so the packets match in size and count and
              // only their sender differs.
              const auto layout =
                  *orvyn::protocol::makeGvspLayout(w, h, orvyn::protocol::PIXEL_FORMAT_RGB8, packetSize);
              // The payload is a constant byte, so a frame that took in even one of these packets
              // would no longer be the test pattern.
              std::vector<std::uint8_t> junk(layout.bytesPerPacket, 0xEE), out(packetSize);
              for (std::uint64_t block = 1; block < 400 && !stop_; ++block) {
                  // Ids 1 to packetCount are the payload packets; no leader (id 0) and no trailer
                  // is sent.
                  for (std::uint32_t k = 1; k <= layout.packetCount; ++k) {
                      orvyn::protocol::GvspHeader hd;
                      hd.blockId = block;
                      hd.packetId = k;
                      // The size differs only for a block's last packet: 256x160 RGB8 in 1464-byte
                      // pieces is 83 full packets and one of 1368 bytes.
                      const auto r = layout.range(k);
                      const auto n =
                          orvyn::protocol::encodeGvspPayload(hd, std::span(junk).first(r.size), out);
                      if (socket->sendTo(std::span(out).first(n), to)) ++sent_;
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    // Joins the thread on every way out, also when an assertion leaves the test early; destroying
    // a std::thread that is still joinable ends the program.
    ~Stranger() { finish(); }
    // Stops it; how many packets it sent.
    int finish() {
        // Set before the join, or the join would wait until all blocks are out. The joinable()
        // check allows a second call, which happens each time a test calls finish() and the
        // destructor follows.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    // Has to stay the last member: members are initialised in the order of declaration, and the
    // thread uses stop_ and sent_ as soon as it starts.
    std::thread thread_;
};

}  // namespace

TEST(LiveForeignSender, packetsOfAnotherSenderOnTheGroupAndPortAreIgnored) {
    const std::string group = testGroup(20);
    constexpr std::uint32_t w = 256, h = 160, packetSize = 1500;
    EmulatorProcess cam(testAddress(20), cameraArgs(3120, w, h, 25, packetSize,
                                                    {"--multicast", "on", "--multicast-ip", group}));
    LiveCamera master(byDevice(3120));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 90, ERROR_HANDLING_IGNORE_ERRORS));
    LiveCamera passive(90);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(passive.startLive(), STATUS_SUCCESS);

    RawController reader(cam.ip());
    // The library chose the port, so the test reads it back from the camera. It is non-zero only
    // once the stream channel is open, which is why both receivers go live first.
    const auto port = reader.read(reg::SCP0);
    ASSERT_TRUE(port && *port != 0);
    Stranger stranger({parseAddress(group), static_cast<std::uint16_t>(*port)}, w, h, packetSize);
    for (int i = 0; i < 20; ++i) {
        auto fm = master.nextFrame(20s);
        auto fp = passive.nextFrame(20s);
        ASSERT_TRUE(fm && fp);
        EXPECT_TRUE(intactFrameNumber(*fm, w, h)) << "master frame " << i;
        EXPECT_TRUE(intactFrameNumber(*fp, w, h)) << "passive frame " << i;
    }
    // Stops the sender before the counters are read and proves that there were packets to ignore;
    // with none sent, the checks below would mean nothing.
    ASSERT_GT(stranger.finish(), 0);
    // Both joined the group for the camera's address only, so the kernel drops the stranger's packets
    // before they reach a socket.
    EXPECT_EQ(master.stats().packetsBad, 0u);
    EXPECT_EQ(passive.stats().packetsBad, 0u);
}

TEST(LiveForeignSender, packetsOfAnotherSenderToTheControllersPortAreCountedAndIgnored) {
    constexpr std::uint32_t w = 256, h = 160, packetSize = 1500;
    EmulatorProcess cam(testAddress(22), cameraArgs(3122, w, h, 25, packetSize));
    LiveCamera master(byDevice(3122));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    RawController reader(cam.ip());
    const auto port = reader.read(reg::SCP0);
    // Without --multicast this is the controller's own address, so the stranger aims at the very
    // socket that receives the camera's frames.
    const auto destination = reader.read(reg::SCDA0);
    ASSERT_TRUE(port && *port != 0 && destination);
    // Unicast has no source filter in the kernel: the library drops what does not come from the camera.
    Stranger stranger({*destination, static_cast<std::uint16_t>(*port)}, w, h, packetSize);
    for (int i = 0; i < 20; ++i) {
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(intactFrameNumber(*frame, w, h)) << "frame " << i;
    }
    ASSERT_GT(stranger.finish(), 0);
    // The opposite of the multicast test above: here the packets do reach the socket, so they must
    // show in the counter while the frames stay intact.
    EXPECT_GT(master.stats().packetsBad, 0u) << "the stranger's packets are counted as bad";
}

// ---- A virtual device without a stream does not open ----

TEST(LiveVirtualDevice, openWithoutStreamFailsWithinTheBoundedWait) {
    const std::string group = testGroup(30);
    EmulatorProcess cam(testAddress(30),
                        cameraArgs(3130, 256, 160, 25, 8192, {"--multicast", "on", "--multicast-ip", group}));
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 95, ERROR_HANDLING_REFUSE_INCOMPLETE));

    // cameraOpen takes the selection through this variable and can write to it, so it is set again
    // before the second open.
    std::uint32_t word = 95;
    EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_NO_STREAM) << "the stream channel is closed";

    // The stream channel points at the group but acquisition never starts: the group stays silent
    // past the wait for a leader.
    RawController controller(cam.ip());
    ASSERT_TRUE(controller.write({{reg::CCP, reg::CCP_CONTROL}}));
    // The port comes last because a non-zero port opens the stream channel, and by then packet
    // size and destination should be in place.
    ASSERT_TRUE(
        controller.write({{reg::SCPS0, 8192}, {reg::SCDA0, parseAddress(group)}, {reg::SCP0, freePort()}}));
    const auto start = std::chrono::steady_clock::now();
    word = 95;
    EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_NO_STREAM);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Both opens give the same status, so the time tells them apart: this one must have passed the
    // closed-channel check and listened to the group.
    EXPECT_GE(waited, 1400ms) << "it waited for a leader";
    EXPECT_LT(waited, 15s) << "the wait is bounded";
    // Closes the stream channel first and gives up control second, as the first write still needs
    // control.
    controller.write({{reg::SCP0, 0}, {reg::CCP, 0}});
}

TEST(LiveVirtualDevice, anOpenWaitingForItsStreamHoldsUpNoOtherOpen) {
    const std::string group = testGroup(32);
    EmulatorProcess silent(testAddress(32), cameraArgs(3132, 256, 160, 25, 8192,
                                                       {"--multicast", "on", "--multicast-ip", group}));
    EmulatorProcess other(testAddress(33), cameraArgs(3133, 256, 160, 25, 8192));
    AddedVirtualDevice added(virtualDevice(silent.ip(), group, 97, ERROR_HANDLING_REFUSE_INCOMPLETE));
    // The stream channel points at the group, acquisition never starts: the open waits its full time.
    RawController controller(silent.ip());
    ASSERT_TRUE(controller.write({{reg::CCP, reg::CCP_CONTROL}}));
    ASSERT_TRUE(
        controller.write({{reg::SCPS0, 8192}, {reg::SCDA0, parseAddress(group)}, {reg::SCP0, freePort()}}));

    std::atomic<bool> waitingDone{false};
    // The thread refers to locals of this test, so it has to be joined before they go. Nothing
    // between here and the join may return early, hence EXPECT and not ASSERT.
    std::thread waiting([&] {
        std::uint32_t word = 97;
        EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_NO_STREAM);
        waitingDone = true;
    });
    // Well inside the wait of at least 1400 ms that the test above checks, so the next two opens
    // fall in the middle of it.
    std::this_thread::sleep_for(300ms);  // the open above is waiting for a leader by now
    std::uint32_t again = 97;
    EXPECT_EQ(cameraOpen(&again, nullptr), STATUS_BUSY) << "the same virtual device is being opened";
    std::uint32_t word = byDevice(3133);
    auto [status, took] = timed([&] { return cameraOpen(&word, nullptr); });
    // Read before the join; afterwards the flag is true in any case and would say nothing about
    // which open ended first.
    const bool overtook = !waitingDone;
    waiting.join();
    reportTiming("a camera's open beside a waiting virtual device open", took);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(overtook) << "the camera's open waited for the virtual device's";
    // Only a successful open has left a handle in `word` to close.
    if (status == STATUS_SUCCESS) cameraClose(word);
    controller.write({{reg::SCP0, 0}, {reg::CCP, 0}});
}

TEST(LiveVirtualDevice, openNeedsThePassiveModeOn) {
    const std::string group = testGroup(31);
    EmulatorProcess cam(testAddress(31),
                        cameraArgs(3131, 256, 160, 25, 8192, {"--multicast", "on", "--multicast-ip", group}));
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 96, ERROR_HANDLING_REFUSE_INCOMPLETE));
    // Takes no handle: the setting belongs to the library as a whole. This camera's stream channel
    // is closed too, which alone would give STATUS_NO_STREAM, so the status expected below shows
    // that the mode is looked at first.
    ASSERT_EQ(setInt(MC_SET_PASSIVE_MODE, 0), STATUS_SUCCESS);
    std::uint32_t word = 96;
    EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_PASSIVE_MODE_OFF);
    // Put back for the tests that run later in this process and open virtual devices.
    setInt(MC_SET_PASSIVE_MODE, 1);
}

// ---- The stats line on close ----

TEST(LiveStats, closeOfAStreamingCameraLogsOneStatsLine) {
    EmulatorProcess cam(testAddress(40), cameraArgs(3140, 256, 160, 25, 8192));
    ::setenv("ORVYN_LOG", "1", 1);
    // The child process takes its environment when it starts, so the variable needs to be set only
    // around this constructor, and the test program itself is left as it was.
    ReceiverProcess receiver(byDevice(3140), 1.0);
    ::unsetenv("ORVYN_LOG");
    ASSERT_TRUE(receiver.waitLive());
    const auto report = receiver.finish();
    ASSERT_FALSE(report.frames.empty());
    // Fixes the names and the order of all eight counters, as programs that read the log depend on
    // them. Only the complete and delivered counts are captured, for the checks below.
    const std::regex line(
        "orvyn: stream stats handle=[0-9]+ frames_complete=([0-9]+) frames_incomplete=[0-9]+ "
        "frames_dropped=[0-9]+ frames_delivered=([0-9]+) packets_received=[0-9]+ packets_lost=[0-9]+ "
        "packets_resent=[0-9]+ packets_bad=[0-9]+");
    int lines = 0;
    std::istringstream in(report.stderrText);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // Other log output may stand on the same stream, so only lines that look like stats have
        // to match the pattern in full.
        if (l.find("stream stats") == std::string::npos) continue;
        ++lines;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // The log line and the receiver's own report must agree, so the line has to carry the
        // final count, not one taken while frames were still coming in.
        EXPECT_EQ(std::stoull(m[1]), report.stats.at("complete"));
        EXPECT_GT(std::stoull(m[2]), 0u);
    }
    // Also catches a line that never came: with none, the loop above would have checked nothing.
    EXPECT_EQ(lines, 1) << report.stderrText;
}
