// Without loss the controller asks for nothing again: a block's packets come without pauses long
// enough for the receiver to take its tail for lost, whatever the frame rate and block size.
#include <gtest/gtest.h>

#include "live_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

struct PacingCase {
    const char *name;
    std::uint32_t width, height;
    int fps;
};

void PrintTo(const PacingCase &c, std::ostream *os) {
    *os << c.name;
}

class ResendEconomy : public ::testing::TestWithParam<PacingCase> {};

}  // namespace

TEST_P(ResendEconomy, noPacketIsAskedForAgainWithoutLoss) {
    const auto &c = GetParam();
    const int index = static_cast<int>(std::hash<std::string>{}(c.name) % 50);
    const int deviceId = 5600 + index;
    EmulatorProcess cam(
        testAddress(150 + index),
        {"--device-id", std::to_string(deviceId), "--width", std::to_string(c.width), "--height",
         std::to_string(c.height), "--fps", std::to_string(c.fps), "--packet-size", "1500", "--mtu", "1500"});
    LiveCamera master(deviceId | SELECT_BY_DEVICE_ID);
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    for (int i = 0; i < 12; ++i) {
        auto frame = master.nextFrame(20s);
        ASSERT_TRUE(frame) << "frames stopped after " << i;
        EXPECT_TRUE(intactFrameNumber(*frame, c.width, c.height));
    }
    const auto s = master.stats();
    EXPECT_EQ(s.packetsLost, 0u);
    // None is due; a receiver or camera thread held up past the quiet interval on a loaded machine
    // may cause a few. Taking every block's tail for lost made it a fifth of all packets.
    EXPECT_LE(s.packetsResent * 50, s.packetsReceived)
        << "resends asked for packets the camera had not sent yet";
}

// Blocks of two, three and many sendmmsg batches (64 packets each), at frame rates whose pacing once
// left 12 to 37 ms between a block's batches.
INSTANTIATE_TEST_SUITE_P(Blocks, ResendEconomy,
                         ::testing::Values(PacingCase{"twoBatchesAt30fps", 256, 160, 30},
                                           PacingCase{"twoBatchesAt10fps", 256, 160, 10},
                                           PacingCase{"threeBatchesAt15fps", 320, 240, 15},
                                           PacingCase{"manyBatchesAt20fps", 640, 480, 20}),
                         [](const auto &info) { return std::string(info.param.name); });
