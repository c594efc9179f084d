#include <cstring>
#include <stdexcept>
#include <gtest/gtest.h>

#include "pipeline/BlockStream.h"

namespace {

TEST(SharedBufferTest, ResetGivesCopiesTheirOwnArrayAndChecksBounds) {
    shared_buffer a;
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_THROW(a.reset(0), std::logic_error);
    a.reset(8);
    std::memcpy(a.get(), "abcdefgh", 8);
    shared_buffer b = a;  // shares the bytes
    EXPECT_EQ(b.get(), a.get());
    a.reset(4);
    EXPECT_NE(b.get(), a.get());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.get()), 8), "abcdefgh");
    EXPECT_EQ(a.get_max(), 4u);

    a.set_used(4);
    EXPECT_EQ(a.get_avail(), 0u);
    EXPECT_THROW(a.set_used(5), std::logic_error);
    a.set_used(3);
    EXPECT_EQ(a.get_output(), a.get() + 3);
    EXPECT_THROW(a.add_used(2), std::logic_error);
    a.add_used(1);
    EXPECT_EQ(a.get_used(), 4u);
}

TEST(SharedBufferTest, ReleaseFunctionRunsWhenTheLastCopyGoes) {
    static int released = 0;
    released = 0;
    {
        unsigned char* p = new unsigned char[16];
        shared_buffer a(p, [](unsigned char* q) { delete[] q; ++released; }, 16, 0);
        shared_buffer b = a;
        a.reset();
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(BasicBitsetTest, MostSignificantBitFirstAndDeepCopies) {
    basic_bitset s(9);
    EXPECT_EQ(s.buffer_bytes(), 2u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_FALSE(s.test(i));
    s.set(8, true);
    s.set(0, true);
    EXPECT_EQ(s.data()[0], 0x80);
    EXPECT_EQ(s.data()[1], 0x80);
    EXPECT_EQ(basic_bitset::bit_info(9).mask, 0x40);
    EXPECT_EQ(basic_bitset::bit_info(9).byte, 1u);

    basic_bitset copy;
    copy = s;
    s.set(8, false);
    EXPECT_TRUE(copy.test(8));
    EXPECT_FALSE(s.test(8));
}

TEST(BlockStreamTest, EmptyBatch) {
    block_stream b;
    EXPECT_EQ(b.total_bytes(), 0u);
    EXPECT_FALSE(b.contains_block(0));
    EXPECT_EQ(b.end_block(), UINT64_MAX);  // start 0 - 1 wraps
    b.start_block_ = 7;
    EXPECT_FALSE(b.contains_block(7));
    EXPECT_EQ(b.end_block(), 6u);
}

TEST(BlockStreamTest, BlockDataIsFoundBySummingSizes) {
    block_stream b;
    b.start_block_ = 10;
    b.block_sizes_ = {100, 200, 50};
    b.block_data_.reset(350);
    b.compressed_.reset(3);
    b.enabled_.reset(3);
    EXPECT_EQ(b.total_bytes(), 350u);
    EXPECT_EQ(b.end_block(), 12u);
    const block_view third = b.get_block_data(12);
    EXPECT_EQ(third.data, b.block_data_.get() + 300);
    EXPECT_EQ(third.size, 50u);
    EXPECT_EQ(b.index_of(11), 1u);
    EXPECT_EQ(block_stream::accumulated_bytes(b.block_sizes_, 2), 300u);
}

TEST(BlockStreamTest, PerBlockOperationsCheckTheirContracts) {
    block_stream b;
    b.start_block_ = 5;
    b.block_sizes_ = {4, 4};
    b.block_data_.reset(8);
    b.compressed_.reset(2);
    b.enabled_.reset(2);
    for (auto call : {+[](block_stream& s) { s.index_of(4); }, +[](block_stream& s) { s.block_size(7); },
                      +[](block_stream& s) { s.get_block_data(7); }, +[](block_stream& s) { s.enabled(4, true); },
                      +[](block_stream& s) { s.compressed(7); }})
        EXPECT_THROW(call(b), std::logic_error);
    try {
        b.index_of(9);
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "contains_block(block_num)");
    }

    // A compression kind only on a compressed block, and a set sized for the batch.
    EXPECT_THROW(b.compressed_type(5, 1), std::logic_error);
    b.compressed(5, true);
    EXPECT_THROW(b.compressed_type(5, 1), std::logic_error);  // compressed_type_ has no bits yet
    b.compressed_type_.reset(2);
    b.compressed_type(5, 7);
    EXPECT_EQ(b.compressed_type(5), 1);
    b.compressed_type(5, 0);
    EXPECT_EQ(b.compressed_type(5), 0);
}

}  // namespace
