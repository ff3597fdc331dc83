// Streams that restart and move: the controller's stable stream port, passive receivers that follow
// their stream (the controller restarting live capture, the stream moving to another port and packet
// size or the packet size alone, the camera restarting, with another image size too, the controller
// switching groups), and opens that fail at once, with
// their reason, when the camera does not stream to the virtual device's group.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>

#include "live_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

namespace {

// The default picture size: multicastCamera starts its cameras with it and the shared frame checks
// expect it, so frames of another size need a check of their own, as the image size test has for
// 320 x 200.
constexpr std::uint32_t kWidth = 256, kHeight = 160;
// The longest time a receiver may take to deliver a frame after a restart. resumeTime waits 5 s,
// well past this bound, so a slow receiver is told apart from one that stays frozen.
constexpr auto kResumeBound = 1s;

// The flag makes the library read the number as a device ID. The passive receivers are opened with
// a bare number instead, the camera ID of their virtual device.
constexpr std::uint32_t byDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

std::vector<std::string> multicastCamera(int deviceId, const std::string &group) {
    return {"--device-id",    std::to_string(deviceId),
            "--width",        std::to_string(kWidth),
            "--height",       std::to_string(kHeight),
            "--fps",          "30",
            "--packet-size",  "1500",
            "--multicast",    "on",
            "--multicast-ip", group};
}

// Takes `count` more frames and checks each is an intact test pattern image; the last frame's number.
std::optional<std::uint32_t> intactFrames(LiveCamera &camera, int count, const std::string &who) {
    // Stays empty when a frame did not come or the last one was damaged. A damaged frame before
    // that fails the test too, but the count goes on: with frame 1 damaged and frame 4 whole, the
    // caller still gets the number of frame 4.
    std::optional<std::uint32_t> last;
    for (int i = 0; i < count; ++i) {
        auto frame = camera.nextFrame(10s);
        EXPECT_TRUE(frame) << who << ": frame " << i << " did not come";
        if (!frame) return std::nullopt;
        last = intactFrameNumber(*frame, kWidth, kHeight);
        EXPECT_TRUE(last) << who << ": frame " << i << " is damaged";
    }
    return last;
}

// Takes the frames a receiver still holds once its stream stopped, so that the next frame is a new one;
// the number of the last of them.
std::optional<std::uint32_t> drain(LiveCamera &camera) {
    std::optional<std::uint32_t> last;
    // At 30 frames a second a frame is due about every 33 ms, so a gap of 150 ms means the stream
    // is quiet. The limit of 20 ends the loop even if the stream is still running.
    for (int i = 0; i < 20; ++i) {
        auto frame = camera.nextFrame(150ms);
        if (!frame) break;
        last = intactFrameNumber(*frame, kWidth, kHeight);
    }
    return last;
}

// How long after `since` the camera's next new frame came (nothing within 5 s); the frame checked whole.
std::optional<std::chrono::steady_clock::duration> resumeTime(LiveCamera &camera,
                                                              std::chrono::steady_clock::time_point since,
                                                              std::optional<std::uint32_t> &number) {
    // Two failures stay apart: no frame gives an empty result and leaves number untouched, while a
    // damaged frame gives a time and an empty number.
    auto frame = camera.nextFrame(5s);
    if (!frame) return std::nullopt;
    // Taken before the pixels are checked, so that the cost of the check does not count as a delay
    // of the receiver.
    const auto took = std::chrono::steady_clock::now() - since;
    number = intactFrameNumber(*frame, kWidth, kHeight);
    return took;
}

// The counters of a passive receiver in the refuse-incomplete or ignore-errors mode add up.
void expectCountersAddUp(const StreamStats &s, int errorHandling, std::uint64_t atLeastDelivered) {
    EXPECT_GE(s.framesDelivered, atLeastDelivered);
    EXPECT_EQ(s.packetsBad, 0u);
    EXPECT_LE(s.framesDelivered, s.framesComplete + s.framesIncomplete);
    // The refuse-incomplete mode must hand out nothing but whole frames, which makes the bound
    // tighter: 11 delivered with 10 complete and 2 incomplete pass the check above but fail here.
    if (errorHandling == ERROR_HANDLING_REFUSE_INCOMPLETE) {
        EXPECT_LE(s.framesDelivered, s.framesComplete);
    }
    // Being strict, this also fails for a receiver that counted nothing at all, as 0 is not
    // greater than 0.
    EXPECT_GT(s.packetsReceived, s.packetsLost);
}

}  // namespace

TEST(PassiveFollow, controllerRestartingLiveReachesBothReceiversWithinASecond) {
    const std::string group = testGroup(60);
    EmulatorProcess cam(testAddress(60), multicastCamera(3160, group));
    LiveCamera master(byDevice(3160));
    // The camera has to stream before the receivers open: a passive open of a camera that does not
    // stream fails at once, as the cases at the end of the file show.
    ASSERT_NO_FATAL_FAILURE(goLive(master, 0));

    AddedVirtualDevice addedA(virtualDevice(cam.ip(), group, 61, ERROR_HANDLING_REFUSE_INCOMPLETE));
    AddedVirtualDevice addedB(virtualDevice(cam.ip(), group, 62, ERROR_HANDLING_IGNORE_ERRORS));
    // Declared after the virtual devices, so the receivers are destroyed before them, and the
    // master and the camera go last.
    LiveCamera a(61), b(62);
    ASSERT_NO_FATAL_FAILURE(goLive(a, 0));
    ASSERT_NO_FATAL_FAILURE(goLive(b, 0));
    ASSERT_TRUE(intactFrames(a, 5, "a"));
    ASSERT_TRUE(intactFrames(b, 5, "b"));
    RawController reader(cam.ip());
    const auto port = reader.read(reg::SCP0);
    ASSERT_TRUE(port && *port != 0);

    // The second round restarts the stream under receivers that have already followed it once, so
    // state left over from the first follow would show.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        ASSERT_EQ(cameraStopLive(master.handle(), 1), STATUS_SUCCESS);
        // Long enough for the receivers to find the stream quiet and read the camera's registers.
        std::this_thread::sleep_for(800ms);
        // Without this, resumeTime could take a frame from before the stop and report a resume
        // that did not happen.
        const std::optional<std::uint32_t> lastBefore[2] = {drain(a), drain(b)};
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
        // Both times count from the same start, and b is looked at after a, so the time of b
        // includes the wait for a and can come out too long but not too short.
        for (int i = 0; i < 2; ++i) {
            std::optional<std::uint32_t> number;
            auto took = resumeTime(i == 0 ? a : b, started, number);
            ASSERT_TRUE(took) << "a receiver stayed frozen";
            reportTiming(std::string(i == 0 ? "a" : "b") + " resumed after Start Live", *took);
            EXPECT_LT(*took, kResumeBound);
            ASSERT_TRUE(number) << "the first frame after the restart is whole";
            // The camera process runs on through the restart and so does its frame numbering,
            // which makes a higher number the proof of a new frame.
            if (lastBefore[i]) {
                EXPECT_GT(*number, *lastBefore[i]) << "a frame sent after the restart";
            }
        }
        EXPECT_EQ(reader.read(reg::SCP0), port) << "the same stream port on every Start Live";
        ASSERT_TRUE(intactFrames(a, 5, "a"));
        ASSERT_TRUE(intactFrames(b, 5, "b"));
    }
    // At least 17 frames were taken from each receiver: 5 at first, then 1 by resumeTime and 5
    // more in each of the two rounds. The bound of 15 lies just below.
    expectCountersAddUp(a.stats(), ERROR_HANDLING_REFUSE_INCOMPLETE, 15);
    expectCountersAddUp(b.stats(), ERROR_HANDLING_IGNORE_ERRORS, 15);
}

TEST(PassiveFollow, streamMovingToAnotherPortAndPacketSizeIsFollowed) {
    const std::string group = testGroup(63);
    EmulatorProcess cam(testAddress(63), multicastCamera(3163, group));
    RawController controller(cam.ip());
    ASSERT_TRUE(controller.startStream(parseAddress(group), freePort(), 1500));
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 63, ERROR_HANDLING_REFUSE_INCOMPLETE));
    LiveCamera passive(63);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_TRUE(intactFrames(passive, 5, "before the move"));
    const auto before = passive.stats();

    ASSERT_TRUE(controller.write({{reg::ACQUISITION_STOP, 1}, {reg::SCP0, 0}}));
    std::this_thread::sleep_for(300ms);
    drain(passive);
    std::uint16_t moved = freePort();
    const auto started = std::chrono::steady_clock::now();
    // At three bytes a pixel an image has 122880 bytes, which needs at least 82 packets of 1500
    // bytes, or at least 31 of 4000. A receiver that kept the old packet size could not put the
    // image together, so the intact check covers the size as well.
    ASSERT_TRUE(controller.startStream(parseAddress(group), moved, 4000));
    std::optional<std::uint32_t> number;
    auto took = resumeTime(passive, started, number);
    ASSERT_TRUE(took) << "the receiver did not follow the stream to port " << moved;
    reportTiming("resumed on the new port and packet size", *took);
    EXPECT_LT(*took, kResumeBound);
    EXPECT_TRUE(number);
    ASSERT_TRUE(intactFrames(passive, 5, "after the move"));
    const auto after = passive.stats();
    // Six frames came since: 1 taken by resumeTime and 5 after it. Had following the stream reset
    // the counters, the frames from before the move would be missing here.
    EXPECT_GE(after.framesComplete, before.framesComplete + 6) << "the counters go on adding up";
    EXPECT_GE(after.packetsReceived, before.packetsReceived);
    expectCountersAddUp(after, ERROR_HANDLING_REFUSE_INCOMPLETE, 11);
}

TEST(PassiveFollow, cameraRestartWithTheSameSettingsReachesTheReceivers) {
    const std::string group = testGroup(65);
    const auto options = multicastCamera(3165, group);
    std::optional<EmulatorProcess> cam;
    cam.emplace(testAddress(65), options);
    std::optional<LiveCamera> master;
    master.emplace(byDevice(3165));
    ASSERT_NO_FATAL_FAILURE(goLive(*master, 0));

    AddedVirtualDevice addedA(virtualDevice(cam->ip(), group, 65, ERROR_HANDLING_REFUSE_INCOMPLETE));
    AddedVirtualDevice addedB(virtualDevice(cam->ip(), group, 66, ERROR_HANDLING_IGNORE_ERRORS));
    LiveCamera a(65), b(66);
    ASSERT_EQ(a.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(b.openStatus(), STATUS_SUCCESS);
    ASSERT_TRUE(intactFrames(a, 10, "a"));
    ASSERT_TRUE(intactFrames(b, 10, "b"));
    // Frame numbers near 50 when it dies: the restarted camera's ids 1, 2, ... lie close behind them,
    // where packets count as late ones of the old stream unless the pause tells the restart.
    std::optional<std::uint32_t> number;
    // Frames are taken one at a time so the loop can stop right at 50. The limit of 100 ends it if
    // the numbers do not rise, and the check below also refuses an overshoot to 64 or more.
    for (int i = 0; i < 100 && (!number || *number < 50); ++i) number = intactFrames(a, 1, "a");
    ASSERT_TRUE(number && *number >= 50 && *number < 64) << "frame " << number.value_or(0);

    // The camera dies and comes back; the master opens it again and starts live. The new camera's
    // block ids begin anew, close behind the old ones.
    cam->stop(SIGKILL);
    // The old master closes while no camera runs, so nothing it sends on closing can reach the new
    // process that takes over the same address.
    master.reset();
    drain(a);
    drain(b);
    cam.emplace(testAddress(65), options);
    master.emplace(byDevice(3165));
    ASSERT_EQ(master->openStatus(), STATUS_SUCCESS);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(master->startLive(), STATUS_SUCCESS);
    for (auto *camera : {&a, &b}) {
        std::optional<std::uint32_t> number;
        auto took = resumeTime(*camera, started, number);
        ASSERT_TRUE(took) << "a receiver stayed frozen after the camera restart";
        reportTiming(std::string(camera == &a ? "a" : "b") + " resumed after the camera restart", *took);
        // Counting from the start at 30 frames a second, the new camera gets to about 30 in the
        // one second allowed, well under 60.
        if (number) {
            EXPECT_LT(*number, 60u) << "a frame of the restarted camera, whose numbers begin anew";
        }
        EXPECT_LT(*took, kResumeBound);
        EXPECT_TRUE(number);
    }
    ASSERT_TRUE(intactFrames(a, 5, "a"));
    ASSERT_TRUE(intactFrames(b, 5, "b"));
    expectCountersAddUp(a.stats(), ERROR_HANDLING_REFUSE_INCOMPLETE, 15);
    expectCountersAddUp(b.stats(), ERROR_HANDLING_IGNORE_ERRORS, 15);
}

TEST(PassiveFollow, packetSizeChangingAloneIsFollowedWithinASecond) {
    const std::string group = testGroup(74);
    EmulatorProcess cam(testAddress(74), multicastCamera(3174, group));
    // Two masters one after the other on the same group and stream port, the first with jumbo packets.
    auto startMaster = [](const char *packetSize, double seconds) {
        ::setenv("ORVYN_PACKET_SIZE", packetSize, 1);
        // The masters are processes of their own because the packet size comes from the
        // environment. The child inherits the variable when it is started, and taking it away
        // right after keeps it from the receiver in this process.
        auto master = std::make_unique<ReceiverProcess>(byDevice(3174), seconds);
        ::unsetenv("ORVYN_PACKET_SIZE");
        return master;
    };
    auto master = startMaster("8192", 2.0);
    ASSERT_TRUE(master->waitLive());
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 74, ERROR_HANDLING_REFUSE_INCOMPLETE));
    LiveCamera passive(74);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_TRUE(intactFrames(passive, 5, "packets of 8192 bytes"));
    master->finish();
    drain(passive);
    const auto before = passive.stats();

    master = startMaster("1500", 3.0);
    ASSERT_TRUE(master->waitLive());
    // Here the clock starts once the master is live, not before its start, which leaves the launch
    // of its process out of the measured time.
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::uint32_t> number;
    auto took = resumeTime(passive, started, number);
    ASSERT_TRUE(took) << "the receiver did not follow the stream to packets of 1500 bytes";
    reportTiming("resumed on packets of 1500 bytes", *took);
    EXPECT_LT(*took, kResumeBound);
    EXPECT_TRUE(number);
    ASSERT_TRUE(intactFrames(passive, 5, "packets of 1500 bytes"));
    const auto after = passive.stats();
    EXPECT_GE(after.framesComplete, before.framesComplete + 6) << "the counters go on adding up";
    master->finish();
}

TEST(PassiveFollow, cameraRestartWithAnotherImageSizeIsFollowedAndNeverOverflowsTheMemory) {
    const std::string group = testGroup(75);
    // Larger on purpose: 320 x 200 x 3 = 192000 bytes do not fit the 122880 bytes of a 256 x 160
    // image, so a receiver that went on writing into the old memory would run past its end.
    constexpr std::uint32_t kNewWidth = 320, kNewHeight = 200;
    auto options = multicastCamera(3175, group);
    std::optional<EmulatorProcess> cam;
    cam.emplace(testAddress(75), options);
    std::optional<LiveCamera> master;
    master.emplace(byDevice(3175));
    ASSERT_NO_FATAL_FAILURE(goLive(*master, 0));
    AddedVirtualDevice added(virtualDevice(cam->ip(), group, 75, ERROR_HANDLING_IGNORE_ERRORS));
    LiveCamera passive(75);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_TRUE(intactFrames(passive, 5, "before the restart"));

    // The camera comes back with a larger image; the master opens it again and starts live.
    cam->stop(SIGKILL);
    master.reset();
    drain(passive);
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
        if (options[i] == "--width") options[i + 1] = std::to_string(kNewWidth);
        if (options[i] == "--height") options[i + 1] = std::to_string(kNewHeight);
    }
    cam.emplace(testAddress(75), options);
    master.emplace(byDevice(3175));
    ASSERT_EQ(master->openStatus(), STATUS_SUCCESS);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(master->startLive(), STATUS_SUCCESS);

    // The sensor information gives the new size once the stream is followed; the old memory, too small
    // for the new frames, receives none of them.
    SensorInfo sensor{};
    const auto deadline = started + 5s;
    // The size is polled because frames cannot show the change: none of the new size is delivered
    // until larger memory is active, so resumeTime would find nothing.
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(cameraReadSensorInfo(passive.handle(), &sensor), STATUS_SUCCESS);
        if (sensor.maxWidth == kNewWidth) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sensor.maxWidth, kNewWidth) << "the receiver did not follow the new image size";
    EXPECT_EQ(sensor.maxHeight, kNewHeight);
    reportTiming("the new image size followed", std::chrono::steady_clock::now() - started);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kResumeBound);
    std::this_thread::sleep_for(100ms);  // frames of the new size are there by now
    char *current = nullptr;
    EXPECT_EQ(cameraCurrentBuffer(passive.handle(), &current), STATUS_INVALID_PARAMETER)
        << "a frame larger than the image memory is refused";
    EXPECT_EQ(current, nullptr);

    // Memory of the new size takes the new frames whole.
    char *memory = nullptr;
    int id = 0;
    ASSERT_EQ(cameraAllocateBuffer(passive.handle(), kNewWidth, kNewHeight, 24, &memory, &id),
              STATUS_SUCCESS);
    ASSERT_EQ(cameraActivateBuffer(passive.handle(), memory, id), STATUS_SUCCESS);
    // Polling every 5 ms meets the same image several times, as a new one is due about every 33
    // ms. The set holds each frame number once, so 5 entries are 5 different frames.
    std::set<std::uint32_t> numbers;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         numbers.size() < 5 && std::chrono::steady_clock::now() < until;) {
        current = nullptr;
        ASSERT_EQ(cameraCurrentBuffer(passive.handle(), &current), STATUS_SUCCESS);
        if (current) {
            const std::span image(reinterpret_cast<const std::uint8_t *>(current),
                                  std::size_t{kNewWidth} * kNewHeight * 3);
            const auto number = intactFrameNumber(image, kNewWidth, kNewHeight);
            ASSERT_TRUE(number) << "a frame of the new size is damaged";
            numbers.insert(*number);
            FrameInfo info{};
            // A newer frame may have come since the image was looked up, so the checks keep to
            // values that do not change from frame to frame.
            ASSERT_EQ(cameraGetFrameInfo(passive.handle(), &info, sizeof info), STATUS_SUCCESS);
            EXPECT_EQ(info.width, kNewWidth);
            EXPECT_EQ(info.height, kNewHeight);
            // The camera's clock and frame rate, through its description as for a controller.
            EXPECT_EQ(info.tickFrequency, 1000000000u);
            EXPECT_EQ(info.frameRate, 30u);
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(numbers.size(), 5u) << "frames of the new size did not come";
    cameraReleaseBuffer(passive.handle(), memory, id);
}

TEST(PassiveFollow, controllerSwitchingGroupsLeavesTheReceiverOnItsGroupAndIsLoggedOnce) {
    const std::string group = testGroup(67), other = testGroup(68);
    EmulatorProcess cam(testAddress(67), multicastCamera(3167, group));
    LiveCamera master(byDevice(3167));
    ASSERT_NO_FATAL_FAILURE(goLive(master, 0));
    AddedVirtualDevice addedA(virtualDevice(cam.ip(), group, 67, ERROR_HANDLING_REFUSE_INCOMPLETE));
    AddedVirtualDevice addedB(virtualDevice(cam.ip(), group, 68, ERROR_HANDLING_REFUSE_INCOMPLETE));
    LiveCamera passive(67);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_TRUE(intactFrames(passive, 5, "passive"));
    // A second receiver in its own process, logging.
    ::setenv("ORVYN_LOG", "1", 1);
    // Its 5 s have to span the switch to the other group, the 1.5 s without frames and the switch
    // back, so that the log covers the whole detour.
    ReceiverProcess logged(68, 5.0);
    ::unsetenv("ORVYN_LOG");
    ASSERT_TRUE(logged.waitLive());

    auto address = addressBytes(other);
    ASSERT_EQ(cameraStopLive(master.handle(), 1), STATUS_SUCCESS);
    drain(passive);
    ASSERT_EQ(cameraMulticastControl(byDevice(3167), MC_SET_MULTICAST_IP, address.data(), 4), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    // Longer than kResumeBound, so a receiver that wrongly followed the stream to the other group
    // would have delivered by then.
    EXPECT_FALSE(passive.nextFrame(1500ms)) << "no frames while the camera streams to another group";

    address = addressBytes(group);
    ASSERT_EQ(cameraStopLive(master.handle(), 1), STATUS_SUCCESS);
    ASSERT_EQ(cameraMulticastControl(byDevice(3167), MC_SET_MULTICAST_IP, address.data(), 4), STATUS_SUCCESS);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    std::optional<std::uint32_t> number;
    auto took = resumeTime(passive, started, number);
    ASSERT_TRUE(took) << "frames again once the camera streams to the group";
    EXPECT_LT(*took, kResumeBound);
    EXPECT_TRUE(number);

    const auto r = logged.finish();
    EXPECT_EQ(r.damaged, 0);
    const std::string line = "is streaming to group " + other + "; keeping group " + group + " (no frames)";
    std::size_t count = 0;
    // Searching on from at + 1 finds repeats as well; a message written on each look at the camera
    // would give a count above 1.
    for (auto at = r.stderrText.find(line); at != std::string::npos; at = r.stderrText.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << r.stderrText;
}

// ---- The stable stream port ----

struct PortCase {
    const char *name;
    bool taken;
};

void PrintTo(const PortCase &c, std::ostream *os) {
    *os << c.name;
}

class StableStreamPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(StableStreamPort, isOrvynStreamPortOrTheNextFreeOneLogged) {
    const PortCase &c = GetParam();
    EmulatorProcess cam(testAddress(72), {"--device-id", "3172", "--width", "64", "--height", "48"});
    const std::uint16_t wanted = freePort();
    ASSERT_NE(wanted, 0);
    // Declared outside the if so that the socket keeps the port bound until the test ends; the one
    // returned by bind lives just for that statement.
    std::optional<orvyn::net::UdpSocket> holder;
    if (c.taken)
        if (auto bound = orvyn::net::UdpSocket::bind({0x7F000001, wanted})) holder = std::move(*bound);
    ASSERT_EQ(holder.has_value(), c.taken);

    ::setenv("ORVYN_STREAM_PORT", std::to_string(wanted).c_str(), 1);
    ::setenv("ORVYN_LOG", "1", 1);
    ReceiverProcess master(byDevice(3172), 1.0);
    ::unsetenv("ORVYN_LOG");
    ::unsetenv("ORVYN_STREAM_PORT");
    ASSERT_TRUE(master.waitLive());
    RawController reader(cam.ip());
    // Read while the master still streams, because its end may close the channel and clear the
    // port.
    const auto port = reader.read(reg::SCP0);
    const auto r = master.finish();
    EXPECT_FALSE(r.frames.empty()) << r.stderrText;
    ASSERT_TRUE(port);
    const std::string line = "stream port " + std::to_string(wanted) + " is taken";
    if (c.taken) {
        // The search for a free port goes upwards within a span of 64: with 40000 wanted and
        // taken, 40001 to 40063 pass.
        EXPECT_GT(*port, wanted);
        EXPECT_LT(*port, wanted + 64u);
        EXPECT_NE(r.stderrText.find(line), std::string::npos) << r.stderrText;
        EXPECT_NE(r.stderrText.find("using " + std::to_string(*port)), std::string::npos) << r.stderrText;
    } else {
        EXPECT_EQ(*port, wanted);
        EXPECT_EQ(r.stderrText.find(line), std::string::npos) << r.stderrText;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StableStreamPort,
                         ::testing::Values(PortCase{"free", false}, PortCase{"takenOnThisHost", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Opens that fail at once ----

enum class Elsewhere { NotStreaming, Unicast, OtherGroup };

struct FailFastCase {
    const char *name;
    Elsewhere where;
    int status;
};

void PrintTo(const FailFastCase &c, std::ostream *os) {
    *os << c.name;
}

class PassiveOpenFailsFast : public ::testing::TestWithParam<FailFastCase> {};

TEST_P(PassiveOpenFailsFast, withAStatusAndALogLineThatNameTheReason) {
    const FailFastCase &c = GetParam();
    const std::string group = testGroup(70), other = testGroup(71);
    EmulatorProcess cam(testAddress(70), multicastCamera(3170, group));
    RawController controller(cam.ip());
    std::string reason = "is not streaming";
    if (c.where == Elsewhere::Unicast) {
        ASSERT_TRUE(controller.startStream(0x7F000001, freePort(), 1500));
        reason = "is streaming unicast to 127.0.0.1";
    } else if (c.where == Elsewhere::OtherGroup) {
        ASSERT_TRUE(controller.startStream(parseAddress(other), freePort(), 1500));
        reason = "is streaming to group " + other;
    }
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 70, ERROR_HANDLING_REFUSE_INCOMPLETE));

    // Repeated so that a failed open is shown to leave nothing behind that slows the next one or
    // changes its status. The word is set anew each time because cameraOpen gets its address and
    // may write to it.
    for (int i = 0; i < 3; ++i) {
        std::uint32_t word = 70;
        auto [status, took] = timed([&] { return cameraOpen(&word, nullptr); });
        reportTiming(std::string(c.name) + ": open failed", took);
        EXPECT_EQ(status, c.status);
        EXPECT_LT(took, 100ms);
    }
    ::setenv("ORVYN_LOG", "1", 1);
    ReceiverProcess logged(70, 1.0);
    ::unsetenv("ORVYN_LOG");
    EXPECT_FALSE(logged.waitLive());
    const auto r = logged.finish();
    EXPECT_EQ(r.openStatus, c.status);
    EXPECT_NE(r.stderrText.find(reason + ", not to group " + group), std::string::npos) << r.stderrText;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassiveOpenFailsFast,
    ::testing::Values(FailFastCase{"notStreaming", Elsewhere::NotStreaming, STATUS_NO_STREAM},
                      FailFastCase{"unicast", Elsewhere::Unicast, STATUS_STREAM_ELSEWHERE},
                      FailFastCase{"otherGroup", Elsewhere::OtherGroup, STATUS_STREAM_ELSEWHERE}),
    [](const auto &info) { return std::string(info.param.name); });
