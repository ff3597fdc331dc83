// The camera library's control path through its C API, against real orvyn-camera processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "api_environment.h"
#include "emulator_process.h"
#include "orvyn_api.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

// Each test starts one or more emulators on loopback addresses and drives them through the C API
// inside the test process. Where a rival for control is needed, a second client process opens the
// same camera, because exclusive control is between programs. Calls name a camera by a selector
// word, which a successful open replaces with a handle, so tests rebuild the selector when they
// need it again. Emulators are declared before the rival program, so the rival is shut down while
// its camera still runs.
constexpr std::uint32_t byDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

std::string ipText(const std::uint8_t *b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// A second program holding (or trying to hold) a camera.
struct OtherProgram {
    ChildProcess process;
    // Stays -1 until the client has reported, so it cannot be mistaken for a result of the open.
    int openStatus = -1;

    // Returns only once the client has printed the outcome of its open, so the camera is already
    // held or refused when the test goes on. The word is passed in decimal: byDevice(1701) becomes
    // "34469".
    explicit OtherProgram(std::uint32_t word)
        : process({ORVYN_API_CLIENT_EXE, "open", std::to_string(word)}) {
        auto line = process.readLine(20s);
        if (!line) throw std::runtime_error("orvyn-api-client said nothing: " + process.stderrText());
        // The status follows a five-character prefix. A line without a number there makes stoi
        // throw, which fails the test.
        openStatus = std::stoi(line->substr(5));
    }  // Ends as the program does at EOF on its input (closing the camera), and is waited for, so its exit
    // (with a sanitizer's leak check) is never cut short by a kill.
    ~OtherProgram() {
        // Closing the input must come first: the client waits for commands until EOF, so waiting
        // before that would just use up the 20 seconds.
        process.closeStdin();
        process.wait(20s);
    }
};

// Returns the status and leaves the answer in value. Callers preset value to something other than
// the expected answer, so a call that wrote nothing is noticed.
int getInt(std::uint32_t selector, std::uint32_t command, int &value) {
    return cameraMulticastControl(selector, command, &value, sizeof value);
}

}  // namespace

TEST(ApiDeviceInfo, queryFillsIdentityAddressesAndStrings) {
    // The persistent address differs from the one the camera runs on, so swapping the two fields
    // in the record would fail the test.
    EmulatorProcess cam(testAddress(1),
                        {"--device-id", "1201", "--camera-id", "7", "--persistent-ip", "127.9.8.7"});
    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(cameraDeviceQuery(byDevice(1201), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.deviceId, 1201u);
    EXPECT_EQ(info.cameraId, 7u);
    EXPECT_EQ(ipText(info.currentIp), cam.ip());
    EXPECT_EQ(ipText(info.persistentIp), "127.9.8.7");
    EXPECT_EQ(ipText(info.subnetMask), "255.0.0.0");
    EXPECT_EQ(info.gvcpPort, processPort());
    EXPECT_EQ(info.mac[0], 0x02);
    // The last two MAC bytes carry the device ID, high byte first: 1201 is 0x04B1, so they are
    // 0x04 and 0xB1.
    EXPECT_EQ(info.mac[4], 1201 >> 8);
    EXPECT_EQ(info.mac[5], 1201 & 0xFF);
    // Major version in the upper 16 bits and minor in the lower, the same 2.3 that the
    // deviceVersion string below spells out.
    EXPECT_EQ(info.firmwareVersion, 0x00020003u);
    // Nobody controls the camera and its firmware is current, so neither flag may be set.
    EXPECT_EQ(info.flags, 0u);
    EXPECT_STREQ(info.serialNumber, "OC1201");
    EXPECT_STREQ(info.manufacturerName, "Orvyn");
    EXPECT_STRNE(info.modelName, "");
    EXPECT_STREQ(info.deviceVersion, "firmware 2.3");
}

TEST(ApiDeviceInfo, cameraWithoutPersistentIpReportsZero) {
    EmulatorProcess cam(testAddress(2), {"--device-id", "1202", "--persistent-ip", "none"});
    DeviceInfo info;
    // Filled with a non-zero pattern so that any field the call leaves unwritten shows up. With a
    // zeroed record, the checks for 0 below would prove nothing.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(cameraDeviceQuery(byDevice(1202), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    std::uint32_t persistent = 0;
    std::memcpy(&persistent, info.persistentIp, 4);
    EXPECT_EQ(persistent, 0u);
    EXPECT_EQ(info.reserved2[0], 0) << "the whole record is written";
}

TEST(ApiDeviceInfo, severalCamerasAreToldApartByDeviceId) {
    EmulatorProcess a(testAddress(3), {"--device-id", "1301"});
    EmulatorProcess b(testAddress(4), {"--device-id", "1302"});
    EmulatorProcess c(testAddress(5), {"--device-id", "1303"});
    // The three cameras run at the same time, so each query must pick out the right answer by
    // device ID. The address is checked too, since a record with the right ID could still describe
    // another camera. The first pair sets the element type for the braced ones.
    for (auto [id, ip] : {std::pair{1301u, a.ip()}, {1302u, b.ip()}, {1303u, c.ip()}}) {
        DeviceInfo info{};
        ASSERT_EQ(cameraDeviceQuery(byDevice(id), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
        EXPECT_EQ(info.deviceId, id);
        EXPECT_EQ(ipText(info.currentIp), ip);
    }
}

TEST(ApiAbsentCamera, everyCallAboutItSaysNoCamera) {
    // A different camera is running, so there is one that could answer. It must not be taken for
    // device 1499.
    EmulatorProcess other(testAddress(6), {"--device-id", "1401"});
    DeviceInfo info{};
    EXPECT_EQ(cameraDeviceQuery(byDevice(1499), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_NO_CAMERA);
    int value = 0;
    EXPECT_EQ(getInt(byDevice(1499), MC_GET_MULTICAST_SUPPORT, value), STATUS_NO_CAMERA);
    std::uint32_t word = byDevice(1499);
    EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_NO_CAMERA);
    // A failed open leaves the selector as it was, so the caller can try again with the same word.
    EXPECT_EQ(word, byDevice(1499));
}

TEST(ApiOpen, openReadsSensorAndCloseFreesControlForOthers) {
    EmulatorProcess cam(testAddress(7), {"--device-id", "1501", "--width", "640", "--height", "480"});
    std::uint32_t handle = byDevice(1501);
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    EXPECT_NE(handle, 0u);
    // Handles stay below 0x8000, the selector bit, so a handle can never look like a device ID
    // selector.
    EXPECT_LT(handle, 0x8000u);
    SensorInfo sensor{};
    ASSERT_EQ(cameraReadSensorInfo(handle, &sensor), STATUS_SUCCESS);
    EXPECT_EQ(sensor.maxWidth, 640u);
    EXPECT_EQ(sensor.maxHeight, 480u);
    EXPECT_EQ(sensor.pixelFormat, 0x02180014u);
    EXPECT_NE(sensor.sensorId, SENSOR_ID_PASSIVE_MULTICAST);

    DeviceInfo info{};
    ASSERT_EQ(cameraDeviceQuery(byDevice(1501), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_TRUE(info.flags & DEVICE_FLAG_CONTROLLED);

    std::uint32_t again = byDevice(1501);
    // A second open from the same program gives STATUS_BUSY. When another program holds the
    // camera, the status is STATUS_ACCESS_DENIED instead.
    EXPECT_EQ(cameraOpen(&again, nullptr), STATUS_BUSY);

    EXPECT_EQ(cameraClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(cameraClose(handle), STATUS_INVALID_HANDLE);
    // Opening from another process shows that the camera itself gave up control, not just that
    // this program's handle is gone.
    OtherProgram other(byDevice(1501));
    EXPECT_EQ(other.openStatus, STATUS_SUCCESS);
}

TEST(ApiOpen, openByCameraId) {
    EmulatorProcess cam(testAddress(8), {"--device-id", "1601", "--camera-id", "42"});
    // Without the selector bit the number is a camera ID. The open overwrites it with the handle,
    // so the query below spells out 42 again.
    std::uint32_t handle = 42;
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    DeviceInfo info{};
    ASSERT_EQ(cameraDeviceQuery(42, DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.deviceId, 1601u);
    EXPECT_EQ(cameraClose(handle), STATUS_SUCCESS);
}

TEST(ApiExclusiveControl, secondProcessCannotOpenOrWriteWhileOneControls) {
    EmulatorProcess cam(testAddress(9), {"--device-id", "1701"});
    OtherProgram holder(byDevice(1701));
    ASSERT_EQ(holder.openStatus, STATUS_SUCCESS);

    std::uint32_t word = byDevice(1701);
    EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_ACCESS_DENIED);
    int on = 1;
    // No handle is needed for this write, but it still needs control of the camera, which the
    // other program has.
    EXPECT_EQ(cameraMulticastControl(byDevice(1701), MC_SET_MULTICAST_ENABLED, &on, 4), STATUS_ACCESS_DENIED);
    // Reads need no control.
    int enabled = -1;
    EXPECT_EQ(getInt(byDevice(1701), MC_GET_MULTICAST_ENABLED, enabled), STATUS_SUCCESS);
    EXPECT_EQ(enabled, 0);

    // The reply is awaited before going on, so the camera is free by the time the next write is
    // sent. Without that wait, the write could still be refused.
    holder.process.writeLine("close");
    auto closed = holder.process.readLine(20s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, "closed 0");
    EXPECT_EQ(cameraMulticastControl(byDevice(1701), MC_SET_MULTICAST_ENABLED, &on, 4), STATUS_SUCCESS);
    // Reuses the word from the refused open above, which still holds the selector. It also shows
    // that the write before it did not keep control.
    ASSERT_EQ(cameraOpen(&word, nullptr), STATUS_SUCCESS);
    cameraClose(word);
}

TEST(ApiExclusiveControl, writingTheValueTheCameraHoldsSucceedsWhileAnotherControls) {
    EmulatorProcess cam(testAddress(17),
                        {"--device-id", "1703", "--multicast", "on", "--multicast-ip", "239.7.7.7"});
    OtherProgram holder(byDevice(1703));
    ASSERT_EQ(holder.openStatus, STATUS_SUCCESS);

    // A second master's start-up write-back: the values the camera holds already.
    int on = 1;
    // The camera was started with multicast on and this group set, so these writes change nothing
    // and succeed without control.
    EXPECT_EQ(cameraMulticastControl(byDevice(1703), MC_SET_MULTICAST_ENABLED, &on, 4), STATUS_SUCCESS);
    std::uint8_t group[4] = {239, 7, 7, 7};
    EXPECT_EQ(cameraMulticastControl(byDevice(1703), MC_SET_MULTICAST_IP, group, 4), STATUS_SUCCESS);
    // A real change is still refused, and changes nothing.
    int off = 0;
    EXPECT_EQ(cameraMulticastControl(byDevice(1703), MC_SET_MULTICAST_ENABLED, &off, 4),
              STATUS_ACCESS_DENIED);
    // Differs from the group held only in the last byte, so the comparison must cover the whole
    // address.
    std::uint8_t other[4] = {239, 7, 7, 8};
    EXPECT_EQ(cameraMulticastControl(byDevice(1703), MC_SET_MULTICAST_IP, other, 4), STATUS_ACCESS_DENIED);
    int enabled = -1;
    EXPECT_EQ(getInt(byDevice(1703), MC_GET_MULTICAST_ENABLED, enabled), STATUS_SUCCESS);
    EXPECT_EQ(enabled, 1);
    std::uint8_t held[4] = {};
    EXPECT_EQ(cameraMulticastControl(byDevice(1703), MC_GET_MULTICAST_IP, held, 4), STATUS_SUCCESS);
    // Compared through vectors because comparing the arrays directly would compare their
    // addresses.
    EXPECT_EQ(std::vector<std::uint8_t>(held, held + 4), std::vector<std::uint8_t>(group, group + 4));
    holder.process.writeLine("close");
    EXPECT_TRUE(holder.process.readLine(20s));
}

TEST(ApiHeartbeat, controllerThatDiesFreesCameraAfterHeartbeatTimeout) {
    EmulatorProcess cam(testAddress(10), {"--device-id", "1801", "--heartbeat-ms", "500"});
    OtherProgram holder(byDevice(1801));
    ASSERT_EQ(holder.openStatus, STATUS_SUCCESS);
    holder.process.stop(SIGKILL);  // dies without closing

    // Poll with a deadline: control comes free once the camera misses the heartbeat.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::uint32_t word = byDevice(1801);
    int status = STATUS_ACCESS_DENIED;
    while (std::chrono::steady_clock::now() < deadline) {
        // The open may replace the word, so each try starts again from the selector.
        word = byDevice(1801);
        status = cameraOpen(&word, nullptr);
        // Only STATUS_ACCESS_DENIED is worth waiting out. Any other status ends the loop at once,
        // so an unexpected error shows in the assertion below and not after 15 seconds.
        if (status != STATUS_ACCESS_DENIED) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    cameraClose(word);
}

TEST(ApiHeartbeat, openCameraKeepsControlPastTheTimeout) {
    EmulatorProcess cam(testAddress(11), {"--device-id", "1802", "--heartbeat-ms", "500"});
    std::uint32_t handle = byDevice(1802);
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    std::this_thread::sleep_for(1500ms);  // three heartbeat timeouts: only beats keep control
    OtherProgram other(byDevice(1802));
    EXPECT_EQ(other.openStatus, STATUS_ACCESS_DENIED);
    DeviceInfo info{};
    ASSERT_EQ(cameraDeviceQuery(byDevice(1802), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_TRUE(info.flags & DEVICE_FLAG_CONTROLLED);
    cameraClose(handle);
}

TEST(ApiMulticast, setAndGetPersistAcrossCameraRestart) {
    TempDir dir;
    const std::string state = (dir.path() / "camera.json").string();
    // Both runs use the same state file, which is the only thing that carries the settings from
    // one process to the next.
    const std::vector<std::string> options{"--device-id", "1901", "--state", state};
    {
        EmulatorProcess cam(testAddress(12), options);
        int support = 0;
        ASSERT_EQ(getInt(byDevice(1901), MC_GET_MULTICAST_SUPPORT, support), STATUS_SUCCESS);
        // 3 here, against 1 for the camera below that refuses to be configured.
        EXPECT_EQ(support, 3);
        std::uint8_t group[4] = {239, 1, 2, 3};
        ASSERT_EQ(cameraMulticastControl(byDevice(1901), MC_SET_MULTICAST_IP, group, 4), STATUS_SUCCESS);
        // Written as 5 but read back as 1 after the restart: the camera keeps on or off, not the
        // number.
        int on = 5;  // any non-zero value is on
        ASSERT_EQ(cameraMulticastControl(byDevice(1901), MC_SET_MULTICAST_ENABLED, &on, 4), STATUS_SUCCESS);
        // The first emulator must have ended cleanly before the second starts on the same address
        // and state file.
        EXPECT_EQ(cam.stop(), 0);
    }
    EmulatorProcess cam(testAddress(12), options);
    std::uint8_t got[4] = {};
    ASSERT_EQ(cameraMulticastControl(byDevice(1901), MC_GET_MULTICAST_IP, got, 4), STATUS_SUCCESS);
    EXPECT_EQ(ipText(got), "239.1.2.3");
    int enabled = 0;
    ASSERT_EQ(getInt(byDevice(1901), MC_GET_MULTICAST_ENABLED, enabled), STATUS_SUCCESS);
    EXPECT_EQ(enabled, 1);
}

TEST(ApiMulticast, cameraRefusesAddressOutsideMulticastRange) {
    EmulatorProcess cam(testAddress(13), {"--device-id", "1902", "--multicast-ip", "239.5.5.5"});
    std::uint8_t unicast[4] = {10, 1, 2, 3};
    EXPECT_EQ(cameraMulticastControl(byDevice(1902), MC_SET_MULTICAST_IP, unicast, 4),
              STATUS_INVALID_PARAMETER);
    std::uint8_t got[4] = {};
    ASSERT_EQ(cameraMulticastControl(byDevice(1902), MC_GET_MULTICAST_IP, got, 4), STATUS_SUCCESS);
    // The refused write has left the earlier group in place.
    EXPECT_EQ(ipText(got), "239.5.5.5");
    // 224.0.0.0, the base address no host joins, is refused the same way.
    std::uint8_t base[4] = {224, 0, 0, 0};
    EXPECT_EQ(cameraMulticastControl(byDevice(1902), MC_SET_MULTICAST_IP, base, 4), STATUS_INVALID_PARAMETER);
    // After the refused writes the camera is free again: a later write works.
    std::uint8_t group[4] = {224, 0, 0, 1};
    EXPECT_EQ(cameraMulticastControl(byDevice(1902), MC_SET_MULTICAST_IP, group, 4), STATUS_SUCCESS);
}

TEST(ApiMulticast, cameraWithoutConfigSupportRefusesWrites) {
    EmulatorProcess cam(testAddress(14), {"--device-id", "1903", "--multicast-support", "1"});
    int support = 0;
    ASSERT_EQ(getInt(byDevice(1903), MC_GET_MULTICAST_SUPPORT, support), STATUS_SUCCESS);
    EXPECT_EQ(support, 1);
    int on = 1;
    // The camera is free and the value is valid, so the refusal is reported as the camera's own
    // error and not as denied access or a bad parameter.
    EXPECT_EQ(cameraMulticastControl(byDevice(1903), MC_SET_MULTICAST_ENABLED, &on, 4), STATUS_CAMERA_ERROR);
}

TEST(ApiMulticast, writeGoesThroughCameraThisProgramHoldsOpen) {
    EmulatorProcess cam(testAddress(15), {"--device-id", "1904"});
    std::uint32_t handle = byDevice(1904);
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    std::uint8_t group[4] = {238, 9, 9, 9};
    // Addressed by selector and not by handle, yet it must go through the control this program
    // already has. A write that took control for itself and released it afterwards would let the
    // other program in below.
    EXPECT_EQ(cameraMulticastControl(byDevice(1904), MC_SET_MULTICAST_IP, group, 4), STATUS_SUCCESS);
    std::uint8_t got[4] = {};
    ASSERT_EQ(cameraMulticastControl(byDevice(1904), MC_GET_MULTICAST_IP, got, 4), STATUS_SUCCESS);
    EXPECT_EQ(ipText(got), "238.9.9.9");
    // Control is still ours after the write.
    OtherProgram other(byDevice(1904));
    EXPECT_EQ(other.openStatus, STATUS_ACCESS_DENIED);
    cameraClose(handle);
}

TEST(ApiFirmware, outdatedCameraIsUploadedInsideTheRetriedOpenAndStaysCurrent) {
    TempDir dir;
    const std::string state = (dir.path() / "camera.json").string();
    const std::vector<std::string> options{"--device-id", "2001", "--firmware-outdated", "--upload-ms", "700",
                                           "--state",     state};
    // Optional so that the emulator can be replaced by a second one later in the same test.
    std::optional<EmulatorProcess> cam;
    cam.emplace(testAddress(16), options);

    DeviceInfo info{};
    ASSERT_EQ(cameraDeviceQuery(byDevice(2001), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_TRUE(info.flags & DEVICE_FLAG_FIRMWARE_OUTDATED);

    std::uint32_t word = byDevice(2001);
    ASSERT_EQ(cameraOpen(&word, nullptr), STATUS_FIRMWARE_UPLOAD_NEEDED);
    EXPECT_EQ(word, byDevice(2001)) << "the word still names the camera";
    // A preset that differs from the expected 700, so the check proves that the call wrote the
    // value. The duration is asked for by selector, since the camera is not open yet.
    int ms = 25000;
    ASSERT_EQ(cameraQueryDuration(word, DURATION_FIRMWARE_UPLOAD, &ms), STATUS_SUCCESS);
    EXPECT_EQ(ms, 700);

    // The first open changed nothing in the word, so adding the flag is enough to repeat it with
    // the upload allowed.
    word |= OPEN_ALLOW_FIRMWARE_UPLOAD;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cameraOpen(&word, nullptr), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms) << "returns only once the camera is back";
    EXPECT_LT(word, 0x8000u);
    ASSERT_EQ(cameraDeviceQuery(byDevice(2001), DEVICE_QUERY_GET_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.flags & DEVICE_FLAG_FIRMWARE_OUTDATED, 0u);
    EXPECT_EQ(info.firmwareVersion, 0x00020003u);
    EXPECT_TRUE(info.flags & DEVICE_FLAG_CONTROLLED) << "the open took control again after the reboot";
    cameraClose(word);

    cam->stop();
    cam.emplace(testAddress(16), options);  // same options, --firmware-outdated included
    word = byDevice(2001);
    // Opened without the upload flag: had the restarted camera gone by its --firmware-outdated
    // option and not by the state file, this would give STATUS_FIRMWARE_UPLOAD_NEEDED.
    ASSERT_EQ(cameraOpen(&word, nullptr), STATUS_SUCCESS) << "the new firmware outlived the restart";
    cameraClose(word);
}

TEST(ApiFaults, cameraThatDiesDuringUseGivesTimeoutNotHang) {
    EmulatorProcess cam(testAddress(17), {"--device-id", "2101"});
    std::uint32_t handle = byDevice(2101);
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    // Killed without warning, so the library still considers the camera open and only learns from
    // missing answers that it is gone.
    cam.stop(SIGKILL);
    int ms = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cameraQueryDuration(handle, DURATION_FIRMWARE_UPLOAD, &ms), STATUS_TIMEOUT);
    std::uint8_t group[4] = {239, 1, 1, 1};
    EXPECT_EQ(cameraMulticastControl(byDevice(2101), MC_SET_MULTICAST_IP, group, 4), STATUS_TIMEOUT);
    // The limit covers both calls together, the one by handle and the one by selector.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Closing still succeeds with nobody to answer, so the program can always give back its
    // handle.
    EXPECT_EQ(cameraClose(handle), STATUS_SUCCESS);
}

namespace {

// The answer of a feature query as JSON.
nlohmann::json featureAnswer(std::uint32_t selector, std::uint32_t query, const char *request) {
    char answer[8192] = {};
    std::uint32_t needed = 0;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. If the answer is not valid JSON, the parse below throws and fails the test.
    EXPECT_EQ(cameraFeatureQuery(selector, query, request, answer, sizeof answer, &needed), STATUS_SUCCESS);
    // The reported size counts the terminating zero.
    EXPECT_EQ(needed, std::strlen(answer) + 1);
    return nlohmann::json::parse(answer);
}

}  // namespace

// A camera this program has open is set through its own control: refused while it acquires (the image
// format is locked), written when stopped, and the sensor information follows.
TEST(ApiFeatures, anOpenCameraIsSetThroughItsControlLockedWhileLive) {
    EmulatorProcess cam(testAddress(18), {"--device-id", "1801", "--width", "320", "--height", "240"});
    std::uint32_t handle = byDevice(1801);
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(cameraStartLive(handle, 0), STATUS_SUCCESS);
    // A refused feature is not a failed call: featureAnswer still expects STATUS_SUCCESS, and the
    // refusal is the "reason" in that feature's entry.
    const auto locked = featureAnswer(byDevice(1801), FEATURE_QUERY_SET, "Width=160");
    EXPECT_EQ(locked[0]["reason"], "locked") << locked.dump();
    EXPECT_EQ(featureAnswer(byDevice(1801), FEATURE_QUERY_GET, "TLParamsLocked")[0]["value"], "1");
    ASSERT_EQ(cameraStopLive(handle, 0), STATUS_SUCCESS);

    // Requests are separated by newlines and answered in the same order. The exact comparison also
    // rules out a "reason" in either entry.
    const auto written = featureAnswer(byDevice(1801), FEATURE_QUERY_SET, "Width=160\nHeight=120");
    EXPECT_EQ(written,
              nlohmann::json::parse(R"([{"name":"Width","value":"160"},{"name":"Height","value":"120"}])"));
    SensorInfo sensor{};
    ASSERT_EQ(cameraReadSensorInfo(handle, &sensor), STATUS_SUCCESS);
    // The camera was started at 320 by 240, so these values must come from the write. The handle
    // stays the same throughout.
    EXPECT_EQ(sensor.maxWidth, 160u);
    EXPECT_EQ(sensor.maxHeight, 120u);
    EXPECT_EQ(cameraClose(handle), STATUS_SUCCESS);
}

// Bad requests and too small an answer buffer: the status, and the size the answer needs.
TEST(ApiFeatures, refusesBadRequestsAndTellsTheSizeAnAnswerNeeds) {
    EmulatorProcess cam(testAddress(19), {"--device-id", "1901"});
    // Too small for the feature tree on purpose. The call fails but reports the size needed and
    // leaves an empty string, not a cut-off answer.
    char small[8] = {};
    std::uint32_t needed = 0;
    EXPECT_EQ(cameraFeatureQuery(byDevice(1901), FEATURE_QUERY_TREE, nullptr, small, sizeof small, &needed),
              STATUS_INVALID_PARAMETER);
    EXPECT_GT(needed, sizeof small);
    EXPECT_EQ(small[0], '\0');
    std::vector<char> enough(needed);
    // A buffer of exactly the reported size must be enough. The last argument may be null when the
    // size is of no interest.
    EXPECT_EQ(cameraFeatureQuery(byDevice(1901), FEATURE_QUERY_TREE, nullptr, enough.data(), needed, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::strlen(enough.data()) + 1, needed);
    char answer[256];
    // A write needs a name and a value, and "Width" alone has no value. The next call shows that
    // reading a feature needs a request text, unlike the tree query above, which takes null.
    EXPECT_EQ(cameraFeatureQuery(byDevice(1901), FEATURE_QUERY_SET, "Width", answer, sizeof answer, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraFeatureQuery(byDevice(1901), FEATURE_QUERY_GET, nullptr, answer, sizeof answer, nullptr),
              STATUS_INVALID_PARAMETER);
    // An unknown feature query is a bad parameter here, whereas cameraDeviceQuery answers an
    // unknown query with STATUS_NOT_SUPPORTED.
    EXPECT_EQ(cameraFeatureQuery(byDevice(1901), 0x3999, "", answer, sizeof answer, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cameraFeatureQuery(byDevice(1999), FEATURE_QUERY_GET, "Width", answer, sizeof answer, nullptr),
              STATUS_NO_CAMERA);
}
