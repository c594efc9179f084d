#include <cstring>
#include <gtest/gtest.h>

#include "pipeline/BlockFrame.h"
#include "protogen/master.pb.h"

namespace {

std::string Gather(block_frame& f) {
    std::string out;
    for (const auto& b : f.buffers()) out.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(out.size(), f.size());
    return out;
}

// Block sizes that need one-, two- and three-byte lengths, numbers of several widths, some
// blocks left out and some compressed.
TEST(BlockFrameTest, BytesAreThoseProtobufWritesForTheSameMessage) {
    const std::vector<uint32_t> sizes = {0, 100, 127, 128, 4096, 70000, 16};
    for (uint64_t start : {uint64_t(0), uint64_t(300), uint64_t(1) << 40}) {
        for (bool end : {false, true}) {
            block_stream b;
            b.start_block_ = start;
            b.block_sizes_ = sizes;
            b.block_data_.reset(b.total_bytes());
            for (uint64_t i = 0; i < b.total_bytes(); ++i) b.block_data_.get()[i] = static_cast<unsigned char>(i * 13);
            b.md5_data_.reset(16 * sizes.size());
            for (std::size_t i = 0; i < 16 * sizes.size(); ++i) b.md5_data_.get()[i] = static_cast<unsigned char>(i);
            b.enabled_.reset(static_cast<uint32_t>(sizes.size()));
            b.compressed_.reset(static_cast<uint32_t>(sizes.size()));
            for (uint32_t i = 0; i < sizes.size(); ++i) {
                b.enabled_.set(i, i != 2);
                b.compressed_.set(i, i % 2 == 1);
            }

            net::MasterMessage m;
            net::BlockDataStream* s = m.mutable_block_data_stream();
            s->set_is_end_of_stream(end);
            for (uint32_t i = 0; i < sizes.size(); ++i) {
                if (i == 2) continue;
                const block_view v = b.get_block_data(start + i);
                net::BlockData* d = s->add_blocks();
                d->set_block_num(start + i);
                d->set_md5_bytes(b.md5_data_.get() + 16 * i, 16);
                d->set_block_bytes(v.data, v.size);
                d->set_compressed(i % 2 == 1);
            }
            const std::string body = m.SerializeAsString();
            const uint32_t n = static_cast<uint32_t>(body.size());
            const std::string expected = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;

            block_frame f;
            const unsigned char extra[] = {1, 2, 3};
            f.append_head(extra, 3);
            f.append(b, end);
            EXPECT_EQ(Gather(f), std::string("\x01\x02\x03", 3) + expected);
        }
    }
}

TEST(BlockFrameTest, ABatchWithNoEnabledBlockIsAnEmptyMessage) {
    block_stream b;
    b.block_sizes_ = {4};
    b.block_data_.reset(4);
    b.md5_data_.reset(16);
    b.enabled_.reset(1);
    b.compressed_.reset(1);
    block_frame f;
    f.append(b, true);
    net::MasterMessage m;
    const std::string bytes = Gather(f);
    ASSERT_TRUE(m.ParseFromString(bytes.substr(4)));
    EXPECT_TRUE(m.block_data_stream().is_end_of_stream());
    EXPECT_EQ(m.block_data_stream().blocks_size(), 0);
}

}  // namespace
