/*
 * Checks fixed-width integer reads from a byte buffer in both byte orders, the exception raised
 * when a read would run past the end, and the 64-bit host and network conversions. One eight-byte
 * buffer serves the read tests, so each expected value can be read off its offset and width.
 */
#include "common/ByteUtil.h"

#include <limits>
#include <stdexcept>
#include <gtest/gtest.h>

TEST(ByteUtil, ReadsBothOrders) {
    const ByteUtil::Buffer b = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ByteUtil::getBeU64(b, 0), 0x0102030405060708ull);
    EXPECT_EQ(ByteUtil::getLeU64(b, 0), 0x0807060504030201ull);
    EXPECT_EQ(ByteUtil::getBeU32(b, 4), 0x05060708u);
    EXPECT_EQ(ByteUtil::getLeU32(b, 3), 0x07060504u);
    EXPECT_EQ(ByteUtil::getLeU16(b, 6), 0x0807u);
    EXPECT_EQ(ByteUtil::getBeU16(b, 6), 0x0708u);
    EXPECT_EQ(ByteUtil::getBeU8(b, 7), 8u);
    EXPECT_EQ(ByteUtil::getLeU8(b, 0), 1u);
}

TEST(ByteUtil, RefusesReadsPastTheEnd) {
    const ByteUtil::Buffer b = {1, 2, 3, 4, 5, 6, 7, 8};
    const ByteUtil::Buffer empty;
    const unsigned long huge = std::numeric_limits<unsigned long>::max();
    struct Case {
        const ByteUtil::Buffer& buf;
        unsigned long offset;
        int width;
    };
    // The huge offsets catch bounds checks that overflow: with 64-bit unsigned long, huge - 2 plus
    // width 4 wraps to 1, which looks inside the 8-byte buffer. The check must hold without
    // trusting offset + width.
    const Case cases[] = {{b, 5, 4}, {b, 8, 1}, {b, 1, 8}, {b, 7, 2}, {empty, 0, 1}, {empty, 0, 8},
                          {b, huge, 1}, {b, huge - 2, 4}, {b, huge - 6, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " width " + std::to_string(c.width));
        try {
            switch (c.width) {
                case 1: ByteUtil::getLeU8(c.buf, c.offset); break;
                case 2: ByteUtil::getBeU16(c.buf, c.offset); break;
                case 4: ByteUtil::getLeU32(c.buf, c.offset); break;
                default: ByteUtil::getBeU64(c.buf, c.offset); break;
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Buffer underrun");
        }
    }
}

TEST(ByteUtil, NetworkOrder64RoundTrips) {
    for (uint64_t x : {0ull, 1ull, 0x0102030405060708ull, ~0ull, 0x8000000000000000ull}) {
        EXPECT_EQ(ntohll(htonll(x)), x);
        // Equality with a plain byte swap holds on little-endian hosts; on a big-endian host
        // htonll would change nothing.
        EXPECT_EQ(htonll(x), __builtin_bswap64(x));
    }
}
