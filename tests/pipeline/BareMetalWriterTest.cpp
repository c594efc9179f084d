// The restore's device writer: batches land at block size x their first block, the status
// follows the writes in flight and the blocks expected, and batches that must not be
// written are refused without touching the target.
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <gtest/gtest.h>

#include "pipeline/BareMetalWriter.h"
#include "pipeline/RestoreErrors.h"
#include "tests/pipeline/RestoreFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using boost::system::error_code;
using namespace kyt::test;

const uint32_t kBlock = 4096;
const uint64_t kBlocks = 200;

class BareMetalWriterTest : public testing::Test {
protected:
    void SetUp() override {
        for (uint64_t n = 0; n < kBlocks; ++n) before += std::string(kBlock, char('a' + n % 26));
        WriteFile(path, before);
    }
    boost::iostreams::file_descriptor Open(int flags = O_RDWR) {
        return boost::iostreams::file_descriptor(::open(path.c_str(), flags | O_CLOEXEC),
                                                 boost::iostreams::close_handle);
    }
    // A decoded batch of `count` blocks from `first`, as the decompressor leaves it.
    static asio_block_stream Decoded(uint64_t first, uint32_t count) {
        std::vector<std::string> raw;
        for (uint32_t i = 0; i < count; ++i) raw.push_back(TestBlock(first + i, kBlock));
        return BatchOf(BlockMessage(first, raw, {Encoding::Raw}, false), kBlock);
    }
    // Starts the write; the result lands in `result` once the loop has run.
    void Write(async_service_write_baremetal& w, const asio_block_stream& b, error_code* result = nullptr,
               std::size_t* bytes = nullptr) {
        w.async_write_data(b, [this, result, bytes](const error_code& e, std::size_t n) {
            ++completions;
            if (result) *result = e;
            if (bytes) *bytes = n;
        });
    }

    TempDir dir;
    std::string path = (dir / "target").string();
    std::string before;
    boost::asio::io_context io;
    int completions = 0;
};

TEST_F(BareMetalWriterTest, EachBatchLandsAtItsBlockNumber) {
    async_service_write_baremetal w(io, Open(), kBlocks, 32, kBlock);
    const asio_block_stream a = Decoded(100, 16), b = Decoded(3, 16);
    error_code error = boost::asio::error::would_block;
    std::size_t bytes = 0;
    Write(w, a, &error, &bytes);
    Write(w, b);
    EXPECT_EQ(w.status(), AsyncEndpointReady);  // writes in flight
    io.run();
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, 65536u);
    EXPECT_EQ(w.status(), AsyncEndpointDone);  // 32 blocks written
    EXPECT_EQ(w.blocks_written(), 32u);
    std::string want = before;
    want.replace(409600, 65536, reinterpret_cast<const char*>(a->block_data_.get()), 65536);
    want.replace(3 * kBlock, 65536, reinterpret_cast<const char*>(b->block_data_.get()), 65536);
    EXPECT_TRUE(ReadFile(path) == want);
}

TEST_F(BareMetalWriterTest, BusyWithTenWritesInFlight) {
    async_service_write_baremetal w(io, Open(), kBlocks, 12, kBlock);
    for (uint64_t n = 0; n < 10; ++n) Write(w, Decoded(n, 1));
    EXPECT_EQ(w.status(), AsyncEndpointBusy);
    EXPECT_EQ(w.outstanding_writes(), 10u);
    while (completions == 0) io.run_one();
    EXPECT_EQ(w.status(), AsyncEndpointReady);
    io.run();
    EXPECT_EQ(w.status(), AsyncEndpointReady);  // 10 of 12 blocks
    Write(w, Decoded(10, 2));
    io.restart();
    io.run();
    EXPECT_EQ(w.status(), AsyncEndpointDone);
}

struct Spoiled {
    const char* name;
    std::function<asio_block_stream()> batch;
    restore_errc code;
    const char* why;
};

TEST_F(BareMetalWriterTest, RefusesABatchItMustNotWriteAndWritesNothing) {
    const std::vector<Spoiled> cases = {
        {"still compressed",
         [] {
             auto b = Decoded(10, 4);
             b->compressed(12, true);
             return b;
         },
         restore_errc::batch_not_decoded, "block 12 is still compressed"},
        {"refused by the decompressor",
         [] {
             auto b = Decoded(10, 4);
             b->enabled(11, false);
             return b;
         },
         restore_errc::batch_not_decoded, "blocks 10 to 13 were refused"},
        {"short block",
         [] {
             auto b = Decoded(10, 4);
             b->block_sizes_[3] = kBlock - 1;
             return b;
         },
         restore_errc::batch_not_decoded, "block 13 holds 4095 bytes"},
        {"last block is the block count", [] { return Decoded(kBlocks - 3, 4); }, restore_errc::beyond_device,
         "reach past the restored extent of 200 blocks"},
        {"far beyond", [] { return Decoded(uint64_t(1) << 60, 1); }, restore_errc::beyond_device, "reach past"},
        {"wrapping",
         [] {
             auto b = Decoded(0, 4);
             b->start_block_ = UINT64_MAX - 1;
             return b;
         },
         restore_errc::beyond_device, "reach past"},
    };
    for (const Spoiled& c : cases) {
        async_service_write_baremetal w(io, Open(), kBlocks, 100, kBlock);
        int hooks = 0;
        w.on_failure([&hooks] { ++hooks; });
        error_code error, later;
        std::size_t bytes = 1;
        Write(w, c.batch(), &error, &bytes);
        EXPECT_EQ(w.status(), AsyncEndpointFailed) << c.name;
        Write(w, Decoded(0, 1), &later);  // nothing more is written either
        io.restart();
        io.run();
        EXPECT_EQ(error, make_error_code(c.code)) << c.name;
        EXPECT_EQ(bytes, 0u) << c.name;
        EXPECT_EQ(later, make_error_code(c.code)) << c.name;
        EXPECT_NE(w.error_detail().find(c.why), std::string::npos) << c.name << ": " << w.error_detail();
        EXPECT_EQ(hooks, 1) << c.name;
        EXPECT_TRUE(ReadFile(path) == before) << c.name;
    }
}

TEST_F(BareMetalWriterTest, AFailedWriteFailsTheWriter) {
    async_service_write_baremetal w(io, Open(O_RDONLY), kBlocks, 100, kBlock);
    error_code error;
    Write(w, Decoded(5, 2), &error);
    io.run();
    EXPECT_EQ(error, error_code(EBADF, boost::system::system_category()));
    EXPECT_EQ(w.status(), AsyncEndpointFailed);
    EXPECT_NE(w.error_detail().find("blocks 5 to 6 could not be written"), std::string::npos) << w.error_detail();
    EXPECT_EQ(w.blocks_written(), 0u);  // the count the restore logs
}

TEST_F(BareMetalWriterTest, RefusesAnExtentNoFileOffsetCanHold) {
    EXPECT_THROW(async_service_write_baremetal(io, Open(), kBlocks, 1, 0), std::invalid_argument);
    EXPECT_THROW(async_service_write_baremetal(io, Open(), uint64_t(1) << 52, 1, 1u << 12), std::invalid_argument);
    EXPECT_NO_THROW(async_service_write_baremetal(io, Open(), uint64_t(1) << 50, 1, 1u << 12));
}

}  // namespace
