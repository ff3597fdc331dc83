// A camera that stops answering during live capture, with a control timeout of 1 s (ORVYN_TIMEOUT_MS,
// set for this program by CMake): from the kill on, every call on its handle returns within one
// timeout and a little (the first one too, since the stream fell quiet with the camera), Stop Live and Close
// together within one timeout, and a camera that is back (after a freeze) is used again by the same handle.
#include <gtest/gtest.h>

#include <csignal>

#include "live_support.h"
#include "resilience_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 1000ms;  // ORVYN_TIMEOUT_MS of this program
constexpr auto kCallBound = kTimeout + 100ms;

constexpr std::uint32_t byDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

std::vector<std::string> cameraArgs(int deviceId, const std::string &heartbeatMs) {
    return {"--device-id",    std::to_string(deviceId),
            "--width",        "256",
            "--height",       "160",
            "--fps",          "30",
            "--packet-size",  "1500",
            "--mtu",          "1500",
            "--heartbeat-ms", heartbeatMs};
}

// The heartbeat beats at most every second and waits one try for its answer: after this long it has
// found the camera silent, with a second to spare for a loaded machine.
constexpr auto kHeartbeatNotices = 1000ms + kTimeout + 1000ms;

enum class LearntBy { Heartbeat, Command };

struct SilenceCase {
    const char *name;
    LearntBy learntBy;
};

void PrintTo(const SilenceCase &c, std::ostream *os) {
    *os << c.name;
}

class KilledCamera : public ::testing::TestWithParam<SilenceCase> {};

}  // namespace

TEST(SilentCameraSetting, theTimeoutOfThisProgramIsOneSecond) {
    const char *v = std::getenv("ORVYN_TIMEOUT_MS");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1000");
}

TEST_P(KilledCamera, callsFailWithinOneTimeoutAndANewOpenStreamsAfterTheRestart) {
    const SilenceCase &c = GetParam();
    const int deviceId = 5401 + static_cast<int>(c.learntBy);
    const auto options = cameraArgs(deviceId, "3000");
    std::optional<EmulatorProcess> cam;
    cam.emplace(testAddress(1), options);
    {
        LiveCamera master(byDevice(deviceId));
        ASSERT_NO_FATAL_FAILURE(goLive(master, 5)) << "frames before the kill";
        cam->stop(SIGKILL);

        int ms = 0;
        if (c.learntBy == LearntBy::Heartbeat) {
            std::this_thread::sleep_for(kHeartbeatNotices);
        } else {
            // The first command meets the silence before the heartbeat does: the stream fell quiet
            // with it, so one unanswered try is enough.
            auto [first, took] =
                timed([&] { return cameraQueryDuration(master.handle(), DURATION_FIRMWARE_UPLOAD, &ms); });
            reportTiming("first command after the kill", took);
            EXPECT_EQ(first, STATUS_TIMEOUT);
            EXPECT_LT(took, kCallBound);
        }

        // Every call that needs the camera now answers TIMEOUT within one try.
        for (int round = 0; round < 3; ++round) {
            auto [query, queryTook] =
                timed([&] { return cameraQueryDuration(master.handle(), DURATION_FIRMWARE_UPLOAD, &ms); });
            reportTiming("cameraQueryDuration", queryTook);
            EXPECT_EQ(query, STATUS_TIMEOUT);
            EXPECT_LT(queryTook, kCallBound);
            int enabled = -1;
            auto [get, getTook] = timed([&] {
                return cameraMulticastControl(byDevice(deviceId), MC_GET_MULTICAST_ENABLED, &enabled,
                                              sizeof enabled);
            });
            reportTiming("MC_GET_MULTICAST_ENABLED", getTook);
            EXPECT_EQ(get, STATUS_TIMEOUT);
            EXPECT_LT(getTook, kCallBound);
        }
        // Calls that need no camera answer as before.
        auto [frame, frameTook] = timed([&] {
            char *memory = nullptr;
            return std::pair{cameraCurrentBuffer(master.handle(), &memory), memory};
        });
        EXPECT_EQ(frame.first, STATUS_SUCCESS);
        EXPECT_NE(frame.second, nullptr) << "the last frame is still given";
        EXPECT_LT(frameTook, 100ms);
        StreamStats stats{};
        EXPECT_EQ(cameraGetStreamStats(master.handle(), &stats, sizeof stats), STATUS_SUCCESS);
        EXPECT_GE(stats.framesDelivered, 5u);

        // Stop Live and Close free everything within one try, together within one timeout.
        const auto before = std::chrono::steady_clock::now();
        auto [stop, stopTook] = timed([&] { return cameraStopLive(master.handle(), 1); });
        reportTiming("cameraStopLive", stopTook);
        EXPECT_EQ(stop, STATUS_TIMEOUT) << "the camera did not confirm the stop";
        char *none = reinterpret_cast<char *>(1);
        EXPECT_EQ(cameraCurrentBuffer(master.handle(), &none), STATUS_SUCCESS);
        EXPECT_EQ(none, nullptr) << "not live after Stop Live";
        auto [closed, closeTook] = timed([&] { return cameraClose(master.handle()); });
        reportTiming("cameraClose", closeTook);
        EXPECT_EQ(closed, STATUS_SUCCESS);
        const auto both = std::chrono::steady_clock::now() - before;
        reportTiming("cameraStopLive + cameraClose", both);
        EXPECT_LT(stopTook, kCallBound);
        EXPECT_LT(closeTook, kCallBound);
        EXPECT_LT(both, kTimeout);
        StreamStats after{};
        EXPECT_EQ(cameraGetStreamStats(master.handle(), &after, sizeof after), STATUS_INVALID_HANDLE)
            << "the handle is gone";
    }

    // The camera comes back (a power cycle): a new open and Start Live stream again.
    cam.emplace(testAddress(1), options);
    LiveCamera again(byDevice(deviceId));
    ASSERT_NO_FATAL_FAILURE(goLive(again, 0));
    ASSERT_NO_FATAL_FAILURE(expectIntactFrames(again, 5, 256, 160)) << "frames after the restart";
}

INSTANTIATE_TEST_SUITE_P(Table, KilledCamera,
                         ::testing::Values(SilenceCase{"learntByTheHeartbeat", LearntBy::Heartbeat},
                                           SilenceCase{"learntByACommand", LearntBy::Command}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A camera live at this program, with a heartbeat timeout far longer than any freeze here: the camera
// keeps this program's control while it is stopped.
struct FreezableLiveCamera {
    FreezableLiveCamera(int deviceId, int address)
        : cam(testAddress(address), cameraArgs(deviceId, "30000")), master(byDevice(deviceId)) {}
    pid_t pid() { return cam.process().pid(); }

    EmulatorProcess cam;
    LiveCamera master;
};

}  // namespace

TEST(FrozenCamera, isUsedAgainByTheSameHandleOnceItAnswers) {
    FreezableLiveCamera live(5411, 3);
    auto &[cam, master] = live;
    ASSERT_NO_FATAL_FAILURE(goLive(master, 5)) << "frames before the freeze";

    const pid_t pid = live.pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(kHeartbeatNotices);
    int ms = 0;
    auto [frozen, frozenTook] =
        timed([&] { return cameraQueryDuration(master.handle(), DURATION_FIRMWARE_UPLOAD, &ms); });
    reportTiming("cameraQueryDuration, camera frozen", frozenTook);
    EXPECT_EQ(frozen, STATUS_TIMEOUT);
    EXPECT_LT(frozenTook, kCallBound);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // The camera answers the next command (or the heartbeat): the handle works as before.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = STATUS_TIMEOUT;
    while (status != STATUS_SUCCESS && std::chrono::steady_clock::now() < deadline)
        status = cameraQueryDuration(master.handle(), DURATION_FIRMWARE_UPLOAD, &ms);
    EXPECT_EQ(status, STATUS_SUCCESS) << "the camera that is back is used again";
    ASSERT_NO_FATAL_FAILURE(expectIntactFrames(master, 5, 256, 160)) << "frames after the freeze";
    auto [stop, stopTook] = timed([&] { return cameraStopLive(master.handle(), 1); });
    EXPECT_EQ(stop, STATUS_SUCCESS) << "Stop Live reaches the camera again";
    EXPECT_LT(stopTook, kCallBound);
    RawController reader(cam.ip());
    EXPECT_EQ(reader.read(orvyn::protocol::reg::ACQUISITION_STATUS), 0u) << "the camera stopped";
}

TEST(FrozenCamera, aFreezeShorterThanATryFailsNoCommand) {
    const int deviceId = 5412;
    FreezableLiveCamera live(deviceId, 4);
    auto &master = live.master;
    ASSERT_NO_FATAL_FAILURE(goLive(master, 5)) << "frames before the freeze";

    // The stream stops for longer than a few frame periods, but the camera answers within the try.
    const pid_t pid = live.pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::thread thaw([pid] {
        std::this_thread::sleep_for(kTimeout / 3);
        ::kill(pid, SIGCONT);
    });
    int enabled = -1;
    auto [get, getTook] = timed([&] {
        return cameraMulticastControl(byDevice(deviceId), MC_GET_MULTICAST_ENABLED, &enabled, sizeof enabled);
    });
    thaw.join();
    reportTiming("MC_GET_MULTICAST_ENABLED, camera frozen for a third of a try", getTook);
    EXPECT_EQ(get, STATUS_SUCCESS);
    EXPECT_EQ(enabled, 0);
    ASSERT_NO_FATAL_FAILURE(expectIntactFrames(master, 5, 256, 160)) << "frames after the freeze";
    EXPECT_EQ(cameraStopLive(master.handle(), 1), STATUS_SUCCESS);
}
