// The GVSP test packet: its length follows the SCPS size exactly, and only a whole one is taken for one.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/gvsp.h"
#include "protocol/gvsp_test_packet.h"

using namespace orvyn::protocol;

TEST(GvspTestPacket, fillsThePacketSizeExactlyWithBlockZero) {
    for (std::uint32_t size : {36u, 220u, 1500u, 9000u, 65535u}) {
        std::vector<std::uint8_t> out(0x10000, 0xEE);
        const std::size_t n = encodeGvspTestPacket(size, out);
        ASSERT_EQ(n, size - IP_UDP_HEADER_SIZE) << size;
        EXPECT_EQ(out[2], 0);
        EXPECT_EQ(out[3], 0) << "block id 0";
        EXPECT_EQ(out[n], 0xEE) << "nothing written past the packet";
        EXPECT_TRUE(isGvspTestPacket(std::span(out).first(n), size));
        EXPECT_FALSE(isGvspTestPacket(std::span(out).first(n - 1), size)) << "cut by one byte";
        EXPECT_FALSE(isGvspTestPacket(std::span(out).first(n), size + 4)) << "another size";
    }
}

TEST(GvspTestPacket, refusesTooSmallSizesAndBuffers) {
    std::vector<std::uint8_t> out(2000);
    EXPECT_EQ(encodeGvspTestPacket(35, out), 0u) << "no room for the GVSP header";
    EXPECT_EQ(encodeGvspTestPacket(2029, out), 0u) << "one byte more than the buffer holds";
    EXPECT_EQ(encodeGvspTestPacket(2028, out), 2000u);
    out[3] = 1;  // an image block's packet of the same length
    EXPECT_FALSE(isGvspTestPacket(out, 2028));
}
