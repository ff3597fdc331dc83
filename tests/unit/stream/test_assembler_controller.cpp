// The frame assembler of the controller: resends, budgets, give-up.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

// ---- The controller: resends, budgets, give-up. ----

TEST(Controller, asksForAGapAndCompletesWithTheResentPacket) {
    Harness h(AssemblerMode::Controller);
    h.send(1, without({3}));
    EXPECT_TRUE(h.frames.empty());
    // After the first step the gap is 0.5 ms old and after the second 1.5 ms, so the request has
    // to fall between these two polls.
    h.advance(500us);
    EXPECT_TRUE(h.resends.empty()) << "a gap is given time for reordering first";
    h.advance(1ms);
    ASSERT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.resends[0], (ResendRange{1, 3, 3}));
    // The resent packet fills the only gap, so it counts as resent and not as lost, and the frame
    // is delivered without a further poll.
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
    // Silence has lasted 11 ms by the step before and 13 ms after this one. The request may go out
    // at either poll; only its absence at 5 ms is fixed.
    h.advance(2ms);
    ASSERT_EQ(h.resends.size(), 1u);
    // The range ends at the last payload packet: the trailer, 6, is lost too but is not asked for.
    EXPECT_EQ(h.resends[0], (ResendRange{1, 4, 5}));
}

TEST(Controller, trailerMarksTheTailMissingAtOnce) {
    Harness h(AssemblerMode::Controller);
    // Trailer 6 is now the highest packet seen, which puts 3 to 5 below it. They count as an
    // ordinary gap and are asked for within 2 ms, without the long quiet wait a lost trailer
    // costs.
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
    // The source must cut its blocks with the same packet size as the assembler's config, or its
    // payloads would not match the layout the assembler expects. Ids then run from leader 0 over
    // payloads 1 to 12 to trailer 13.
    StreamSource s;
    s.packetSize = c.packetSize;
    h.source = s;
    h.send(1, {0, 2, 5, 6, 8, 10, 13});  // missing 1, 3-4, 7, 9, 11-12
    h.advance(2ms);
    // There are five gaps but only three ranges to a round, so the last range runs from 7 to 12
    // and takes in 8 and 10, which have already come. Asking for two packets again leaves no gap
    // out of the round.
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
    // A block given up counts as incomplete and as dropped, and its one missing packet becomes
    // lost only now.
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
        // Block 5 is four ahead of block 1, one more than is tolerated. The test never advances
        // the clock, so distance alone ends the wait.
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
    // A hundred rounds 50 ms apart would take about 5 s, so the 120 ms block timeout has to be
    // what ends the block. The polls at 100 ms and 125 ms lie on either side of it.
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
        // Block 1 counts twice: as complete, since all its packets came, and as dropped, since
        // block 2 was already shown.
        EXPECT_EQ(h.stats().framesComplete, 2u);
        EXPECT_EQ(h.stats().framesDropped, 1u);
        auto pinned = h.assembler->acquireNewest();
        ASSERT_TRUE(pinned);
        EXPECT_EQ(pinned->frame.blockId, 2u);
        // A frame taken with acquireNewest stays pinned until it is handed back here.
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
    // The encoder returns the length it wrote, and the buffer is cut to it so that the datagram
    // has no stray bytes at its end.
    d.resize(encodeGvspError(e, d));
    h.feed(d);
    // These 25 ms leave time for another round. The refusal must end the block after one request,
    // though the default budget allows three.
    for (int i = 0; i < 5; ++i) h.advance(5ms);
    EXPECT_EQ(h.resends.size(), 1u);
    EXPECT_EQ(h.stats().framesDropped, 1u);
    EXPECT_EQ(h.stats().packetsBad, 0u);
}

TEST(Controller, everyFrameCompletesUnderSteadyLossWhenResendsAreAnswered) {
    // A camera that drops every 4th packet it sends but answers every resend.
    Harness h(AssemblerMode::Controller);
    // The count runs on across blocks of 7 packets, so the loss moves through the ids: block 1
    // loses 3, block 2 loses 0 and 4, block 3 loses 1 and 5, block 4 loses 2 and 6, and then it
    // repeats. Leader, payload and trailer are all hit.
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
        // The list is copied and cleared before answering, so each request is answered once and
        // one raised by an answer cannot disturb the loop over them.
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
    // Of 280 packets 70 are dropped, 10 of them trailers. A block can complete without its trailer
    // being sent again, so this is an upper bound and not an exact count.
    EXPECT_LE(h.stats().packetsResent, static_cast<std::uint64_t>(dropped));
}
