// The frame assembler receiving into the places it plans: each payload byte is copied once at most.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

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
