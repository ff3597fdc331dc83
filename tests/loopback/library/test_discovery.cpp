// Discovery and the GVCP client of the library's internals, against real orvyn-camera processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <thread>

#include "emulator_process.h"
#include "lib/camera_library.h"
#include "lib/discovery.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
namespace reg = orvyn::protocol::reg;

namespace {

// Only the port differs from the defaults, so that the client looks where this process's emulators
// listen. Tests that need other timeouts change their own copy.
Settings testSettings() {
    Settings s;
    s.gvcpPort = processPort();
    return s;
}

// Text that is not an address becomes 0 instead of failing here; the call that uses it then shows
// the failure.
std::uint32_t ipValue(const std::string &ip) {
    return parseIpv4(ip).value_or(0);
}

}  // namespace

TEST(Discovery, findsEveryCameraOnThePort) {
    EmulatorProcess a(testAddress(101), {"--device-id", "3001", "--camera-id", "11"});
    EmulatorProcess b(testAddress(102), {"--device-id", "3002", "--camera-id", "12"});
    EmulatorProcess c(testAddress(103), {"--device-id", "3003", "--camera-id", "13"});
    auto all = discoverAll(testSettings());
    std::vector<std::uint32_t> ids;
    for (const auto &cam : all) ids.push_back(cam.identity.deviceId);
    // Sorted because the cameras may answer in any order; the test is about which ones are found.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3001, 3002, 3003}));
    for (const auto &cam : all) {
        EXPECT_EQ(cam.endpoint.port, processPort());
        EXPECT_EQ(cam.info.currentIp, cam.endpoint.ip) << "the ack comes from the camera's own address";
    }
}

// The two kinds of ID use separate numbers: 22 is no device ID here and 3011 no camera ID, so a
// search by the wrong field would find nothing. Both cameras run throughout, so each hit also has
// to pass over a camera that does not match.
TEST(Discovery, findsByCameraIdAndByDeviceId) {
    EmulatorProcess a(testAddress(104), {"--device-id", "3011", "--camera-id", "21"});
    EmulatorProcess b(testAddress(105), {"--device-id", "3012", "--camera-id", "22"});
    auto byCamera = findCamera(testSettings(), {CameraQuery::By::CameraId, 22});
    ASSERT_TRUE(byCamera);
    EXPECT_EQ(byCamera->identity.deviceId, 3012u);
    EXPECT_EQ(byCamera->endpoint.ip, ipValue(b.ip()));
    auto byDevice = findCamera(testSettings(), {CameraQuery::By::DeviceId, 3011});
    ASSERT_TRUE(byDevice);
    EXPECT_EQ(byDevice->identity.cameraId, 21u);
    // Two cameras are there to answer, yet neither has this ID: the result is empty rather than
    // the nearest or first camera.
    EXPECT_FALSE(findCamera(testSettings(), {CameraQuery::By::DeviceId, 3019}));
}

TEST(GvcpClientAgainstCamera, refusalsCarryTheCameraStatus) {
    EmulatorProcess cam(testAddress(106), {"--device-id", "3021"});
    auto client = GvcpClient::connect(testSettings(), {ipValue(cam.ip()), processPort()});
    ASSERT_TRUE(client);
    std::uint32_t v = 0;
    // A refusal is still an answer: the kind sets it apart from a timeout, and the status carries
    // the camera's own reason.
    auto r = client->readRegister(0x0B0000, v);
    EXPECT_EQ(r.kind, GvcpResult::Kind::Refused);
    EXPECT_EQ(r.status, orvyn::protocol::GvcpStatus::InvalidAddress);
    // The same write is tried before and after taking control through CCP, so control is the only
    // thing that can explain the different outcome.
    r = client->writeRegister(reg::MULTICAST_ENABLED, 1);
    EXPECT_EQ(r.status, orvyn::protocol::GvcpStatus::AccessDenied) << "no control, no write";
    ASSERT_TRUE(client->writeRegister(reg::CCP, reg::CCP_CONTROL));
    EXPECT_TRUE(client->writeRegister(reg::MULTICAST_ENABLED, 1));
    // Tried with control held, so the refusal comes from the register itself and not from a lack
    // of access.
    r = client->writeRegister(reg::DEVICE_ID, 5);
    EXPECT_EQ(r.status, orvyn::protocol::GvcpStatus::WriteProtect);
    // The stream channel registers are there for the stream sender.
    EXPECT_TRUE(client->writeRegister(reg::SCDA0, 0xEFFF0A01));
    EXPECT_TRUE(client->writeRegister(reg::SCP0, 50000));
    // The values come back in the order of the addresses. The first two were written just above;
    // the third was not, so it shows what the camera holds by itself.
    std::array<std::uint32_t, 3> got{};
    const std::array<std::uint32_t, 3> addresses{reg::SCDA0, reg::SCP0, reg::SCPS0};
    ASSERT_TRUE(client->readRegisters(addresses, got));
    EXPECT_EQ(got[0], 0xEFFF0A01u);
    EXPECT_EQ(got[1], 50000u);
    EXPECT_EQ(got[2], 8192u);
}

TEST(GvcpClientAgainstCamera, memoryReadsOfStringsAndBoundsChecks) {
    EmulatorProcess cam(testAddress(107), {"--device-id", "3031"});
    auto client = GvcpClient::connect(testSettings(), {ipValue(cam.ip()), processPort()});
    ASSERT_TRUE(client);
    std::array<std::uint8_t, 32> name{};
    ASSERT_TRUE(client->readMemory(reg::MANUFACTURER_NAME, name));
    EXPECT_STREQ(reinterpret_cast<const char *>(name.data()), "Orvyn");
    std::array<std::uint8_t, 512> url{};
    ASSERT_TRUE(client->readMemory(reg::FIRST_URL, url));
    std::string urlText(reinterpret_cast<const char *>(url.data()));
    // rfind with position 0 can only match at the very start, so this is a prefix test; whatever
    // follows the second semicolon is left open.
    EXPECT_EQ(urlText.rfind("Local:orvyn-camera.xml;10000;", 0), 0u) << urlText;
    std::array<std::uint8_t, 8> beyond{};
    // Eight bytes from 0xFFFFFFF8 end exactly at 2^32, where an end address kept in 32 bits would
    // wrap round to 0.
    auto r = client->readMemory(0xFFFFFFF8, beyond);
    EXPECT_EQ(r.status, orvyn::protocol::GvcpStatus::InvalidAddress);
    // Control is taken first, as without it the writes below would be denied before their
    // addresses or contents mattered.
    ASSERT_TRUE(client->writeRegister(reg::CCP, reg::CCP_CONTROL));
    std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
    // The write starts 4 bytes before the end of the region and is 8 bytes long, so half of it
    // would fit; it is refused all the same.
    r = client->writeMemory(reg::FIRMWARE_REGION + reg::FIRMWARE_REGION_SIZE - 4, data);
    EXPECT_EQ(r.status, orvyn::protocol::GvcpStatus::InvalidAddress) << "a write that runs past the region";
    EXPECT_TRUE(client->writeMemory(reg::FIRMWARE_REGION, data));
    // The key is the right one and the region was just written, but eight counting bytes make no
    // image, so the refusal is about the contents.
    r = client->writeRegister(reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY);
    EXPECT_EQ(r.status, orvyn::protocol::GvcpStatus::InvalidParameter) << "no sound image in the region";
}

TEST(GvcpClientAgainstCamera, absentCameraTimesOutAfterBoundedRetries) {
    Settings s = testSettings();
    // Three tries of 50 ms give the 150 ms checked below. Only a lower bound is checked there, as
    // a loaded machine may take longer.
    s.timeout = std::chrono::milliseconds(50);
    // No emulator runs at this address. Connecting succeeds nevertheless, so a missing camera is
    // first noticed by the command that waits for an answer.
    auto client = GvcpClient::connect(s, {ipValue(testAddress(108)), processPort()});
    ASSERT_TRUE(client);
    std::uint32_t v = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = client->readRegister(reg::CCP, v);
    EXPECT_EQ(r.kind, GvcpResult::Kind::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "three tries";
}

// How the camera's stream looks to the client while a command goes unanswered for a try and a half
// (the camera frozen, its datagrams kept for when it runs again).
enum class Stream { NotWatched, Flowing, FellQuiet, NothingCameYet };

struct StreamWatchCase {
    const char *name;
    Stream stream;
    bool answered;  // the retry after the freeze gets the ack
};

// googletest finds this by the argument's type and prints the name in place of the raw bytes. It
// has to stay in the same namespace as the struct.
void PrintTo(const StreamWatchCase &c, std::ostream *os) {
    *os << c.name;
}

class GvcpClientStreamWatch : public ::testing::TestWithParam<StreamWatchCase> {};

// With a timeout of 200 ms and a camera frozen for 300 ms, the first try runs out at 200 ms and
// the retry waits in the camera's socket until the thaw answers it at about 300 ms. A stream that
// flowed and then stopped tells the client not to make that retry, so it gives up at about 200 ms.
TEST_P(GvcpClientStreamWatch, aQuietStreamEndsTheTriesOfAnUnansweredCommand) {
    const auto &c = GetParam();
    using namespace std::chrono_literals;
    EmulatorProcess cam(testAddress(109), {"--device-id", "3091"});
    Settings s = testSettings();
    s.timeout = 200ms;
    auto client = GvcpClient::connect(s, {ipValue(cam.ip()), processPort()});
    ASSERT_TRUE(client);
    std::uint32_t v = 0;
    ASSERT_TRUE(client->readRegister(reg::CCP, v)) << "the camera answers before the freeze";

    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto longAgo = now() - 10s;
    // The three parts are whether anything has come, when the last of it came, and how old that
    // may be before the stream counts as quiet. Ten seconds is far past 100 ms. NothingCameYet
    // reports the same old time, so it is the first part alone that keeps its retry alive. The
    // lambdas refer to locals of this test and must not be called after it.
    if (c.stream != Stream::NotWatched)
        client->watchStream(StreamWatch{[&] { return c.stream != Stream::NothingCameYet; },
                                        [&] { return c.stream == Stream::Flowing ? now() : longAgo; },
                                        100ms});

    const pid_t pid = cam.process().pid();
    // SIGSTOP cannot be caught, so the process halts with its socket open and the system goes on
    // queueing datagrams for it.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The thaw needs its own thread because the test's thread is blocked in readRegister. Until
    // the join nothing may leave the test early, so no ASSERT belongs in between: destroying a
    // thread that was not joined ends the whole program.
    std::thread thaw([pid] {
        std::this_thread::sleep_for(300ms);  // a try and a half
        ::kill(pid, SIGCONT);
    });
    const auto start = now();
    auto r = client->readRegister(reg::CCP, v);
    // Taken before the join, which lasts until the thaw at 300 ms and would hide a command that
    // gave up at 200 ms.
    const auto took = now() - start;
    thaw.join();
    std::printf("%s: %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (c.answered) {
        EXPECT_TRUE(r) << "the retry reaches the camera that runs again";
        EXPECT_GE(took, 300ms);
        EXPECT_FALSE(client->silent());
    } else {
        EXPECT_EQ(r.kind, GvcpResult::Kind::Timeout);
        EXPECT_LT(took, 300ms) << "one try, not the retry that would have been answered";
        EXPECT_TRUE(client->silent()) << "taken as silent, as after running out of tries";
        // The camera runs again: the next command's probe ends the silence.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(client->readRegister(reg::CCP, v));
        EXPECT_FALSE(client->silent());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GvcpClientStreamWatch,
                         ::testing::Values(StreamWatchCase{"noStream", Stream::NotWatched, true},
                                           StreamWatchCase{"streamFlowing", Stream::Flowing, true},
                                           StreamWatchCase{"streamFellQuiet", Stream::FellQuiet, false},
                                           StreamWatchCase{"streamNotStartedYet", Stream::NothingCameYet,
                                                           true}),
                         [](const auto &info) { return std::string(info.param.name); });

// For a word that is not valid, the fields after the flag are placeholders: the test returns
// before comparing them.
struct SelectorCase {
    std::uint32_t word;
    bool valid;
    CameraQuery::By by;
    std::uint32_t number;
    bool allowUpload;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SelectorCase &c, std::ostream *os) {
    *os << "word 0x" << std::hex << c.word << std::dec;
}

class SelectorParsing : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(SelectorParsing, splitsWordIntoQueryAndFlags) {
    const auto &c = GetParam();
    auto s = parseSelector(c.word);
    ASSERT_EQ(s.has_value(), c.valid);
    if (!s) return;
    EXPECT_EQ(s->query.by, c.by);
    EXPECT_EQ(s->query.number, c.number);
    EXPECT_EQ(s->allowUpload, c.allowUpload);
}

// 1001 is 0x3E9, so the first word is 0x83E9: bit 0x8000 selects by device ID and the bits below
// it hold the number. Bit 0x10000 only adds the permission to upload. A word with a higher bit,
// such as 0x20000, is rejected even though its number is a good one.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectorParsing,
    ::testing::Values(SelectorCase{1001 | 0x8000, true, CameraQuery::By::DeviceId, 1001, false},
                      SelectorCase{1001 | 0x8000 | 0x10000, true, CameraQuery::By::DeviceId, 1001, true},
                      SelectorCase{100, true, CameraQuery::By::CameraId, 100, false},
                      SelectorCase{0, false, CameraQuery::By::CameraId, 0, false},
                      // Device ID 0 names no camera, as camera ID 0 does not.
                      SelectorCase{0x8000, false, CameraQuery::By::DeviceId, 0, false},
                      SelectorCase{0x7FFF | 0x8000, true, CameraQuery::By::DeviceId, 0x7FFF, false},
                      SelectorCase{0x20000 | 5, false, CameraQuery::By::CameraId, 0, false},
                      SelectorCase{0x80000000u | 0x8000 | 7, false, CameraQuery::By::DeviceId, 0, false}),
    [](const auto &info) {
        // googletest wants unique names of letters, digits and underscores, so no word may be
        // listed twice. Eight hex digits at most keep the name well within the buffer.
        char name[32];
        std::snprintf(name, sizeof name, "word_%X", info.param.word);
        return std::string(name);
    });
