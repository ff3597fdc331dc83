// Bad arguments to the C API: null pointers, wrong sizes, unknown handles and codes never crash and
// give the documented status.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "api_environment.h"
#include "emulator_process.h"
#include "orvyn_api.h"

using namespace orvyn::testing;

namespace {

// Two kinds of test share this code. A table pairs a name, a deferred API call and the status it
// must return, and a single parameterised test runs each row and compares the two. The rows start
// no emulator themselves and write into the globals below when a call needs a valid destination,
// so one wrong argument can be tested at a time. The image memory tests do need a camera: their
// fixture starts an emulator and opens it before each test, and closes it afterwards.
struct BadCall {
    // Also used as the test's name by the generator at the end of the table, so GoogleTest
    // requires it to be unique and made of letters, digits and underscores.
    const char *name;
    // Runs in the test body, not when the table is built. The lambdas capture nothing: what they
    // need is either a global or a local declared inside them.
    std::function<int()> call;
    int expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadCall &c, std::ostream *os) {
    *os << c.name;
}

// Valid destinations for the calls, so that a row fails for the argument it is about and not for a
// missing buffer. They are shared by the rows and not reset between them, so no row may depend on
// their contents.
DeviceInfo gInfo;
SensorInfo gSensor;
StreamStats gStats;
int gInt;
// Starts out null, so the rows that activate or release with an unknown handle normally pass a
// null pointer too. They still expect STATUS_INVALID_HANDLE.
char *gPointer;
// Larger than any size the rows claim for it (at most 8), so even a call that believed a wrong
// size would stay inside the array.
std::uint8_t gBytes[64];
VirtualDeviceConfig gDevice;
FrameInfo gFrame;
DeviceList gDeviceList;
VirtualDeviceList gVirtualList;

// Below 0x8000, where the handles of open cameras lie, so it has the form of a handle but belongs
// to no camera opened here.
constexpr std::uint32_t kNoSuchHandle = 4321;

}  // namespace

class ApiBadArguments : public ::testing::TestWithParam<BadCall> {};

// The status has to come from checking the arguments. No camera is started for the rows, so a call
// that went on to look for device 1001 would be expected to report STATUS_NO_CAMERA, which no row
// accepts.
TEST_P(ApiBadArguments, giveTheirStatusWithoutTouchingACamera) {
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

// Some rows have two faults and so fix which is reported. A null out-pointer or a wrong record
// size wins over an unknown handle: frameInfoWrongSize passes kNoSuchHandle with size 32 and
// expects STATUS_INVALID_PARAMETER, while frameInfoUnknownHandle passes the right size and gets
// STATUS_INVALID_HANDLE. Unknown codes give STATUS_NOT_SUPPORTED instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiBadArguments,
    ::testing::Values(
        BadCall{"openNullWord", [] { return cameraOpen(nullptr, nullptr); }, STATUS_INVALID_PARAMETER},
        BadCall{"openUnknownFlagBits",
                [] {
                    // Device ID 1001 is well formed here, so the extra bit 0x40000 is the only
                    // reason to refuse the word.
                    std::uint32_t w = 0x40000u | 1001u | SELECT_BY_DEVICE_ID;
                    return cameraOpen(&w, nullptr);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"openWithReserved",
                [] {
                    std::uint32_t w = 1001u | SELECT_BY_DEVICE_ID;
                    // The second argument must be null. A valid address is passed to show that any
                    // non-null value is refused, not just a bad one.
                    return cameraOpen(&w, &w);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"openCameraIdZero",
                [] {
                    // Without the selector bit the word is a camera ID, and 0 is not accepted as
                    // one. The next row does the same for a device ID, where the selector bit is
                    // set but the number under it is 0.
                    std::uint32_t w = 0;
                    return cameraOpen(&w, nullptr);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"openDeviceIdZero",
                [] {
                    std::uint32_t w = SELECT_BY_DEVICE_ID;
                    return cameraOpen(&w, nullptr);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"deviceQueryDeviceIdZero",
                [] { return cameraDeviceQuery(SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &gInfo, 640); },
                STATUS_INVALID_PARAMETER},
        // Device ID 33769 plus 0x8000: past the number bits, so it cannot pass for camera 1001.
        BadCall{"deviceQueryDeviceIdPast32767",
                [] {
                    // The sum matters: 33769 is 0x83E9 and already has bit 0x8000 set, so OR would
                    // give 0x83E9, exactly the selector of device 1001. Adding carries into the
                    // next bit and gives 0x103E9, which a check of the low bits alone would still
                    // take for 1001.
                    return cameraDeviceQuery(33769u + SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &gInfo,
                                             640);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"multicastReadDeviceIdPast32767",
                [] {
                    // The same carry through the other entry point: 40000 + 0x8000 is 0x11C40,
                    // whose low 15 bits would read as device 7232.
                    return cameraMulticastControl(40000u + SELECT_BY_DEVICE_ID, MC_GET_MULTICAST_IP, gBytes,
                                                  4);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"queryDurationNullOut",
                [] { return cameraQueryDuration(1, DURATION_FIRMWARE_UPLOAD, nullptr); },
                STATUS_INVALID_PARAMETER},
        BadCall{"queryDurationUnknownKind", [] { return cameraQueryDuration(1, 99, &gInt); },
                STATUS_NOT_SUPPORTED},
        BadCall{"sensorInfoNull", [] { return cameraReadSensorInfo(1, nullptr); }, STATUS_INVALID_PARAMETER},
        BadCall{"sensorInfoUnknownHandle", [] { return cameraReadSensorInfo(kNoSuchHandle, &gSensor); },
                STATUS_INVALID_HANDLE},
        BadCall{"allocateNullOut",
                [] { return cameraAllocateBuffer(kNoSuchHandle, 640, 480, 24, nullptr, &gInt); },
                STATUS_INVALID_PARAMETER},
        BadCall{"allocateUnknownHandle",
                [] { return cameraAllocateBuffer(kNoSuchHandle, 640, 480, 24, &gPointer, &gInt); },
                STATUS_INVALID_HANDLE},
        BadCall{"activateUnknownHandle", [] { return cameraActivateBuffer(kNoSuchHandle, gPointer, 1); },
                STATUS_INVALID_HANDLE},
        BadCall{"releaseUnknownHandle", [] { return cameraReleaseBuffer(kNoSuchHandle, gPointer, 1); },
                STATUS_INVALID_HANDLE},
        BadCall{"colorModeUnknownHandle", [] { return cameraSetColorMode(kNoSuchHandle, COLOR_MODE_RGB24); },
                STATUS_INVALID_HANDLE},
        BadCall{"startLiveUnknownHandle", [] { return cameraStartLive(kNoSuchHandle, 1); },
                STATUS_INVALID_HANDLE},
        BadCall{"stopLiveUnknownHandle", [] { return cameraStopLive(kNoSuchHandle, 1); },
                STATUS_INVALID_HANDLE},
        BadCall{"currentBufferNull", [] { return cameraCurrentBuffer(kNoSuchHandle, nullptr); },
                STATUS_INVALID_PARAMETER},
        BadCall{"currentBufferUnknownHandle", [] { return cameraCurrentBuffer(kNoSuchHandle, &gPointer); },
                STATUS_INVALID_HANDLE},
        BadCall{"closeUnknownHandle", [] { return cameraClose(kNoSuchHandle); }, STATUS_INVALID_HANDLE},
        BadCall{"closeZero", [] { return cameraClose(0); }, STATUS_INVALID_HANDLE},
        BadCall{
            "deviceQueryNull",
            [] { return cameraDeviceQuery(1001 | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, nullptr, 640); },
            STATUS_INVALID_PARAMETER},
        BadCall{
            "deviceQuerySmallSize",
            [] { return cameraDeviceQuery(1001 | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &gInfo, 639); },
            STATUS_INVALID_PARAMETER},
        BadCall{
            "deviceQueryLargeSize",
            [] { return cameraDeviceQuery(1001 | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &gInfo, 641); },
            STATUS_INVALID_PARAMETER},
        BadCall{"deviceQueryUnknownQuery",
                [] { return cameraDeviceQuery(1001 | SELECT_BY_DEVICE_ID, 0x1234, &gInfo, 640); },
                STATUS_NOT_SUPPORTED},
        BadCall{"multicastGetNull",
                [] {
                    return cameraMulticastControl(1001 | SELECT_BY_DEVICE_ID, MC_GET_MULTICAST_IP, nullptr,
                                                  4);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{
            "multicastGetSizeThree",
            [] { return cameraMulticastControl(1001 | SELECT_BY_DEVICE_ID, MC_GET_MULTICAST_IP, gBytes, 3); },
            STATUS_INVALID_PARAMETER},
        BadCall{"multicastSetSizeEight",
                [] {
                    // The enable switch is a 4-byte value. gBytes really holds 8 bytes, so only
                    // the stated size is wrong.
                    return cameraMulticastControl(1001 | SELECT_BY_DEVICE_ID, MC_SET_MULTICAST_ENABLED,
                                                  gBytes, 8);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"multicastUnknownCameraCode",
                [] { return cameraMulticastControl(1001 | SELECT_BY_DEVICE_ID, 0x1099, gBytes, 4); },
                STATUS_NOT_SUPPORTED},
        BadCall{"multicastUnknownFamily", [] { return cameraMulticastControl(0, 0x3001, gBytes, 4); },
                STATUS_NOT_SUPPORTED},
        BadCall{"passiveInitWithParameter",
                [] { return cameraMulticastControl(0, MC_PASSIVE_INIT, gBytes, 4); },
                STATUS_INVALID_PARAMETER},
        BadCall{"addVirtualDeviceWrongSize",
                [] { return cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &gDevice, 12); },
                STATUS_INVALID_PARAMETER},
        BadCall{"passiveModeNull", [] { return cameraMulticastControl(0, MC_GET_PASSIVE_MODE, nullptr, 4); },
                STATUS_INVALID_PARAMETER},
        BadCall{
            "localCodeWithCameraSelector",
            [] { return cameraMulticastControl(1001 | SELECT_BY_DEVICE_ID, MC_GET_PASSIVE_MODE, &gInt, 4); },
            STATUS_INVALID_PARAMETER},
        BadCall{"deviceListWithCameraSelector",
                [] {
                    // Pointer and size are both right for the list. It is refused because the list
                    // is asked for with selector 0, not with the selector of one camera.
                    return cameraDeviceQuery(1001 | SELECT_BY_DEVICE_ID, DEVICE_QUERY_LIST, &gDeviceList,
                                             sizeof gDeviceList);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{
            "deviceListWrongSize",
            [] { return cameraDeviceQuery(0, DEVICE_QUERY_LIST, &gDeviceList, sizeof gDeviceList - 640); },
            STATUS_INVALID_PARAMETER},
        BadCall{"deviceListNull",
                [] { return cameraDeviceQuery(0, DEVICE_QUERY_LIST, nullptr, sizeof gDeviceList); },
                STATUS_INVALID_PARAMETER},
        BadCall{"virtualListWrongSize",
                [] { return cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, &gVirtualList, 16); },
                STATUS_INVALID_PARAMETER},
        BadCall{
            "virtualListNull",
            [] { return cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, nullptr, sizeof gVirtualList); },
            STATUS_INVALID_PARAMETER},
        BadCall{"featureAnswerNull",
                [] { return cameraFeatureQuery(0x8001, FEATURE_QUERY_GET, "Width", nullptr, 64, nullptr); },
                STATUS_INVALID_PARAMETER},
        BadCall{"featureAnswerSizeZero",
                [] {
                    char answer[1];
                    // The pointer is valid, but a size of 0 leaves no room even for the
                    // terminating zero.
                    return cameraFeatureQuery(0x8001, FEATURE_QUERY_GET, "Width", answer, 0, nullptr);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"featureSelectorZero",
                [] {
                    char answer[64];
                    return cameraFeatureQuery(0, FEATURE_QUERY_TREE, nullptr, answer, sizeof answer, nullptr);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"featureSelectorWithUploadFlag",
                [] {
                    // The upload flag belongs to the word given to cameraOpen. Added to an
                    // otherwise well-formed selector (0x8001, device 1), it makes a feature query
                    // fail.
                    char answer[64];
                    return cameraFeatureQuery(0x8001 | OPEN_ALLOW_FIRMWARE_UPLOAD, FEATURE_QUERY_TREE,
                                              nullptr, answer, sizeof answer, nullptr);
                },
                STATUS_INVALID_PARAMETER},
        BadCall{"frameInfoNull", [] { return cameraGetFrameInfo(kNoSuchHandle, nullptr, sizeof gFrame); },
                STATUS_INVALID_PARAMETER},
        BadCall{"frameInfoWrongSize", [] { return cameraGetFrameInfo(kNoSuchHandle, &gFrame, 32); },
                STATUS_INVALID_PARAMETER},
        BadCall{"frameInfoUnknownHandle",
                [] { return cameraGetFrameInfo(kNoSuchHandle, &gFrame, sizeof gFrame); },
                STATUS_INVALID_HANDLE},
        BadCall{"streamStatsWrongSize", [] { return cameraGetStreamStats(kNoSuchHandle, &gStats, 8); },
                STATUS_INVALID_PARAMETER},
        BadCall{"streamStatsUnknownHandle",
                [] { return cameraGetStreamStats(kNoSuchHandle, &gStats, sizeof gStats); },
                STATUS_INVALID_HANDLE}),
    [](const auto &info) { return std::string(info.param.name); });

// Image memory and colour mode on a real open camera.
class ApiImageMemory : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own emulator and handle.
    // If the open fails, the assertion skips the test body, but TearDown still runs.
    void SetUp() override {
        camera_.emplace(testAddress(40), std::vector<std::string>{"--device-id", "2201"});
        // In and out: it goes in as the selector of device 2201 and, after a successful open,
        // holds the handle the tests use.
        handle_ = 2201 | SELECT_BY_DEVICE_ID;
        ASSERT_EQ(cameraOpen(&handle_, nullptr), STATUS_SUCCESS);
    }
    // Runs before the fixture's members are destroyed, so the emulator is still there when the
    // camera is closed. The status is ignored because after a failed open handle_ is still the
    // selector.
    void TearDown() override { cameraClose(handle_); }

    // Optional so that the process starts in SetUp and not when the fixture is constructed.
    std::optional<EmulatorProcess> camera_;
    std::uint32_t handle_ = 0;
};

TEST_F(ApiImageMemory, allocatesAlignedPackedMemoryAndChecksPointerAndId) {
    char *memory = nullptr;
    int id = 0;
    // The width is one where padding would show: a row takes 642 * 3 = 1926 bytes, which is not a
    // multiple of 4. Packed, three rows take 5778 bytes; padded to 4 they would take 5784.
    ASSERT_EQ(cameraAllocateBuffer(handle_, 642, 3, 24, &memory, &id), STATUS_SUCCESS);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u);
    std::memset(memory, 0x5A, 642 * 3 * 3);  // rows packed: exactly width * 3 * height bytes are ours
    EXPECT_EQ(cameraActivateBuffer(handle_, memory, id), STATUS_SUCCESS);
    // Pointer and ID must match as a pair, so each is wrong once while the other is right. These
    // checks come before the release, because afterwards even the right pair is refused with the
    // same status.
    EXPECT_EQ(cameraActivateBuffer(handle_, memory + 1, id), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraReleaseBuffer(handle_, memory, id + 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraReleaseBuffer(handle_, nullptr, id), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraReleaseBuffer(handle_, memory, id), STATUS_SUCCESS);
    EXPECT_EQ(cameraReleaseBuffer(handle_, memory, id), STATUS_INVALID_PARAMETER) << "released once only";
}

TEST_F(ApiImageMemory, refusesBadSizesAndDepths) {
    char *memory = nullptr;
    int id = 0;
    EXPECT_EQ(cameraAllocateBuffer(handle_, 0, 480, 24, &memory, &id), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraAllocateBuffer(handle_, 640, -1, 24, &memory, &id), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraAllocateBuffer(handle_, 640, 480, 12, &memory, &id), STATUS_INVALID_PARAMETER);
    // 65536 * 65536 is 2^32, which wraps to 0 in 32-bit arithmetic, and at 4 bytes a pixel the
    // real size is 2^34 bytes. The request must be refused, not pass as a tiny one.
    EXPECT_EQ(cameraAllocateBuffer(handle_, 65536, 65536, 32, &memory, &id), STATUS_INVALID_PARAMETER);
    // One check covers the four refusals above, as they share the pointer and nothing resets it
    // between them.
    EXPECT_EQ(memory, nullptr) << "a refused allocation leaves the out-arguments alone";
    EXPECT_EQ(cameraSetColorMode(handle_, COLOR_MODE_RGB24), STATUS_SUCCESS);
    EXPECT_EQ(cameraSetColorMode(handle_, 3), STATUS_NOT_SUPPORTED);
    // Mono16 is a known mode that does not fit this camera, whereas 3 above is refused whatever
    // its meaning; both give the same status.
    EXPECT_EQ(cameraSetColorMode(handle_, COLOR_MODE_MONO16), STATUS_NOT_SUPPORTED) << "an RGB8 camera";
    EXPECT_EQ(cameraSetColorMode(handle_, COLOR_MODE_CAMERA), STATUS_SUCCESS);
    // A non-null marker, never dereferenced. Starting from null, the check below would pass even
    // if the call wrote nothing.
    char *current = reinterpret_cast<char *>(1);
    cameraCurrentBuffer(handle_, &current);
    EXPECT_EQ(current, nullptr) << "no frame yet";
}
