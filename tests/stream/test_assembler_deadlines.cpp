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
    // The doubled width is the mismatch: a 16 pixel wide stream gets a leader that says 32. Packet
    // id 0 is the leader's place in the block.
    GvspImageLeader leader;
    leader.width = source.width * 2;
    leader.height = source.height;
    Datagram out(source.packetSize);
    // The buffer starts at full packet size to give the encoder room, then shrinks to the length
    // it returns.
    out.resize(encodeGvspLeader(source.header(block, 0, false), leader, out));
    return out;
}

struct DeadlineCase {
    const char *name;
    AssemblerMode mode;
    // A plain function pointer, so the lambdas in the table cannot capture; everything they need
    // comes in through the source.
    std::vector<Datagram> (*traffic)(const StreamSource &);
};

void PrintTo(const DeadlineCase &c, std::ostream *os) {
    *os << c.name;
}

class AssemblerDeadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(AssemblerDeadlines, pollAtTheDeadlineMovesItOnUntilNothingIsOpen) {
    const StreamSource source;
    // Only the mode and the stream's shape are set; resend and timeout settings keep their
    // defaults.
    AssemblerConfig config;
    config.mode = GetParam().mode;
    config.width = source.width;
    config.height = source.height;
    config.packetSize = source.packetSize;
    auto assembler = FrameAssembler::create(config);
    ASSERT_TRUE(assembler);
    // Time is made up and handed to each call, so the test runs through the deadlines without
    // sleeping.
    Clock::time_point now = Clock::time_point{} + 1h;
    for (const auto &d : GetParam().traffic(source)) {
        assembler->onDatagram(d, now);
        now += 100us;
    }
    int polls = 0;
    // Plays a receiver that sleeps until the deadline and then polls. The loop ends when the
    // assembler names no deadline, meaning no block is left waiting.
    while (auto deadline = assembler->nextDeadline()) {
        // The cap turns a deadline that never goes away into a failure instead of an endless loop.
        ASSERT_LT(++polls, 50) << "the deadline stays open";
        // A deadline may already have passed while the traffic was fed; max keeps time from
        // running backwards. With now at 600 us and a deadline at 400 us, the poll happens at 600.
        now = std::max(now, *deadline);
        assembler->poll(now);
        // The next deadline must be strictly later: one equal to now would wake the receiver again
        // at once with nothing done.
        if (auto next = assembler->nextDeadline())
            EXPECT_GT(*next, now) << "poll did nothing at its deadline";
    }
    // Without this, a case that left nothing open after its traffic would pass without a single
    // poll.
    EXPECT_GE(polls, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, AssemblerDeadlines,
                         ::testing::Values(DeadlineCase{"controllerForeignLeader", AssemblerMode::Controller,
                                                        [](const StreamSource &s) {
                                                            // The foreign leader takes the real one's place and
                                                            // the rest of the block follows unharmed.
                                                            std::vector<Datagram> out{foreignLeader(s, 1)};
                                                            for (std::uint32_t k : s.allBut({0}))
                                                                out.push_back(s.packet(1, k));
                                                            return out;
                                                        }},
                                           DeadlineCase{"controllerLostMiddle", AssemblerMode::Controller,
                                                        [](const StreamSource &s) {
                                                            std::vector<Datagram> out;
                                                            // Packets after the hole do arrive, so the gap shows
                                                            // from the ids received.
                                                            for (std::uint32_t k : s.allBut({2}))
                                                                out.push_back(s.packet(1, k));
                                                            return out;
                                                        }},
                                           DeadlineCase{"controllerLostTail", AssemblerMode::Controller,
                                                        [](const StreamSource &s) {
                                                            std::vector<Datagram> out;
                                                            // Nothing after packet 2 comes, not even the
                                                            // trailer, so no later packet reveals that the rest
                                                            // is missing.
                                                            for (std::uint32_t k : {0u, 1u, 2u})
                                                                out.push_back(s.packet(1, k));
                                                            return out;
                                                        }},
                                           DeadlineCase{"ignoreErrorsForeignLeader",
                                                        AssemblerMode::IgnoreErrors,
                                                        [](const StreamSource &s) {
                                                            // A lone leader, with no payload behind it, in a
                                                            // mode that does not ask for resends.
                                                            return std::vector<Datagram>{foreignLeader(s, 1)};
                                                        }}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
