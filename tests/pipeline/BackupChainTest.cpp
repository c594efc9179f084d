// The backup chain on a loop device with ext4 against a fake server on loopback.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "common/Exceptions.h"
#include "engine/ExtSuperBlock.h"
#include "engine/LinuxExt3BlockMapReader.h"
#include "pipeline/AsyncBackup.h"
#include "pipeline/BackupPipeline.h"
#include "pipeline/NetworkWriter.h"
#include "pipeline/QuickLZ.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kyt::test;
using async::options::CompressionAlgorithm;

// Atomic because the trigger threads in the shutdown tests set it while the test's own thread is
// inside the run and reads it through the hook.
std::atomic<bool> g_shutdown{false};
// Installed in SetUp as the driver's shutdown check. The check reports shutdown by throwing, so
// the exception leaves the run itself, and the tests expect ShutdownException from
// run_backup_pipeline.
void ShutdownHook() {
    if (g_shutdown) throw ShutdownException();
}

// Probes the codec by compressing 100 equal bytes and takes a result of 0 as the codec being
// absent. The output buffer is 500 bytes larger than the input, so even a result that grew has
// room.
bool QuickLzLinked() {
    std::vector<char> out(600), scratch(QLZ_SCRATCH_COMPRESS);
    return qlz_compress(std::string(100, 'a').data(), out.data(), 100, scratch.data()) != 0;
}

// An ext4 volume with text, binaries, zeros and noise, and its used blocks.
class Ext4Volume {
public:
    // Builds the volume in a fixed order: make the image, format it, attach the loop device, fill
    // it through a mount, then read its metadata. The inner scope destroys the mount before the
    // superblock and block map are read, so the bitmap describes the finished file system. The
    // image is 64 MiB, which at 4096 bytes a block makes 16384 blocks.
    Ext4Volume() {
        image = (dir / "ext4.img").string();
        MakeSparseFile(image, 64ull << 20);
        RunOk({"mkfs.ext4", "-F", "-q", "-b", "4096", image});
        loop.reset(new LoopDevice(image));
        {
            ScopedMount mount(loop->path(), dir / "mnt");
            const fs::path m = mount.dir();
            RunOk({"sh", "-c", "cp -r /usr/share/common-licenses '" + m.string() + "/text' && "
                               "cp /usr/lib/x86_64-linux-gnu/libc.so.6 /usr/bin/cmake '" + m.string() + "/' && "
                               "head -c 3000000 /dev/zero > '" + m.string() + "/zeros' && "
                               "head -c 2000000 /dev/urandom > '" + m.string() + "/noise'"});
        }
        ExtSuperBlock sb(loop->path());
        blockSize = static_cast<uint32_t>(sb.GetBlockSize());
        blockCount = sb.GetBlockCount();
        used = MapBitmap(blockCount);
        LinuxExt3BlockMapReader reader(loop->path());
        // Walks the block map in segments of at most 65536 blocks and shortens the last one to
        // what remains. With 16384 blocks a single pass with a 2048-byte buffer covers the volume.
        // The buffer size rounds up, so a count that is not a multiple of 8 still has its last
        // byte.
        for (uint64_t next = 0; next < blockCount;) {
            uint64_t first = next;
            uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(65536, blockCount - next));
            std::vector<unsigned char> bits((count + 7) / 8);
            reader.GetBlockMapSegment(first, count, bits.data());
            // Bits are taken from the lowest upwards within each byte: block first + 10 is bit 2
            // of byte 1.
            for (uint32_t i = 0; i < count; ++i)
                if (bits[i / 8] & (1u << (i % 8))) used.MarkAsDirty(first + i, 1);
            next = first + count;
        }
    }
    // Each call opens a new descriptor and hands its ownership to the returned object, so every
    // run reads through its own. O_DIRECT makes the pipeline read with the alignment rules of
    // direct I/O, as on a real disk. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    boost::iostreams::file_descriptor Open() const {
        const int fd = ::open(loop->path().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return boost::iostreams::file_descriptor(fd, boost::iostreams::close_handle);
    }
    // Reads the expected bytes from the image file with a plain pread, not through the pipeline's
    // reader, so the comparison does not depend on the code under test. Block 3 of a 4096-byte
    // volume starts at offset 12288.
    std::string Block(uint64_t n) const {
        std::string out(blockSize, '\0');
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, &out[0], blockSize, static_cast<off_t>(n * blockSize)), ssize_t(blockSize));
        ::close(fd);
        return out;
    }

    // Members are destroyed in reverse order, so the loop device goes before the directory that
    // holds its image. Keep dir declared first.
    TempDir dir{"kyt-chain"};
    std::string image;
    std::unique_ptr<LoopDevice> loop;
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    MapBitmap used;
};

// Shares one volume between the tests of a suite, because formatting and filling it is slow; the
// tests only read it. The parameterized suite inherits the static set-up, so it builds a volume of
// its own, and the tear-down resets the pointer between the two. The loop is a plain member, so
// each test starts with a fresh one.
class BackupChainTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (HaveLoopDevices()) volume = new Ext4Volume();
    }
    static void TearDownTestSuite() {
        delete volume;
        volume = nullptr;
    }
    void SetUp() override {
        // Has to come before anything touches the volume, which stays null when the machine has no
        // loop devices.
        KYT_REQUIRE_LOOP();
        g_shutdown = false;
        async_backup::pfn_check_shutdown = &ShutdownHook;
    }
    // The hook is a static pointer that outlives the fixture, so it is cleared here to keep it
    // from acting on later tests.
    void TearDown() override { async_backup::pfn_check_shutdown = nullptr; }

    static Ext4Volume* volume;
    boost::asio::io_context io;
};
Ext4Volume* BackupChainTest::volume = nullptr;

struct ChainCase {
    CompressionAlgorithm algorithm;
    int level;
    uint32_t threads;
};

class BackupChainCaseTest : public BackupChainTest, public testing::WithParamInterface<ChainCase> {};

// Runs a whole backup and then checks the recorded frames in three passes: progress reports and
// the end marker, the decoded blocks against the image, and the stored sizes.
TEST_P(BackupChainCaseTest, EveryBlockOfTheSendSetArrivesOnceAndDecodesToTheDevicesBytes) {
    const ChainCase c = GetParam();
    if (c.algorithm == async::options::CompressionQuickLZ && !QuickLzLinked())
        GTEST_SKIP() << "the QuickLZ codec is not linked in";
    const MapBitmap& sendSet = volume->used;
    const uint64_t toSend = sendSet.CountDirty();
    // More than 4000 blocks guarantees that the progress reports cross a multiple of 2000 at least
    // twice, so their spacing is really tested.
    ASSERT_GT(toSend, 4000u);

    SocketPair pair(io);
    FakeServer server(pair.server);
    server.Start();
    backup_pipeline_settings settings;
    settings.algorithm = c.algorithm;
    settings.level = c.level;
    settings.threads = c.threads;
    run_backup_pipeline(pair.agent(), sendSet, volume->Open(), volume->blockSize, volume->blockCount, settings);
    pair.agent().close();
    const auto frames = server.Finish();
    EXPECT_FALSE(server.sawBadFrame());

    std::vector<uint64_t> progress;
    int ends = 0;
    // The end marker must occur exactly once and in the last frame; a marker followed by more data
    // would fail the index check even if the count were right.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].has_backup_progress()) {
            EXPECT_EQ(frames[i].backup_progress().total_blocks_to_process(), toSend);
            progress.push_back(frames[i].backup_progress().total_blocks_processed());
        }
        if (frames[i].has_block_data_stream() && frames[i].block_data_stream().is_end_of_stream()) {
            ++ends;
            EXPECT_EQ(i + 1, frames.size());
        }
    }
    EXPECT_EQ(ends, 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), toSend);
    // The last report is left out because it carries the remainder and need not lie near a
    // multiple of 2000. For the others, report 0 must fall in 2000 to 2015 and report 1 in 4000 to
    // 4015.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        // One report per crossing of a multiple of 2000, within one batch (at most 16 blocks) of it.
        EXPECT_EQ(progress[i] / 2000, i + 1);
        EXPECT_LT(progress[i] % 2000, 16u);
    }
    // With 4500 blocks there are reports near 2000 and 4000 plus a final one at 4500, three in
    // all; with exactly 4000 there are two.
    EXPECT_EQ(progress.size(), toSend / 2000 + (toSend % 2000 ? 1 : 0));

    std::set<uint64_t> seen;
    int compressed = 0;
    // Each block must be new and belong to the send set. Together with the size check after the
    // loop, this proves that the blocks sent are exactly the send set, with none missing or
    // repeated.
    for (const SentBlock& b : DecodeBlocks(frames, volume->blockSize, c.algorithm)) {
        EXPECT_TRUE(seen.insert(b.number).second) << "block " << b.number << " sent twice";
        EXPECT_TRUE(sendSet.IsDirty(b.number)) << b.number;
        const std::string expected = volume->Block(b.number);
        EXPECT_EQ(b.raw, expected) << "block " << b.number;
        EXPECT_EQ(b.md5, Md5Of(expected)) << "block " << b.number;
        if (b.compressed) ++compressed;
    }
    EXPECT_EQ(seen.size(), toSend);
    // Stored sizes: a compressed block never grew; a raw block is a whole block.
    for (const auto& m : frames) {
        if (!m.has_block_data_stream()) continue;
        for (const auto& b : m.block_data_stream().blocks()) {
            if (b.compressed())
                EXPECT_LE(b.block_bytes().size(), volume->blockSize);
            else
                EXPECT_EQ(b.block_bytes().size(), volume->blockSize);
        }
    }
    // The text and zero files ensure that some blocks shrink, so a run with a codec that
    // compressed nothing would be caught here.
    if (c.algorithm == async::options::CompressionNone)
        EXPECT_EQ(compressed, 0);
    else
        EXPECT_GT(compressed, 0);
}

// The cases vary the thread count along with the codec, so blocks are checked both with a single
// encoding thread and with several that can finish out of order.
INSTANTIATE_TEST_SUITE_P(Compressions, BackupChainCaseTest,
                         testing::Values(ChainCase{async::options::CompressionNone, 0, 1},
                                         ChainCase{async::options::CompressionZlib, 1, 4},
                                         ChainCase{async::options::CompressionZlib, 9, 1},
                                         ChainCase{async::options::CompressionQuickLZ, 0, 3}));

TEST_F(BackupChainTest, AnMd5ScanLeavesOutTheBlocksTheServerHolds) {
    SocketPair pair(io);
    FakeServer server(pair.server);
    std::map<uint64_t, std::string> held;  // the server holds every other used block
    uint64_t b = 0, i = 0;
    // Steps through the used blocks in order and gives the server the sums of those at even
    // positions. With 9 used blocks it would hold 5, and 4 would be left to send. NextDirtyBlock
    // moves b forward and returns false after the last one.
    for (volume->used.FirstDirtyBlock(b); ; ++i) {
        if (i % 2 == 0) held[b] = Md5Of(volume->Block(b));
        if (!volume->used.NextDirtyBlock(b)) break;
    }
    const std::map<uint64_t, std::string> none;
    server.md5Answer = AnswerFromSums(held, false, none);
    server.Start();
    backup_pipeline_settings settings;
    settings.md5_scan = true;
    settings.threads = 2;
    run_backup_pipeline(pair.agent(), volume->used, volume->Open(), volume->blockSize, volume->blockCount, settings);
    pair.agent().close();
    const auto frames = server.Finish();
    std::set<uint64_t> sent;
    for (const SentBlock& s : DecodeBlocks(frames, volume->blockSize, async::options::CompressionNone))
        sent.insert(s.number);
    // The sizes must add up and no held block may be among those sent, so a block that is neither
    // held nor sent shows up as a shortfall.
    EXPECT_EQ(sent.size() + held.size(), volume->used.CountDirty());
    for (const auto& h : held) EXPECT_EQ(sent.count(h.first), 0u);
    EXPECT_GE(server.md5Requests().size(), 1u);
}

TEST_F(BackupChainTest, AReadFailureFailsTheStreamWithoutAnEnd) {
    // The send set reaches past the device: the read that crosses its end comes back short.
    MapBitmap sendSet(volume->blockCount + 100);
    // Half of the marked range lies on the device and half past it: with 16384 blocks, 16334 to
    // 16433 are marked and 16383 is the last that exists. The block count passed to the run is
    // enlarged too, so it agrees with the bitmap and the failure comes from the read.
    sendSet.MarkAsDirty(volume->blockCount - 50, 100);
    SocketPair pair(io);
    FakeServer server(pair.server);
    server.Start();
    backup_pipeline_settings settings;
    EXPECT_THROW(run_backup_pipeline(pair.agent(), sendSet, volume->Open(), volume->blockSize,
                                     volume->blockCount + 100, settings),
                 AgentException);
    pair.agent().close();
    // An end marker after a failed read would make a partial stream look complete to the server.
    for (const auto& m : server.Finish())
        EXPECT_FALSE(m.has_block_data_stream() && m.block_data_stream().is_end_of_stream());
}

TEST_F(BackupChainTest, AnEmptySendSetSendsNothing) {
    SocketPair pair(io);
    FakeServer server(pair.server);
    server.Start();
    backup_pipeline_settings settings;
    run_backup_pipeline(pair.agent(), MapBitmap(volume->blockCount), volume->Open(), volume->blockSize,
                        volume->blockCount, settings);
    pair.agent().close();
    // Not even a progress report or an end marker is expected when there is nothing to send.
    EXPECT_TRUE(server.Finish().empty());
}

TEST_F(BackupChainTest, BadSettingsFailBeforeAnythingIsSent) {
    SocketPair pair(io);
    FakeServer server(pair.server);
    server.Start();
    backup_pipeline_settings settings;
    settings.algorithm = async::options::CompressionZlib;
    // Zlib levels end at 9, so 12 must be rejected, and the empty frame list shows that this
    // happens before the first write.
    settings.level = 12;
    EXPECT_THROW(run_backup_pipeline(pair.agent(), volume->used, volume->Open(), volume->blockSize,
                                     volume->blockCount, settings),
                 std::invalid_argument);
    pair.agent().close();
    EXPECT_TRUE(server.Finish().empty());
}

TEST_F(BackupChainTest, ALostConnectionFailsTheRunAndTheLoopServesTheNextRunCleanly) {
    {
        SocketPair pair(io);
        FakeServer server(pair.server);
        // The server drops the connection after 3 MiB, the size of 768 uncompressed 4096-byte
        // blocks, which leaves the run far from finished.
        server.closeAfterBytes = 3 << 20;
        server.Start();
        backup_pipeline_settings settings;
        settings.threads = 4;
        EXPECT_THROW(run_backup_pipeline(pair.agent(), volume->used, volume->Open(), volume->blockSize,
                                         volume->blockCount, settings),
                     boost::system::system_error);
        server.Finish();
    }
    // Whatever the failed run left queued on the loop runs now, against nothing freed.
    io.restart();
    // The first socket pair and server are already destroyed at this point, so a leftover handler
    // that still used them would fail here rather than disturb the second run on the same loop.
    io.run();
    SocketPair pair(io);
    FakeServer server(pair.server);
    server.Start();
    backup_pipeline_settings settings;
    settings.algorithm = async::options::CompressionZlib;
    settings.level = 1;
    settings.threads = 4;
    run_backup_pipeline(pair.agent(), volume->used, volume->Open(), volume->blockSize, volume->blockCount, settings);
    pair.agent().close();
    // Counts decoded blocks without removing duplicates, so both a lost block and a block sent
    // twice would break the equality.
    EXPECT_EQ(DecodeBlocks(server.Finish(), volume->blockSize, settings.algorithm).size(),
              volume->used.CountDirty());
}

TEST_F(BackupChainTest, ShutdownEndsARunStuckOnASlowServerWithinSeconds) {
    // Small socket buffers make the slow reader hold up the agent's writes almost at once, so
    // shutdown at 300 ms finds writes still in flight. At 4096 bytes every 50 ms the server has
    // taken only about 24 KB by then.
    SocketPair pair(io, 8192, 8192);
    FakeServer server(pair.server);
    server.readChunk = 4096;
    server.readDelayMs = 50;  // about 80 KB/s
    server.Start();
    std::thread trigger([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_shutdown = true;
    });
    backup_pipeline_settings settings;
    settings.threads = 2;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(run_backup_pipeline(pair.agent(), volume->used, volume->Open(), volume->blockSize,
                                     volume->blockCount, settings),
                 ShutdownException);
    trigger.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    pair.agent().close();
    server.Finish();
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Whether the driver's drain after a failure waited for operations that never came back.
bool DrainMissedOperations() {
    // Looks for the two messages the drain logs when it ends with operations still counted. The
    // captured lines are shared between tests, so a caller has to clear them before its run.
    return WarningAndErrorLines().Has("Backup worker gave up waiting") ||
           WarningAndErrorLines().Has("Backup worker lost");
}

// The throttle's wait ends at shutdown; the operation it held back completes as a failure, so
// the drain has nothing phantom to wait for and the run ends as quickly as an unthrottled one.
TEST_F(BackupChainTest, ShutdownEndsAThrottledRunWithEveryOperationCountedBack) {
    struct Case {
        const char* name;
        uint64_t disk, network;
    };
    // Throttles one direction at a time. The used blocks come to over 16 MB, so at 1 MB/s the run
    // is still going when shutdown begins after 1.5 seconds.
    for (const Case& c : {Case{"network at 1 MB/s", 0, 1000000}, Case{"disk at 1 MB/s", 1000000, 0}}) {
        SCOPED_TRACE(c.name);
        WarningAndErrorLines().lines.clear();
        g_shutdown = false;
        SocketPair pair(io);
        FakeServer server(pair.server);
        server.Start();
        // Records the moment shutdown began, so the figure leaves out the 1.5 seconds before it.
        // It is stored before the flag is set, so it is valid by the time the run can end with
        // ShutdownException.
        std::atomic<std::chrono::steady_clock::time_point> began{};
        std::thread trigger([&began] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            began = std::chrono::steady_clock::now();
            g_shutdown = true;
        });
        backup_pipeline_settings settings;
        settings.threads = 2;
        settings.disk_rate_limit = c.disk;
        settings.network_rate_limit = c.network;
        EXPECT_THROW(run_backup_pipeline(pair.agent(), volume->used, volume->Open(), volume->blockSize,
                                         volume->blockCount, settings),
                     ShutdownException);
        trigger.join();
        const double took = SecondsSince(began.load());
        EXPECT_FALSE(DrainMissedOperations());
        std::cout << "[ figure   ] " << c.name << ": the run ended " << took << " s after shutdown began\n";
        pair.agent().close();
        server.Finish();
        io.restart();
        // Both cases share the loop. Handlers left over from this run finish here, while its
        // socket pair still exists, and do not leak into the next case.
        io.run();
    }
}

// The second MD5 exchange starts from a write's completion while writes wait in the queue; its
// malformed answer fails the run at once, with every write counted back.
TEST_F(BackupChainTest, AMalformedMd5AnswerFromASlowServerFailsTheRunAtOnce) {
    WarningAndErrorLines().lines.clear();
    MapBitmap all(volume->blockCount);  // every block: more than one exchange of 10000
    all.MarkAsDirty(0, volume->blockCount);
    ASSERT_GT(volume->blockCount, static_cast<uint64_t>(async_service_write_network::kMd5BatchSize));
    // The server holds all but the last 200 blocks of the first exchange, so that only those
    // go out before the second.
    std::vector<uint64_t> held;
    std::vector<std::string> sums;
    // Holds blocks 0 to 9799 of the first 10000, which leaves 9800 to 9999 to be sent. Those 200
    // blocks are about 800 KB, and the server reads at most 64 KB every 20 ms, so writes are still
    // queued when the second exchange starts.
    for (uint64_t b = 0; b + 200 < async_service_write_network::kMd5BatchSize; ++b) {
        held.push_back(b);
        sums.push_back(Md5Of(volume->Block(b)));
    }
    const std::string first = Md5Answer(false, held, sums);
    SocketPair pair(io, 65536, 65536);
    FakeServer server(pair.server);
    server.readChunk = 65536;
    server.readDelayMs = 20;
    std::atomic<int> answers{0};
    // The first request gets the valid answer prepared above; every later one gets a frame that
    // does not parse.
    server.md5Answer = [&answers, &first](const net::Md5Request2&) {
        return ++answers == 1 ? first : RawFrame("\xff\xff\xff\xff\xff");
    };
    server.Start();
    backup_pipeline_settings settings;
    settings.md5_scan = true;
    settings.threads = 2;
    const auto t0 = std::chrono::steady_clock::now();
    // A try block is used instead of EXPECT_THROW so that the message can be checked too: it must
    // name the parse failure, since an AgentException with another cause would not prove the
    // point.
    try {
        run_backup_pipeline(pair.agent(), all, volume->Open(), volume->blockSize, volume->blockCount, settings);
        ADD_FAILURE() << "the run succeeded";
    } catch (const AgentException& e) {
        EXPECT_NE(std::string(e.what()).find("the answer does not parse"), std::string::npos) << e.what();
    }
    // Exactly two requests show that the run reached the second exchange and did not ask again
    // after the bad answer.
    EXPECT_EQ(answers, 2);
    EXPECT_FALSE(DrainMissedOperations());
    std::cout << "[ figure   ] the run failed " << SecondsSince(t0) << " s after it began\n";
    pair.agent().close();
    server.Finish();
}

}  // namespace
