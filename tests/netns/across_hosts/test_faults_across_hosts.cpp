// Faults on the simulated network's links with the camera, the controller and passive receivers on
// hosts of their own: loss on the controller's link or on one client's, delay and jitter on every link,
// a camera link so slow that a frame takes longer than the block timeout, and the camera's link taken
// down during live capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "lan_support.h"
#include "resilience_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

// 1 % and 5 % loss on the controller's link only: its frames stay whole by resends (as on one host:
// see the resilience tests for the budget), and a passive receiver on another host loses nothing.
struct LinkLossCase {
    const char *name;
    int percent;
    double minCompleteShare;
};

void PrintTo(const LinkLossCase &c, std::ostream *os) {
    *os << c.name;
}

class ControllerLinkLoss : public ::testing::TestWithParam<LinkLossCase> {};

TEST_P(ControllerLinkLoss, resendsKeepItsFramesWholeAndTheOtherHostLosesNothing) {
    const auto &c = GetParam();
    SIMULATED_NETWORK(net, 3, 1500);
    constexpr std::uint32_t w = 256, h = 160;
    const int deviceId = 1130 + c.percent;
    const std::string group = testGroup(4);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, w, h, 30, {"--multicast", "on", "--multicast-ip", group}));
    std::string error;
    ASSERT_TRUE(net->dropStream(1, net->address(0), processPort(), c.percent, error)) << error;

    ControllerAndPassive road(*net);
    ASSERT_NO_FATAL_FAILURE(road.start(deviceId, group, 4.0));
    LiveCamera &master = *road.master;
    auto &client = road.client;

    std::vector<std::uint32_t> numbers;
    ASSERT_NO_FATAL_FAILURE(collectIntactFrames(master, w, h, 4s, numbers));
    const auto s = master.stats();
    const std::uint64_t ended = s.framesComplete + s.framesIncomplete;
    ASSERT_GE(ended, 80u) << "the stream ran";
    EXPECT_GE(static_cast<double>(s.framesComplete), c.minCompleteShare * static_cast<double>(ended))
        << s.framesIncomplete << " of " << ended << " blocks ended incomplete";
    EXPECT_GT(s.packetsResent, 0u) << "lost packets came again";
    EXPECT_EQ(s.packetsBad, 0u);
    auto counted = net->streamLoss(1);
    ASSERT_TRUE(counted);
    EXPECT_GT(counted->dropped, 0u);
    std::cout << "controller's link at " << c.percent << " %: " << counted->dropped << " of " << counted->sent
              << " dropped; blocks " << ended << ", complete " << s.framesComplete << ", resent "
              << s.packetsResent << "\n";

    const auto report = client->finish();
    expectWholeRun(report, 60, 0.1, "the passive receiver on host 2");
    EXPECT_EQ(report.stats.at("lost"), 0u) << "its link loses nothing";
}

INSTANTIATE_TEST_SUITE_P(Levels, ControllerLinkLoss,
                         ::testing::Values(LinkLossCase{"onePercent", 1, 0.99},
                                           LinkLossCase{"fivePercent", 5, 0.98}),
                         [](const auto &info) { return std::string(info.param.name); });

// 5 % loss on one client's link: that client (this process, on host 2) keeps its error-handling
// mode's definition; the controller on host 1 and the client on host 3 lose nothing. The stream is
// 64 x 48 RGB8 at 50 fps, a few packets a block, so many blocks have a hole and every mode shows what
// it does.
class ClientLinkLoss : public ::testing::TestWithParam<int> {};

std::string errorHandlingName(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"", "refuseIncomplete", "ignoreImageErrors", "mergeReleaseOnComplete",
                                        "mergeReleaseOnNewImage"};
    return names[info.param];
}

TEST_P(ClientLinkLoss, thatClientKeepsItsErrorHandlingAndTheOthersLoseNothing) {
    const int errorHandling = GetParam();
    SIMULATED_NETWORK(net, 4, 1500);
    constexpr std::uint32_t w = 64, h = 48;
    const int deviceId = 1140 + errorHandling;
    const std::string group = testGroup(5);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, w, h, 50, {"--multicast", "on", "--multicast-ip", group}));
    std::string error;
    ASSERT_TRUE(net->dropStream(2, net->address(0), processPort(), 5, error)) << error;

    TempDir masterState, otherState;
    ReceiverProcess master(programOn(*net, 1, masterState), lanByDevice(deviceId), 8.0, 0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();
    auto other = passiveOn(*net, 3, otherState, group, 5.0);
    ASSERT_TRUE(other);

    LibraryOnHost library(*net, 2);
    const std::uint32_t packetSize = packetSizeSeenFrom(*net, 2);
    ASSERT_GT(packetSize, 0u);
    AddedVirtualDevice added(virtualDevice(net->address(0), group, 60 + errorHandling, errorHandling));
    std::optional<LiveCamera> passive;
    passive.emplace(static_cast<std::uint32_t>(60 + errorHandling));
    ASSERT_EQ(passive->openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(passive->startLive(), STATUS_SUCCESS);
    std::vector<std::vector<std::uint8_t>> frames;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 3500ms)
        if (auto frame = passive->nextFrame(500ms)) frames.push_back(std::move(*frame));
    const auto s = passive->stats();
    passive.reset();

    ASSERT_GE(s.framesComplete + s.framesIncomplete, 100u) << "the stream reached the lossy client";
    EXPECT_EQ(s.packetsBad, 0u);
    expectErrorHandlingHolds(errorHandling, frames, s, PatternTable(w, h, packetSize, 2000));
    auto counted = net->streamLoss(2);
    ASSERT_TRUE(counted);
    std::cout << "client's link: " << counted->dropped << " of " << counted->sent << " dropped; mode "
              << errorHandling << " blocks " << s.framesComplete + s.framesIncomplete << ", incomplete "
              << s.framesIncomplete << ", delivered " << s.framesDelivered << "\n";

    const auto otherReport = other->finish();
    expectWholeRun(otherReport, 100, 0.1, "the client on host 3");
    EXPECT_EQ(otherReport.stats.at("lost"), 0u);
    const auto masterReport = master.finish();
    expectWholeRun(masterReport, 150, 0.1, "the controller on host 1");
    EXPECT_EQ(masterReport.stats.at("lost"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientLinkLoss,
                         ::testing::Values(ERROR_HANDLING_REFUSE_INCOMPLETE, ERROR_HANDLING_IGNORE_ERRORS,
                                           ERROR_HANDLING_MERGE_ON_COMPLETE, ERROR_HANDLING_MERGE_ON_NEW),
                         errorHandlingName);

// 2 ms +- 1 ms on every link, and 1 % loss on the controller's: control calls, the heartbeat (a short
// timeout, outlived many times over) and resends keep working; frames stay whole for the controller
// and a passive receiver on a third host.
TEST(DelayedLinks, controlHeartbeatAndResendsKeepWorking) {
    SIMULATED_NETWORK(net, 3, 1500);
    std::string error;
    for (int hostIndex = 0; hostIndex < 3; ++hostIndex)
        ASSERT_TRUE(net->delay(hostIndex, 2, 1, error)) << "host " << hostIndex << ": " << error;
    // A light stream (26 packets a block), so the user-space filters keep up on a loaded machine.
    constexpr std::uint32_t w = 128, h = 96;
    const int deviceId = 1150;
    const std::string group = testGroup(6);
    auto cam = cameraOn(
        *net, lanCameraArgs(deviceId, w, h, 30,
                            {"--multicast", "on", "--multicast-ip", group, "--heartbeat-ms", "1000"}));
    ASSERT_TRUE(net->dropStream(1, net->address(0), processPort(), 1, error)) << error;

    ControllerAndPassive road(*net);
    ASSERT_NO_FATAL_FAILURE(road.start(deviceId, group, 4.0));
    auto &master = road.master;
    auto &client = road.client;

    std::vector<std::uint32_t> numbers;
    ASSERT_NO_FATAL_FAILURE(collectIntactFrames(*master, w, h, 5s, numbers, [&] {
        // A control call now and then, answered across the delayed links.
        if (numbers.size() % 40 != 0) return;
        int enabled = 0;
        auto [status, took] = timed([&] {
            return cameraMulticastControl(lanByDevice(deviceId), MC_GET_MULTICAST_ENABLED, &enabled,
                                          sizeof enabled);
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(enabled, 1);
        EXPECT_LT(took, kControlCallBound);
    }));
    ASSERT_GE(numbers.size(), 50u);
    EXPECT_GE(numbers.back() - numbers.front() + 1, 5u * 30 * 8 / 10)
        << "the stream ran on: the heartbeat held";
    const auto s = master->stats();
    EXPECT_GT(s.packetsResent, 0u) << "resends across the delayed links";
    // Jitter reorders packets and stretches round trips past the resend rounds' spacing, and the
    // user-space filters drop a packet now and then on a loaded machine, so some blocks end incomplete;
    // none is delivered so (checked frame by frame above), and most end whole.
    const auto blocks = s.framesComplete + s.framesIncomplete;
    EXPECT_GE(static_cast<double>(s.framesComplete), 0.8 * static_cast<double>(blocks));
    std::cout << "delayed links: controller blocks " << blocks << ", incomplete " << s.framesIncomplete
              << ", resent " << s.packetsResent << "\n";
    auto [stopped, stopTook] = timed([&] { return cameraStopLive(master->handle(), 1); });
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_LT(stopTook, kControlCallBound);
    master.reset();

    const auto report = client->finish();
    // It cannot ask for resends: a packet a filter drops under load, or one that jitter holds back past
    // its block's end, leaves a block incomplete, which it refuses.
    EXPECT_EQ(report.damaged, 0) << "only whole frames";
    EXPECT_GE(report.frames.size(), 60u) << report.stderrText;
    const auto passiveBlocks = report.stats.at("complete") + report.stats.at("incomplete");
    EXPECT_LE(report.stats.at("incomplete") * 5, passiveBlocks) << "most blocks whole";
    std::cout << "delayed links: passive blocks " << passiveBlocks << ", incomplete "
              << report.stats.at("incomplete") << "\n";
}

// A slow camera link (20 Mbit/s, the camera paced to it): each 640 x 480 RGB8 frame takes about 0.4 s on
// the wire, twice the receivers' block timeout, with its packets never long apart. The controller (this
// process, on host 1) and a passive receiver on host 2 get the frames whole, none given up half-way.
TEST(SlowCameraLink, framesLongerOnTheWireThanTheBlockTimeoutComeWhole) {
    SIMULATED_NETWORK(net, 3, 1500);
    constexpr std::uint32_t w = 640, h = 480;
    const int deviceId = 1170;
    const std::string group = testGroup(9);
    std::string error;
    ASSERT_TRUE(net->limitRate(0, "20mbit", 20, error)) << error;
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, w, h, 2,
                                     {"--multicast", "on", "--multicast-ip", group, "--link-mbps", "20"}));

    ControllerAndPassive road(*net);
    ASSERT_NO_FATAL_FAILURE(road.start(deviceId, group, 3.5));
    auto &master = road.master;
    auto &client = road.client;

    std::vector<std::uint32_t> numbers;
    ASSERT_NO_FATAL_FAILURE(collectIntactFrames(*master, w, h, 4s, numbers));
    const auto s = master->stats();
    master.reset();
    ASSERT_GE(numbers.size(), 6u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_LE(numbers.back() - numbers.front() + 1, numbers.size() + 1) << "at most one frame skipped";
    // A camera starved of CPU on a loaded machine may pause mid-frame for longer than the resend retry;
    // the controller then asks for the block's tail again, and the resent burst can overflow the slow
    // link's queue. One such block is allowed; a block given up for taking long ends every block so.
    const std::uint64_t blocks = s.framesComplete + s.framesIncomplete;
    ASSERT_GE(blocks, 7u);
    EXPECT_LE(s.framesIncomplete, 1u) << "of " << blocks << " blocks";
    std::cout << "slow camera link: controller blocks " << s.framesComplete + s.framesIncomplete
              << ", incomplete " << s.framesIncomplete << ", resent " << s.packetsResent << "\n";

    const auto report = client->finish();
    expectWholeRun(report, 4, 0.2, "the passive receiver on host 2");
    EXPECT_EQ(report.stats.at("lost"), 0u);
}

// The camera's link taken down during live capture: every call returns within the control timeout's
// tries, the controller keeps its last frame and a passive receiver on another host stays undamaged;
// once the link is back a new Start Live (control taken again) streams again, to both.
TEST(CameraLinkDown, callsReturnLastFramesStayAndANewStartLiveStreamsAgain) {
    SIMULATED_NETWORK(net, 3, 1500);
    constexpr std::uint32_t w = 256, h = 160;
    const int deviceId = 1160;
    const std::string group = testGroup(7);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, w, h, 30, {"--multicast", "on", "--multicast-ip", group}));

    ControllerAndPassive road(*net);
    ASSERT_NO_FATAL_FAILURE(road.start(deviceId, group, 8.0));
    LiveCamera &master = *road.master;
    auto &client = road.client;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(master.nextFrame(5s)) << "frames before the link goes down";

    ASSERT_TRUE(net->setLink(0, false));
    const auto down = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    char *memory = nullptr;
    ASSERT_EQ(cameraCurrentBuffer(master.handle(), &memory), STATUS_SUCCESS);
    ASSERT_NE(memory, nullptr) << "the last frame is still given";
    const std::vector<std::uint8_t> last(memory, memory + master.frameBytes());
    EXPECT_TRUE(intactFrameNumber(last, w, h)) << "and it is whole";
    int ms = 0;
    auto [query, queryTook] =
        timed([&] { return cameraQueryDuration(master.handle(), DURATION_FIRMWARE_UPLOAD, &ms); });
    EXPECT_EQ(query, STATUS_TIMEOUT);
    EXPECT_LT(queryTook, kControlCallBound);
    ASSERT_EQ(cameraCurrentBuffer(master.handle(), &memory), STATUS_SUCCESS);
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), reinterpret_cast<const std::uint8_t *>(memory)))
        << "nothing new while the link is down";
    auto [stop, stopTook] = timed([&] { return cameraStopLive(master.handle(), 1); });
    EXPECT_EQ(stop, STATUS_TIMEOUT) << "the camera could not confirm the stop";
    EXPECT_LT(stopTook, kControlCallBound);
    // Down for longer than the camera's heartbeat timeout, as a pulled cable is.
    std::this_thread::sleep_until(down + 4s);

    ASSERT_TRUE(net->setLink(0, true));
    std::this_thread::sleep_for(200ms);
    auto [started, startTook] = timed([&] { return master.startLive(); });
    EXPECT_EQ(started, STATUS_SUCCESS);
    EXPECT_LT(startTook, kControlCallBound);
    for (int i = 0; i < 10; ++i) {
        auto frame = master.nextFrame(5s);
        ASSERT_TRUE(frame) << "frames after the link came back stopped after " << i;
        EXPECT_TRUE(intactFrameNumber(*frame, w, h));
    }
    // The passive receiver that watched through it saw no damaged frame, and frames again once the
    // controller streamed to the same port anew: after the pause its frame numbers jump, then run on.
    const auto report = client->finish();
    EXPECT_EQ(report.damaged, 0) << "the passive receiver shows no damaged frame";
    ASSERT_GE(report.frames.size(), 5u);
    std::size_t resumed = 0;
    for (std::size_t i = 1; i < report.frames.size() && resumed == 0; ++i) {
        const auto step = static_cast<std::int64_t>(report.frames[i]) - report.frames[i - 1];
        if (step < 1 || step > 3) resumed = i;
    }
    ASSERT_GT(resumed, 0u) << "no pause in the passive receiver's frames";
    EXPECT_GE(report.frames.size() - resumed, 5u)
        << "the passive receiver got frames again after the link came back";
}
