// The emulated camera's register logic and GVCP handling, driven directly with a fake clock.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "emulator/emulated_camera.h"
#include "emulator/genicam_xml.h"
#include "emulator/gvcp_server.h"
#include "protocol/gvcp.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/pixel_format.h"
#include "protocol/registers.h"

using namespace orvyn::emulator;
using namespace orvyn::protocol;
using namespace std::chrono_literals;

namespace {

// Drives one emulated camera through its registers, memory and GVCP commands on a clock that the
// tests move by hand. The fixture's helpers call the camera directly with a peer and an offset
// from t0, so timeouts and reboots are crossed without sleeping. The server fixture puts a
// GvcpServer before the same camera, so a test can mix datagrams with direct writes and see both
// act on one state. Most writes need control, hence the CCP write that opens so many tests. Saved
// settings are collected through a callback that can be told to fail.
const Peer kApp{0x7F000001, 40000};
// Differs from kApp in the port alone: two programs on one host are two peers, and control held by
// one does not extend to the other.
const Peer kOther{0x7F000001, 40001};

// The declaration order matters: the camera is built from the options and the initial settings,
// and its callback uses the two save members, so all of them come before it.
struct CameraFixture : ::testing::Test {
    // Short, round times that the tests count with: control lapses 1000 ms after the last command,
    // and a firmware reboot takes 500 ms.
    CameraOptions options = [] {
        CameraOptions o;
        o.heartbeatMs = 1000;
        o.uploadMs = 500;
        return o;
    }();
    // One entry for each call of the save callback, in order, including calls that were told to
    // fail.
    std::vector<PersistentSettings> saved;
    // May be switched in the middle of a test; the callback looks at it on each call.
    bool saveFails = false;
    // Outdated firmware makes the camera start in the state that asks for an upload. The save
    // failure test also compares against this copy to show that nothing changed.
    PersistentSettings initial = [] {
        PersistentSettings s;
        s.firmwareVersion = FIRMWARE_VERSION_OUTDATED;
        return s;
    }();
    EmulatedCamera camera{
        options, initial, [this](const PersistentSettings &s) {
            saved.push_back(s);
            // Both branches are wrapped in Status because the conditional operator needs a common
            // type for an error and a success.
            return saveFails ? orvyn::sys::Status(orvyn::sys::Error{"No space left on device", ENOSPC})
                             : orvyn::sys::Status(orvyn::sys::Done{});
        }};
    // The real clock is read once for a starting point; later times are this plus an offset.
    Clock::time_point t0 = Clock::now();

    // Goes to the camera without the server, so no request id is involved and the status comes
    // back as it is.
    GvcpStatus write(std::uint32_t a, std::uint32_t v, const Peer &p = kApp, Clock::duration at = 0s) {
        return camera.writeRegister(a, v, p, t0 + at);
    }
    std::uint32_t read(std::uint32_t a, const Peer &p = kApp, Clock::duration at = 0s) {
        std::uint32_t v = 0xDEAD;
        // A refused read is recorded as a failure here, so tests that expect a refusal call
        // readRegister themselves.
        EXPECT_EQ(camera.readRegister(a, v, p, t0 + at), GvcpStatus::Success);
        return v;
    }
};

}  // namespace

TEST_F(CameraFixture, oneControllerAtATimeOthersStillRead) {
    EXPECT_EQ(write(reg::MULTICAST_ENABLED, 1), GvcpStatus::AccessDenied) << "no control, no write";
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    // The register shows the port of the peer in control, 40000 for kApp.
    EXPECT_EQ(read(reg::PRIMARY_PORT), 40000u);
    EXPECT_EQ(write(reg::CCP, reg::CCP_CONTROL, kOther), GvcpStatus::AccessDenied);
    EXPECT_EQ(write(reg::MULTICAST_ENABLED, 1, kOther), GvcpStatus::AccessDenied);
    // Plain control shuts others out of writing but not of reading, and the refused write above
    // has left the value at 0.
    EXPECT_EQ(read(reg::MULTICAST_ENABLED, kOther), 0u);
    EXPECT_EQ(write(reg::MULTICAST_ENABLED, 1), GvcpStatus::Success);
    EXPECT_EQ(read(reg::MULTICAST_ENABLED, kOther), 1u);
    ASSERT_EQ(write(reg::CCP, 0), GvcpStatus::Success);
    EXPECT_EQ(write(reg::CCP, reg::CCP_CONTROL, kOther), GvcpStatus::Success) << "released control is free";
}

TEST_F(CameraFixture, exclusiveControlDeniesOthersReads) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_EXCLUSIVE), GvcpStatus::Success);
    std::uint32_t v = 0;
    // Under plain control this same read would succeed; the exclusive bit is what closes it.
    EXPECT_EQ(camera.readRegister(reg::DEVICE_ID, v, kOther, t0), GvcpStatus::AccessDenied);
}

TEST_F(CameraFixture, silentControllerLosesControlAfterHeartbeatTimeout) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    // Set so that the check for port 0 further down proves that losing control clears it.
    ASSERT_EQ(write(reg::SCP0, 50000), GvcpStatus::Success);
    ASSERT_EQ(write(reg::ACQUISITION_START, 1), GvcpStatus::Success);
    // Moves the deadline from 1000 ms to 900 + 1000 = 1900 ms, so the check at 1800 ms finds
    // control still held and the one at 1901 ms takes it away.
    camera.noteCommand(kApp, t0 + 900ms);  // a beat keeps it
    EXPECT_FALSE(camera.expireControl(t0 + 1800ms));
    EXPECT_TRUE(camera.streamSettings().acquisition);
    // Expiry happens when this is called with a late enough time, and the return value says
    // whether control was dropped by this call.
    EXPECT_TRUE(camera.expireControl(t0 + 1901ms));
    EXPECT_FALSE(camera.primary());
    EXPECT_FALSE(camera.streamSettings().acquisition) << "no controller, no stream";
    EXPECT_EQ(camera.streamSettings().hostPort, 0u);
    // A command from the former controller does not bring control back; it would have to write CCP
    // again.
    camera.noteCommand(kApp, t0 + 2000ms);
    EXPECT_EQ(write(reg::MULTICAST_ENABLED, 1, kApp, 2000ms), GvcpStatus::AccessDenied)
        << "a late beat is too late";
}

TEST_F(CameraFixture, persistentSettingsAreSavedOnChangeOnly) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    EXPECT_EQ(write(reg::MULTICAST_IP, 0xE0000001), GvcpStatus::Success);
    // The same value again succeeds without a save, so the three accepted writes leave two
    // entries.
    EXPECT_EQ(write(reg::MULTICAST_IP, 0xE0000001), GvcpStatus::Success);
    EXPECT_EQ(write(reg::CAMERA_ID, 9), GvcpStatus::Success);
    ASSERT_EQ(saved.size(), 2u);
    // Each save holds the complete settings, so the last entry carries the group address from the
    // earlier write as well as the new camera id.
    EXPECT_EQ(saved.back().multicastIp, 0xE0000001u);
    EXPECT_EQ(saved.back().cameraId, 9u);
    EXPECT_EQ(write(reg::MULTICAST_IP, 0x0A000001), GvcpStatus::InvalidParameter);
    EXPECT_EQ(write(reg::MULTICAST_IP, 0xF0000001), GvcpStatus::InvalidParameter);
    EXPECT_EQ(write(reg::MULTICAST_IP, 0xE0000000), GvcpStatus::InvalidParameter);  // 224.0.0.0
    EXPECT_EQ(write(reg::CAMERA_ID, 0), GvcpStatus::InvalidParameter);
    EXPECT_EQ(write(reg::MULTICAST_ENABLED, 2), GvcpStatus::InvalidParameter);
    // A refused value is turned away before the save, so the count has not moved.
    EXPECT_EQ(saved.size(), 2u);
}

TEST_F(CameraFixture, aChangeThatCannotBeSavedIsRefusedAndTheRegisterKeepsItsValue) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    saveFails = true;
    EXPECT_EQ(write(reg::CAMERA_ID, 9), GvcpStatus::Error);
    EXPECT_EQ(write(reg::MULTICAST_ENABLED, 1), GvcpStatus::Error);
    // The four bytes are the text ABC and its terminating zero.
    EXPECT_EQ(write(reg::USER_NAME, 0x41424300), GvcpStatus::Error);
    EXPECT_EQ(read(reg::CAMERA_ID), 1u);
    EXPECT_EQ(read(reg::MULTICAST_ENABLED), 0u);
    EXPECT_EQ(read(reg::USER_NAME), 0u);
    // Compares the whole settings and not just the registers read above.
    EXPECT_EQ(camera.persistentSettings(), initial) << "nothing changed that a restart would undo";
    // Saving still fails at this point, so success shows that a write of the present value 1 does
    // not reach the callback.
    EXPECT_EQ(write(reg::CAMERA_ID, 1), GvcpStatus::Success) << "no change, nothing to save";
    saveFails = false;
    // The value refused before is accepted now: the failed attempt did not leave 9 behind, which
    // would have made this look like no change.
    EXPECT_EQ(write(reg::CAMERA_ID, 9), GvcpStatus::Success);
    EXPECT_EQ(read(reg::CAMERA_ID), 9u);
}

struct MemoryCase {
    const char *name;
    std::uint32_t address;
    std::size_t count;
    // Chooses between writeMemory and readMemory; for writes the buffer is all zeros.
    bool write;
    GvcpStatus expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MemoryCase &c, std::ostream *os) {
    *os << c.name;
}

// CameraFixture is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CameraMemory : public CameraFixture, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(CameraMemory, checksEveryAddressAndLength) {
    const auto &c = GetParam();
    // With control held, a refused write is refused for its address or length and not for missing
    // access.
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    std::vector<std::uint8_t> buf(c.count, 0);
    auto status =
        c.write ? camera.writeMemory(c.address, buf, kApp, t0) : camera.readMemory(c.address, buf, kApp, t0);
    EXPECT_EQ(status, c.expected);
}

// The wrapping case ends at 0xFFFFFFFC + 8, which is 4 in 32 bits, so an end computed that way
// would look like a low, mapped address. The firmware edge cases each have 4 bytes inside the
// region and 4 outside, and are refused as a whole. Zeros are accepted into the firmware region
// because a write does not judge the image; applying it does.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraMemory,
    ::testing::Values(
        MemoryCase{"bootstrapImage", 0, 248, false, GvcpStatus::Success},
        MemoryCase{"firstUrl", reg::FIRST_URL, 512, false, GvcpStatus::Success},
        MemoryCase{"unmapped", 0x00300000, 4, false, GvcpStatus::InvalidAddress},
        MemoryCase{"wrapsAround", 0xFFFFFFFC, 8, false, GvcpStatus::InvalidAddress},
        MemoryCase{"unalignedAddress", 0x0002, 4, false, GvcpStatus::BadAlignment},
        MemoryCase{"unalignedCount", 0x0000, 6, false, GvcpStatus::BadAlignment},
        MemoryCase{"firmwareWhole", reg::FIRMWARE_REGION, 536, true, GvcpStatus::Success},
        MemoryCase{"firmwarePastEnd", reg::FIRMWARE_REGION + reg::FIRMWARE_REGION_SIZE - 4, 8, true,
                   GvcpStatus::InvalidAddress},
        MemoryCase{"firmwareBeforeStart", reg::FIRMWARE_REGION - 4, 8, true, GvcpStatus::InvalidAddress},
        MemoryCase{"readOnlyStrings", reg::MANUFACTURER_NAME, 32, true, GvcpStatus::WriteProtect},
        MemoryCase{"writeUnmapped", 0x00300000, 4, true, GvcpStatus::InvalidAddress},
        MemoryCase{"userName", reg::USER_NAME, 16, true, GvcpStatus::Success}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraFixture, firmwareUploadRebootsIntoCurrentVersion) {
    EXPECT_EQ(read(reg::FIRMWARE_STATE), reg::FIRMWARE_STATE_UPLOAD_NEEDED);
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    EXPECT_EQ(write(reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY), GvcpStatus::InvalidParameter)
        << "empty region";
    auto image = buildFirmwareImage(FIRMWARE_VERSION_CURRENT, 2000);
    // The image goes up in blocks of 512 bytes, as a client would send it; the min shortens the
    // last block to what is left.
    for (std::size_t off = 0; off < image.size(); off += 512) {
        auto chunk = std::span(image).subspan(off, std::min<std::size_t>(512, image.size() - off));
        ASSERT_EQ(camera.writeMemory(reg::FIRMWARE_REGION + static_cast<std::uint32_t>(off), chunk, kApp, t0),
                  GvcpStatus::Success);
    }
    // A wrong key leaves the upload in place, so the right key works next without sending the
    // image again.
    EXPECT_EQ(write(reg::FIRMWARE_APPLY, 1), GvcpStatus::InvalidParameter) << "wrong key";
    ASSERT_EQ(write(reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY), GvcpStatus::Success);
    // The reboot lasts the fixture's 500 ms from the write at t0: 499 ms is still inside it and
    // 500 ms is already outside.
    EXPECT_TRUE(camera.rebooting(t0 + 499ms));
    EXPECT_FALSE(camera.rebooting(t0 + 500ms));
    // Read at 600 ms, after the reboot, and possible without control.
    EXPECT_EQ(read(reg::FIRMWARE_STATE, kApp, 600ms), reg::FIRMWARE_STATE_CURRENT);
    EXPECT_EQ(read(reg::FIRMWARE_VERSION, kApp, 600ms), FIRMWARE_VERSION_CURRENT);
    EXPECT_FALSE(camera.primary()) << "the reboot dropped control";
    ASSERT_FALSE(saved.empty());
    // The new version has to reach the saved settings, or a restarted camera would come up
    // outdated again.
    EXPECT_EQ(saved.back().firmwareVersion, FIRMWARE_VERSION_CURRENT);
}

// ---- GVCP handling through the server, without sockets ----
class ServerFixture : public CameraFixture {
protected:
    // Built after the inherited members, so the camera it works on already exists. Direct calls
    // and datagrams therefore meet in the same registers.
    GvcpServer server{camera, options};

    std::vector<std::uint8_t> send(const std::vector<std::uint8_t> &datagram, const Peer &from = kApp,
                                   bool viaBroadcast = false) {
        // Time stands still at t0 here; a test that needs a later moment calls handle() itself.
        return server.handle(datagram, from, viaBroadcast, t0);
    }
    // Copies the encoded bytes out, so one buffer can serve for the next command. The array must
    // stay a reference: callers encode into it within the same call expression, and a by-value
    // copy might be taken before the encoding has run.
    static std::vector<std::uint8_t> bytes(std::size_t n,
                                           const std::array<std::uint8_t, GVCP_MAX_DATAGRAM> &b) {
        return {b.begin(), b.begin() + static_cast<long>(n)};
    }
};

TEST_F(ServerFixture, unknownCommandIsAnsweredNotImplementedWithItsAckCode) {
    // The bytes are the key 0x42, a flag byte asking for an ack, command 0x0098, length 0 and
    // request id 0x1234. The ack code is the command plus one, 0x0099, even for a command the
    // camera does not know.
    auto ack = send({0x42, 0x01, 0x00, 0x98, 0, 0, 0x12, 0x34});
    ASSERT_EQ(ack.size(), 8u);
    auto decoded = decodeAck(ack);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header.status, 0x8001);
    EXPECT_EQ(decoded->header.ack, 0x0099);
    EXPECT_EQ(decoded->header.ackId, 0x1234);
}

TEST_F(ServerFixture, malformedReadMemIsAnsweredAndWrongKeyIsDropped) {
    // A READMEM of 6 bytes at address 0: the last two bytes are the count, and 6 is no multiple of
    // 4. The datagram itself is well formed, so it earns an error ack.
    auto ack = send({0x42, 0x01, 0x00, 0x84, 0, 8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 6});
    auto decoded = decodeAck(ack);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header.status, static_cast<std::uint16_t>(GvcpStatus::BadAlignment));
    // A first byte other than 0x42 means this is not a GVCP command, so there is no reply, not
    // even an error.
    EXPECT_TRUE(send({0x41, 0x01, 0x00, 0x80, 0, 4, 0, 7, 0, 0, 0, 0}).empty());
    // The header announces 8 bytes of payload and only 4 follow.
    EXPECT_TRUE(send({0x42, 0x01, 0x00, 0x80, 0, 8, 0, 7, 0, 0, 0, 0}).empty())
        << "length beyond the datagram";
}

TEST_F(ServerFixture, retriedCommandGetsTheSameAckWithoutRunningAgain) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    const RegisterWrite take{reg::CCP, reg::CCP_CONTROL};
    auto cmd = bytes(encodeWriteRegCmd(10, std::span(&take, 1), buf), buf);
    ASSERT_EQ(decodeAck(send(cmd))->header.status, 0);
    const RegisterWrite release{reg::CCP, 0};
    auto rel = bytes(encodeWriteRegCmd(11, std::span(&release, 1), buf), buf);
    auto first = send(rel);
    ASSERT_EQ(decodeAck(first)->header.status, 0);
    // Changes the state between the two sends: running the release a second time could no longer
    // go unnoticed.
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL, kOther), GvcpStatus::Success);
    // The whole datagram is compared, so the status and the id must match as well.
    EXPECT_EQ(send(rel), first) << "the old ack again, and the other controller keeps control";
    EXPECT_EQ(camera.primary(), kOther);
}

TEST_F(ServerFixture, broadcastAddressAnswersDiscoveryOnly) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    auto discovery = bytes(encodeDiscoveryCmd(0xFFFF, buf), buf);
    auto ack = send(discovery, kApp, true);
    auto decoded = decodeAck(ack);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload.size(), DISCOVERY_PAYLOAD_SIZE);
    const std::uint32_t a = reg::DEVICE_ID;
    auto readreg = bytes(encodeReadRegCmd(3, std::span(&a, 1), buf), buf);
    // The same bytes are sent by both routes, so the broadcast flag is the only difference between
    // silence and an answer.
    EXPECT_TRUE(send(readreg, kApp, true).empty());
    EXPECT_FALSE(send(readreg, kApp, false).empty());
}

TEST_F(ServerFixture, writeRegStopsAtFirstRefusedPairAndReportsItsIndex) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    // The first pair takes control within the command itself, the second aims at a read-only
    // register, and the third would be valid if it were reached.
    const std::array<RegisterWrite, 3> writes{
        {{reg::CCP, reg::CCP_CONTROL}, {reg::DEVICE_ID, 1}, {reg::CAMERA_ID, 9}}};
    auto ack = send(bytes(encodeWriteRegCmd(5, writes, buf), buf));
    auto decoded = decodeAck(ack);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header.status, static_cast<std::uint16_t>(GvcpStatus::WriteProtect));
    // The index counts from 0, so 1 names the DEVICE_ID pair.
    EXPECT_EQ(*decodeWriteAckIndex(*decoded), 1);
    EXPECT_EQ(read(reg::CAMERA_ID), 1u) << "later pairs are not executed";
}

TEST_F(ServerFixture, nothingIsAnsweredDuringReboot) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    auto image = buildFirmwareImage(FIRMWARE_VERSION_CURRENT, 100);
    ASSERT_EQ(camera.writeMemory(reg::FIRMWARE_REGION, image, kApp, t0), GvcpStatus::Success);
    ASSERT_EQ(write(reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY), GvcpStatus::Success);
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    auto discovery = bytes(encodeDiscoveryCmd(0xFFFF, buf), buf);
    // 100 ms lies inside the 500 ms reboot and 600 ms after it; discovery is used because it needs
    // no control, which the reboot takes away.
    EXPECT_TRUE(server.handle(discovery, kApp, false, t0 + 100ms).empty());
    EXPECT_FALSE(server.handle(discovery, kApp, false, t0 + 600ms).empty());
}

namespace {

// One write of the image format with control and without acquisition, and what it must answer.
struct FormatWriteCase {
    const char *name;
    std::uint32_t address, value;
    GvcpStatus status;
};

std::ostream &operator<<(std::ostream &os, const FormatWriteCase &c) {
    return os << c.name;
}

// Adds the parameter to the fixture, as CameraMemory does, without a second Test base.
struct FormatFixture : CameraFixture, ::testing::WithParamInterface<FormatWriteCase> {};

}  // namespace

// The sensor is 1280x1024 RGB8 (the options' default): the region stays on it and large enough for the
// frame number.
TEST_P(FormatFixture, aWriteOfTheImageFormatIsCheckedAgainstTheSensor) {
    const auto &c = GetParam();
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    // Read before the write, so the table need not state the starting value of each register.
    const std::uint32_t before = read(c.address);
    EXPECT_EQ(write(c.address, c.value), c.status);
    // A refused value must not be clipped to the nearest valid one: after writing 1281 the width
    // still reads 1280.
    EXPECT_EQ(read(c.address), c.status == GvcpStatus::Success ? c.value : before);
}

// The region starts as the whole sensor, so an offset of 1 already fails: 1 + 1280 is 1281. A
// width of 31 fits the sensor but is too narrow for the frame number.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatFixture,
    ::testing::Values(
        FormatWriteCase{"widthWithin", reg::SENSOR_WIDTH, 320, GvcpStatus::Success},
        FormatWriteCase{"widthWholeSensor", reg::SENSOR_WIDTH, 1280, GvcpStatus::Success},
        FormatWriteCase{"widthPastSensor", reg::SENSOR_WIDTH, 1281, GvcpStatus::InvalidParameter},
        FormatWriteCase{"widthBelowNumberBand", reg::SENSOR_WIDTH, 31, GvcpStatus::InvalidParameter},
        FormatWriteCase{"heightWithin", reg::SENSOR_HEIGHT, 16, GvcpStatus::Success},
        FormatWriteCase{"heightZero", reg::SENSOR_HEIGHT, 0, GvcpStatus::InvalidParameter},
        FormatWriteCase{"offsetPushesRegionOff", reg::OFFSET_X, 1, GvcpStatus::InvalidParameter},
        FormatWriteCase{"pixelFormatRgb8", reg::PIXEL_FORMAT, PIXEL_FORMAT_RGB8, GvcpStatus::Success},
        FormatWriteCase{"pixelFormatMono8", reg::PIXEL_FORMAT, 0x01080001, GvcpStatus::Success},
        FormatWriteCase{"pixelFormatBayerGB12", reg::PIXEL_FORMAT, 0x01100012, GvcpStatus::Success},
        FormatWriteCase{"pixelFormatUnknown", reg::PIXEL_FORMAT, 0x01080099, GvcpStatus::InvalidParameter},
        FormatWriteCase{"frameRate", reg::FRAME_RATE, 12, GvcpStatus::Success},
        FormatWriteCase{"frameRateZero", reg::FRAME_RATE, 0, GvcpStatus::InvalidParameter},
        FormatWriteCase{"frameRateTooHigh", reg::FRAME_RATE, reg::FRAME_RATE_MAX + 1,
                        GvcpStatus::InvalidParameter},
        FormatWriteCase{"sensorSizeIsReadOnly", reg::SENSOR_MAX_WIDTH, 640, GvcpStatus::WriteProtect}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CameraFixture, aRegionMovesOnTheSensorAndThePayloadAndStreamFollowIt) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    // The region has to shrink before it can move; at full width no offset but 0 fits.
    ASSERT_EQ(write(reg::SENSOR_WIDTH, 320), GvcpStatus::Success);
    ASSERT_EQ(write(reg::SENSOR_HEIGHT, 240), GvcpStatus::Success);
    EXPECT_EQ(write(reg::OFFSET_X, 960), GvcpStatus::Success) << "320 + 960 is the sensor's 1280";
    EXPECT_EQ(write(reg::OFFSET_X, 961), GvcpStatus::InvalidParameter);
    // 240 + 784 is exactly the sensor's 1024 rows.
    EXPECT_EQ(write(reg::OFFSET_Y, 784), GvcpStatus::Success);
    EXPECT_EQ(write(reg::SENSOR_WIDTH, 321), GvcpStatus::InvalidParameter) << "the offset leaves 320 columns";
    // The payload follows the region and not the sensor: 320 x 240 pixels of 3 bytes are 230400.
    EXPECT_EQ(read(reg::PAYLOAD_SIZE), 320u * 240 * 3);
    EXPECT_EQ(read(reg::SENSOR_MAX_WIDTH), 1280u);
    EXPECT_EQ(read(reg::SENSOR_MAX_HEIGHT), 1024u);
    const StreamSettings s = camera.streamSettings();
    // The order is width, height, horizontal offset, vertical offset and pixel format.
    EXPECT_EQ(s.image, (ImageFormat{320, 240, 960, 784, PIXEL_FORMAT_RGB8}));
}

TEST_F(CameraFixture, theImageFormatIsLockedWhileAcquiringAndWhileTlParamsLockedIsSet) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    ASSERT_EQ(write(reg::ACQUISITION_START, 1), GvcpStatus::Success);
    for (std::uint32_t a :
         {reg::SENSOR_WIDTH, reg::SENSOR_HEIGHT, reg::OFFSET_X, reg::OFFSET_Y, reg::PIXEL_FORMAT})
        EXPECT_EQ(write(a, read(a)), GvcpStatus::WriteProtect) << std::hex << a;
    EXPECT_EQ(write(reg::FRAME_RATE, 10), GvcpStatus::Success) << "the frame rate may change while streaming";
    ASSERT_EQ(write(reg::ACQUISITION_STOP, 1), GvcpStatus::Success);
    EXPECT_EQ(write(reg::SENSOR_WIDTH, 640), GvcpStatus::Success);

    // This lock works without acquisition, which was stopped above.
    ASSERT_EQ(write(reg::TL_PARAMS_LOCKED, 1), GvcpStatus::Success);
    EXPECT_EQ(read(reg::TL_PARAMS_LOCKED), 1u);
    EXPECT_EQ(write(reg::SENSOR_WIDTH, 320), GvcpStatus::WriteProtect);
    EXPECT_EQ(write(reg::TL_PARAMS_LOCKED, 2), GvcpStatus::InvalidParameter);
    // The lock register itself stays writable while it is set, or its holder could not release it.
    ASSERT_EQ(write(reg::TL_PARAMS_LOCKED, 0), GvcpStatus::Success);
    EXPECT_EQ(write(reg::SENSOR_WIDTH, 320), GvcpStatus::Success);

    // A controller that goes leaves no lock behind for the next.
    ASSERT_EQ(write(reg::TL_PARAMS_LOCKED, 1), GvcpStatus::Success);
    ASSERT_EQ(write(reg::CCP, 0), GvcpStatus::Success);
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL, kOther), GvcpStatus::Success);
    EXPECT_EQ(read(reg::TL_PARAMS_LOCKED), 0u);
    EXPECT_EQ(write(reg::SENSOR_WIDTH, 400, kOther), GvcpStatus::Success);
}

TEST_F(CameraFixture, theTimestampLatchTakesTheClockAndResetStartsItAgain) {
    ASSERT_EQ(write(reg::CCP, reg::CCP_CONTROL), GvcpStatus::Success);
    // The fixture's 1000 ms timeout would lapse between these steps; the last of them is at 8 s,
    // within 10 s.
    ASSERT_EQ(write(reg::HEARTBEAT_TIMEOUT, 10000),
              GvcpStatus::Success);  // control outlives the test's clock
    // Latching first freezes the value, so the high and low words read afterwards belong to the
    // same moment. The reads use the latch's own time.
    auto latched = [&](Clock::duration at) {
        EXPECT_EQ(write(reg::TIMESTAMP_CONTROL, reg::TIMESTAMP_LATCH, kApp, at), GvcpStatus::Success);
        return std::uint64_t{read(reg::TIMESTAMP_VALUE_HIGH, kApp, at)} << 32 |
               read(reg::TIMESTAMP_VALUE_LOW, kApp, at);
    };
    const std::uint64_t first = latched(1s);
    const std::uint64_t second = latched(6s);
    EXPECT_EQ(second - first, 5'000'000'000u) << "nanosecond ticks, as the tick frequency says";
    // 32 bits of nanoseconds run out after about 4.29 s, so a latch at 6 s needs the high word.
    EXPECT_GT(second, 0xFFFFFFFFu) << "the value spans both words";
    EXPECT_EQ(camera.timestamp(t0 + 6s), second) << "the same clock as the stream's leaders";
    ASSERT_EQ(write(reg::TIMESTAMP_CONTROL, reg::TIMESTAMP_RESET, kApp, 7s), GvcpStatus::Success);
    // Counted from the reset at 7 s, so the latch 250 ms later gives 250,000,000 ticks.
    EXPECT_EQ(latched(7s + 250ms), 250'000'000u);
    // 0x4 is neither the latch nor the reset command, and unknown bits are refused rather than
    // ignored.
    EXPECT_EQ(write(reg::TIMESTAMP_CONTROL, 0x4, kApp, 8s), GvcpStatus::InvalidParameter);
    EXPECT_EQ(write(reg::TIMESTAMP_CONTROL, reg::TIMESTAMP_LATCH, kOther, 8s), GvcpStatus::AccessDenied);
}

TEST(CameraPacketSize, itsDescriptionsMaximumIsWhatItsInterfaceCarries) {
    CameraOptions o;
    o.network.mtu = 1500;
    const std::string xml = genicamXml(o);
    const auto at = xml.find("<Integer Name=\"GevSCPSPacketSize\">");
    // Stops here when the element is absent, since substr would throw on npos.
    ASSERT_NE(at, std::string::npos);
    // The search is cut off at the element's closing tag, so a maximum that belongs to a later
    // element cannot satisfy it.
    EXPECT_NE(xml.substr(at, xml.find("</Integer>", at) - at).find("<Max>1500</Max>"), std::string::npos)
        << "the camera refuses larger packets, so a client searching for its size must not try them";
}
