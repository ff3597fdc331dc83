// The frame assembler in every mode: scenarios of loss, reordering and duplicates, and exactly the
// frames and counters each mode must make of them, fed directly and received into the planned places.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

// ---- Scenarios shared by every mode: what is sent, and what each mode must make of it. ----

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
