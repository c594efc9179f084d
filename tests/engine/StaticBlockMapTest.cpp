/*
 * Checks a bitmap over a run of blocks that starts at any block number, with bits counted from the
 * lowest in each byte. The tests write bits straight into the buffer and read them back through
 * single lookups and run lengths, then reuse a map through reset.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/StaticBlockMap.h"

TEST(StaticBlockMap, EmptyMapHoldsNoBlock) {
    StaticBlockMap m(0, 0);
    EXPECT_EQ(0u, m.sizeBytes());
    EXPECT_FALSE(m.containsBlock(0));
    EXPECT_FALSE(m.containsBlock(~0ull));
    // With start 0 and no blocks, the last block wraps to the largest 64-bit value, so the end
    // alone cannot tell that the map is empty.
    EXPECT_EQ(~0ull, m.endingBlock());
    EXPECT_THROW(m.test(0), std::runtime_error);
}

TEST(StaticBlockMap, RangeAndBitOrder) {
    StaticBlockMap m(100, 10);
    EXPECT_EQ(2u, m.sizeBytes());
    EXPECT_TRUE(m.containsBlock(100));
    EXPECT_TRUE(m.containsBlock(109));
    EXPECT_FALSE(m.containsBlock(110));
    EXPECT_FALSE(m.containsBlock(99));
    // 0x05 sets bits 0 and 2, which are blocks 100 and 102.
    m.buffer()[0] = 0x05;
    EXPECT_TRUE(m.test(100));
    EXPECT_FALSE(m.test(101));
    EXPECT_TRUE(m.test(102));
    try {
        m.test(110);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Out of range exception in StaticBlockMap, start: 100 end: 109 block: 110", e.what());
    }
}

TEST(StaticBlockMap, RunLengthStopsAtChangeAndAtEnd) {
    StaticBlockMap m(0, 100);
    EXPECT_EQ(100u, m.runLength(0));
    EXPECT_EQ(1u, m.runLength(99));
    // blocks 3..41 used, crossing several whole bytes
    for (unsigned b = 3; b <= 41; ++b) m.buffer()[b / 8] |= 1u << (b % 8);
    EXPECT_EQ(3u, m.runLength(0));
    EXPECT_EQ(39u, m.runLength(3));
    // A run may start inside a byte: 11 to 41 is 31 blocks.
    EXPECT_EQ(31u, m.runLength(11));
    EXPECT_EQ(58u, m.runLength(42));
    EXPECT_EQ(1u, m.runLength(41));
}

TEST(StaticBlockMap, ResetResizesAndClears) {
    StaticBlockMap m(0, 16);
    m.buffer()[0] = 0xFF;
    m.reset(50, 0);
    EXPECT_EQ(0u, m.sizeBytes());
    EXPECT_FALSE(m.containsBlock(50));
    m.reset(8, 64);
    EXPECT_EQ(8u, m.sizeBytes());
    for (uint64_t b = 8; b < 72; ++b) EXPECT_FALSE(m.test(b));
}
