// The frame assembler under damaged traffic at random: nothing is read or written out of place.
#include "assembler_harness.h"

using namespace orvyn::assembler_test;

// ---- Damaged traffic at random: nothing is read or written out of place, whatever arrives. ----

TEST(FrameAssembler, randomlyDamagedTrafficIsSurvivedInEveryMode) {
    for (auto mode : {AssemblerMode::Controller, R, I, MC, MN}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Harness h(mode);
        std::uint64_t rng = 0x9E3779B97F4A7C15ull + static_cast<int>(mode);
        auto next = [&rng] {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            return rng;
        };
        std::uint64_t fed = 0;
        std::uint64_t block = 65500;  // runs through the wrap
        for (int round = 0; round < 400; ++round) {
            block = block % 65535 + 1 + (next() % 8 == 0 ? next() % 3 : 0);
            for (auto k : kAll) {
                if (next() % 10 == 0) continue;  // lost
                Datagram d =
                    h.source.packet(next() % 16 == 0 ? block - 1 + next() % 3 : block, k, next() % 2);
                switch (d.empty() ? 7 : next() % 8) {  // an id past 65535 encodes to nothing
                    case 0:
                        d[next() % d.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
                        break;
                    case 1:
                        d.resize(next() % (d.size() + 1));
                        break;
                    case 2:
                        d.resize(d.size() + 1 + next() % 40, 0xAB);
                        break;
                    default:
                        break;
                }
                h.feed(d);
                ++fed;
                if (next() % 4 == 0) h.feed(d), ++fed;  // and again
            }
            h.advance(std::chrono::microseconds(next() % 20000));
        }
        h.advance(1s);
        const auto &s = h.stats();
        EXPECT_EQ(s.packetsReceived, fed);
        EXPECT_EQ(s.framesDelivered, h.frames.size());
        EXPECT_GT(s.framesDelivered, 0u);
        EXPECT_GT(s.packetsBad, 0u);
        for (const auto &f : h.frames) EXPECT_EQ(f.data.size(), h.source.layout().payloadSize);
        if (mode == AssemblerMode::Controller || mode == R) {
            for (const auto &f : h.frames) EXPECT_TRUE(f.complete);
        }
    }
}
