// Peers that die or compete during live capture: the camera killed under the controlling program, the
// controlling program killed under the camera and its passive receivers, and a second program that
// tries to open a camera another one streams from.
#include <gtest/gtest.h>

#include "live_support.h"
#include "resilience_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

namespace {

constexpr std::uint32_t byDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

std::vector<std::string> cameraArgs(int deviceId, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{
        "--device-id", std::to_string(deviceId), "--width", "256",   "--height", "160", "--fps",
        "30",          "--packet-size",          "1500",    "--mtu", "1500"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The frame cameraCurrentBuffer gives now, copied, or nothing.
std::optional<std::vector<std::uint8_t>> currentFrame(const LiveCamera &camera) {
    char *memory = nullptr;
    if (cameraCurrentBuffer(camera.handle(), &memory) != STATUS_SUCCESS || !memory) return std::nullopt;
    const auto *p = reinterpret_cast<const std::uint8_t *>(memory);
    return std::vector<std::uint8_t>(p, p + camera.frameBytes());
}

}  // namespace

TEST(DyingCamera, killedDuringLiveCaptureLeavesTheLastFrameAndCallsThatReturn) {
    const int deviceId = 5301;
    const std::vector<std::string> options = cameraArgs(deviceId);
    std::optional<EmulatorProcess> cam;
    cam.emplace(testAddress(1), options);
    {
        LiveCamera master(byDevice(deviceId));
        ASSERT_NO_FATAL_FAILURE(goLive(master, 5)) << "frames before the kill";

        cam->stop(SIGKILL);
        // Whatever came before the kill is in; from now on the newest frame stays the newest.
        std::this_thread::sleep_for(300ms);
        const auto last = currentFrame(master);
        ASSERT_TRUE(last) << "the last frame is still given";
        const auto lastNumber = intactFrameNumber(*last, 256, 160);
        EXPECT_TRUE(lastNumber) << "and it is whole";
        for (int i = 0; i < 10; ++i) {
            auto [again, took] = timed([&] { return currentFrame(master); });
            EXPECT_LT(took, 1s);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *last) << "cameraCurrentBuffer keeps giving the last frame";
            std::this_thread::sleep_for(50ms);
        }
        StreamStats stats{};
        EXPECT_EQ(cameraGetStreamStats(master.handle(), &stats, sizeof stats), STATUS_SUCCESS);
        EXPECT_GE(stats.framesDelivered, 5u);

        // Calls that need the camera give a timeout within the control timeout's tries.
        int ms = 0;
        auto [query, queryTook] =
            timed([&] { return cameraQueryDuration(master.handle(), DURATION_FIRMWARE_UPLOAD, &ms); });
        EXPECT_EQ(query, STATUS_TIMEOUT);
        EXPECT_LT(queryTook, kControlCallBound);
        auto [stop, stopTook] = timed([&] { return cameraStopLive(master.handle(), 1); });
        EXPECT_EQ(stop, STATUS_TIMEOUT) << "the camera did not confirm the stop";
        EXPECT_LT(stopTook, kControlCallBound);
        char *none = reinterpret_cast<char *>(1);
        EXPECT_EQ(cameraCurrentBuffer(master.handle(), &none), STATUS_SUCCESS);
        EXPECT_EQ(none, nullptr) << "not live after Stop Live";
        auto [closed, closeTook] = timed([&] { return cameraClose(master.handle()); });
        EXPECT_EQ(closed, STATUS_SUCCESS);
        EXPECT_LT(closeTook, kControlCallBound);
    }

    // The camera comes back (a power cycle): a new open and Start Live stream again.
    cam.emplace(testAddress(1), options);
    LiveCamera again(byDevice(deviceId));
    ASSERT_NO_FATAL_FAILURE(goLive(again, 0));
    ASSERT_NO_FATAL_FAILURE(expectIntactFrames(again, 5, 256, 160)) << "frames after the restart";
}

TEST(DyingController, killedWhileStreamingFreesTheCameraAndEndsTheStream) {
    const int deviceId = 5302;
    const std::string group = testGroup(2);
    EmulatorProcess cam(testAddress(2), cameraArgs(deviceId, {"--multicast", "on", "--multicast-ip", group,
                                                              "--heartbeat-ms", "500"}));
    auto master = std::make_unique<ReceiverProcess>(byDevice(deviceId), 120.0);
    ASSERT_TRUE(master->waitLive()) << master->process().stderrText();

    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 80, ERROR_HANDLING_REFUSE_INCOMPLETE));
    LiveCamera passive(80);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(passive.startLive(), STATUS_SUCCESS);
    ASSERT_TRUE(passive.nextFrame(20s)) << "the passive receiver sees the stream";

    RawController reader(cam.ip());
    EXPECT_EQ(reader.read(reg::ACQUISITION_STATUS), 1u);
    const auto killed = std::chrono::steady_clock::now();
    master->process().stop(SIGKILL);  // dies without Stop Live or Close

    // The camera notices the silence after its heartbeat timeout, frees control and stops streaming.
    EXPECT_TRUE(eventually([&] { return reader.read(reg::CCP) == 0u; }, 15s)) << "control freed";
    EXPECT_EQ(reader.read(reg::ACQUISITION_STATUS), 0u) << "streaming stopped";
    const auto freed = std::chrono::steady_clock::now() - killed;
    // Its last beat came at most a beat period (a third of the timeout) before the kill.
    EXPECT_GE(freed, 500ms - 500ms / 3) << "not before the heartbeat timeout";

    // The passive receiver sees the stream end: its packet counter stops.
    std::this_thread::sleep_for(300ms);
    const auto ended = passive.stats().packetsReceived;
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(passive.stats().packetsReceived, ended) << "nothing streams without a controller";

    // Another program can then take the camera and stream from it.
    ReceiverProcess next(byDevice(deviceId), 20.0, 10);
    ASSERT_TRUE(next.waitLive()) << next.process().stderrText();
    const auto report = next.finish();
    EXPECT_EQ(report.openStatus, 0);
    EXPECT_GE(report.frames.size(), 10u);
    EXPECT_EQ(report.damaged, 0);
}

TEST(CompetingProgram, secondOpenOfAStreamingCameraFailsCleanlyAndTheStreamGoesOn) {
    const int deviceId = 5303;
    EmulatorProcess cam(testAddress(3), cameraArgs(deviceId));
    LiveCamera master(byDevice(deviceId));
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    ASSERT_TRUE(master.nextFrame(20s));
    const auto before = master.stats().framesDelivered;

    // Another program: opening is refused with ACCESS_DENIED, so it never starts live.
    ReceiverProcess other(byDevice(deviceId), 5.0);
    EXPECT_FALSE(other.waitLive());
    const auto report = other.finish();
    EXPECT_EQ(report.openStatus, STATUS_ACCESS_DENIED) << report.stderrText;
    // This program once more: the camera is open here already.
    std::uint32_t word = byDevice(deviceId);
    EXPECT_EQ(cameraOpen(&word, nullptr), STATUS_BUSY);

    RawController reader(cam.ip());
    EXPECT_EQ(reader.read(reg::ACQUISITION_STATUS), 1u);
    for (int i = 0; i < 10; ++i) {
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame) << "the first program's frames stopped after " << i;
        EXPECT_TRUE(intactFrameNumber(*frame, 256, 160));
    }
    const auto s = master.stats();
    EXPECT_GE(s.framesDelivered, before + 10) << "its frame counter keeps rising";
    EXPECT_EQ(s.packetsBad, 0u);
}
