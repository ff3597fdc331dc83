// Real packet loss: orvyn-camera and the library inside a network namespace of the test's own, where
// nftables drops a share of the camera's stream packets (resent ones alike) at random. The controller
// keeps its frames whole through resends as far as its resend budget reaches; every error-handling
// mode of a virtual device keeps its definition; no call hangs and nothing grows.
#include <gtest/gtest.h>

#include <iostream>

#include "live_support.h"
#include "resilience_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t byDevice(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

std::vector<std::string> cameraArgs(int deviceId, std::uint32_t width, std::uint32_t height, int fps,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--device-id",   std::to_string(deviceId),
                               "--width",       std::to_string(width),
                               "--height",      std::to_string(height),
                               "--fps",         std::to_string(fps),
                               "--packet-size", "1500",
                               "--mtu",         "1500"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Resident memory may move by this much between a warmed-up stream and its end (allocator arenas,
// page cache of the test pattern table); a frame slot leaked per block would pass it within seconds.
constexpr std::size_t kResidentSlack = 16u << 20;

// The share of stream packets the rule dropped is near what it was told (loose: a few hundred drops).
LossyNamespace::Counted expectDropShare(const LossyNamespace &ns, int percent) {
    auto counted = ns.counted();
    EXPECT_TRUE(counted) << "the nftables counters of the loss rule";
    if (!counted) return {};
    EXPECT_GT(counted->sent, 500u) << "the rule sees the stream";
    const double share = static_cast<double>(counted->dropped) / static_cast<double>(counted->sent);
    EXPECT_GE(share, percent / 100.0 / 4) << counted->dropped << " of " << counted->sent << " dropped";
    EXPECT_LE(share, percent / 100.0 * 2.5) << counted->dropped << " of " << counted->sent << " dropped";
    std::cout << "nft: " << counted->dropped << " of " << counted->sent << " stream packets dropped ("
              << share * 100 << " %)\n";
    return *counted;
}

}  // namespace

// ---- The controller under loss: resends make blocks whole within its budget ----

// The controller's budget (FrameAssembler defaults): what is missing is asked for again 1 ms after a
// gap shows, then every 10 ms, 3 rounds in all; a block is given up after those, after 200 ms, or 3
// blocks behind. The rule drops resent packets alike. A block of 256 x 160 RGB8 in 1500-byte packets
// has 84 payload packets in two sendmmsg batches (64, then 20 with the trailer 3 ms later); the first
// round comes before the second batch, so a gap there gets all 3 rounds (lost for good with p^4), a
// gap in the second batch only 2 (p^3). A block ends incomplete with about 64 p^4 + 20 p^3:
// 1 %: 2e-5, 5 %: 3e-3, 20 %: 0.26 (77 % of blocks whole; without resends 0.8^84, none).
// So at 1 % and 5 % all blocks end whole (room is left for a receiver thread starved on a loaded
// machine), at 20 % most do; never is an incomplete frame delivered, and frames keep coming.
struct ControllerLoss {
    const char *name;
    int percent;
    double minCompleteShare;
};

void PrintTo(const ControllerLoss &c, std::ostream *os) {
    *os << c.name;
}

class ControllerUnderLoss : public ::testing::TestWithParam<ControllerLoss> {};

TEST_P(ControllerUnderLoss, deliversOnlyWholeFramesAndResendsMakeBlocksWhole) {
    const auto &c = GetParam();
    std::string why;
    auto ns = LossyNamespace::enter(why);
    if (!ns) GTEST_SKIP() << why;
    constexpr std::uint32_t w = 256, h = 160;
    const int deviceId = 5100 + c.percent;
    EmulatorProcess cam(testAddress(1), cameraArgs(deviceId, w, h, 30));
    std::string error;
    ASSERT_TRUE(ns->dropStream(cam.ip(), processPort(), c.percent, error)) << error;

    std::optional<LiveCamera> master;
    master.emplace(byDevice(deviceId));
    ASSERT_EQ(master->openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master->startLive(), STATUS_SUCCESS);

    std::vector<std::uint32_t> numbers;
    std::optional<ProcessResources> warm;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
        auto [frame, took] = timed([&] { return master->nextFrame(2s); });
        ASSERT_TRUE(frame) << "frames stopped after " << numbers.size();
        EXPECT_LT(took, 2s + kControlCallBound);
        auto n = intactFrameNumber(*frame, w, h);
        ASSERT_TRUE(n) << "frame " << numbers.size() << " delivered with damage";
        if (!numbers.empty()) {
            EXPECT_GT(*n, numbers.back()) << "frames go forward";
        }
        numbers.push_back(*n);
        if (!warm && std::chrono::steady_clock::now() - start > 1s) warm = processResources();
    }
    const auto s = master->stats();
    const auto end = processResources();
    ASSERT_TRUE(warm);
    expectResourcesLevel(*warm, end, kResidentSlack);

    const std::uint64_t ended = s.framesComplete + s.framesIncomplete;
    ASSERT_GE(ended, 100u) << "the stream ran";
    EXPECT_GE(static_cast<double>(s.framesComplete), c.minCompleteShare * static_cast<double>(ended))
        << s.framesIncomplete << " of " << ended << " blocks ended incomplete";
    EXPECT_GT(s.packetsResent, 0u);
    EXPECT_EQ(s.packetsBad, 0u);
    // Counters add up: a delivered frame is a complete block; every block that ended was delivered or
    // dropped, and nearly no block was skipped whole (that needs all its 86 packets lost).
    EXPECT_LE(s.framesDelivered, s.framesComplete);
    const auto accounted = s.framesDelivered + s.framesDropped;
    EXPECT_GE(accounted, ended);
    EXPECT_LE(accounted, ended + 2) << "blocks skipped whole";
    EXPECT_GE(s.packetsLost, s.framesIncomplete) << "an incomplete block misses at least one packet";
    EXPECT_GE(numbers.size() * 2, static_cast<std::size_t>(numbers.back() - numbers.front()))
        << "most blocks reach the program";
    const auto counted = expectDropShare(*ns, c.percent);
    // A packet that arrives on a resend answers one the rule dropped; only a few more may come when a
    // thread is held up on a loaded machine.
    EXPECT_LE(s.packetsResent, counted.dropped + s.packetsReceived / 50) << "resends of packets not lost";
    std::cout << "controller at " << c.percent << " %: blocks " << ended << ", complete " << s.framesComplete
              << ", incomplete " << s.framesIncomplete << ", delivered " << s.framesDelivered << ", resent "
              << s.packetsResent << ", lost " << s.packetsLost << ", frames checked " << numbers.size()
              << "\n";

    auto [stopped, stopTook] = timed([&] { return cameraStopLive(master->handle(), 1); });
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_LT(stopTook, kControlCallBound);
    auto [closed, closeTook] = timed([&] {
        master.reset();
        return true;
    });
    EXPECT_TRUE(closed);
    EXPECT_LT(closeTook, kControlCallBound);
}

INSTANTIATE_TEST_SUITE_P(Levels, ControllerUnderLoss,
                         ::testing::Values(ControllerLoss{"onePercent", 1, 0.99},
                                           ControllerLoss{"fivePercent", 5, 0.98},
                                           ControllerLoss{"twentyPercent", 20, 0.6}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Virtual devices under loss: each error-handling mode keeps its definition ----

// A bare controller that never asks for resends streams 64 x 48 RGB8 (7 payload packets a block) at
// 50 fps to a group, so each virtual device sees exactly what the rule left: at 1 % about one block in
// 14 has a hole, at 20 % one in five is whole (0.8^7), enough for every mode to show what it does.
struct PassiveLoss {
    const char *name;
    int errorHandling;
    int percent;
};

void PrintTo(const PassiveLoss &c, std::ostream *os) {
    *os << c.name;
}

class PassiveUnderLoss : public ::testing::TestWithParam<PassiveLoss> {};

TEST_P(PassiveUnderLoss, errorHandlingKeepsItsDefinition) {
    const auto &c = GetParam();
    std::string why;
    auto ns = LossyNamespace::enter(why);
    if (!ns) GTEST_SKIP() << why;
    constexpr std::uint32_t w = 64, h = 48, packetSize = 1500;
    const int deviceId = 5200 + c.errorHandling * 100 + c.percent;
    const std::string group = testGroup(2);
    EmulatorProcess cam(testAddress(2), cameraArgs(deviceId, w, h, 50, {"--heartbeat-ms", "60000"}));
    std::string error;
    ASSERT_TRUE(ns->dropStream(cam.ip(), processPort(), c.percent, error)) << error;

    RawController controller(cam.ip());
    ASSERT_TRUE(controller.startStream(parseAddress(group), freePort(), packetSize));
    const int cameraId = 60 + c.errorHandling;
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, cameraId, c.errorHandling));
    std::optional<LiveCamera> passive;
    passive.emplace(static_cast<std::uint32_t>(cameraId));
    ASSERT_EQ(passive->openStatus(), STATUS_SUCCESS) << "multicast reaches a virtual device in the namespace";
    ASSERT_EQ(passive->startLive(), STATUS_SUCCESS);

    std::vector<std::vector<std::uint8_t>> frames;
    std::optional<ProcessResources> warm;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 3500ms) {
        auto [frame, took] = timed([&] { return passive->nextFrame(500ms); });
        EXPECT_LT(took, 500ms + kControlCallBound);
        if (frame) frames.push_back(std::move(*frame));
        if (!warm && std::chrono::steady_clock::now() - start > 1s) warm = processResources();
    }
    const auto s = passive->stats();
    const auto end = processResources();
    ASSERT_TRUE(warm);
    expectResourcesLevel(*warm, end, kResidentSlack);

    const std::uint64_t ended = s.framesComplete + s.framesIncomplete;
    ASSERT_GE(ended, 100u) << "the stream reached the virtual device";
    EXPECT_EQ(s.packetsBad, 0u);
    EXPECT_LE(s.framesDelivered, ended);
    expectErrorHandlingHolds(c.errorHandling, frames, s, PatternTable(w, h, packetSize, 1500));
    expectDropShare(*ns, c.percent);
    std::cout << "mode " << c.errorHandling << " at " << c.percent << " %: blocks " << ended << ", complete "
              << s.framesComplete << ", delivered " << s.framesDelivered << ", lost " << s.packetsLost
              << ", incomplete " << s.framesIncomplete << ", frames checked " << frames.size() << "\n";

    auto [closed, closeTook] = timed([&] {
        passive.reset();
        return true;
    });
    EXPECT_TRUE(closed);
    EXPECT_LT(closeTook, kControlCallBound);
}

INSTANTIATE_TEST_SUITE_P(ModesAndLevels, PassiveUnderLoss,
                         ::testing::Values(PassiveLoss{"refuseIncompleteOnePercent", 1, 1},
                                           PassiveLoss{"refuseIncompleteFivePercent", 1, 5},
                                           PassiveLoss{"refuseIncompleteTwentyPercent", 1, 20},
                                           PassiveLoss{"ignoreImageErrorsOnePercent", 2, 1},
                                           PassiveLoss{"ignoreImageErrorsFivePercent", 2, 5},
                                           PassiveLoss{"ignoreImageErrorsTwentyPercent", 2, 20},
                                           PassiveLoss{"mergeReleaseOnCompleteOnePercent", 3, 1},
                                           PassiveLoss{"mergeReleaseOnCompleteFivePercent", 3, 5},
                                           PassiveLoss{"mergeReleaseOnCompleteTwentyPercent", 3, 20},
                                           PassiveLoss{"mergeReleaseOnNewImageOnePercent", 4, 1},
                                           PassiveLoss{"mergeReleaseOnNewImageFivePercent", 4, 5},
                                           PassiveLoss{"mergeReleaseOnNewImageTwentyPercent", 4, 20}),
                         [](const auto &info) { return std::string(info.param.name); });
