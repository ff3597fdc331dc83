// The frame assembler against forged packets with the camera's own source address: nothing stalls,
// no foreign frame is shown.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

// ---- Forged packets with the camera's own source address: nothing stalls, no foreign frame ----

namespace {

// A payload packet of the right size whose pixels are none of the stream's.
Datagram junkPayload(const StreamSource &s, std::uint64_t block, std::uint32_t packetId) {
    // The layout gives the exact payload size for this id, 100 bytes for packets 1 to 4 and 80 for
    // packet 5, so the length alone does not give the junk away.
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

// Block ids run from 1 to 65535 and skip 0 when they wrap. For block 65530, 5 ahead is 65535 and 6
// ahead is (65529 + 6) % 65535 + 1 = 1. With `ahead` 0 the block itself comes back.
std::uint64_t nextId(std::uint64_t block, std::uint64_t ahead) {
    return (block - 1 + ahead) % 65535 + 1;
}

}  // namespace

struct ForgeryCase {
    // The name also becomes the test's suffix, so it may hold only characters that GoogleTest
    // accepts there.
    std::string name;
    // The forged datagrams sent before every real packet of block `block` (`seed` varies them).
    std::function<std::vector<Datagram>(const StreamSource &, std::uint64_t block, std::uint64_t seed)> make;
};

// GoogleTest finds this overload by argument type and prints the case by its name instead of
// dumping the object's bytes.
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
        // Sixteen blocks: 65530 to 65535, then 1 to 10, so every case also runs across the wrap.
        for (std::uint64_t b = 65530; blocks.size() < 16; b = nextId(b, 1)) blocks.push_back(b);  // wraps
        for (auto b : blocks) {
            for (auto k : kAll) {
                // The seed grows with each real packet, from 1 to 112 in a mode, so the modulo
                // choices in the table reach all their values. Since forgeries go first, a block
                // can be opened by a forged packet before its real leader comes.
                for (const auto &d : GetParam().make(h.source, b, seed++)) h.feed(d);
                h.send(b, {k});
            }
            h.advance(5ms);
        }
        h.advance(1s);
        // This must be an ASSERT, because the loop below indexes `frames` by the number of real
        // blocks.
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
        // A trailer or a later id fed too early makes the packets below it look missing, yet no
        // request may come of it, since the real ones follow.
        EXPECT_TRUE(h.resends.empty()) << "nothing was missing";
        // Blocks opened only by forgeries must be gone after the last second, or a receiver would
        // keep waking for them.
        EXPECT_FALSE(h.assembler->nextDeadline()) << "nothing is left open";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerForgeries,
    ::testing::Values(
        ForgeryCase{
            "leadersOfTheNextBlocksWithAbsurdSizes",
            [](const StreamSource &, std::uint64_t b, std::uint64_t seed) {
                // The largest size, at three bytes a pixel, overflows even 64-bit arithmetic; 1 x
                // 1 is far too small, and 32 x 10 is just twice the stream's width. Each seed
                // sends one size twice, to a block 1 to 4 ahead and to the current one.
                const std::uint32_t sizes[][2] = {{0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {65535, 65535}, {32, 10}};
                const auto &wh = sizes[seed % 4];
                return std::vector<Datagram>{
                    leaderOf(nextId(b, 1 + seed % 4), wh[0], wh[1], PIXEL_FORMAT_RGB8),
                    leaderOf(b, wh[0], wh[1], PIXEL_FORMAT_RGB8)};
            }},
        ForgeryCase{
            "leadersOfTheNextBlocksWithOtherFormats",
            [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                // The same remainder picks format and block: Mono8 goes to the current block, BGR8
                // to the next and Mono12 to the one after.
                const std::uint32_t formats[] = {0x01080001, 0x02180015, 0x0110000C};  // Mono8, BGR8, Mono12
                return std::vector<Datagram>{
                    leaderOf(nextId(b, seed % 3), s.width, s.height, formats[seed % 3]),
                    leaderOf(nextId(b, 1), s.width, s.height, PIXEL_FORMAT_RGB8, 2)};
            }},
        ForgeryCase{"leadersThatFitForTheNextBlocks",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        // This is the source's own leader, so nothing in it can be refused. With
                        // `seed % 4` at 0 it repeats the current block's; otherwise it opens a
                        // block early, which must then wait for its real packets.
                        return std::vector<Datagram>{s.packet(nextId(b, seed % 4), 0)};
                    }},
        ForgeryCase{"payloadIdsPastTheBlock",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        // Payload ids end at 5 and the trailer is 6, so 7 to 106 lie just past the
                        // block, while 0xFFFFFF is the largest id a 24-bit field holds. The body
                        // is sized for packet 2, which leaves only the id wrong.
                        return std::vector<Datagram>{withPacketId(junkPayload(s, b, 2), 7 + seed % 100),
                                                     withPacketId(junkPayload(s, nextId(b, 1), 2), 0xFFFFFF)};
                    }},
        ForgeryCase{"blockIdsFromAnywhere",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        // Far from the stream, each id once: leaders, payloads and trailers.
                        const std::uint64_t far = nextId(b, 300 + (seed * 7919) % 64000);
                        // The far id is 300 to 64299 ahead, so it stays at least 1236 short of
                        // coming round to the current block. Seed 1, for example, gives 300 + 7919
                        // = 8219 ahead. It gets a leader and one payload, and the trailer goes to
                        // the id after it.
                        return std::vector<Datagram>{s.packet(far, 0), junkPayload(s, far, 1 + seed % 5),
                                                     s.packet(nextId(far, 1), 6)};
                    }},
        ForgeryCase{"trailersOfTheCurrentAndNextBlocks",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        // A trailer for the current block comes even before its first payload
                        // packets, so it must not close the block.
                        return std::vector<Datagram>{s.packet(b, 6), s.packet(nextId(b, 1 + seed % 3), 6)};
                    }},
        ForgeryCase{"errorStatuses",
                    [](const StreamSource &, std::uint64_t b, std::uint64_t seed) {
                        // An error status ends the controller's wait for a packet it asked for.
                        // Here nothing was asked for and the real packet still comes, so the
                        // status must not cost the block.
                        return std::vector<Datagram>{errorStatus(b, 1 + seed % 5),
                                                     errorStatus(nextId(b, 1), 1 + seed % 6),
                                                     errorStatus(nextId(b, 40000), 3)};
                    }},
        ForgeryCase{"extendedIdPackets",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        StreamSource e = s;
                        e.extendedIds = true;
                        // An extended header is 12 bytes longer than the standard 8. The larger
                        // packet size keeps 100 payload bytes a packet, so the ids still cut the
                        // block in the same places.
                        e.packetSize = s.packetSize + 12;
                        return std::vector<Datagram>{e.packet(b, static_cast<std::uint32_t>(seed % 7)),
                                                     e.packet(nextId(b, 1), 0)};
                    }},
        ForgeryCase{"wrongLengths",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        // The first datagram keeps its 8-byte header and 1 to 99 payload bytes.
                        // Its id is 1 to 4, where 100 are due, so the length is always wrong;
                        // packet 5 is left out because its 80 bytes would match at times.
                        return std::vector<Datagram>{
                            resized(junkPayload(s, b, 1 + seed % 4), 8 + 1 + seed % 99),
                            resized(s.packet(nextId(b, 1), 0), 20), resized(s.packet(b, 6), 30)};
                    }},
        ForgeryCase{"everythingAtOnce",
                    [](const StreamSource &s, std::uint64_t b, std::uint64_t seed) {
                        const std::uint64_t far = nextId(b, 500 + (seed * 104729) % 60000);
                        // Eight forgeries go ahead of each real packet, 56 to a block of 7, and
                        // mix the kinds that the other cases send alone.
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
        // One id gets only a leader and the other only a payload packet, and neither is enough to
        // move the stream away from 500.
        h.feed(junkPayload(h.source, 30000, 2));
        h.send(501, kAll);
        ASSERT_EQ(h.frames.size(), 2u);
        EXPECT_EQ(h.frames[1].blockId, 501u);
        EXPECT_EQ(h.stats().framesDropped, 0u);
        // The camera really starting over: its leader and payload packets confirm block 1.
        h.send(1, kAll);
        h.send(2, kAll);
        ASSERT_EQ(h.frames.size(), 4u);
        // Block 1 may follow 501 here because the stream has restarted; without a restart, an
        // older block is not shown after a newer one.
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
        // Each unfitting leader counts both as a format mismatch and as a bad packet, and neither
        // costs its block, whichever side of the real leader it falls on.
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
            // The ids lie between 3 and 65002, so real blocks 1 and 2 are never touched. 613
            // shares no factor with 65000, so the thousand ids are all different and none gets a
            // second payload packet.
            const std::uint64_t id = nextId(1, 2 + (i * 613) % 65000);
            h.feed(h.source.packet(id, 0));
            h.feed(junkPayload(h.source, id, 1 + i % 5));
        }
        h.send(2, kAll);
        h.advance(1s);
        // The slot count was read before the flood: tentative blocks have to make room for each
        // other and may not make the pool grow.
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
        // With 3 to 5 still missing, even I, which can deliver a frame with gaps, has to hold the
        // block open after its trailer.
        EXPECT_TRUE(h.frames.empty());
        h.send(1, {3, 4, 5});
        ASSERT_EQ(h.frames.size(), 1u);
        EXPECT_TRUE(h.frames[0].complete);
        EXPECT_EQ(h.frames[0].data, h.whole(1));
    }
}
