// The frame assembler's next deadline is a time at which poll() has something to do: a receiver that
// sleeps until it and polls never spins on a deadline that poll leaves where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "lib/frame_assembler.h"
#include "stream_source.h"

using namespace orvyn::camera;
using namespace orvyn::protocol;
using orvyn::testing::Datagram;
using orvyn::testing::StreamSource;
using namespace std::chrono_literals;

namespace {

using Clock = FrameAssembler::Clock;

// A leader naming another width than the stream's: its block is dropped.
Datagram foreignLeader(const StreamSource &source, std::uint64_t block) {
    GvspImageLeader leader;
    leader.width = source.width * 2;
    leader.height = source.height;
    Datagram out(source.packetSize);
    out.resize(encodeGvspLeader(source.header(block, 0, false), leader, out));
    return out;
}

// One datagram of a case, fed after the clock moved on by `after` (and polled at that time).
struct Step {
    Clock::duration after;
    Datagram datagram;
};

struct DeadlineCase {
    const char *name;
    AssemblerMode mode;
    std::vector<Step> (*traffic)(const StreamSource &);
};

void PrintTo(const DeadlineCase &c, std::ostream *os) {
    *os << c.name;
}

class AssemblerDeadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(AssemblerDeadlines, pollAtTheDeadlineMovesItOnUntilNothingIsOpen) {
    const StreamSource source;
    AssemblerConfig config;
    config.mode = GetParam().mode;
    config.width = source.width;
    config.height = source.height;
    config.packetSize = source.packetSize;
    config.resendDelay = 1ms;
    config.resendRetry = 10ms;
    config.blockTimeout = 200ms;
    auto assembler = FrameAssembler::create(config);
    ASSERT_TRUE(assembler);
    Clock::time_point now = Clock::time_point{} + 1h;
    for (const auto &step : GetParam().traffic(source)) {
        now += step.after;
        assembler->poll(now);
        if (!step.datagram.empty()) assembler->onDatagram(step.datagram, now);
    }
    int polls = 0;
    while (auto deadline = assembler->nextDeadline()) {
        ASSERT_LT(++polls, 50) << "the deadline stays open";
        now = std::max(now, *deadline);
        assembler->poll(now);
        if (auto next = assembler->nextDeadline()) {
            EXPECT_GT(*next, now) << "poll did nothing at its deadline";
        }
    }
    EXPECT_GE(polls, 1);
}

std::vector<Step> packets(const StreamSource &s, std::uint64_t block, const std::vector<std::uint32_t> &ids) {
    std::vector<Step> out;
    for (auto k : ids) out.push_back({100us, s.packet(block, k)});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerDeadlines,
    ::testing::Values(
        DeadlineCase{"controllerForeignLeader", AssemblerMode::Controller,
                     [](const StreamSource &s) {
                         auto out = packets(s, 1, s.allBut({0}));
                         out.insert(out.begin(), Step{0ms, foreignLeader(s, 1)});
                         return out;
                     }},
        DeadlineCase{"controllerLostMiddle", AssemblerMode::Controller,
                     [](const StreamSource &s) { return packets(s, 1, s.allBut({2})); }},
        DeadlineCase{"controllerLostTail", AssemblerMode::Controller,
                     [](const StreamSource &s) {
                         return packets(s, 1, {0, 1, 2});
                     }},
        // A round asked for the whole block; then only a repeated leader comes, so the block's tail may
        // still be on its way when the next round would be due.
        DeadlineCase{
            "controllerRepeatedLeaderAfterARound", AssemblerMode::Controller,
            [](const StreamSource &s) {
                return std::vector<Step>{{0ms, s.packet(1, 0)}, {10ms, {}}, {1ms, {}}, {1ms, s.packet(1, 0)}};
            }},
        DeadlineCase{"ignoreErrorsForeignLeader", AssemblerMode::IgnoreErrors,
                     [](const StreamSource &s) {
                         return std::vector<Step>{{0ms, foreignLeader(s, 1)}};
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
