/*
 * Feeds hand-built batches to async_encode_transformer and checks the stored bytes, sizes,
 * compressed bits and MD5s it leaves behind. Batch lays raw blocks end to end, Worker gives the
 * calling thread the setup that transform needs, and Stored, Inflate and Decrypt turn the result
 * back into bytes that can be compared with the input. Settings are refused in the constructor,
 * while a thread without initialize_thread is refused in transform. With a key, compression comes
 * before encryption, so the checks undo them in the opposite order.
 */
#include <cstring>
#include <random>
#include <stdexcept>
#include <zlib.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "channel/OpenSslUtil.h"
#include "common/Exceptions.h"
#include "pipeline/EncodeTransformer.h"
#include "pipeline/QuickLZ.h"

namespace {

using async::options::CompressionAlgorithm;
using async::options::CompressionNone;
using async::options::CompressionQuickLZ;
using async::options::CompressionZlib;

// The same seed gives the same bytes on every run. Such noise has no repeats worth coding, so a
// compressor cannot make it shorter.
std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// A batch as the disk reader leaves it: raw blocks, all enabled, none compressed.
asio_block_stream Batch(const std::vector<std::string>& blocks, uint64_t start = 0) {
    auto b = std::make_shared<block_stream>();
    b->start_block_ = start;
    std::size_t total = 0;
    for (const auto& s : blocks) total += s.size();
    b->block_data_.reset(total);
    // add_used moves the position that get_output returns, so it must follow the copy: the next
    // block then starts right behind this one. Blocks may differ in length, and block_sizes_
    // records where one ends.
    for (const auto& s : blocks) {
        std::memcpy(b->block_data_.get_output(), s.data(), s.size());
        b->block_data_.add_used(s.size());
        b->block_sizes_.push_back(static_cast<uint32_t>(s.size()));
    }
    b->enabled_.reset(static_cast<uint32_t>(blocks.size()));
    b->compressed_.reset(static_cast<uint32_t>(blocks.size()));
    return b;
}

// Takes the absolute block number, start_block_ included, and copies the bytes out so that they
// can be compared as a string. The length is the stored one, which may be below or above the raw
// size.
std::string Stored(const block_stream& b, uint64_t block) {
    const block_view v = b.get_block_data(block);
    return std::string(reinterpret_cast<const char*>(v.data), v.size);
}

// `size` is the room for the raw block. uncompress takes it as the capacity in `len` and writes
// the real length back; a block that needs more room fails the expectation.
std::string Inflate(const std::string& in, std::size_t size) {
    std::string out(size, '\0');
    uLongf len = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &len, reinterpret_cast<const Bytef*>(in.data()), in.size()),
              Z_OK);
    out.resize(len);
    return out;
}

// Runs the transformer on this thread as a worker would.
struct Worker {
    // Tying setup and shutdown to scope also covers a test that leaves early through an ASSERT.
    // The transformer is held by reference, so declare it before its Worker.
    explicit Worker(async_transformer& t) : t(t) { t.initialize_thread(); }
    ~Worker() { t.shutdown_thread(); }
    async_transformer& t;
};

TEST(EncodeTransformerTest, ChecksItsSettingsBeforeAnyWorkerStarts) {
    // zlib levels run from -1 (its default) to 9, so 10 and -2 are the nearest values outside at
    // either end.
    EXPECT_THROW(async_encode_transformer(CompressionZlib, 10), std::invalid_argument);
    EXPECT_THROW(async_encode_transformer(CompressionZlib, -2), std::invalid_argument);
    EXPECT_THROW(async_encode_transformer(static_cast<CompressionAlgorithm>(3), 1), std::invalid_argument);
    EXPECT_NO_THROW(async_encode_transformer(CompressionZlib, -1));
    EXPECT_NO_THROW(async_encode_transformer(CompressionNone, 99));  // no zlib: the level is unused
    // The cipher's output room is sized by the IV: a key whose IV is not 8 bytes is refused.
    for (const std::size_t iv : {0, 4, 7, 9}) {
        // The 16-byte key stays the same throughout, which leaves the IV length as the reason for
        // the exception.
        auto key = boost::make_shared<KeyMsg>(KeyMsg::kTypeBlowfishCbc, std::string(16, 'k'), std::string(iv, 'i'));
        EXPECT_THROW(async_encode_transformer(CompressionNone, 0, key), std::invalid_argument) << iv;
    }
    EXPECT_THROW(async_encode_transformer(CompressionNone, 0,
                                          boost::make_shared<KeyMsg>(KeyMsg::kTypeBlowfishCbc, "", std::string(8, 'i'))),
                 std::invalid_argument);

    // These settings are valid, so construction succeeds and the exception comes from transform
    // itself.
    async_encode_transformer t(CompressionNone, 0);
    EXPECT_THROW(t.transform(Batch({"abc"})), std::logic_error);  // no initialize_thread on this thread
}

TEST(EncodeTransformerTest, WithoutCompressionEveryBlockStaysRawInPlace) {
    async_encode_transformer t(CompressionNone, 0);
    Worker w(t);
    // Zeros and a run of one letter would shrink under a real codec, so an unchanged 4096 bytes
    // shows that none ran.
    const std::vector<std::string> blocks = {std::string(4096, '\0'), Random(4096, 1), std::string(4096, 'x')};
    // Starting at block 40 checks that lookups subtract the batch's start: block 41 is index 1.
    auto b = Batch(blocks, 40);
    const unsigned char* before = b->block_data_.get();
    t.transform(b);
    EXPECT_EQ(b->block_data_.get(), before);  // not copied
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(b->compressed(40 + i));
        EXPECT_EQ(b->block_size(40 + i), 4096u);
        EXPECT_EQ(Stored(*b, 40 + i), blocks[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->get_md5(40 + i)), 16), kyt::test::Md5Of(blocks[i]));
    }
    EXPECT_EQ(b->block_data_.get_used(), 3 * 4096u);
}

TEST(EncodeTransformerTest, ZlibStoresOnlyTheBlocksThatShrink) {
    async_encode_transformer t(CompressionZlib, 1);
    Worker w(t);
    const std::string zeros(4096, '\0'), noise = Random(4096, 2);
    // The noise sits between two blocks that shrink, so the third block must be found behind one
    // compressed and one raw block of different stored lengths.
    auto b = Batch({zeros, noise, zeros});
    t.transform(b);
    EXPECT_TRUE(b->compressed(0));
    EXPECT_LT(b->block_size(0), 100u);
    EXPECT_EQ(Inflate(Stored(*b, 0), 4096), zeros);
    EXPECT_FALSE(b->compressed(1));
    EXPECT_EQ(Stored(*b, 1), noise);
    EXPECT_TRUE(b->compressed(2));
    EXPECT_EQ(Inflate(Stored(*b, 2), 4096), zeros);
    // The MD5 is that of the raw block, whatever was stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->get_md5(0)), 16), kyt::test::Md5Of(zeros));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->get_md5(1)), 16), kyt::test::Md5Of(noise));
}

// Finds a block whose zlib stream (at this level) is exactly as long as the block.
bool BlockCompressingToItsOwnSize(int level, std::size_t n, std::string& block) {
    // Each added zero at the front replaces one byte of noise, taking the stream gradually from
    // longer than the block to shorter. Some prefix may land exactly on n; other seeds give
    // further chances.
    for (unsigned seed = 0; seed < 4; ++seed) {
        const std::string noise = Random(n, 100 + seed);
        for (std::size_t zeros = 0; zeros < 200; ++zeros) {
            // The total stays n bytes. The prefix reaches 199, so n must be at least that or
            // substr throws.
            block = std::string(zeros, '\0') + noise.substr(zeros);
            z_stream s{};
            deflateInit(&s, level);
            // Twice the input plus 64 bytes leaves room for a single deflate call with Z_FINISH to
            // complete the stream.
            std::string out(2 * n + 64, '\0');
            s.next_in = reinterpret_cast<Bytef*>(&block[0]);
            s.avail_in = n;
            s.next_out = reinterpret_cast<Bytef*>(&out[0]);
            s.avail_out = out.size();
            deflate(&s, Z_FINISH);
            const std::size_t len = s.total_out;
            deflateEnd(&s);
            if (len == n) return true;
        }
    }
    // The block still holds the last candidate here, so callers must look at the result before
    // using it.
    return false;
}

TEST(EncodeTransformerTest, ZlibOutputAsLongAsTheBlockCountsAsCompressed) {
    std::string block;
    if (!BlockCompressingToItsOwnSize(1, 4096, block)) GTEST_SKIP() << "no such block found";
    async_encode_transformer t(CompressionZlib, 1);
    Worker w(t);
    auto b = Batch({block});
    t.transform(b);
    // At equal length the size no longer tells raw from compressed bytes; the flag alone tells a
    // reader to inflate.
    EXPECT_TRUE(b->compressed(0));
    EXPECT_EQ(b->block_size(0), 4096u);
    EXPECT_EQ(Inflate(Stored(*b, 0), 4096), block);
}

TEST(EncodeTransformerTest, TheScratchGrowsToTheBatchAndALargerOneIsKept) {
    async_encode_transformer t(CompressionZlib, 1);
    Worker w(t);
    auto first = Batch(std::vector<std::string>(16, std::string(4096, 'a')));
    t.transform(first);
    // The output room is the raw size plus 400 bytes for each block: 65536 + 6400 = 71936. The
    // batch leaves with that buffer and the worker keeps the batch's old one.
    EXPECT_EQ(first->block_data_.get_max(), 65536u + 16 * 400);
    auto second = Batch(std::vector<std::string>(16, std::string(4096, 'b')));
    t.transform(second);  // the worker's scratch is now the first batch's 65536-byte buffer: too small
    EXPECT_EQ(second->block_data_.get_max(), 65536u + 16 * 400);
    auto small = Batch({std::string(4096, 'c')});
    t.transform(small);  // 4496 bytes needed; the 65536-byte scratch stays in use
    EXPECT_EQ(small->block_data_.get_max(), 65536u);
    EXPECT_EQ(Inflate(Stored(*small, 0), 4096), std::string(4096, 'c'));
}

std::string Decrypt(const std::string& key, const std::string& iv, const std::string& cipher) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is chosen without a key first, because Blowfish keys vary in length and the
    // length must be set before the key is loaded.
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, ossl::BlowfishCbc(), nullptr, nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    std::string out(cipher.size() + 8, '\0');
    int a = 0, b = 0;
    EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &a,
                                reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()),
              1);
    // The final call checks and strips the padding. It writes behind the `a` bytes already
    // produced, so the plain text is a + b bytes long.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[a]), &b), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(a + b);
    return out;
}

TEST(EncodeTransformerTest, WithAKeyBlocksAreEncryptedInOneCipherChain) {
    auto key = boost::make_shared<KeyMsg>(KeyMsg::kTypeBlowfishCbc, 128);
    async_encode_transformer t(CompressionZlib, 1, key);
    Worker w(t);
    const std::string noise = Random(4096, 3), zeros(4096, '\0');
    auto b = Batch({noise, zeros});
    t.transform(b);
    // Padding adds between 1 and 8 bytes, so a length that is already a multiple of 8 grows by a
    // whole cipher block: 4096 + 8.
    EXPECT_EQ(b->block_size(0), 4104u);  // 4096 rounded up to the next multiple of 8
    EXPECT_FALSE(b->compressed(0));
    EXPECT_TRUE(b->compressed(1));
    EXPECT_FALSE(b->encrypted());
    const std::string c0 = Stored(*b, 0), c1 = Stored(*b, 1);
    EXPECT_EQ(Decrypt(key->getKey(), key->getIv(), c0), noise);
    // The second block continues the chain from the first block's last cipher block.
    EXPECT_EQ(Inflate(Decrypt(key->getKey(), c0.substr(c0.size() - 8), c1), 4096), zeros);
}

TEST(EncodeTransformerTest, QuickLZStoresOnlyTheBlocksThatShrink) {
    // Probes the codec with a tiny input; a result of 0 means there is nothing to test. QuickLZ
    // may need 400 bytes beyond the input, so 48 bytes fit in the 500-byte output.
    if (qlz_compress("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::vector<char>(500).data(), 48,
                     std::vector<char>(QLZ_SCRATCH_COMPRESS).data()) == 0)
        GTEST_SKIP() << "the QuickLZ codec is not linked in";
    async_encode_transformer t(CompressionQuickLZ, 0);
    // The capture must begin before the Worker exists, since initialize_thread prints the codec's
    // settings.
    testing::internal::CaptureStdout();
    Worker w(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QuickLZ version(1.4.1) Level(1) ScratchCompress(69648) ScratchDecompress(36880) StreamingBuffer(0) "
              "MemorySafe(1) \n");
    const std::string zeros(4096, '\0'), noise = Random(4096, 4);
    auto b = Batch({zeros, noise});
    t.transform(b);
    EXPECT_TRUE(b->compressed(0));
    std::vector<unsigned char> scratch(QLZ_SCRATCH_DECOMPRESS);
    std::string raw(4096, '\0');
    const std::string stored = Stored(*b, 0);
    EXPECT_EQ(qlz_decompress(stored.data(), stored.size(), &raw[0], raw.size(), scratch.data()), 4096u);
    EXPECT_EQ(raw, zeros);
    EXPECT_FALSE(b->compressed(1));  // QuickLZ stores noise as long as the input or longer
    EXPECT_EQ(Stored(*b, 1), noise);
}

}  // namespace
