// Resends of the emulated camera: its budget (a token bucket on an injected clock), whom it serves, and
// a request for a block it no longer holds, answered by a real StreamSender over loopback.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "emulator/emulated_camera.h"
#include "emulator/resend_budget.h"
#include "emulator/stream_sender.h"
#include "protocol/gvsp.h"
#include "protocol/registers.h"

using namespace orvyn::emulator;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;
using orvyn::net::InterfaceAddress;

namespace {

// Dereferences the parse result unchecked, so text must be a valid IPv4 address.
std::uint32_t ip(const char *text) {
    return *parseIpv4(text);
}

TEST(ResendBudget, spendsAQuarterOfTheStreamsRateWithABurstOfOneSecondsShare) {
    ResendBudget budget;
    budget.setStreamRate(4'000'000);  // a stream of 4 MB/s: 1 MB/s for resends, 1 MB at once
    // The test makes its own time points, so no real time passes and the byte counts are exact.
    const auto t0 = ResendBudget::Clock::time_point{} + 1h;
    std::uint64_t spent = 0;
    while (budget.spend(t0, 1000)) spent += 1000;
    EXPECT_EQ(spent, 1'000'000u) << "a full bucket holds one second's share";
    // At 1 MB/s one byte comes back each microsecond. A refused request must cost nothing: by 1100
    // us there are 1100 bytes, enough for the 1000 asked for next, which leaves 100.
    EXPECT_FALSE(budget.spend(t0 + 999us, 1000)) << "999 bytes came back, not 1000";
    EXPECT_TRUE(budget.spend(t0 + 1100us, 1000));
    // A flood that asks all the time gets the share and no more, whatever it asks for.
    spent = 0;
    // Each 10 us step adds 10 bytes, so a 1500-byte packet is paid for about every 150 steps.
    // Starting from the 100 bytes left over, the second yields 666 packets or 999,000 bytes,
    // within one packet of the share.
    for (auto t = t0 + 1100us; t < t0 + 1100us + 1s; t += 10us)
        while (budget.spend(t, 1500)) spent += 1500;
    EXPECT_NEAR(static_cast<double>(spent), 1'000'000, 1500);
}

TEST(ResendBudget, aSlowStreamStillGetsABlocksTailBack) {
    ResendBudget budget;
    budget.setStreamRate(10'000);
    const auto t0 = ResendBudget::Clock::time_point{} + 1h;
    std::uint64_t spent = 0;
    while (budget.spend(t0, 1000)) spent += 1000;
    // A quarter of 10,000 bytes/s would be a bucket of only 2,500 bytes, so the floor of 65,536
    // applies. It pays for 65 requests of 1000, and the 536 bytes left cannot pay for another.
    EXPECT_EQ(spent, 65'000u) << "at least 64 KiB at once";
}

// A camera on 10.77.3.2/24 streaming to `destination`, and a sender that is never started: requests are
// counted or queued on the caller's thread.
struct ServedCase {
    const char *name;
    const char *destination;  // "" : no stream
    const char *from;
    // The counters expected after one request; empty braces mean it was accepted. In the table the
    // first counter is for a requester off the subnet, the second for one the stream does not go
    // to.
    StreamSender::ResendRefusals refused;
};

// Lets GoogleTest print a case by its name instead of dumping its bytes.
std::ostream &operator<<(std::ostream &os, const ServedCase &c) {
    return os << c.name;
}

class ResendRequester : public ::testing::TestWithParam<ServedCase> {};

TEST_P(ResendRequester, isServedOnlyWhenTheStreamGoesToItOnTheCamerasSubnet) {
    const auto &c = GetParam();
    CameraOptions options;
    options.ip = ip("10.77.3.2");
    options.network = InterfaceAddress{"veth0", options.ip, ip("255.255.255.0"), 1500, true, false};
    options.packetSize = 1500;
    EmulatedCamera camera(options, PersistentSettings{}, nullptr);
    const Peer app{ip("10.77.3.40"), 40000};
    const auto now = Clock::now();
    // The application takes control first, and the register writes that set up the stream then
    // come from the same peer.
    ASSERT_EQ(camera.writeRegister(reg::CCP, reg::CCP_CONTROL, app, now), GvcpStatus::Success);
    // An empty destination skips the setup, so the camera has control granted but no stream.
    // Otherwise acquisition starts last, after address and port are set.
    if (*c.destination) {
        for (const auto &[address, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {reg::SCDA0, ip(c.destination)}, {reg::SCP0, 20200}, {reg::ACQUISITION_START, 1}})
            ASSERT_EQ(camera.writeRegister(address, value, app, now), GvcpStatus::Success) << address;
    }
    StreamSender sender(camera, options);
    // Asks for packets 1 to 10 of block 7. That block was never sent, but an accepted request is
    // only queued here, so it does not count as an unknown block.
    sender.requestResend({1, 0, false, 7, 1, 10}, {ip(c.from), 20200});
    // Comparing all counters at once also catches a refusal that was counted under the wrong
    // reason.
    EXPECT_EQ(sender.resendRefusals(), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResendRequester,
    ::testing::Values(ServedCase{"unicastDestination", "10.77.3.40", "10.77.3.40", {}},
                      ServedCase{"anotherHostOfAUnicastStream", "10.77.3.40", "10.77.3.41", {0, 1, 0, 0}},
                      ServedCase{"hostOfTheSubnetOfAMulticastStream", "239.255.10.1", "10.77.3.41", {}},
                      ServedCase{
                          "hostOffTheSubnetOfAMulticastStream", "239.255.10.1", "10.77.4.41", {1, 0, 0, 0}},
                      ServedCase{"noStream", "", "10.77.3.40", {0, 1, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ResendOfAnUnknownBlock, isAnsweredWithOneErrorPacket) {
    CameraOptions options;
    options.width = 64;
    options.height = 48;
    options.fps = 20;
    EmulatedCamera camera(options, PersistentSettings{}, nullptr);
    // Port 0 lets the system pick a free port, which is then written to SCP0 as the stream's
    // destination.
    auto receiver = orvyn::net::UdpSocket::bind({0x7F000001, 0});
    ASSERT_TRUE(receiver);
    const Peer app{0x7F000001, 40000};
    const auto now = Clock::now();
    // Order matters: control comes first, and acquisition starts only once destination, port and
    // packet size are set. SCPS0 carries the do-not-fragment flag and the size of 1500 in one
    // value.
    for (const auto &[address, value] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{reg::CCP, reg::CCP_CONTROL},
                                                              {reg::SCDA0, 0x7F000001},
                                                              {reg::SCP0, receiver->local().port},
                                                              {reg::SCPS0, reg::SCPS_DO_NOT_FRAGMENT | 1500},
                                                              {reg::ACQUISITION_START, 1}})
        ASSERT_EQ(camera.writeRegister(address, value, app, now), GvcpStatus::Success) << address;
    StreamSender sender(camera, options);
    const auto started = sender.start();
    ASSERT_TRUE(started) << started.error().text;

    std::vector<std::uint8_t> buffer(65536);
    orvyn::net::Endpoint from;
    bool asked = false;
    int errors = 0;
    const auto deadline = Clock::now() + 10s;
    std::optional<Clock::time_point> askedAt;
    // After the request the loop listens for another 300 ms, so that a second error packet would
    // be counted too. Without any request it gives up at the 10 s deadline.
    while (Clock::now() < deadline && (!askedAt || Clock::now() < *askedAt + 300ms)) {
        // Waits at most 50 ms at a time so that the loop condition is looked at again even when
        // nothing arrives; an empty receive is not a failure.
        const auto n = receiver->receiveFrom(buffer, from, std::min(deadline, Clock::now() + 50ms));
        if (!n) continue;
        const auto p = orvyn::protocol::decodeGvsp(std::span(buffer).first(*n));
        ASSERT_TRUE(p);
        if (p->header.isError()) {
            ++errors;
            EXPECT_EQ(p->header.blockId, 60000u);
            EXPECT_EQ(p->header.packetId, 1u) << "the first packet asked for";
            continue;
        }
        // The request goes out once, after the first trailer, when the stream is known to be
        // running.
        if (!asked && p->header.format == orvyn::protocol::GvspFormat::Trailer) {
            asked = true;
            askedAt = Clock::now();
            // At 20 fps the 10 s limit allows about 200 blocks, so block 60000 is far beyond any
            // the sender holds. The request comes from port 40002 on the destination host, yet the
            // error packet is expected on the receiver's socket, where the stream goes.
            sender.requestResend({1, 0, false, 60000, 1, 500}, {0x7F000001, 40002});
        }
    }
    ASSERT_TRUE(asked) << "no block came within 10 s";
    EXPECT_EQ(errors, 1) << "500 packets asked for, one error packet says none can come";
    // The counter goes up once per request, not once for each of the 500 packets.
    EXPECT_EQ(sender.resendRefusals().unknownBlock, 1u);
}

}  // namespace
