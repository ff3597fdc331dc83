// The frame assembler fed by a small packet source with deterministic loss, reordering, duplicates and
// damaged packets; each mode's delivered frames and counters are checked exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "lib/frame_assembler.h"
#include "lib/stream_receiver.h"
#include "net/udp_socket.h"
#include "stream_source.h"

using namespace orvyn::camera;
using namespace orvyn::protocol;
using orvyn::net::ReceiveBatch;
using orvyn::net::UdpSocket;
using orvyn::testing::Datagram;
using orvyn::testing::StreamSource;
using namespace std::chrono_literals;

namespace {

using Clock = FrameAssembler::Clock;

struct Delivered {
    std::uint64_t blockId;
    bool complete;
    std::vector<std::uint8_t> data;
};

// Runs one assembler and records what it delivers and asks for.
struct Harness {
    StreamSource source;
    std::unique_ptr<FrameAssembler> assembler;
    std::vector<Delivered> frames;
    std::vector<ResendRange> resends;
    Clock::time_point now = Clock::time_point{} + 1h;

    explicit Harness(AssemblerMode mode, StreamSource s = {}) : source(s) {
        AssemblerConfig config;
        config.mode = mode;
        config.width = source.width;
        config.height = source.height;
        config.packetSize = source.packetSize;
        config.extendedIds = source.extendedIds;
        config.resendDelay = 1ms;
        config.resendRetry = 10ms;
        config.blockTimeout = 200ms;
        assembler = FrameAssembler::create(config);
        if (!assembler) throw std::runtime_error("no assembler");
        attach();
    }
    explicit Harness(const AssemblerConfig &config) {
        assembler = FrameAssembler::create(config);
        if (!assembler) throw std::runtime_error("no assembler");
        attach();
    }
    void attach() {
        assembler->setFrameSink([this](const FrameView &f) {
            frames.push_back(
                {f.blockId, f.complete, std::vector<std::uint8_t>(f.data.begin(), f.data.end())});
        });
        assembler->setResendSink([this](const ResendRange &r) { resends.push_back(r); });
    }

    // From receiveInPlaces() on, datagrams go over a loopback socket in batches of `placed` and each
    // batch is received into the places the assembler plans, as the stream receiver does; with `runs`,
    // the batch goes out as UDP GSO runs to a socket that takes them whole, as a camera sending runs
    // on this host reaches a receiver.
    std::size_t placed = 0;
    bool runs = false;
    std::optional<UdpSocket> receiver, sender;
    std::unique_ptr<ReceiveBatch> batch;
    std::vector<Datagram> pending;

    void receiveInPlaces(std::size_t batchSize, bool asRuns = false) {
        placed = batchSize;
        runs = asRuns;
        receiver = UdpSocket::bind({0x7F000001, 0});
        sender = UdpSocket::bind({0x7F000001, 0});
        if (!receiver || !sender) throw std::runtime_error("no loopback socket");
        receiver->setReceiveBuffer(8 << 20);
        if (runs && !receiver->acceptRuns()) throw std::runtime_error("no UDP_GRO");
        batch = std::make_unique<ReceiveBatch>(batchSize, 0x10000, assembler->headerSize());
    }
    void flush() {
        if (runs) {
            orvyn::net::SendBatch out(pending.size(), true);
            for (const auto &d : pending) out.add(d, {});
            ASSERT_EQ(out.flush(*sender, receiver->local(), 1000ms), pending.size());
        } else {
            for (const auto &d : pending) ASSERT_TRUE(sender->sendTo(d, receiver->local()));
        }
        std::size_t got = 0;
        while (got < pending.size()) {
            const auto plan = assembler->planLanding(placed);
            const std::vector<FrameAssembler::Landing> landings(plan.begin(), plan.end());
            for (std::size_t i = 0; i < landings.size(); ++i) batch->land(i, landings[i].place);
            ASSERT_TRUE(receiver->waitReadable(2s)) << "a datagram sent on loopback did not come";
            got += batch->receive(*receiver);
            EXPECT_EQ(feedBatch(*assembler, *batch, landings, 0x7F000001, now), 0u);
        }
        pending.clear();
    }

    void feed(const Datagram &d) {
        if (placed == 0) return assembler->onDatagram(d, now);
        pending.push_back(d);
        if (pending.size() == placed) flush();
    }
    void send(std::uint64_t block, const std::vector<std::uint32_t> &packetIds, bool resent = false) {
        for (auto k : packetIds) feed(source.packet(block, k, resent));
    }
    void advance(Clock::duration d) {
        if (placed > 0) flush();
        now += d;
        assembler->poll(now);
    }
    const StreamStats &stats() const { return assembler->stats().stream; }

    // An image whose payload place k holds block sources[k-1]'s bytes (0: zeros).
    std::vector<std::uint8_t> composed(const std::vector<std::uint64_t> &sources) const {
        const auto layout = source.layout();
        std::vector<std::uint8_t> out(layout.payloadSize, 0);
        for (std::uint32_t k = 1; k <= layout.packetCount; ++k) {
            if (sources.at(k - 1) == 0) continue;
            const auto img = source.image(sources[k - 1]);
            const auto r = layout.range(k);
            std::copy(img.begin() + r.offset, img.begin() + r.offset + r.size, out.begin() + r.offset);
        }
        return out;
    }
    std::vector<std::uint8_t> whole(std::uint64_t block) const { return source.image(block); }
};

}  // namespace

// ---- Scenarios shared by every mode: what is sent, and what each mode must make of it. ----

struct Send {
    std::uint64_t block;
    std::vector<std::uint32_t> packets;
};

struct ExpectedFrame {
    std::uint64_t blockId;
    std::vector<std::uint64_t> sources;  // per payload place: the block whose bytes it holds, 0 for zeros
};

struct ExpectedStats {
    std::uint64_t complete, incomplete, dropped, delivered, lost, bad, duplicate, late;
};

struct ModeCase {
    std::string name;
    AssemblerMode mode;
    std::vector<Send> sends;
    std::vector<ExpectedFrame> frames;
    ExpectedStats stats;
    bool endByTimeout = false;  // let the last block run out of time after the sends
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class AssemblerModes : public ::testing::TestWithParam<ModeCase> {};

namespace {

void expectCase(const Harness &h, const ModeCase &c) {
    ASSERT_EQ(h.frames.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(h.frames[i].blockId, c.frames[i].blockId);
        EXPECT_EQ(h.frames[i].data, h.composed(c.frames[i].sources));
    }
    const auto &s = h.stats();
    const auto &all = h.assembler->stats();
    EXPECT_EQ(s.framesComplete, c.stats.complete);
    EXPECT_EQ(s.framesIncomplete, c.stats.incomplete);
    EXPECT_EQ(s.framesDropped, c.stats.dropped);
    EXPECT_EQ(s.framesDelivered, c.stats.delivered);
    EXPECT_EQ(s.packetsLost, c.stats.lost);
    EXPECT_EQ(s.packetsBad, c.stats.bad);
    EXPECT_EQ(all.packetsDuplicate, c.stats.duplicate);
    EXPECT_EQ(all.packetsLate, c.stats.late);
    EXPECT_TRUE(h.resends.empty()) << "only the controller asks for resends";
    EXPECT_EQ(h.assembler->stats().resendRanges, 0u);
}

}  // namespace

TEST_P(AssemblerModes, deliverExactlyTheDefinedFrames) {
    const auto &c = GetParam();
    Harness h(c.mode);
    for (const auto &s : c.sends) h.send(s.block, s.packets);
    if (c.endByTimeout) h.advance(1s);
    expectCase(h, c);
}

// The same through a socket, each batch received into the places the assembler plans: whatever lands
// in the wrong place (reordered, duplicated, another block's) ends up where it belongs, nothing that
// arrived is overwritten, and every count is as before.
TEST_P(AssemblerModes, deliverTheSameFramesWhenReceivedIntoTheirPlaces) {
    const auto &c = GetParam();
    for (bool runs : {false, true}) {
        for (std::size_t batchSize : {1, 2, 7, 64}) {
            SCOPED_TRACE("batches of " + std::to_string(batchSize) + (runs ? " sent as runs" : ""));
            Harness h(c.mode);
            h.receiveInPlaces(batchSize, runs);
            for (const auto &s : c.sends) h.send(s.block, s.packets);
            h.flush();
            if (c.endByTimeout) h.advance(1s);
            expectCase(h, c);
        }
    }
}

namespace {

// The source's blocks have 5 payload packets (ids 1..5), leader 0 and trailer 6.
const std::vector<std::uint32_t> kAll = {0, 1, 2, 3, 4, 5, 6};
std::vector<std::uint32_t> without(std::initializer_list<std::uint32_t> dropped) {
    return StreamSource{}.allBut(dropped);
}
std::vector<std::uint64_t> same(std::uint64_t block) {
    return std::vector<std::uint64_t>(5, block);
}

constexpr auto R = AssemblerMode::RefuseIncomplete;
constexpr auto I = AssemblerMode::IgnoreErrors;
constexpr auto MC = AssemblerMode::MergeOnComplete;
constexpr auto MN = AssemblerMode::MergeOnNew;

const std::vector<Send> kDropPacket3OfBlock2 = {{1, kAll}, {2, without({3})}, {3, kAll}};
const std::vector<Send> kDropTailOfBlock2 = {{1, kAll}, {2, without({5, 6})}, {3, kAll}};

std::vector<ModeCase> modeCases() {
    return {
        // Packet 3 of block 2 lost; block 2 ends at its trailer (refuse: it waits for a resend until its
        // time runs out).
        {"refuseDropsTheIncompleteBlock",
         R,
         kDropPacket3OfBlock2,
         {{1, same(1)}, {3, same(3)}},
         {2, 1, 1, 2, 1, 0, 0, 0},
         true},
        {"ignoreZeroFillsTheHole",
         I,
         kDropPacket3OfBlock2,
         {{1, same(1)}, {2, {2, 2, 0, 2, 2}}, {3, same(3)}},
         {2, 1, 0, 3, 1, 0, 0, 0}},
        // Merge on complete: block 2 leaves place 3 unwritten; block 3's packet 3 completes the merge
        // image, whose places 4 and 5 still hold block 2.
        {"mergeOnCompleteReleasesWhenEveryPlaceIsNew",
         MC,
         kDropPacket3OfBlock2,
         {{1, same(1)}, {3, {3, 3, 3, 2, 2}}},
         {2, 1, 0, 2, 1, 0, 0, 0}},
        {"mergeOnNewKeepsTheOlderDataInTheHole",
         MN,
         kDropPacket3OfBlock2,
         {{1, same(1)}, {2, {2, 2, 1, 2, 2}}, {3, same(3)}},
         {2, 1, 0, 3, 1, 0, 0, 0}},

        // The last payload packet and the trailer lost: block 2 ends when block 3 begins.
        {"refuseTailLoss",
         R,
         kDropTailOfBlock2,
         {{1, same(1)}, {3, same(3)}},
         {2, 1, 1, 2, 1, 0, 0, 0},
         true},
        {"ignoreTailLossEndsAtTheNewerBlock",
         I,
         kDropTailOfBlock2,
         {{1, same(1)}, {2, {2, 2, 2, 2, 0}}, {3, same(3)}},
         {2, 1, 0, 3, 1, 0, 0, 0}},
        {"mergeOnNewTailLoss",
         MN,
         kDropTailOfBlock2,
         {{1, same(1)}, {2, {2, 2, 2, 2, 1}}, {3, same(3)}},
         {2, 1, 0, 3, 1, 0, 0, 0}},
        {"mergeOnCompleteTailLoss",
         MC,
         kDropTailOfBlock2,
         {{1, same(1)}, {3, {3, 3, 3, 3, 3}}},
         {2, 1, 0, 2, 1, 0, 0, 0}},

        // The very first block with a hole: merge on new has no older data, so the hole is zero.
        {"mergeOnNewFirstBlockHoleIsZero",
         MN,
         {{1, without({2})}, {2, kAll}},
         {{1, {1, 0, 1, 1, 1}}, {2, same(2)}},
         {1, 1, 0, 2, 1, 0, 0, 0}},
        // A merge that never covers every place is never released.
        {"mergeOnCompleteNeedsEveryPlace",
         MC,
         {{1, without({2})}, {2, without({2})}, {3, without({2})}},
         {},
         {0, 3, 0, 0, 3, 0, 0, 0}},

        // Leader and trailer carry no pixels: without them a block is still whole.
        {"refuseWithoutTrailer",
         R,
         {{1, without({6})}, {2, kAll}},
         {{1, same(1)}, {2, same(2)}},
         {2, 0, 0, 2, 0, 0, 0, 0}},
        {"refuseWithoutLeader",
         R,
         {{1, without({0})}, {2, kAll}},
         {{1, same(1)}, {2, same(2)}},
         {2, 0, 0, 2, 0, 0, 0, 0}},
        {"mergeOnCompleteWithoutLeaderAndTrailer",
         MC,
         {{1, without({0, 6})}, {2, without({0, 6})}},
         {{1, same(1)}, {2, same(2)}},
         {2, 0, 0, 2, 0, 0, 0, 0}},

        // Reordered and duplicated packets.
        {"refuseReordered", R, {{1, {0, 3, 1, 5, 2, 4, 6}}}, {{1, same(1)}}, {1, 0, 0, 1, 0, 0, 0, 0}},
        {"ignoreDuplicatesAreDropped",
         I,
         {{1, {0, 0, 1, 2, 2, 3, 4}}, {1, {5, 6}}},
         {{1, same(1)}},
         {1, 0, 0, 1, 0, 0, 2, 0}},
        // A payload packet after its block ended is late, not bad; the trailer of a block that was
        // whole at its last payload packet is neither.
        {"packetsAfterTheEndAreLate",
         I,
         {{1, {0, 1, 2, 3, 4, 5}}, {1, {6, 3}}},
         {{1, same(1)}},
         {1, 0, 0, 1, 0, 0, 0, 1}},
        {"lateBlockAfterANewerOne", I, {{2, kAll}, {1, {1, 2}}}, {{2, same(2)}}, {1, 0, 0, 1, 0, 0, 0, 2}},

        // Block ids wrap 65535 -> 1; nothing is skipped on the way.
        {"blockIdWrap",
         R,
         {{65534, kAll}, {65535, kAll}, {1, kAll}, {2, kAll}},
         {{65534, same(65534)}, {65535, same(65535)}, {1, same(1)}, {2, same(2)}},
         {4, 0, 0, 4, 0, 0, 0, 0}},
        {"blockIdWrapSkipsOne",
         I,
         {{65535, kAll}, {2, kAll}},
         {{65535, same(65535)}, {2, same(2)}},
         {2, 0, 1, 2, 0, 0, 0, 0}},
        // A block never seen at all is dropped.
        {"skippedBlockIsDropped",
         I,
         {{1, kAll}, {4, kAll}},
         {{1, same(1)}, {4, same(4)}},
         {2, 0, 2, 2, 0, 0, 0, 0}},

        // A stream that stops: the open block ends when its time runs out.
        {"ignoreLastBlockEndsByTimeout",
         I,
         {{1, kAll}, {2, {0, 1, 2}}},
         {{1, same(1)}, {2, {2, 2, 0, 0, 0}}},
         {1, 1, 0, 2, 3, 0, 0, 0},
         true},
        {"refuseLastBlockRunsOut", R, {{1, {0, 1, 2}}}, {}, {0, 1, 1, 0, 3, 0, 0, 0}, true},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Table, AssemblerModes, ::testing::ValuesIn(modeCases()),
                         [](const auto &info) { return info.param.name; });

// ---- Damaged and foreign packets: counted bad, dropped, and nothing else changes. ----

namespace {

Datagram resized(Datagram d, std::size_t size) {
    d.resize(size, 0x55);
    return d;
}

Datagram withPacketId(Datagram d, std::uint32_t id) {
    d[5] = static_cast<std::uint8_t>(id >> 16);
    d[6] = static_cast<std::uint8_t>(id >> 8);
    d[7] = static_cast<std::uint8_t>(id);
    return d;
}

Datagram withBlockId(Datagram d, std::uint16_t id) {
    d[2] = static_cast<std::uint8_t>(id >> 8);
    d[3] = static_cast<std::uint8_t>(id);
    return d;
}

Datagram leaderOf(std::uint64_t block, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                  std::uint16_t paddingX = 0) {
    GvspHeader h;
    h.blockId = block;
    GvspImageLeader l;
    l.width = width;
    l.height = height;
    l.pixelFormat = format;
    l.paddingX = paddingX;
    Datagram d(64);
    d.resize(encodeGvspLeader(h, l, d));
    return d;
}

}  // namespace

struct BadCase {
    std::string name;
    // Builds the damaged datagram that replaces payload packet 2 of block 1.
    std::function<Datagram(const StreamSource &)> make;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadCase &c, std::ostream *os) {
    *os << c.name;
}

class AssemblerBadPackets : public ::testing::TestWithParam<BadCase> {};

TEST_P(AssemblerBadPackets, areCountedAndDroppedInEveryMode) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, {0, 1});
        h.feed(GetParam().make(h.source));
        h.send(1, {2, 3, 4, 5, 6});
        // The bad packet left no trace: the real packet 2 completed the block as usual.
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].blockId, 1u);
        EXPECT_EQ(h.frames[0].data, h.whole(1));
        EXPECT_EQ(h.stats().packetsBad, 1u);
        EXPECT_EQ(h.stats().packetsReceived, 8u);
        EXPECT_EQ(h.stats().framesComplete, 1u);
        EXPECT_EQ(h.assembler->stats().packetsDuplicate, 0u);
    }
}

TEST_P(AssemblerBadPackets, areCountedAndDroppedWhenTheyLandInAPlace) {
    // One datagram a batch: the damaged one lands in the place of packet 2, which the plan expects next.
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.receiveInPlaces(1);
        h.send(1, {0, 1});
        h.feed(GetParam().make(h.source));
        h.send(1, {2, 3, 4, 5, 6});
        h.flush();
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].data, h.whole(1));
        EXPECT_EQ(h.stats().packetsBad, 1u);
        EXPECT_EQ(h.stats().packetsReceived, 8u);
        EXPECT_EQ(h.stats().framesComplete, 1u);
        // Packets 1..5 came as planned; merge on complete holds a block's first one apart until the
        // block is confirmed, then copies it in.
        EXPECT_EQ(h.assembler->stats().payloadsInPlace, mode == MC ? 4u : 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerBadPackets,
    ::testing::Values(
        BadCase{"oversizedPayload", [](const StreamSource &s) { return resized(s.packet(1, 2), 8 + 101); }},
        BadCase{"undersizedPayload", [](const StreamSource &s) { return resized(s.packet(1, 2), 8 + 99); }},
        BadCase{"shortLastPayload", [](const StreamSource &s) { return resized(s.packet(1, 5), 8 + 79); }},
        BadCase{"lastPayloadAsLongAsTheOthers",
                [](const StreamSource &s) { return resized(s.packet(1, 5), 8 + 100); }},
        BadCase{"payloadIdBeyondTheBlock",
                [](const StreamSource &s) { return withPacketId(s.packet(1, 2), 7); }},
        BadCase{"payloadIdZero", [](const StreamSource &s) { return withPacketId(s.packet(1, 2), 0); }},
        BadCase{"trailerWithAPayloadId",
                [](const StreamSource &s) { return withPacketId(s.packet(1, 6), 4); }},
        BadCase{"leaderWithAPayloadId",
                [](const StreamSource &s) { return withPacketId(s.packet(1, 0), 2); }},
        BadCase{"trailerWithMoreLinesThanTheImage",
                [](const StreamSource &) {
                    GvspHeader hd;
                    hd.blockId = 1;
                    hd.packetId = 6;
                    Datagram d(32);
                    d.resize(encodeGvspTrailer(hd, {11}, d));
                    return d;
                }},
        BadCase{"blockIdZero", [](const StreamSource &s) { return withBlockId(s.packet(1, 2), 0); }},
        BadCase{"extendedIdsInAStandardStream",
                [](const StreamSource &s) {
                    StreamSource e = s;
                    e.extendedIds = true;
                    e.packetSize = s.packetSize + 12;
                    return e.packet(1, 2);
                }},
        BadCase{"notGvspAtAll",
                [](const StreamSource &) {
                    return Datagram{0x42, 0x01, 0x00, 0x80};
                }},
        BadCase{"emptyDatagram", [](const StreamSource &) { return Datagram{}; }},
        BadCase{"errorStatusWithAnIdBeyondTheBlock",
                [](const StreamSource &) {
                    GvspHeader hd;
                    hd.blockId = 1;
                    hd.packetId = 9;
                    hd.status = GVSP_STATUS_PACKET_UNAVAILABLE;
                    Datagram d(16);
                    d.resize(encodeGvspError(hd, d));
                    return d;
                }}),
    [](const auto &info) { return info.param.name; });

TEST(FrameAssembler, staleBlockIsBadButALateOneIsNot) {
    Harness h(I);
    h.send(200, kAll);
    h.send(100, {2});  // 100 blocks behind: not from this stream any more
    h.send(199, {2});  // 1 behind: a straggler
    EXPECT_EQ(h.stats().packetsBad, 1u);
    EXPECT_EQ(h.assembler->stats().packetsLate, 1u);
    ASSERT_EQ(h.frames.size(), 1u);
}

TEST(FrameAssembler, leaderFarBehindStartsTheStreamAgain) {
    // After an acquisition restart the camera counts its blocks from 1 again.
    for (auto mode : {AssemblerMode::Controller, R}) {
        Harness h(mode);
        h.send(500, kAll);
        h.send(1, kAll);
        h.send(2, kAll);
        ASSERT_EQ(h.frames.size(), 3u);
        EXPECT_EQ(h.frames[1].blockId, 1u);
        EXPECT_EQ(h.frames[1].data, h.whole(1));
        EXPECT_EQ(h.frames[2].blockId, 2u);
        EXPECT_EQ(h.stats().packetsBad, 0u);
        EXPECT_EQ(h.stats().framesDropped, 0u);
    }
}

TEST(FrameAssembler, leaderOfAnotherFormatDropsItsBlock) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, kAll);
        h.feed(leaderOf(2, 17, 10, PIXEL_FORMAT_RGB8));     // wider
        h.send(2, {1, 2, 3, 4, 5, 6});                      // its packets are bad as well
        h.feed(leaderOf(3, 16, 10, 0x01080001));            // Mono8
        h.feed(leaderOf(4, 16, 10, PIXEL_FORMAT_RGB8, 2));  // line padding
        h.send(5, kAll);
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(h.frames[0].blockId, 1u);
        EXPECT_EQ(h.frames[1].blockId, 5u);
        EXPECT_EQ(h.frames[1].data, h.whole(5));
        EXPECT_EQ(h.assembler->stats().formatMismatches, 3u);
        EXPECT_EQ(h.stats().packetsBad, 3u + 6u);
        EXPECT_EQ(h.stats().framesDropped, 3u);
        EXPECT_EQ(h.stats().framesIncomplete, 0u);
    }
}

TEST(FrameAssembler, extendedIdStream) {
    StreamSource s;
    s.extendedIds = true;
    s.packetSize = 148;  // still 100 data bytes
    Harness h(R, s);
    h.send(0x100000000ull, kAll);
    h.send(0x100000001ull, without({4}));
    h.send(0x100000002ull, kAll);
    h.advance(1s);  // block ...01 waited for its packet 4 until its time ran out
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[0].blockId, 0x100000000ull);
    EXPECT_EQ(h.frames[1].data, h.whole(0x100000002ull));
    EXPECT_EQ(h.stats().framesIncomplete, 1u);
    // A standard-ID packet has no place in this stream.
    h.feed(StreamSource{}.packet(3, 1));
    EXPECT_EQ(h.stats().packetsBad, 1u);
}

TEST(FrameAssembler, refusesAConfigurationWithoutALayout) {
    AssemblerConfig c;
    c.width = 16;
    c.height = 10;
    c.packetSize = 36;
    EXPECT_EQ(FrameAssembler::create(c), nullptr);
    c.packetSize = 136;
    c.width = 0;
    EXPECT_EQ(FrameAssembler::create(c), nullptr);
    c.width = 16;
    EXPECT_NE(FrameAssembler::create(c), nullptr);
}

TEST(FrameAssembler, modeForErrorHandlingTakesOnlyTheFourValues) {
    EXPECT_EQ(modeForErrorHandling(1), AssemblerMode::RefuseIncomplete);
    EXPECT_EQ(modeForErrorHandling(2), AssemblerMode::IgnoreErrors);
    EXPECT_EQ(modeForErrorHandling(3), AssemblerMode::MergeOnComplete);
    EXPECT_EQ(modeForErrorHandling(4), AssemblerMode::MergeOnNew);
    EXPECT_FALSE(modeForErrorHandling(0));
    EXPECT_FALSE(modeForErrorHandling(5));
    EXPECT_FALSE(modeForErrorHandling(-1));
}

// A block that takes longer than the block timeout to arrive, its packets in order and never long apart
// (a slow link, a large frame, a camera held up), is still coming: every mode delivers it whole and the
// controller asks for nothing.
class AssemblerSlowBlock : public ::testing::TestWithParam<AssemblerMode> {};

TEST_P(AssemblerSlowBlock, isDeliveredWholeWhileItsPacketsKeepComing) {
    StreamSource source;
    source.packetSize = 36 + 8;  // 60 payload packets of 8 bytes
    Harness h(GetParam(), source);
    const auto ids = source.all();
    ASSERT_GT(ids.size() * 5ms, 200ms + 50ms) << "the block outlasts the harness's block timeout";
    for (auto k : ids) {
        h.send(1, {k});
        h.advance(5ms);  // below the resend retry: no pause that looks like a lost tail
    }
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].blockId, 1u);
    EXPECT_TRUE(h.frames[0].complete);
    EXPECT_EQ(h.frames[0].data, h.whole(1));
    EXPECT_EQ(h.stats().framesComplete, 1u);
    EXPECT_EQ(h.stats().framesIncomplete, 0u);
    EXPECT_EQ(h.stats().framesDropped, 0u);
    EXPECT_EQ(h.stats().packetsLost, 0u);
    EXPECT_EQ(h.assembler->stats().packetsLate, 0u);
    EXPECT_TRUE(h.resends.empty()) << "nothing was missing";
}

std::string modeName(const ::testing::TestParamInfo<AssemblerMode> &info) {
    switch (info.param) {
        case AssemblerMode::Controller:
            return "controller";
        case AssemblerMode::RefuseIncomplete:
            return "refuseIncomplete";
        case AssemblerMode::IgnoreErrors:
            return "ignoreErrors";
        case AssemblerMode::MergeOnComplete:
            return "mergeOnComplete";
        case AssemblerMode::MergeOnNew:
            return "mergeOnNew";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Modes, AssemblerSlowBlock,
                         ::testing::Values(AssemblerMode::Controller, AssemblerMode::RefuseIncomplete,
                                           AssemblerMode::IgnoreErrors, AssemblerMode::MergeOnComplete,
                                           AssemblerMode::MergeOnNew),
                         modeName);

// ---- A passive receiver that refuses incomplete frames takes the resends the controller asked for ----

TEST(RefusingPassive, takesResendsThatComeAfterTheTrailerOrTheNextBlocksStart) {
    struct Case {
        const char *name;
        std::vector<Send> before;  // sent before the resent packet 3 of block 1
        std::vector<Send> after;
        std::vector<std::uint64_t> shown;
    };
    const std::vector<Case> cases = {
        {"after the trailer", {{1, without({3})}}, {{2, kAll}}, {1, 2}},
        {"after the next leader", {{1, without({3})}, {2, {0, 1, 2}}}, {{2, {3, 4, 5, 6}}}, {1, 2}},
        {"after the tail was lost too", {{1, without({3, 5, 6})}, {2, {0, 1}}}, {{2, {2, 3, 4, 5, 6}}}, {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(R);
        for (const auto &s : c.before) h.send(s.block, s.packets);
        EXPECT_TRUE(h.frames.empty()) << "block 1 waits for its packet 3";
        h.send(1, {3}, /*resent=*/true);
        for (const auto &s : c.after) h.send(s.block, s.packets);
        ASSERT_EQ(h.frames.size(), c.shown.size());
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            EXPECT_EQ(h.frames[i].blockId, c.shown[i]);
            EXPECT_TRUE(h.frames[i].complete);
            EXPECT_EQ(h.frames[i].data, h.whole(c.shown[i]));
        }
        EXPECT_EQ(h.stats().packetsResent, 1u);
        EXPECT_TRUE(h.resends.empty()) << "a passive receiver never asks";
        h.advance(1s);
        const bool whole = c.shown.front() == 1;
        EXPECT_EQ(h.stats().framesComplete, whole ? 2u : 1u);
        EXPECT_EQ(h.stats().framesIncomplete, whole ? 0u : 1u);
        EXPECT_EQ(h.stats().packetsLost, whole ? 0u : 1u);  // the third case: packet 5 never came
    }
}

TEST(RefusingPassive, stopsWaitingWhenItsTimeRunsOut) {
    Harness h(R);  // blockTimeout 200 ms from the block's last packet
    h.send(1, without({3}));
    h.advance(150ms);
    EXPECT_EQ(h.stats().framesIncomplete, 0u);
    h.advance(60ms);
    EXPECT_EQ(h.stats().framesIncomplete, 1u);
    EXPECT_EQ(h.stats().packetsLost, 1u);
    h.send(1, {3}, true);
    EXPECT_TRUE(h.frames.empty()) << "a packet after the block ended is late";
    EXPECT_EQ(h.assembler->stats().packetsLate, 1u);
}

// While more datagrams are known to wait unread (a receiver's backlog), no block ends by time.
TEST(FrameAssembler, endsNothingByTimeWhileMoreIsKnownToWait) {
    for (auto mode : {AssemblerMode::Controller, R, I, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, without({3, 6}));  // no trailer: every mode waits for the rest
        h.assembler->poll(h.now + 1s, /*endByTime=*/false);
        EXPECT_EQ(h.stats().framesIncomplete, 0u);
        EXPECT_EQ(h.stats().framesDropped, 0u);
        h.send(1, {3, 6});
        ASSERT_EQ(h.frames.size(), 1u) << "the block is whole once the rest is in";
        EXPECT_EQ(h.frames[0].data, h.whole(1));

        h.send(2, without({3, 6}));
        h.assembler->poll(h.now + 1s);
        EXPECT_EQ(h.stats().framesIncomplete, 1u) << "drained, its time has run out";
    }
}

// ---- The controller: resends, budgets, give-up. ----

TEST(Controller, asksForAGapAndCompletesWithTheResentPacket) {
    Harness h(AssemblerMode::Controller);
    h.send(1, without({3}));
    EXPECT_TRUE(h.frames.empty());
    h.advance(500us);
    EXPECT_TRUE(h.resends.empty()) << "a gap is given time for reordering first";
    h.advance(1ms);
    ASSERT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.resends[0], (ResendRange{1, 3, 3}));
    h.send(1, {3}, /*resent=*/true);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_TRUE(h.frames[0].complete);
    EXPECT_EQ(h.frames[0].data, h.whole(1));
    EXPECT_EQ(h.stats().packetsResent, 1u);
    EXPECT_EQ(h.stats().packetsLost, 0u);
    EXPECT_EQ(h.stats().framesComplete, 1u);
    EXPECT_EQ(h.stats().framesIncomplete, 0u);
}

TEST(Controller, gapIsSeenBelowTheHighestPacketOnly) {
    Harness h(AssemblerMode::Controller);
    h.send(1, {0, 1, 3});  // 2 is missing; 4 and 5 may still come
    h.advance(2ms);
    ASSERT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.resends[0], (ResendRange{1, 2, 2}));
}

TEST(Controller, tailLossIsAskedForOnceTheBlockGoesQuiet) {
    Harness h(AssemblerMode::Controller);
    h.send(1, {0, 1, 2, 3});  // 4, 5 and the trailer lost, no newer block
    h.advance(5ms);
    EXPECT_TRUE(h.resends.empty());
    h.advance(6ms);  // quiet for the retry interval: the rest will not come by itself
    h.advance(2ms);
    ASSERT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.resends[0], (ResendRange{1, 4, 5}));
}

TEST(Controller, trailerMarksTheTailMissingAtOnce) {
    Harness h(AssemblerMode::Controller);
    h.send(1, {0, 1, 2, 6});
    h.advance(2ms);
    ASSERT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.resends[0], (ResendRange{1, 3, 5}));
}

TEST(Controller, missingPacketsAreGroupedIntoRangesWithinTheRoundCap) {
    AssemblerConfig c;
    c.width = 16;
    c.height = 10;
    c.packetSize = 36 + 40;  // 12 packets of 40 bytes
    c.maxRangesPerRound = 3;
    Harness h(c);
    StreamSource s;
    s.packetSize = c.packetSize;
    h.source = s;
    h.send(1, {0, 2, 5, 6, 8, 10, 13});  // missing 1, 3-4, 7, 9, 11-12
    h.advance(2ms);
    const std::vector<ResendRange> expected = {{1, 1, 1}, {1, 3, 4}, {1, 7, 12}};
    EXPECT_EQ(h.resends, expected);
}

TEST(Controller, givesUpAfterItsResendBudget) {
    Harness h(AssemblerMode::Controller);
    h.send(1, without({2}));
    for (int i = 0; i < 10; ++i) h.advance(5ms);
    EXPECT_EQ(h.resends.size(), 3u);  // the default budget: three rounds
    for (const auto &r : h.resends) EXPECT_EQ(r, (ResendRange{1, 2, 2}));
    EXPECT_TRUE(h.frames.empty());
    EXPECT_EQ(h.stats().framesIncomplete, 1u);
    EXPECT_EQ(h.stats().framesDropped, 1u);
    EXPECT_EQ(h.stats().packetsLost, 1u);
    // Once given up, its packets are late.
    h.send(1, {2}, true);
    EXPECT_EQ(h.assembler->stats().packetsLate, 1u);
    EXPECT_TRUE(h.frames.empty());
}

// The controller, and a passive receiver refusing incomplete frames, wait for resends only so long.
TEST(WaitingForResends, givesUpABlockTooFarBehind) {
    for (auto mode : {AssemblerMode::Controller, R}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, without({2}));
        h.send(2, kAll);
        h.send(3, kAll);
        h.send(4, kAll);
        EXPECT_EQ(h.stats().framesDropped, 0u);  // 3 behind: still waiting
        h.send(5, kAll);
        EXPECT_EQ(h.stats().framesDropped, 1u);
        EXPECT_EQ(h.stats().framesIncomplete, 1u);
        EXPECT_EQ(h.stats().packetsLost, 1u);
        ASSERT_EQ(h.frames.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(h.frames[i].blockId, i + 2);
    }
}

TEST(Controller, givesUpAtTheDeadline) {
    AssemblerConfig c;
    c.width = 16;
    c.height = 10;
    c.packetSize = 136;
    c.maxResendRounds = 100;
    c.resendRetry = 50ms;
    c.blockTimeout = 120ms;
    Harness h(c);
    h.send(1, without({4}));
    h.advance(100ms);
    EXPECT_EQ(h.stats().framesDropped, 0u);
    h.advance(25ms);
    EXPECT_EQ(h.stats().framesDropped, 1u);
    EXPECT_EQ(h.stats().packetsLost, 1u);
}

TEST(WaitingForResends, olderBlockFinishedLateIsNotShownAfterANewerOne) {
    for (auto mode : {AssemblerMode::Controller, R}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, without({3}));
        h.send(2, kAll);
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_EQ(h.frames[0].blockId, 2u);
        h.send(1, {3}, true);
        EXPECT_EQ(h.frames.size(), 1u) << "the view never goes back";
        EXPECT_EQ(h.stats().framesComplete, 2u);
        EXPECT_EQ(h.stats().framesDropped, 1u);
        auto pinned = h.assembler->acquireNewest();
        ASSERT_TRUE(pinned);
        EXPECT_EQ(pinned->frame.blockId, 2u);
        h.assembler->release(*pinned);
    }
}

TEST(Controller, stopsAskingWhenTheCameraCannotResend) {
    Harness h(AssemblerMode::Controller);
    h.send(1, without({3}));
    h.advance(2ms);
    ASSERT_EQ(h.resends.size(), 1u);
    GvspHeader e;
    e.blockId = 1;
    e.packetId = 3;
    e.status = GVSP_STATUS_PACKET_UNAVAILABLE;
    Datagram d(16);
    d.resize(encodeGvspError(e, d));
    h.feed(d);
    for (int i = 0; i < 5; ++i) h.advance(5ms);
    EXPECT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.stats().framesDropped, 1u);
    EXPECT_EQ(h.stats().packetsBad, 0u);
}

TEST(Controller, everyFrameCompletesUnderSteadyLossWhenResendsAreAnswered) {
    // A camera that drops every 4th packet it sends but answers every resend.
    Harness h(AssemblerMode::Controller);
    int sent = 0, dropped = 0;
    for (std::uint64_t block = 1; block <= 40; ++block) {
        for (auto k : kAll) {
            if (++sent % 4 == 0) {
                ++dropped;
                continue;
            }
            h.send(block, {k});
        }
        h.advance(2ms);
        h.advance(2ms);
        const auto requests = h.resends;
        h.resends.clear();
        for (const auto &r : requests)
            for (auto k = r.firstPacketId; k <= r.lastPacketId; ++k) h.send(r.blockId, {k}, true);
        h.advance(2ms);
    }
    ASSERT_EQ(h.frames.size(), 40u);
    for (const auto &f : h.frames) {
        EXPECT_TRUE(f.complete);
        EXPECT_EQ(f.data, h.whole(f.blockId));
    }
    EXPECT_EQ(h.stats().framesComplete, 40u);
    EXPECT_EQ(h.stats().packetsLost, 0u);
    EXPECT_GT(h.stats().packetsResent, 0u);
    EXPECT_LE(h.stats().packetsResent, static_cast<std::uint64_t>(dropped));
}

// ---- Handing frames to a reader: pinned memory is left alone. ----

TEST(FrameAssembler, nothingToAcquireBeforeTheFirstFrame) {
    Harness h(R);
    EXPECT_FALSE(h.assembler->acquireNewest());
    h.send(1, {0, 1, 2});
    EXPECT_FALSE(h.assembler->acquireNewest());
}

TEST(FrameAssembler, pinnedFrameStaysIntactWhileNewerFramesArrive) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, kAll);
        auto pinned = h.assembler->acquireNewest();
        ASSERT_TRUE(pinned);
        EXPECT_EQ(pinned->frame.blockId, 1u);
        EXPECT_EQ(pinned->frame.sequence, 1u);
        for (std::uint64_t b = 2; b <= 20; ++b) h.send(b, b % 3 ? kAll : without({2}));
        const std::vector<std::uint8_t> held(pinned->frame.data.begin(), pinned->frame.data.end());
        EXPECT_EQ(held, h.whole(1));
        auto newest = h.assembler->acquireNewest();
        ASSERT_TRUE(newest);
        EXPECT_NE(newest->slot, pinned->slot);
        EXPECT_EQ(newest->frame.blockId, 20u);
        h.assembler->release(*pinned);
        h.assembler->release(*newest);
        // Slots come back: the stream goes on after the release.
        h.send(21, kAll);
        auto after = h.assembler->acquireNewest();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->frame.blockId, 21u);
        // Merge on complete releases whenever every place is new, so after the holes its releases fall
        // inside a block: the first two places come from block 21, the rest still from block 20.
        const auto expected = mode == MC ? h.composed({21, 21, 20, 20, 20}) : h.whole(21);
        EXPECT_EQ(std::vector<std::uint8_t>(after->frame.data.begin(), after->frame.data.end()), expected);
        h.assembler->release(*after);
    }
}

// ---- Damaged traffic at random: nothing is read or written out of place, whatever arrives. ----

TEST(FrameAssembler, randomlyDamagedTrafficIsSurvivedInEveryMode) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        std::uint64_t rng = 0x9E3779B97F4A7C15ull + static_cast<int>(mode);
        auto next = [&rng] {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            return rng;
        };
        std::uint64_t fed = 0;
        std::uint64_t block = 65500;  // runs through the wrap
        for (int round = 0; round < 400; ++round) {
            block = block % 65535 + 1 + (next() % 8 == 0 ? next() % 3 : 0);
            for (auto k : kAll) {
                if (next() % 10 == 0) continue;  // lost
                Datagram d =
                    h.source.packet(next() % 16 == 0 ? block - 1 + next() % 3 : block, k, next() % 2);
                switch (d.empty() ? 7 : next() % 8) {  // an id past 65535 encodes to nothing
                    case 0:
                        d[next() % d.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
                        break;
                    case 1:
                        d.resize(next() % (d.size() + 1));
                        break;
                    case 2:
                        d.resize(d.size() + 1 + next() % 40, 0xAB);
                        break;
                    default:
                        break;
                }
                h.feed(d);
                ++fed;
                if (next() % 4 == 0) h.feed(d), ++fed;  // and again
            }
            h.advance(std::chrono::microseconds(next() % 20000));
        }
        h.advance(1s);
        const auto &s = h.stats();
        EXPECT_EQ(s.packetsReceived, fed);
        EXPECT_EQ(s.framesDelivered, h.frames.size());
        EXPECT_GT(s.framesDelivered, 0u);
        EXPECT_GT(s.packetsBad, 0u);
        for (const auto &f : h.frames) EXPECT_EQ(f.data.size(), h.source.layout().payloadSize);
        if (mode == AssemblerMode::Controller || mode == R) {
            for (const auto &f : h.frames) EXPECT_TRUE(f.complete);
        }
    }
}

// Received one datagram a batch, every payload packet that comes in order lands in its place and is not
// copied again; one that comes after a gap is copied once to where it belongs.
TEST(FrameAssembler, payloadsInOrderAreTakenWhereTheyLanded) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.receiveInPlaces(1);
        h.send(1, kAll);
        h.send(2, kAll);
        h.flush();
        // Merge on complete copies each block's first packet in once the block is confirmed and plans
        // nothing past the newest block, so block 2 lands from its third packet on.
        EXPECT_EQ(h.assembler->stats().payloadsInPlace, mode == MC ? 7u : 10u);
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(h.frames[1].data, h.whole(2));
    }
    Harness h(I);
    h.receiveInPlaces(1);
    h.send(1, {0, 1, 2, 4, 5, 6});  // 4 lands where 3 was expected
    h.flush();
    EXPECT_EQ(h.assembler->stats().payloadsInPlace, 3u);
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0].data, h.composed({1, 1, 0, 1, 1}));
}

// A batch that runs past the newest block lands the next block's payload in the slot that block is
// opened with, after one datagram for the newest block's trailer (unless it came) and one for the next
// leader; when the datagrams come otherwise, each is moved to its place and every frame is still whole.
TEST(FrameAssembler, theNextBlockLandsInTheSlotItOpensWith) {
    struct Case {
        const char *name;
        std::vector<std::uint32_t> first;  // block 1's packets, in a batch of their own
        std::vector<std::uint32_t> second;
        std::uint64_t inPlace;  // block 2's payload packets taken where they landed
    };
    const Case cases[] = {
        {"trailerCameAfterTheEnd", kAll, kAll, 5},
        {"trailerStillDue", {0, 1, 2, 3, 4, 5}, {6, 0, 1, 2, 3, 4, 5, 6}, 5},
        {"trailerLost", {0, 1, 2, 3, 4, 5}, kAll, 0},  // one place off: each packet is moved once
        {"leaderLost", kAll, {1, 2, 3, 4, 5, 6}, 0},
    };
    for (const auto &c : cases) {
        for (auto mode : {AssemblerMode::Controller, R, I, MN}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
            Harness h(mode);
            h.receiveInPlaces(64);
            h.send(1, c.first);
            h.flush();
            const auto before = h.assembler->stats().payloadsInPlace;
            if (c.second.front() == 6) {
                h.send(1, {6});
                h.send(2, std::vector<std::uint32_t>(c.second.begin() + 1, c.second.end()));
            } else {
                h.send(2, c.second);
            }
            h.flush();
            EXPECT_EQ(h.assembler->stats().payloadsInPlace - before, c.inPlace);
            ASSERT_EQ(h.frames.size(), 2u);
            EXPECT_EQ(h.frames[0].data, h.whole(1));
            EXPECT_EQ(h.frames[1].data, h.whole(2));
            EXPECT_EQ(h.stats().packetsBad, 0u);
        }
    }
}

// Blocks sent as UDP GSO runs, as a camera on this host sends them, to a socket that takes runs whole:
// once the batch has seen a run, every later block's payload run lands in its place (the leader and
// trailer between them come alone), and every frame is whole.
TEST(FrameAssembler, payloadRunsThatFollowThePlanAreTakenWhereTheyLanded) {
    constexpr std::uint64_t kBlocks = 20;
    for (auto mode : {AssemblerMode::Controller, R, I, MN}) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
        Harness h(mode);
        h.receiveInPlaces(64, true);
        h.send(1, kAll);
        h.flush();
        for (std::uint64_t b = 2; b <= kBlocks; ++b) h.send(b, kAll);
        h.flush();
        ASSERT_EQ(h.frames.size(), kBlocks);
        for (std::uint64_t b = 1; b <= kBlocks; ++b) EXPECT_EQ(h.frames[b - 1].data, h.whole(b)) << b;
        EXPECT_EQ(h.stats().packetsBad, 0u);
        EXPECT_EQ(h.stats().packetsLost, 0u);
        // Block 1 came while the batch took many messages a receive; each later payload run in place.
        EXPECT_EQ(h.assembler->stats().payloadsInPlace, (kBlocks - 1) * 5);
    }
}

// ---- Forged packets with the camera's own source address: nothing stalls, no foreign frame ----

namespace {

// A payload packet of the right size whose pixels are none of the stream's.
Datagram junkPayload(const StreamSource &s, std::uint64_t block, std::uint32_t packetId) {
    const auto r = s.layout().range(packetId);
    const std::vector<std::uint8_t> junk(r.size, 0xEE);
    Datagram d(s.packetSize);
    d.resize(encodeGvspPayload(s.header(block, packetId, false), junk, d));
    return d;
}

Datagram errorStatus(std::uint64_t block, std::uint32_t packetId) {
    GvspHeader hd;
    hd.blockId = block;
    hd.packetId = packetId;
    hd.status = GVSP_STATUS_PACKET_UNAVAILABLE;
    Datagram d(16);
    d.resize(encodeGvspError(hd, d));
    return d;
}

std::uint64_t nextId(std::uint64_t block, std::uint64_t ahead) {
    return (block - 1 + ahead) % 65535 + 1;
}

}  // namespace

struct ForgeryCase {
    std::string name;
    // The forged datagrams sent before every real packet of block `block` (`seed` varies them).
    std::function<std::vector<Datagram>(const StreamSource &, std::uint64_t block, std::uint64_t seed)> make;
};

void PrintTo(const ForgeryCase &c, std::ostream *os) {
    *os << c.name;
}

class AssemblerForgeries : public ::testing::TestWithParam<ForgeryCase> {};

TEST_P(AssemblerForgeries, everyRealBlockIsDeliveredWholeAndNothingElse) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        std::uint64_t seed = 1;
        std::vector<std::uint64_t> blocks;
        for (std::uint64_t b = 65530; blocks.size() < 16; b = nextId(b, 1)) blocks.push_back(b);  // wraps
        for (auto b : blocks) {
            for (auto k : kAll) {
                for (const auto &d : GetParam().make(h.source, b, seed++)) h.feed(d);
                h.send(b, {k});
            }
            h.advance(5ms);
        }
        h.advance(1s);
        ASSERT_EQ(h.frames.size(), blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(h.frames[i].blockId, blocks[i]);
            EXPECT_TRUE(h.frames[i].complete);
            EXPECT_EQ(h.frames[i].data, h.whole(blocks[i]));
        }
        EXPECT_EQ(h.stats().framesComplete, blocks.size());
        EXPECT_EQ(h.stats().framesIncomplete, 0u);
        EXPECT_EQ(h.stats().packetsLost, 0u);
        EXPECT_TRUE(h.resends.empty()) << "nothing was missing";
        EXPECT_FALSE(h.assembler->nextDeadline()) << "nothing is left open";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerForgeries,
    ::testing::Values(
        ForgeryCase{
            "leadersOfTheNextBlocksWithAbsurdSizes",
            [](const StreamSource &, std::uint64_t b, std::uint64_t seed) {
                const std::uint32_t sizes[][2] = {{0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {65535, 65535}, {32, 10}};
                const auto &wh = sizes[seed % 4];
                return std::vector<Datagram>{
                    leaderOf(nextId(b, 1 + seed % 4), wh[0], wh[1], PIXEL_FORMAT_RGB8),
                    leaderOf(b, wh[0], wh[1], PIXEL_FORMAT_RGB8)};
            }},
        ForgeryCase{
            "leadersOfTheNextBlocksWithOtherFormats",
            [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                const std::uint32_t formats[] = {0x01080001, 0x02180015, 0x0110000C};  // Mono8, BGR8, Mono12
                return std::vector<Datagram>{
                    leaderOf(nextId(b, seed % 3), s.width, s.height, formats[seed % 3]),
                    leaderOf(nextId(b, 1), s.width, s.height, PIXEL_FORMAT_RGB8, 2)};
            }},
        ForgeryCase{"leadersThatFitForTheNextBlocks",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        return std::vector<Datagram>{s.packet(nextId(b, seed % 4), 0)};
                    }},
        ForgeryCase{"payloadIdsPastTheBlock",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        return std::vector<Datagram>{withPacketId(junkPayload(s, b, 2), 7 + seed % 100),
                                                     withPacketId(junkPayload(s, nextId(b, 1), 2), 0xFFFFFF)};
                    }},
        ForgeryCase{"blockIdsFromAnywhere",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        // Far from the stream, each id once: leaders, payloads and trailers.
                        const std::uint64_t far = nextId(b, 300 + (seed * 7919) % 64000);
                        return std::vector<Datagram>{s.packet(far, 0), junkPayload(s, far, 1 + seed % 5),
                                                     s.packet(nextId(far, 1), 6)};
                    }},
        ForgeryCase{"trailersOfTheCurrentAndNextBlocks",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        return std::vector<Datagram>{s.packet(b, 6), s.packet(nextId(b, 1 + seed % 3), 6)};
                    }},
        ForgeryCase{"errorStatuses",
                    [](const StreamSource &, std::uint64_t b, std::uint64_t seed) {
                        return std::vector<Datagram>{errorStatus(b, 1 + seed % 5),
                                                     errorStatus(nextId(b, 1), 1 + seed % 6),
                                                     errorStatus(nextId(b, 40000), 3)};
                    }},
        ForgeryCase{"extendedIdPackets",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        StreamSource e = s;
                        e.extendedIds = true;
                        e.packetSize = s.packetSize + 12;
                        return std::vector<Datagram>{e.packet(b, static_cast<std::uint32_t>(seed % 7)),
                                                     e.packet(nextId(b, 1), 0)};
                    }},
        ForgeryCase{"wrongLengths",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        return std::vector<Datagram>{
                            resized(junkPayload(s, b, 1 + seed % 4), 8 + 1 + seed % 99),
                            resized(s.packet(nextId(b, 1), 0), 20), resized(s.packet(b, 6), 30)};
                    }},
        ForgeryCase{"everythingAtOnce",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        const std::uint64_t far = nextId(b, 500 + (seed * 104729) % 60000);
                        return std::vector<Datagram>{leaderOf(nextId(b, 1 + seed % 3), 0xFFFF, 3, 0x01080001),
                                                     leaderOf(b, s.width * 2, s.height, PIXEL_FORMAT_RGB8),
                                                     withPacketId(junkPayload(s, b, 3), 9),
                                                     s.packet(far, 0),
                                                     junkPayload(s, far, 2),
                                                     s.packet(b, 6),
                                                     errorStatus(b, 2),
                                                     resized(junkPayload(s, b, 2), 50)};
                    }}),
    [](const auto &info) { return info.param.name; });

TEST(FrameAssembler, aFarBlockIdRestartsTheStreamOnlyOnceItsPacketsConfirmIt) {
    for (auto mode : {AssemblerMode::Controller, R, I}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(500, kAll);
        // Single packets from far ids, as a forger sends them: no restart, the next block is whole.
        h.feed(h.source.packet(1, 0));
        h.feed(junkPayload(h.source, 30000, 2));
        h.send(501, kAll);
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(h.frames[1].blockId, 501u);
        EXPECT_EQ(h.stats().framesDropped, 0u);
        // The camera really starting over: its leader and payload packets confirm block 1.
        h.send(1, kAll);
        h.send(2, kAll);
        ASSERT_EQ(h.frames.size(), 4u);
        EXPECT_EQ(h.frames[2].blockId, 1u);
        EXPECT_EQ(h.frames[2].data, h.whole(1));
        EXPECT_EQ(h.frames[3].blockId, 2u);
    }
}

TEST(FrameAssembler, aSecondLeaderForTheSameBlockKeepsTheOneThatFits) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, kAll);
        h.feed(leaderOf(2, 640, 480, 0x01080001));  // before the real leader
        h.send(2, kAll);
        h.send(3, {0});
        h.feed(leaderOf(3, 640, 480, 0x01080001));  // after it
        h.send(3, {1, 2, 3, 4, 5, 6});
        ASSERT_EQ(h.frames.size(), 3u);
        EXPECT_EQ(h.frames[1].data, h.whole(2));
        EXPECT_EQ(h.frames[2].data, h.whole(3));
        EXPECT_EQ(h.assembler->stats().formatMismatches, 2u);
        EXPECT_EQ(h.stats().packetsBad, 2u);
        EXPECT_EQ(h.stats().framesDropped, 0u);
    }
}

TEST(FrameAssembler, aFloodOfTentativeBlocksKeepsItsRoomAndNeverShowsThem) {
    for (auto mode : {AssemblerMode::Controller, R, I, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        const auto slots = h.assembler->slotCount();
        h.send(1, kAll);
        // A thousand blocks ahead and far away, each with a fitting leader and one payload packet.
        for (std::uint64_t i = 0; i < 1000; ++i) {
            const std::uint64_t id = nextId(1, 2 + (i * 613) % 65000);
            h.feed(h.source.packet(id, 0));
            h.feed(junkPayload(h.source, id, 1 + i % 5));
        }
        h.send(2, kAll);
        h.advance(1s);
        EXPECT_EQ(h.assembler->slotCount(), slots);
        EXPECT_GT(h.assembler->stats().blocksDiscarded, 900u);
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(h.frames[1].blockId, 2u);
        EXPECT_EQ(h.frames[1].data, h.whole(2));
        EXPECT_FALSE(h.assembler->nextDeadline());
    }
}

TEST(FrameAssembler, aForgedTrailerDoesNotEndAPassiveBlock) {
    for (auto mode : {R, I, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        h.send(1, {0, 1, 2});
        h.send(1, {6});  // the camera's last payload packets are still on their way
        EXPECT_TRUE(h.frames.empty());
        h.send(1, {3, 4, 5});
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_TRUE(h.frames[0].complete);
        EXPECT_EQ(h.frames[0].data, h.whole(1));
    }
}
