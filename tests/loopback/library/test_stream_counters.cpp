// The one list of stream counters: every field is in it once, sums add each to its own, and the
// names it gives are the ones logs and reports have always used.
#include <gtest/gtest.h>

#include <cstddef>

#include "stream_counters.h"

namespace {

StreamStats numbered(std::uint64_t base) {
    StreamStats s{};
    std::uint64_t n = base;
    for (const auto &c : orvyn::kStreamCounters) s.*c.field = n++;
    return s;
}

TEST(StreamCounters, nameEveryFieldOnceInTheHeadersOrder) {
    const StreamStats s = numbered(1);
    const auto *first = &s.framesComplete;
    std::size_t index = 0;
    // Each field at its own place in order: none named twice, none left out (the header checks the size).
    for (const auto &c : orvyn::kStreamCounters) {
        EXPECT_EQ(&(s.*c.field) - first, static_cast<std::ptrdiff_t>(index++)) << c.name;
    }
}

TEST(StreamCounters, addStatsAddsEachCounterToItsOwn) {
    StreamStats total = numbered(10);
    orvyn::addStats(total, numbered(100));
    std::uint64_t n = 0;
    orvyn::forEachStreamCounter(total, [&](const orvyn::StreamCounter &c, std::uint64_t value) {
        EXPECT_EQ(value, 110 + 2 * n) << c.name;
        ++n;
    });
    EXPECT_EQ(n, orvyn::kStreamCounters.size());
}

TEST(StreamCounters, textNamesThemAsTheLogAndTheElementDo) {
    const StreamStats s = numbered(1);
    EXPECT_EQ(orvyn::streamCountersText(s, [](const orvyn::StreamCounter &c) { return c.nameWith('_'); }),
              "frames_complete=1 frames_incomplete=2 frames_dropped=3 frames_delivered=4 packets_received=5 "
              "packets_lost=6 packets_resent=7 packets_bad=8");
    EXPECT_EQ(orvyn::kStreamCounters[6].nameWith('-'), "packets-resent");
    EXPECT_EQ(orvyn::streamCountersText(s, [](const orvyn::StreamCounter &c) { return std::string(c.word); }),
              "complete=1 incomplete=2 dropped=3 delivered=4 received=5 lost=6 resent=7 bad=8");
}

}  // namespace
