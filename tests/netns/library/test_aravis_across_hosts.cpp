// Aravis on another simulated host than orvyn-camera, on a 1500-byte path while the camera starts with
// 576-byte packets: Aravis, told to size its packets, finds the path's 1500 with test packets
// (GevSCPSFireTestPacket and GevSCPSDoNotFragment, Booleans as it expects them; as Integers it keeps the
// size it found), sets a region of the sensor, and gets every frame.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "network_support.h"

using namespace orvyn::testing;

namespace {

// A counter arv-camera-test prints at its end ("n_completed_buffers    = 40"); -1 when absent.
long long counter(const std::string &output, const std::string &name) {
    const std::regex line("(^|\n)" + name + " += ([0-9]+)");
    std::smatch m;
    return std::regex_search(output, m, line) ? std::stoll(m[2]) : -1;
}

}  // namespace

TEST(NetworkAravis, sizesItsPacketsToThePathSetsARegionAndGetsEveryFrame) {
    SIMULATED_NETWORK(net, 2, 1500);
    const std::string tool = findTool("arv-camera-test-0.8");
    ASSERT_FALSE(tool.empty()) << "arv-camera-test-0.8 is missing (aravis-tools)";
    CameraOnHost cam(
        *net, 0,
        {"--device-id", "7101", "--width", "640", "--height", "480", "--fps", "20", "--packet-size", "576"});
    const auto r =
        net->host(1).run({tool, "-n", cam.ip(), "-w", "320", "-h", "240", "-j", "always", "--duration=2"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("payload                = 230400 bytes"), std::string::npos)
        << "the region 320x240 RGB8 was not set:\n"
        << r.output;
    const std::regex packetSize("gv packet size += ([0-9]+) bytes");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, packetSize)) << r.output;
    EXPECT_EQ(std::stoi(m[1]), 1500) << "Aravis did not find the path's packet size";
    EXPECT_GE(counter(r.output, "n_completed_buffers"), 10) << r.output;
    for (const char *zero : {"n_failures", "n_timeouts", "n_missing_frames", "n_size_mismatch_errors"})
        EXPECT_EQ(counter(r.output, zero), 0) << zero << "\n" << r.output;
}
