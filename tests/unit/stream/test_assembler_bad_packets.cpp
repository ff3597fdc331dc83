// The frame assembler against damaged and foreign packets: counted bad, dropped, and nothing else
// changes; stale and late blocks, foreign formats, extended ids, refused configurations, slow blocks.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

// ---- Damaged and foreign packets: counted bad, dropped, and nothing else changes. ----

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
