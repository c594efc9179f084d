// The peer's block codec (each encoding round trip, and the block forms it must refuse)
// and its block store (chains of backups, sums along a chain, image rebuild, persistence).
#include <random>
#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <set>

#include "pipeline/QuickLZ.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/BlockStore.h"

using namespace kyt::peer;
namespace fs = boost::filesystem;

namespace {

// The same length and seed give the same bytes on every run, so a failure can be repeated. Such
// data hardly compresses, which exercises the encoders' worst case.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Puts an 'x' at offsets 0, 7, 14 and so on over a constant fill. The result compresses well, yet
// blocks with different fills differ.
std::string textBlock(std::size_t n, char fill) {
    std::string out(n, fill);
    for (std::size_t i = 0; i < n; i += 7) out[i] = 'x';
    return out;
}

// Uses zlib's one-shot call instead of BlockCodec, so the tests have streams the codec did not
// make. The buffer starts at the worst-case size; compress then sets n to the real length, and the
// string is cut to it.
std::string zlibOf(const std::string& data) {
    uLongf n = compressBound(data.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(data.data()), data.size());
    out.resize(n);
    return out;
}

// Fits only images with 1024-byte blocks. A block that starts beyond the end of the file makes
// substr throw.
std::string readBlock(const fs::path& image, uint64_t n) { return kyt::test::ReadFile(image).substr(n * 1024, 1024); }

}  // namespace

TEST(BlockCodecTest, EveryEncodingRoundTrips) {
    // One codec serves all 18 combinations, so state left over from one block would show up in the
    // next.
    BlockCodec codec;
    for (const BlockEncoding encoding : {BlockEncoding::Raw, BlockEncoding::Zlib, BlockEncoding::QuickLz}) {
        for (const uint32_t size : {1024u, 4096u}) {
            // Zeros, compressible text and random bytes cover output far smaller than the input as
            // well as output that cannot shrink.
            for (const std::string& block : {std::string(size, '\0'), textBlock(size, 'a'), randomBytes(size, size)}) {
                SCOPED_TRACE(std::string(ToString(encoding)) + " " + std::to_string(size));
                std::string stored, decoded, why;
                codec.Encode(block.data(), block.size(), encoding, stored);
                // Only the raw form has fixed bytes. The compressed forms are judged by what they
                // decode to, so an encoder may change its output.
                if (encoding == BlockEncoding::Raw) {
                    EXPECT_EQ(block, stored);
                }
                ASSERT_TRUE(codec.Decode(stored, encoding, size, decoded, why)) << why;
                EXPECT_EQ(block, decoded);
            }
        }
    }
    // zlib blocks from another encoder decode too.
    const std::string block = textBlock(4096, 'q');
    std::string decoded, why;
    ASSERT_TRUE(codec.Decode(zlibOf(block), BlockEncoding::Zlib, 4096, decoded, why)) << why;
    EXPECT_EQ(block, decoded);
}

TEST(BlockCodecTest, RefusesBlocksThatDoNotDecodeToTheBlockSize) {
    BlockCodec codec;
    const std::string block = textBlock(4096, 'b');
    std::string qlz;
    codec.Encode(block.data(), block.size(), BlockEncoding::QuickLz, qlz);
    const std::string zlib = zlibOf(block);
    std::string badHeader = zlib;
    // The first two bytes of a zlib stream, read as a big-endian number, must be a multiple of 31.
    // The usual 78 9c is 30876 = 31 * 996; flipping the lowest bit gives 30877 and breaks the
    // check while the compressed data stays intact.
    badHeader[1] = static_cast<char>(badHeader[1] ^ 1);

    struct Case {
        const char* name;
        std::string stored;
        BlockEncoding encoding;
        uint32_t blockSize;
        // Only a part of the expected reason, searched for in the codec's message, so each case
        // must fail for its own cause and not just fail.
        const char* why;
    };
    // The sizes sit right at the limits: one byte too few or too many for raw, 4095 of 4096 for
    // zlib, and a QuickLZ block missing its last byte. Empty input is refused for both compressed
    // encodings.
    const Case cases[] = {
        {"raw block too short", block.substr(0, 4000), BlockEncoding::Raw, 4096, "a raw block of 4000 bytes"},
        {"raw block too long", block + "x", BlockEncoding::Raw, 4096, "a raw block of 4097 bytes"},
        {"zlib stream of a shorter block", zlibOf(block.substr(0, 4095)), BlockEncoding::Zlib, 4096, "zlib stream of 4095"},
        {"zlib stream of a longer block", zlib, BlockEncoding::Zlib, 2048, "longer than the block"},
        {"truncated zlib stream", zlib.substr(0, zlib.size() / 2), BlockEncoding::Zlib, 4096, "broken zlib stream"},
        {"zlib header check wrong", badHeader, BlockEncoding::Zlib, 4096, "broken zlib stream"},
        {"bytes after the zlib stream", zlib + "tail", BlockEncoding::Zlib, 4096, "4 bytes after the zlib stream"},
        {"empty zlib block", "", BlockEncoding::Zlib, 4096, "broken zlib stream"},
        {"QuickLZ block of another size", qlz, BlockEncoding::QuickLz, 8192, "header states"},
        {"truncated QuickLZ block", qlz.substr(0, qlz.size() - 1), BlockEncoding::QuickLz, 4096, "header states"},
        {"QuickLZ block shorter than its header", qlz.substr(0, 2), BlockEncoding::QuickLz, 4096, "shorter than its header"},
        {"empty QuickLZ block", "", BlockEncoding::QuickLz, 4096, "shorter than its header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string decoded, why;
        EXPECT_FALSE(codec.Decode(c.stored, c.encoding, c.blockSize, decoded, why));
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    // The codec stays usable after refusals.
    std::string decoded, why;
    EXPECT_TRUE(codec.Decode(zlib, BlockEncoding::Zlib, 4096, decoded, why)) << why;
}

TEST(BlockCodecTest, HexAndSums) {
    // The explicit length is needed because the first byte is NUL; built from the bare literal,
    // the string would be empty.
    EXPECT_EQ("00ff10ab", Hex(std::string("\x00\xff\x10\xab", 4)));
    EXPECT_EQ(std::string("\x00\xff\x10\xab", 4), Unhex("00FF10ab"));
    // An odd number of digits is refused, as are characters that are not hex digits. Both cases of
    // letters are accepted.
    EXPECT_THROW(Unhex("abc"), std::invalid_argument);
    EXPECT_THROW(Unhex("zz"), std::invalid_argument);
    // RFC 1321 test vector.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(SumBytes(Md5Of(std::string("abc")))));
    Md5Sum sum;
    // An MD5 sum has 16 bytes, so 15 is one short.
    EXPECT_FALSE(SumFromBytes(std::string(15, 'x'), sum));
    EXPECT_TRUE(SumFromBytes(SumBytes(Md5Of(std::string("abc"))), sum));
}

// Gives each test its own temporary directory, and makes block contents a function of block number
// and version so that expected data can be recomputed anywhere.
class BlockStoreTest : public ::testing::Test {
protected:
    // The fill letter follows n + version modulo 26: block 3 is 'e' in version 1 and 'f' in
    // version 2. Block 4 in version 1 is also 'f', so keep such overlaps in mind when picking
    // numbers that must differ.
    static std::string block(uint64_t n, unsigned version) { return textBlock(1024, static_cast<char>('a' + (n + version) % 26)); }
    // The ASSERT leaves only this helper. The test itself goes on after a failure, which is still
    // recorded.
    void put(LayerWriter& w, uint64_t n, unsigned version) {
        const std::string b = block(n, version);
        ASSERT_TRUE(w.Put(n, b, Md5Of(b)));
    }
    kyt::test::TempDir m_dir{"kyt-store"};
};

TEST_F(BlockStoreTest, ChainRebuildAndPersistence) {
    const fs::path dir = m_dir / "store";
    const std::string k1(56, '\x01'), k2(56, '\x02');
    {
        BlockStore store(dir);
        // Full backup: blocks 0-9 and 20-29 of 40.
        auto w1 = store.Begin("vol", "", 1024, 40);
        for (uint64_t b = 0; b < 10; ++b) put(*w1, b, 1);
        for (uint64_t b = 20; b < 30; ++b) put(*w1, b, 1);
        // The refused content must not replace the first: block 3 is later expected in version 1
        // in the full backup's image.
        EXPECT_FALSE(w1->Put(3, block(3, 9), Md5Of(block(3, 9)))) << "a block already held";
        // Extents are start and count and are passed apart from the blocks put, since they
        // describe what the volume has allocated and not what this layer stores.
        store.Commit(std::move(w1), k1, {{0, 10}, {20, 10}});
        // Incremental: blocks 5-9 freed, 3 and 25 rewritten, 35-36 new; 0-2, 4 and 20-29 unchanged.
        auto w2 = store.Begin("vol", k1, 1024, 40);
        put(*w2, 3, 2);
        put(*w2, 25, 2);
        put(*w2, 35, 2);
        put(*w2, 36, 2);
        // Commit takes the writer even when it throws, so the incremental is written again from
        // the start below.
        EXPECT_THROW(store.Commit(std::move(w2), k1, {}), std::runtime_error) << "a key already stored";
    }
    BlockStore store(dir);  // the failed commit left nothing behind; the first backup is back
    ASSERT_EQ(1u, store.Layers().size());
    auto w2 = store.Begin("vol", k1, 1024, 40);
    put(*w2, 3, 2);
    put(*w2, 25, 2);
    put(*w2, 35, 2);
    put(*w2, 36, 2);
    // The extents cover the whole volume as it is now, 5 + 10 + 2 = 17 blocks, though this layer
    // holds only four. The other 13 have to come from the base.
    store.Commit(std::move(w2), k2, {{0, 5}, {20, 10}, {35, 2}});
    // The failed commit used up no number: this backup is 2 and not 3.
    EXPECT_EQ(2u, store.Layers().back()->info().id);

    // Each pass builds a new BlockStore from the directory, so what is checked has been read back
    // from disk.
    for (int reopened = 0; reopened < 2; ++reopened) {
        SCOPED_TRACE(reopened ? "reopened" : "as written");
        BlockStore s(dir);
        EXPECT_EQ(s.Find(k2), s.Latest("vol"));
        EXPECT_EQ(nullptr, s.Latest("other"));
        const BlockChain chain = s.Chain(k2);
        ASSERT_EQ(2u, chain.layers().size());
        // Layers run from newest to oldest, so the base is at index 1.
        EXPECT_EQ(k1, chain.layers()[1]->info().key);
        // Sums come from the newest layer that holds the block.
        EXPECT_EQ(Md5Of(block(3, 2)), *chain.Sum(3));
        EXPECT_EQ(Md5Of(block(4, 1)), *chain.Sum(4));
        // Block 15 was never put in either layer, and its sum is a null pointer. The two lookups
        // above dereference theirs because those blocks are held.
        EXPECT_EQ(nullptr, chain.Sum(15));

        const fs::path image = m_dir / "image";
        const RebuildResult r = s.RebuildImage(k2, image);
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(17u, r.allocated);
        EXPECT_EQ(17u, r.written);
        // The last allocated block is 36, yet the file reaches the end of block 39.
        ASSERT_EQ(40u * 1024, fs::file_size(image));
        for (uint64_t b = 0; b < 40; ++b) {
            // Blocks 5-9 are still stored in the first layer but must read as zeros: the extents
            // of the requested backup decide what is allocated, not the layers below it.
            const bool allocated = b < 5 || (b >= 20 && b < 30) || b == 35 || b == 36;
            const bool changed = b == 3 || b == 25 || b == 35 || b == 36;
            const std::string expected = !allocated ? std::string(1024, '\0') : block(b, changed ? 2 : 1);
            EXPECT_EQ(expected, readBlock(image, b)) << "block " << b;
        }
        EXPECT_TRUE(s.DifferingBlocks(k2, image).empty());
        // The full backup's own image is unchanged by the incremental.
        s.RebuildImage(k1, image);
        EXPECT_EQ(block(3, 1), readBlock(image, 3));
        EXPECT_EQ(block(7, 1), readBlock(image, 7));
        // Compared with the full backup's image, the incremental differs in its rewritten
        // blocks and in those beyond the full backup's extents (35 and 36 are zeros there).
        EXPECT_EQ((std::vector<uint64_t>{3, 25, 35, 36}), s.DifferingBlocks(k2, image));
        // The last argument caps the list, which keeps the lowest block numbers.
        EXPECT_EQ((std::vector<uint64_t>{3, 25}), s.DifferingBlocks(k2, image, 2));
    }
    // Only the committed files remain.
    std::set<std::string> files;
    // A set makes the directory's listing order irrelevant. Leftovers of the refused commit would
    // appear as extra names.
    for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"backups", "1.data", "1.index", "1.extents", "2.data", "2.index", "2.extents"}), files);
}

TEST(ExtentsTest, HoldAndCount) {
    const std::vector<Extent> extents = {{2, 3}, {10, 1}, {20, 5}};
    // 3 + 1 + 5 blocks.
    EXPECT_EQ(9u, CountBlocks(extents));
    std::vector<uint64_t> held;
    // Runs past the last extent so that the first block after each one (5, 11 and 25) is shown to
    // be outside.
    for (uint64_t b = 0; b < 30; ++b) {
        if (ExtentsHold(extents, b)) held.push_back(b);
    }
    EXPECT_EQ((std::vector<uint64_t>{2, 3, 4, 10, 20, 21, 22, 23, 24}), held);
    EXPECT_FALSE(ExtentsHold({}, 0));
}

TEST_F(BlockStoreTest, BrokenChainsAndMissingBlocksAreReported) {
    BlockStore store(m_dir / "store");
    const std::string k1(56, 'a'), k2(56, 'b'), unknown(56, 'z');
    // A backup whose base is not in the store.
    auto w = store.Begin("vol", unknown, 1024, 8);
    put(*w, 1, 1);
    store.Commit(std::move(w), k1, {{0, 4}});
    // A plain try block, because the message is checked as well: it has to name the backup whose
    // base is absent, here number 1.
    try {
        store.Chain(k1);
        ADD_FAILURE() << "a chain with an unknown base";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("base of backup 1")) << e.what();
    }
    // At this point k2 has not been committed, so the key itself is unknown.
    EXPECT_THROW(store.Chain(k2), std::runtime_error);
    // Allocated blocks that no layer holds are counted and left as holes.
    auto w2 = store.Begin("vol", "", 1024, 8);
    put(*w2, 1, 1);
    // Four blocks are allocated and only block 1 was put, so one is written and 0, 2 and 3 are
    // missing.
    store.Commit(std::move(w2), k2, {{0, 4}});
    const RebuildResult r = store.RebuildImage(k2, m_dir / "image");
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(1u, r.written);
    EXPECT_EQ(3u, r.missing);
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 3}), r.firstMissing);
    // Extents beyond the volume are refused.
    auto w3 = store.Begin("vol", "", 1024, 8);
    // Start 6 with count 4 reaches block 9 of a volume that ends at block 7. Commit takes it; the
    // rebuild is what throws.
    store.Commit(std::move(w3), std::string(56, 'c'), {{6, 4}});
    EXPECT_THROW(store.RebuildImage(std::string(56, 'c'), m_dir / "image"), std::runtime_error);
}
