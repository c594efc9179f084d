// The restore's decompressor: every block comes out exactly one block size of raw data, by
// its own mark; a block that does not decode (or whose sum does not match) leaves its batch
// as it came, with its enabled bits cleared, and is reported.
#include <functional>
#include <gtest/gtest.h>

#include "pipeline/DecompressTransformer.h"
#include "pipeline/TransformationSequence.h"
#include "tests/pipeline/RestoreFixtures.h"

namespace {

using namespace kyt::test;

// The one size a decoded block may have. The off-by-one cases and the texts with 4095, 4096 and
// 8192 depend on it.
const uint32_t kBlock = 4096;

class DecompressTest : public testing::Test {
protected:
    // The decompressor's per-thread state has to be set up before transform and released
    // afterwards, on the thread that calls transform, here the test's own.
    void SetUp() override { decompressor.initialize_thread(); }
    void TearDown() override { decompressor.shutdown_thread(); }

    std::vector<std::string> Raw(uint64_t first, std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(TestBlock(first + i, kBlock));
        return out;
    }
    // Reads total_bytes() from the start of the buffer, so it shows the blocks as packed, encoded
    // or decoded according to the batch's state.
    static std::string Data(const block_stream& b) {
        return std::string(reinterpret_cast<const char*>(b.block_data_.get()), b.total_bytes());
    }

    transform_zlib_or_qlz_decompress decompressor{kBlock};
};

// Runs one batch of a single encoding for QuickLZ and for zlib, then a mixed one, where
// neighbouring blocks need different decoders and a compressed block without a type goes to
// QuickLZ.
TEST_F(DecompressTest, EachBlockIsDecodedByItsOwnMark) {
    for (const auto& encodings : std::vector<std::vector<Encoding>>{
             {Encoding::QuickLz},
             {Encoding::Zlib},
             {Encoding::Raw, Encoding::QuickLz, Encoding::Zlib, Encoding::QuickLzUntyped}}) {
        const std::vector<std::string> raw = Raw(300, 16);
        asio_block_stream b = BatchOf(BlockMessage(300, raw, encodings, false), kBlock);
        decompressor.transform(b);
        // 16 blocks of 4096 bytes. The sizes and the fill level of the buffer must both follow the
        // decoded data, and the compressed marks are cleared so that no later stage decodes again.
        EXPECT_EQ(b->total_bytes(), 65536u);
        EXPECT_EQ(b->block_data_.get_used(), 65536u);
        std::string want;
        for (uint64_t n = 300; n < 316; ++n) {
            EXPECT_EQ(b->block_size(n), kBlock);
            EXPECT_FALSE(b->compressed(n));
            EXPECT_TRUE(b->enabled(n));
            want += raw[n - 300];
        }
        EXPECT_EQ(Data(*b), want);
    }
    // Checked once after the loop, because a failure in any of the three batches would stay set.
    EXPECT_FALSE(decompressor.failed());
}

// With nothing to decode the batch keeps the very same buffer, which the pointer comparison shows;
// equal bytes alone would not rule out a copy.
TEST_F(DecompressTest, ABatchOfRawBlocksKeepsItsBuffer) {
    asio_block_stream b = BatchOf(BlockMessage(0, Raw(0, 4), {Encoding::Raw}, false), kBlock);
    const unsigned char* before = b->block_data_.get();
    const std::string data = Data(*b);
    decompressor.transform(b);
    EXPECT_EQ(b->block_data_.get(), before);
    EXPECT_EQ(Data(*b), data);
    EXPECT_FALSE(decompressor.failed());
}

// One way to spoil block 42: spoil edits it in the message before the batch is built, and why is
// text the failure must contain.
struct BadBlock {
    const char* name;
    std::function<void(net::BlockData&)> spoil;
    const char* why;
};

// A valid zlib stream of n equal bytes. With n one off the block size it decodes without error but
// to the wrong length, which the decompressor has to notice by itself.
std::string ZlibOf(std::size_t n) { return Encode(std::string(n, 'z'), Encoding::Zlib); }

TEST_F(DecompressTest, ABlockThatDoesNotDecodeToOneBlockRefusesItsBatch) {
    const std::vector<BadBlock> cases = {
        {"zlib short", [](net::BlockData& b) { b.set_block_bytes(ZlibOf(kBlock - 1)); }, "gives 4095 bytes, not 4096"},
        {"zlib long", [](net::BlockData& b) { b.set_block_bytes(ZlibOf(kBlock + 1)); }, "more than 4096"},
        {"zlib bad check",
         [](net::BlockData& b) {
             std::string z = ZlibOf(kBlock);
             z.back() ^= 1;  // the Adler-32 trailer
             b.set_block_bytes(z);
         },
         "does not decode"},
        {"zlib trailing bytes", [](net::BlockData& b) { b.set_block_bytes(ZlibOf(kBlock) + "x"); },
         "followed by 1 more bytes"},
        {"zlib truncated", [](net::BlockData& b) { b.set_block_bytes(ZlibOf(kBlock).substr(0, 6)); },
         "does not decode"},
        {"QuickLZ other size",
         [](net::BlockData& b) { b.set_block_bytes(Encode(std::string(2 * kBlock, 'q'), Encoding::QuickLz)); },
         "states 8192 bytes, not 4096"},
        {"QuickLZ truncated",
         [](net::BlockData& b) {
             // The QuickLZ header is untouched and still states the full compressed length, now
             // one byte more than the block holds.
             const std::string q = b.block_bytes();
             b.set_block_bytes(q.substr(0, q.size() - 1));
         },
         "more than the"},
        {"QuickLZ under a header", [](net::BlockData& b) { b.set_block_bytes("\x4d\x01"); }, "shorter than its header"},
        {"raw short",
         [](net::BlockData& b) {
             // A raw block needs no decoding but is still held to the block size: 4000 bytes are
             // refused, neither padded nor passed on.
             b.set_compressed(false);
             b.set_block_bytes(std::string(4000, 'r'));
         },
         "stored raw with 4000 bytes"},
        {"sum of another block", [](net::BlockData& b) { b.set_md5_bytes(Md5Of(std::string(kBlock, 'o'))); },
         "MD5 sum does not match"},
    };
    for (const BadBlock& c : cases) {
        // A new decompressor per case, since one that has failed keeps its first failure and would
        // report that for the cases after it.
        transform_zlib_or_qlz_decompress d(kBlock);
        d.initialize_thread();
        // Block 40 is zlib, 41 raw, 42 QuickLZ and 43 zlib again, so the spoiled block has good
        // neighbours on both sides.
        net::MasterMessage m = BlockMessage(40, Raw(40, 4), {Encoding::Zlib, Encoding::Raw, Encoding::QuickLz}, false);
        // Block 42 is a QuickLZ block; each case spoils it in its own way.
        net::BlockData& bad = *m.mutable_block_data_stream()->mutable_blocks(2);
        // Block 42 becomes a sound zlib block first, and cases whose name starts with QuickLZ
        // switch it back. A new QuickLZ case therefore needs that prefix, or its bytes would carry
        // the zlib mark.
        bad.set_compression(net::BlockData::ZLIB);
        bad.set_block_bytes(ZlibOf(kBlock));
        if (std::string(c.name).rfind("QuickLZ", 0) == 0) {
            bad.set_compression(net::BlockData::QUICKLZ);
            bad.set_block_bytes(Encode(TestBlock(42, kBlock), Encoding::QuickLz));
        }
        c.spoil(bad);
        asio_block_stream b = BatchOf(m, kBlock);
        // Pointer, bytes and sizes are noted before the call to show that a refused batch is not
        // left half decoded.
        const unsigned char* before = b->block_data_.get();
        const std::string data = Data(*b);
        const std::vector<uint32_t> sizes = b->block_sizes_;
        d.transform(b);
        EXPECT_TRUE(d.failed()) << c.name;
        EXPECT_NE(d.first_failure().find("block 42 does not decode"), std::string::npos) << d.first_failure();
        EXPECT_NE(d.first_failure().find(c.why), std::string::npos) << c.name << ": " << d.first_failure();
        // As it came, and marked so that the writer refuses it.
        EXPECT_EQ(b->block_data_.get(), before) << c.name;
        EXPECT_EQ(Data(*b), data) << c.name;
        EXPECT_EQ(b->block_sizes_, sizes) << c.name;
        // Block 40 is sound and comes before the bad one, yet it must keep its compressed mark:
        // the batch changes as a whole or not at all.
        EXPECT_TRUE(b->compressed(40)) << c.name;
        // The three good blocks are disabled along with block 42, so no part of the batch can be
        // written.
        for (uint64_t n = 40; n < 44; ++n) EXPECT_FALSE(b->enabled(n)) << c.name;
        d.shutdown_thread();
    }
}

TEST_F(DecompressTest, TheFirstFailureIsKept) {
    net::MasterMessage m = BlockMessage(0, Raw(0, 2), {Encoding::Raw}, false);
    m.mutable_block_data_stream()->mutable_blocks(1)->set_md5_bytes(std::string(16, '\0'));
    decompressor.transform(BatchOf(m, kBlock));
    // Renumbered to 7 and 8, the same message fails again at its second block. A later failure
    // that replaced the first would name block 8 instead of block 1.
    m.mutable_block_data_stream()->mutable_blocks(0)->set_block_num(7);
    m.mutable_block_data_stream()->mutable_blocks(1)->set_block_num(8);
    decompressor.transform(BatchOf(m, kBlock));
    EXPECT_NE(decompressor.first_failure().find("block 1 does not decode"), std::string::npos)
        << decompressor.first_failure();
}

// Records the calls it gets as "<tag><call>".
class Recorder : public async_transformer {
public:
    // The log is held by reference and shared by both recorders, so that calls to different
    // transformers end up in one order. It must outlive them.
    Recorder(std::string tag, std::vector<std::string>& log) : tag_(std::move(tag)), log_(log) {}
    void transform(asio_block_stream b) override {
        log_.push_back(tag_ + "transform");
        // Appends a decimal digit to the start block, 1 for a and 2 for b, which makes the order
        // visible in the batch: 0 becomes 1 and then 12, while b before a would give 21.
        b->start_block_ = b->start_block_ * 10 + (tag_ == "a" ? 1 : 2);
    }
    void initialize_thread() override { log_.push_back(tag_ + "init"); }
    void shutdown_thread() override { log_.push_back(tag_ + "shutdown"); }

private:
    std::string tag_;
    std::vector<std::string>& log_;
};

TEST(TransformationSequenceTest, AppliesItsTransformersInOrder) {
    std::vector<std::string> log;
    Recorder a("a", log), b("b", log);
    // One transformer comes through the initializer list and one through push_back, and both must
    // end up in the same order. The sequence is given pointers to recorders that live on this
    // stack. Shutdown runs in the same order as start, not in reverse.
    async_transformation_sequence sequence{&a};
    sequence.push_back(&b);
    sequence.initialize_thread();
    auto batch = std::make_shared<block_stream>();
    sequence.transform(batch);
    sequence.shutdown_thread();
    EXPECT_EQ(batch->start_block(), 12u);  // a, then b
    EXPECT_EQ(log, (std::vector<std::string>{"ainit", "binit", "atransform", "btransform", "ashutdown", "bshutdown"}));
}

}  // namespace
