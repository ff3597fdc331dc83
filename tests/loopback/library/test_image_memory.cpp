// Image memory bookkeeping: alignment, ids, limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/image_memory.h"

using orvyn::camera::ImageMemory;
using orvyn::camera::Outcome;

TEST(ImageMemory, buffersAreAlignedZeroedAndActivatedById) {
    ImageMemory m;
    char *a = nullptr;
    char *b = nullptr;
    int ia = 0, ib = 0;
    ASSERT_EQ(m.allocate(5, 3, 24, a, ia), Outcome::Ok);
    ASSERT_EQ(m.allocate(8, 8, 8, b, ib), Outcome::Ok);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % ImageMemory::kAlignment, 0u);
    // 5 by 3 pixels at 24 bits are 45 bytes, and each must read zero.
    for (int i = 0; i < 5 * 3 * 3; ++i) EXPECT_EQ(a[i], 0);
    // Allocating alone activates nothing; that takes a call to activate with the matching pointer
    // and id.
    EXPECT_EQ(m.active(), nullptr);
    ASSERT_EQ(m.activate(b, ib), Outcome::Ok);
    EXPECT_EQ(m.active(), b);
    EXPECT_EQ(m.activeSize(), 64u);
    EXPECT_EQ(m.activate(a, ib), Outcome::InvalidParameter) << "pointer and id must belong together";
    ASSERT_EQ(m.release(b, ib), Outcome::Ok);
    EXPECT_EQ(m.active(), nullptr) << "releasing the active memory deactivates it";
    EXPECT_EQ(m.count(), 1u);
}

TEST(ImageMemory, limitsSizeAndCount) {
    ImageMemory m;
    char *p = nullptr;
    int id = 0;
    EXPECT_EQ(m.allocate(16384, 16384, 32, p, id), Outcome::InvalidParameter) << "1 GiB is over the limit";
    // The true size is (2^32 - 2)^2 bytes, just under 2^64. Cut to 32 bits it would be 4, so a
    // wrapped product could pass as a tiny buffer.
    EXPECT_EQ(m.allocate(0x7FFFFFFF, 0x7FFFFFFF, 32, p, id), Outcome::InvalidParameter) << "no overflow";
    for (std::size_t i = 0; i < ImageMemory::kMaxBuffers; ++i)
        ASSERT_EQ(m.allocate(4, 4, 24, p, id), Outcome::Ok);
    // The two refused calls above took no slot, since otherwise the loop could not have filled all
    // kMaxBuffers.
    EXPECT_EQ(m.allocate(4, 4, 24, p, id), Outcome::OutOfMemory);
}
