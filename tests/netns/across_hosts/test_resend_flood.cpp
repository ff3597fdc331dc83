// A host that floods the camera with PACKETRESEND requests as fast as it can, blind (every block id in
// turn, each for all its packets), while a controller and two passive receivers on hosts of their own
// stream from it: the camera serves its stream's receivers within its resend budget only, so each of
// them keeps its frames, and its log counts what it refused.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include "lan_support.h"
#include "net/ipv4.h"
#include "protocol/gvcp.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

// Sends PACKETRESEND requests to the camera on host 0 from `source` on host `h` until `stop`; returns
// how many went out.
std::uint64_t floodResends(const SimulatedNetwork &net, int h, const std::string &source,
                           const std::atomic<bool> &stop) {
    InsideNamespace inside(net.host(h));
    if (!inside.inside()) return 0;
    auto socket = orvyn::net::UdpSocket::bind({orvyn::net::parseIpv4(source).value_or(0), 0});
    if (!socket) return 0;
    const orvyn::net::Endpoint camera{net.addressValue(0), processPort()};
    std::array<std::uint8_t, orvyn::protocol::GVCP_MAX_DATAGRAM> buffer{};
    std::uint64_t sent = 0;
    for (std::uint16_t block = 1; !stop.load(std::memory_order_relaxed); block = block % 1000 + 1) {
        const orvyn::protocol::PacketResendRequest request{
            static_cast<std::uint16_t>(block), 0, false, block, 0, 0xFFFFFF};
        const std::size_t n = orvyn::protocol::encodePacketResend(request, buffer);
        if (socket->sendTo(std::span(buffer).first(n), camera)) ++sent;
    }
    return sent;
}

struct FloodCase {
    const char *name;
    bool offSubnet;           // the flooding host sends from an address off the camera's subnet
    const char *refusedText;  // what the camera's log counts of it
};

void PrintTo(const FloodCase &c, std::ostream *os) {
    *os << c.name;
}

class ResendFlood : public ::testing::TestWithParam<FloodCase> {};

// Frames of one receiver's run: none damaged, and at least 90 % of what the camera sent meanwhile.
void expectKeptItsFrames(const ReceiverReport &r, double seconds, int fps, const std::string &who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(r.openStatus, 0) << r.stderrText;
    EXPECT_EQ(r.damaged, 0) << "frames delivered with damage";
    EXPECT_GE(static_cast<double>(r.frames.size()), 0.9 * seconds * fps) << r.stderrText;
    std::cout << who << ": " << r.frames.size() << " frames in " << seconds << " s at " << fps << " fps\n";
}

}  // namespace

TEST_P(ResendFlood, everyReceiverKeepsItsFrames) {
    const auto &c = GetParam();
    SIMULATED_NETWORK(net, 5, 1500);
    constexpr std::uint32_t w = 256, h = 160;
    constexpr int fps = 30;
    constexpr double seconds = 3.0;
    const int deviceId = 1170 + (c.offSubnet ? 1 : 0);
    const std::string group = testGroup(10);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, w, h, fps, {"--multicast", "on", "--multicast-ip", group}));
    std::string source = net->address(4);
    if (c.offSubnet) {
        source = otherSubnetAddress(*net, 4);
        ASSERT_EQ(addOtherSubnet(*net, 4, source, 0), "");
    }

    TempDir masterState, state2, state3;
    ReceiverProcess master(programOn(*net, 1, masterState), lanByDevice(deviceId), seconds + 1, 0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();
    auto passive2 = passiveOn(*net, 2, state2, group, seconds);
    auto passive3 = passiveOn(*net, 3, state3, group, seconds);
    ASSERT_TRUE(passive2 && passive3);

    std::atomic<bool> stop{false};
    std::uint64_t sent = 0;
    std::thread flood([&] { sent = floodResends(*net, 4, source, stop); });
    const auto r2 = passive2->finish();
    const auto r3 = passive3->finish();
    const auto rm = master.finish();
    stop = true;
    flood.join();
    std::cout << c.name << ": " << sent << " resend requests sent\n";
    EXPECT_GT(sent, 10000u) << "the flood ran";

    expectKeptItsFrames(rm, seconds + 1, fps, "the controller on host 1");
    expectKeptItsFrames(r2, seconds, fps, "the passive receiver on host 2");
    expectKeptItsFrames(r3, seconds, fps, "the passive receiver on host 3");
    const std::string log = cam.process().stderrText();
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string("[1-9][0-9]* ") + c.refusedText))) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ResendFlood,
    ::testing::Values(FloodCase{"fromAnotherSubnet", true, "requests from off its subnet"},
                      FloodCase{"fromItsSubnet", false, "packets over its resend budget"}),
    [](const auto &info) { return std::string(info.param.name); });
