// The frame assembler of a passive receiver that refuses incomplete frames: it takes the resends the
// controller asked for, and waits only so long.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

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
