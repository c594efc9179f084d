/*
 * Checks how a backup reads the dirty blocks of a volume: which runs it picks from the bitmap, and
 * what the batches read from a real file contain. The first fixture asks the reader for its runs
 * without reading; the second writes a 64-block file and drives the reader through an io_context
 * until its status is Done or Failed. Reads are started while the reader is Ready, and their
 * handlers run later from the io_context. The remaining tests cover a file that is too short, an
 * empty map, trace lines and a shutdown during throttling.
 */
#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "ShutdownSwitch.h"
#include "pipeline/AsyncBackup.h"
#include "pipeline/DiskReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using boost::system::error_code;

struct ReadRun {
    uint64_t start, count;
};

// The returned object owns the descriptor and closes it, so callers need not keep or close
// anything.
boost::iostreams::file_descriptor Descriptor(const std::string& path) {
    return boost::iostreams::file_descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                                             boost::iostreams::close_handle);
}

class DiskReaderTest : public testing::Test {
protected:
    // Collects the runs by calling generate_read_batch directly. Nothing is read, so /dev/null
    // will do as the device.
    std::vector<ReadRun> Runs(const MapBitmap& map, uint64_t blocks, uint32_t blockSize, uint32_t perRead) {
        async_service_read_disk reader(io, map, Descriptor("/dev/null"), blockSize, blocks, 4, perRead, trace_option(),
                                       0);
        std::vector<ReadRun> runs;
        uint64_t start, count;
        while (reader.generate_read_batch(start, count)) {
            runs.push_back(ReadRun{start, count});
            // After a run is handed out, next_block already stands on the next dirty block or at
            // the end; clean stretches are skipped in advance.
            EXPECT_TRUE(reader.next_block() >= blocks || map.IsDirty(reader.next_block()));
        }
        EXPECT_EQ(reader.status(), AsyncEndpointDone);
        return runs;
    }
    boost::asio::io_context io;
};

// 65536 bytes hold 16 blocks of 4096, so the run of 40 from block 50 is cut into 16, 16 and 8.
// Separate runs are not joined across clean blocks, even where they would fit into one read.
TEST_F(DiskReaderTest, DirtyRunsAreCutToTheBytesPerRead) {
    MapBitmap map(100);
    map.MarkAsDirty(10, 3);
    map.MarkAsDirty(20, 1);
    map.MarkAsDirty(50, 40);
    map.MarkAsDirty(99, 1);  // the last block of the volume
    const auto runs = Runs(map, 100, 4096, 65536);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{10, 3}, {20, 1}, {50, 16}, {66, 16}, {82, 8}, {99, 1}};
    ASSERT_EQ(runs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(runs[i].start, want[i].first);
        EXPECT_EQ(runs[i].count, want[i].second);
    }
    EXPECT_TRUE(Runs(MapBitmap(100), 100, 4096, 65536).empty());
    // Dirty blocks at or beyond the block count are never read.
    MapBitmap beyond(0);
    // Marks blocks 95 to 114 in a map created with size 0. With 100 blocks in the volume, 95 to 99
    // remain. A read could hold 64 blocks of 1024 bytes, so it is the block count that cuts the
    // run to 5.
    beyond.MarkAsDirty(95, 20);
    const auto clipped = Runs(beyond, 100, 1024, 65536);
    ASSERT_EQ(clipped.size(), 1u);
    EXPECT_EQ(clipped[0].count, 5u);
}

class DiskReaderFileTest : public DiskReaderTest {
protected:
    void SetUp() override {
        path = (dir / "volume").string();
        // Block i is filled with the byte i, so data read from the wrong offset is recognised.
        for (int i = 0; i < 64; ++i) content += std::string(1024, static_cast<char>(i));
        kyt::test::WriteFile(path, content);
    }
    // Reads every batch the reader gives, as the driver would.
    std::vector<asio_block_stream> ReadAll(async_service_read_disk& reader, std::vector<error_code>& errors) {
        std::vector<asio_block_stream> batches;
        while (reader.status() == AsyncEndpointReady || reader.status() == AsyncEndpointBusy) {
            // Starts reads until the reader is no longer Ready, so several can be under way at
            // once; then one handler is run, which may make it Ready again.
            while (reader.status() == AsyncEndpointReady) {
                auto b = std::make_shared<block_stream>();
                // Capturing b keeps the batch alive until its read completes. Errors are recorded
                // for every completion, batches just for those that succeeded and hold blocks.
                reader.async_read_blocks(b, [&batches, &errors, b](const error_code& e, std::size_t) {
                    errors.push_back(e);
                    if (!e && b->num_blocks() > 0) batches.push_back(b);
                });
            }
            io.restart();
            io.run_one();
        }
        io.restart();
        // The status can reach Done or Failed with completions still queued. They refer to the
        // local batches and to errors, so they have to run before this function returns.
        io.run();
        return batches;
    }
    kyt::test::TempDir dir{"kyt-reader"};
    std::string path;
    std::string content;
};

// 8192 bytes per read make at most 8 blocks of 1024. The 45 dirty blocks are gathered by number,
// since batches need not complete in order.
TEST_F(DiskReaderFileTest, EveryDirtyBlockIsReadOnceIntoAlignedBatches) {
    MapBitmap map(64);
    map.MarkAsDirty(0, 20);
    map.MarkAsDirty(30, 1);
    map.MarkAsDirty(40, 24);
    async_service_read_disk reader(io, map, Descriptor(path), 1024, 64, 4, 8192, trace_option(), 0);
    std::vector<error_code> errors;
    const auto batches = ReadAll(reader, errors);
    std::map<uint64_t, std::string> seen;
    for (const auto& b : batches) {
        // The buffer must start at a multiple of the block size.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->block_data_.get()) % 1024, 0u);
        EXPECT_EQ(b->block_data_.get_used(), b->total_bytes());
        EXPECT_LE(b->num_blocks(), 8u);
        for (uint64_t n = b->start_block(); n <= b->end_block(); ++n) {
            EXPECT_TRUE(b->enabled(n));
            EXPECT_FALSE(b->compressed(n));
            const block_view v = b->get_block_data(n);
            // emplace reports false for a number already present, which catches a block read
            // twice.
            EXPECT_TRUE(seen.emplace(n, std::string(reinterpret_cast<const char*>(v.data), v.size)).second) << n;
        }
    }
    EXPECT_EQ(seen.size(), map.CountDirty());
    for (const auto& s : seen) {
        EXPECT_TRUE(map.IsDirty(s.first));
        EXPECT_EQ(s.second, content.substr(s.first * 1024, 1024));
    }
    EXPECT_EQ(reader.status(), AsyncEndpointDone);
}

TEST_F(DiskReaderFileTest, ADeviceShorterThanTheVolumeFailsTheReader) {
    MapBitmap map(70);
    // All ten blocks fit into one read, which finds 4 of them in the file. Those 4 are not
    // delivered either: a short read is an eof error for the whole batch.
    map.MarkAsDirty(60, 10);  // blocks 64..69 lie beyond the file
    async_service_read_disk reader(io, map, Descriptor(path), 1024, 70, 4, 65536, trace_option(), 0);
    std::vector<error_code> errors;
    const auto batches = ReadAll(reader, errors);
    EXPECT_TRUE(batches.empty());  // no partial batch
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], boost::asio::error::eof);
    EXPECT_EQ(reader.status(), AsyncEndpointFailed);
}

TEST_F(DiskReaderFileTest, AnEmptyMapAnswersWithAnEmptyBatch) {
    MapBitmap map(64);
    async_service_read_disk reader(io, map, Descriptor(path), 1024, 64, 4, 65536, trace_option(), 0);
    // A map without dirty blocks does not make the reader Done from the start. The first read
    // finds that out and answers with success, 0 bytes and no blocks.
    EXPECT_EQ(reader.status(), AsyncEndpointReady);
    auto b = std::make_shared<block_stream>();
    bool called = false;
    reader.async_read_blocks(b, [&](const error_code& e, std::size_t n) {
        EXPECT_FALSE(e);
        EXPECT_EQ(n, 0u);
        called = true;
    });
    EXPECT_FALSE(called);  // posted
    io.run();
    EXPECT_TRUE(called);
    EXPECT_EQ(b->num_blocks(), 0u);
    EXPECT_EQ(reader.status(), AsyncEndpointDone);
}

TEST_F(DiskReaderFileTest, TraceLinesFromTheConfiguredBlockOnInDebugMode) {
    // Registered once and never freed, because the log keeps the pointer after the test ends. The
    // lines are cleared below in case the test runs again in the same process.
    static kyt::test::CapturedLog* debug = [] {
        auto* t = new kyt::test::CapturedLog;
        logdebugXXX.add_target(t);
        return t;
    }();
    debug->lines.clear();
    g_IsInDebugMode = true;
    MapBitmap map(64);
    map.MarkAsDirty(0, 64);
    // 16384 bytes are 16 blocks, so the reads start at 0, 16, 32 and 48. Tracing from block 32 on
    // leaves the last two.
    async_service_read_disk reader(io, map, Descriptor(path), 1024, 64, 4, 16384, trace_option(32), 0);
    std::vector<error_code> errors;
    ReadAll(reader, errors);
    // Reset before the checks, so that a failed assertion cannot leave debug mode on for later
    // tests.
    g_IsInDebugMode = false;
    int finished = 0;
    for (const std::string& l : debug->lines) {
        if (l.find("[async_service_read_disk] Finished reading [") == std::string::npos) continue;
        ++finished;
        EXPECT_TRUE(l.find("[32, 47].  bytes=16384, error=0, msg=") != std::string::npos ||
                    l.find("[48, 63].  bytes=16384, error=0, msg=") != std::string::npos)
            << l;
    }
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(debug->Has("[async_service_read_disk] Issuing read with next_block_ = 32"));
}

TEST_F(DiskReaderFileTest, ShutdownDuringAThrottleWaitEndsTheReadAsAFailure) {
    kyt::test::ShutdownSwitch shutdown;
    MapBitmap map(64);
    map.MarkAsDirty(0, 64);
    // 1000 bytes/s: after the first read of 8 KiB the next waits about 8 s.
    async_service_read_disk reader(io, map, Descriptor(path), 1024, 64, 4, 8192, trace_option(), 1000);
    std::vector<error_code> results;
    auto record = [&results](const error_code& e, std::size_t) { results.push_back(e); };
    reader.async_read_blocks(std::make_shared<block_stream>(), record);
    // The first read has nothing to wait for and completes normally. Its 8192 bytes are what the
    // second one is throttled for.
    io.run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
    shutdown.Throw();
    // The shutdown reaches the caller as an exception, and the handler is still owed its call. It
    // comes from the io_context afterwards, with operation_aborted.
    EXPECT_THROW(reader.async_read_blocks(std::make_shared<block_stream>(), record), ShutdownException);
    io.restart();
    io.run();
    ASSERT_EQ(results.size(), 2u);  // the read that never started still completes, once
    EXPECT_EQ(results[1], boost::asio::error::operation_aborted);
    EXPECT_EQ(reader.status(), AsyncEndpointFailed);
    // The read that was given up must be taken off the count again, or a caller waiting for
    // outstanding reads to finish would never get there.
    EXPECT_EQ(reader.outstanding_reads(), 0u);
}

}  // namespace
