// The frame assembler handing frames to a reader: pinned memory is left alone.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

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
