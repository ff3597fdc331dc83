// Stream pacing of the emulated camera: the link-time arithmetic, the pacer's clock, and a paced block
// sent by a real StreamSender over loopback.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "emulator/emulated_camera.h"
#include "emulator/stream_pacing.h"
#include "emulator/stream_sender.h"
#include "protocol/gvsp.h"
#include "protocol/registers.h"

using namespace orvyn::emulator;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

namespace {

struct PacketTimeCase {
    const char *name;
    std::size_t ipBytes;
    Pacing pacing;
    std::uint64_t picoseconds;
};

std::ostream &operator<<(std::ostream &os, const PacketTimeCase &c) {
    return os << c.name;
}

class PacketTime : public ::testing::TestWithParam<PacketTimeCase> {};

TEST_P(PacketTime, isWireTimeAtTheLinkRatePlusThePacketDelay) {
    const auto &c = GetParam();
    EXPECT_EQ(packetPicoseconds(c.ipBytes, c.pacing), c.picoseconds);
}

// Wire bytes: the datagram (at least 46) + Ethernet header 14 + FCS 4 + preamble 8 + gap 12.
INSTANTIATE_TEST_SUITE_P(
    Pacing, PacketTime,
    ::testing::Values(PacketTimeCase{"unpaced", 1500, {}, 0},
                      PacketTimeCase{"mtu1500AtOneGigabit", 1500, {1000, 0}, 1538 * 8 * 1000},
                      PacketTimeCase{"mtu9000AtOneGigabit", 9000, {1000, 0}, 9038 * 8 * 1000},
                      PacketTimeCase{"shortDatagramIsPaddedToTheMinimumFrame", 44, {1000, 0}, 84 * 8 * 1000},
                      PacketTimeCase{"hundredMegabit", 1500, {100, 0}, 1538 * 8 * 10000},
                      PacketTimeCase{
                          "rateThatDoesNotDivideEvenly", 1500, {300, 0}, 1538ULL * 8 * 1000000 / 300},
                      PacketTimeCase{"delayInNanosecondTicks", 1500, {0, 1000}, 1000 * 1000},
                      PacketTimeCase{"delayInSlowerTicks", 1500, {0, 1000, 125'000'000}, 8000 * 1000},
                      PacketTimeCase{"linkAndDelayAdd", 1500, {1000, 500}, 1538 * 8 * 1000 + 500 * 1000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Pacer, backToBackDatagramsQueueAndCarryWhatIsBelowANanosecond) {
    Pacer pacer;
    pacer.setPacing({300, 0});  // 41013.33 ns for a datagram of 1500
    const auto t0 = Pacer::Clock::now();
    for (int i = 0; i < 3000; ++i) pacer.add(t0, 1500);
    // 3000 x 41013.33 ns = 123.04 ms; dropping the fractions of a nanosecond would lose a microsecond.
    EXPECT_NEAR(static_cast<double>(std::chrono::nanoseconds(pacer.freeAt() - t0).count()), 123'040'000, 1);
}

TEST(Pacer, anIdleLinkBanksNoTimeForABurst) {
    Pacer pacer;
    pacer.setPacing({1000, 0});
    const auto t0 = Pacer::Clock::now();
    EXPECT_EQ(pacer.add(t0, 1500) - t0, 12304ns);
    EXPECT_EQ(pacer.add(t0 + 1us, 1500) - t0, 2 * 12304ns) << "a datagram waits for the one before it";
    const auto later = t0 + 1s;
    EXPECT_EQ(pacer.add(later, 9000) - later, 72304ns) << "after a pause the link starts from now";
    EXPECT_EQ(pacer.add(later, 1500) - later, 72304ns + 12304ns);
}

// A sender on an injected clock: it sleeps until the link has nearly carried what it handed over (as the
// camera's stream thread does), wakes `oversleep` late from every sleep, and hands over a batch of 20.
std::uint64_t datagramsSentInOneSecond(std::chrono::microseconds oversleep) {
    Pacer pacer;
    pacer.setPacing({1000, 0});
    const auto t0 = Pacer::Clock::time_point{} + 1h;
    auto now = t0, due = t0;
    std::uint64_t sent = 0;
    while (now < t0 + 1s) {
        for (int i = 0; i < 20; ++i, ++sent) pacer.add(now, 1500, due);
        due = pacer.freeAt() - 250us;
        if (due > now) now = due + oversleep;  // a wait for a time already past returns at once
    }
    return sent;
}

TEST(Pacer, aLateSenderKeepsTheAskedRate) {
    // 1 Gbit/s carries 1e9 / (1538 * 8) = 81274 datagrams of 1500 bytes a second.
    for (auto oversleep : {0us, 300us, 1000us, 1900us}) {
        EXPECT_GE(datagramsSentInOneSecond(oversleep), 81'000u) << oversleep.count() << " us late each wake";
    }
}

TEST(Pacer, catchesUpInABoundedBurst) {
    Pacer pacer;
    pacer.setPacing({1000, 0});
    const auto t0 = Pacer::Clock::time_point{} + 1h;
    pacer.add(t0, 1500);
    // Due at t0 but handed over 50 ms late: only Pacer::kMaxCatchUp of the lost time is made up.
    const auto now = t0 + 50ms;
    EXPECT_EQ(pacer.add(now, 1500, t0 + 12304ns), now - Pacer::kMaxCatchUp + 12304ns);
    int atOnce = 1;
    while (pacer.freeAt() < now) {
        pacer.add(now, 1500, pacer.freeAt());
        ++atOnce;
    }
    EXPECT_EQ(atOnce, 163) << "2 ms of a gigabit link is 163 datagrams of 1500 bytes";
    EXPECT_LT(pacer.freeAt() - now, 12304ns) << "the burst ends once the schedule is met";
}

// A real sender on loopback, paced by a link rate and SCPD0, streaming 640 x 480 RGB8 at 10 fps in
// 1500-byte packets to a socket of the test. Unpaced, a block would be spread over half the frame period
// (50 ms); each case's pacing asks more.
// The stream's destination host asks for the resends.
const Peer kReceiver{0x7F000001, 40002};

struct PacedStream {
    CameraOptions options;
    std::optional<EmulatedCamera> camera;
    std::optional<orvyn::net::UdpSocket> receiver;
    std::optional<StreamSender> sender;

    void start(std::uint32_t linkMbps, std::uint32_t packetDelay) {
        options.width = 640;
        options.height = 480;
        options.fps = 10;
        options.linkMbps = linkMbps;
        camera.emplace(options, PersistentSettings{}, nullptr);
        auto bound = orvyn::net::UdpSocket::bind({0x7F000001, 0});
        ASSERT_TRUE(bound) << bound.error().text;
        receiver = std::move(*bound);
        receiver->setReceiveBuffer(8 << 20);
        const Peer app{0x7F000001, 40000};
        const auto now = Clock::now();
        for (const auto &[address, value] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                 {reg::CCP, reg::CCP_CONTROL},
                 {reg::SCDA0, 0x7F000001},
                 {reg::SCP0, receiver->local().port},
                 {reg::SCPS0, reg::SCPS_DO_NOT_FRAGMENT | 1500},
                 {reg::SCPD0, packetDelay},
                 {reg::ACQUISITION_START, 1}})
            ASSERT_EQ(camera->writeRegister(address, value, app, now), GvcpStatus::Success) << address;
        sender.emplace(*camera, options);
        const auto started = sender->start();
        ASSERT_TRUE(started) << started.error().text;
    }
};

// The time from a block's first packet to its trailer is what the pacing makes it (at least nearly: the
// last batch leaves once the others have), and a resend asked for in the middle of the block arrives
// long before the block ends.
struct PacedBlockCase {
    const char *name;
    std::uint32_t linkMbps;
    std::uint32_t packetDelay;  // SCPD0, ns
};

std::ostream &operator<<(std::ostream &os, const PacedBlockCase &c) {
    return os << c.name;
}

class PacedBlock : public ::testing::TestWithParam<PacedBlockCase> {};

TEST_P(PacedBlock, takesTheLinkTimeOfItsPacketsAndResendsAreNotHeldBack) {
    const auto &c = GetParam();
    PacedStream stream;
    ASSERT_NO_FATAL_FAILURE(stream.start(c.linkMbps, c.packetDelay));

    std::vector<std::uint8_t> buffer(65536);
    orvyn::net::Endpoint from;
    std::optional<Clock::time_point> leaderAt, resentAt, trailerAt;
    std::uint64_t blockId = 0, wireBytes = 0, packets = 0;
    const auto deadline = Clock::now() + 10s;
    while (!trailerAt && Clock::now() < deadline) {
        const auto n = stream.receiver->receiveFrom(buffer, from, deadline);
        if (!n) break;
        const auto p = orvyn::protocol::decodeGvsp(std::span(buffer).first(*n));
        ASSERT_TRUE(p);
        const auto at = Clock::now();
        if (p->header.isResent()) {
            if (!resentAt) resentAt = at;
            continue;
        }
        if (!leaderAt) {
            if (p->header.format != orvyn::protocol::GvspFormat::Leader) continue;  // join at a block's start
            leaderAt = at;
            blockId = p->header.blockId;
        }
        if (p->header.blockId != blockId) continue;
        wireBytes += ethernetWireBytes(20 + 8 + *n);
        ++packets;
        if (p->header.packetId == 20) stream.sender->requestResend({1, 0, false, blockId, 1, 1}, kReceiver);
        if (p->header.format == orvyn::protocol::GvspFormat::Trailer) trailerAt = at;
    }
    ASSERT_TRUE(leaderAt && trailerAt) << "no whole block within 10 s";
    // 640x480 RGB8 in 1500-byte packets: 630 payload packets + leader and trailer, none lost on loopback.
    EXPECT_EQ(packets, 632u);
    const double expected = static_cast<double>(wireBytes) * 8 / (c.linkMbps ? c.linkMbps * 1e6 : 1e300) +
                            static_cast<double>(packets) * c.packetDelay * 1e-9;
    const double took = std::chrono::duration<double>(*trailerAt - *leaderAt).count();
    EXPECT_GT(took, 0.8 * expected) << "the block left faster than its pacing allows";
    EXPECT_LT(took, expected + 0.5) << "the block took far longer than its pacing asks";
    ASSERT_TRUE(resentAt) << "the resend was never served";
    EXPECT_LT(*resentAt, *trailerAt) << "the resend waited for the paced block to end";
}

INSTANTIATE_TEST_SUITE_P(Pacing, PacedBlock,
                         ::testing::Values(PacedBlockCase{"linkOf100Mbps", 100, 0},  // 77.8 ms a block
                                           PacedBlockCase{"packetDelayOf120us", 0, 120'000},  // 75.8 ms
                                           PacedBlockCase{"both", 200, 60'000}),  // 38.9 + 37.9 ms
                         [](const auto &info) { return std::string(info.param.name); });

// A resend of a whole block's tail leaves at the link rate too, in paced batches: sent in one burst it
// would overflow the queue of a slow link and lose the resent packets themselves.
TEST(PacedResend, aLongResendTakesTheLinkTimeOfItsPackets) {
    constexpr std::uint32_t kMbps = 100, kFirst = 1, kLast = 400;
    PacedStream stream;
    ASSERT_NO_FATAL_FAILURE(stream.start(kMbps, 0));

    std::vector<std::uint8_t> buffer(65536);
    orvyn::net::Endpoint from;
    std::optional<std::uint64_t> blockId;
    std::optional<Clock::time_point> firstResentAt, lastResentAt;
    std::uint64_t resent = 0, resentWireBytes = 0;
    const auto deadline = Clock::now() + 10s;
    while (resent < kLast - kFirst + 1 && Clock::now() < deadline) {
        const auto n = stream.receiver->receiveFrom(buffer, from, deadline);
        if (!n) break;
        const auto p = orvyn::protocol::decodeGvsp(std::span(buffer).first(*n));
        ASSERT_TRUE(p);
        if (!p->header.isResent()) {
            // Once a block has ended, ask for packets 1..400 of it again.
            if (!blockId && p->header.format == orvyn::protocol::GvspFormat::Trailer) {
                blockId = p->header.blockId;
                stream.sender->requestResend({1, 0, false, *blockId, kFirst, kLast}, kReceiver);
            }
            continue;
        }
        if (!blockId || p->header.blockId != *blockId) continue;
        const auto at = Clock::now();
        if (!firstResentAt) firstResentAt = at;
        lastResentAt = at;
        ++resent;
        resentWireBytes += ethernetWireBytes(20 + 8 + *n);
    }
    ASSERT_EQ(resent, kLast - kFirst + 1u) << "every packet asked for comes once, marked resent";
    // What the link carries after the first resent packet: 399 packets of 1500 bytes, 49 ms at 100 Mbit/s.
    const double expected =
        static_cast<double>(resentWireBytes - ethernetWireBytes(1500)) * 8 / (kMbps * 1e6);
    const double took = std::chrono::duration<double>(*lastResentAt - *firstResentAt).count();
    EXPECT_GT(took, 0.8 * expected) << "the resend left faster than the link carries it";
    EXPECT_LT(took, expected + 0.5);
}

}  // namespace
