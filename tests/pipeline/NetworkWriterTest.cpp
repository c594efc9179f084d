/*
 * Runs async_service_write_network against a FakeServer, or a peer that does not read, and checks
 * the frames on the wire, the writer's status and its block count. A test marks the blocks to send
 * in a MapBitmap, hands over encoded batches in ascending order, and runs the event loop until the
 * completion handler sets a flag. It then closes the agent's end, which lets the server thread
 * finish and give up its frames. Later tests cover the MD5 exchange, throttling, cancellation, and
 * log lines or replies that must not land inside a frame. Write errors reach the caller as
 * exceptions, out of the call or out of the loop.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "channel/AsioSocketStream.h"
#include "common/Exceptions.h"
#include "common/AgentOptions.h"
#include "logging/EngineRegistration.h"
#include "ShutdownSwitch.h"
#include "pipeline/AsyncBackup.h"
#include "pipeline/NetworkWriter.h"
#include "pipeline/SocketIo.h"
#include "requests/Request.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kyt::test;
using boost::system::error_code;

// The bytes depend on the block number and change every 64 bytes, so swapped or shifted blocks
// show up. Block 1 starts with 31 and holds 33 at offset 130. Values wrap at 256, so blocks whose
// numbers differ by 256 are alike.
std::string BlockBytes(uint64_t block, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(block * 31 + i / 64);
    return s;
}

// A batch as the encoder leaves it (raw blocks, MD5s filled); blocks in `compressed` are
// marked compressed (their bytes are whatever the test wants the server to see).
asio_block_stream EncodedBatch(uint64_t start, uint32_t count, std::size_t size = 512) {
    // All blocks have the same size here, so block i lies at i * size and its MD5 at 16 * i.
    auto b = std::make_shared<block_stream>();
    b->start_block_ = start;
    b->block_data_.reset(count * size);
    b->md5_data_.reset(16 * count);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string bytes = BlockBytes(start + i, size);
        std::memcpy(b->block_data_.get() + i * size, bytes.data(), size);
        std::memcpy(b->md5_data_.get() + 16 * i, Md5Of(bytes).data(), 16);
        b->block_sizes_.push_back(static_cast<uint32_t>(size));
    }
    b->enabled_.reset(count);
    for (uint32_t i = 0; i < count; ++i) b->enabled_.set(i, true);
    // The bits start clear; a test sets those it needs on the returned batch.
    b->compressed_.reset(count);
    return b;
}

// Needs a pending operation that will set `done`, or it spins. An exception thrown by a handler
// passes through run_one to the caller, which is how a failed write surfaces.
void RunUntil(boost::asio::io_context& io, const bool& done) {
    while (!done) {
        // A loop that ran out of work stays stopped, and run_one would then return at once without
        // running anything.
        if (io.stopped()) io.restart();
        io.run_one();
    }
}

class NetworkWriterTest : public testing::Test {
protected:
    // Writes one batch as the queue would and runs the loop until its handler ran.
    void Write(async_service_write_network& writer, const asio_block_stream& b) {
        // The writer takes one batch at a time, so it must be ready again before the next. A
        // failed ASSERT leaves just this helper, not the calling test.
        ASSERT_EQ(writer.status(), AsyncEndpointReady);
        bool done = false;
        writer.async_write_data(b, [&](const error_code& e, std::size_t) {
            EXPECT_FALSE(e);
            done = true;
        });
        RunUntil(io, done);
    }
    std::vector<net::MasterMessage> Finish(FakeServer& server) {
        // Closing comes first: the server's thread reads until the stream ends, and Finish joins
        // that thread.
        pair.agent().close();
        return server.Finish();
    }

    // The context is declared before the pair because the socket must be destroyed while its
    // context still exists.
    boost::asio::io_context io;
    SocketPair pair{io};
};

TEST_F(NetworkWriterTest, SendsEveryBlockWithProgressAtEach2000CrossingAndOneEndOfStream) {
    FakeServer server(pair.server);
    server.Start();
    MapBitmap sendSet(3000);
    sendSet.MarkAsDirty(0, 2500);
    async_service_write_network writer(io, pair.agent(), sendSet, 3000, 2500, false, trace_option(), 0);
    // 2500 blocks make 156 batches of 16 and a last one of 4, hence the 157 block frames expected
    // below.
    for (uint64_t start = 0; start < 2500; start += 16)
        Write(writer, EncodedBatch(start, static_cast<uint32_t>(std::min<uint64_t>(16, 2500 - start))));
    EXPECT_EQ(writer.status(), AsyncEndpointDone);
    const auto frames = Finish(server);
    EXPECT_FALSE(server.sawBadFrame());

    std::vector<std::pair<uint64_t, uint64_t>> progress;
    int ends = 0, blockFrames = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const net::MasterMessage& m = frames[i];
        if (m.has_backup_progress()) {
            progress.emplace_back(m.backup_progress().total_blocks_processed(),
                                  m.backup_progress().total_blocks_to_process());
            ASSERT_LT(i + 1, frames.size());
            EXPECT_TRUE(frames[i + 1].has_block_data_stream());  // the batch's blocks follow
        }
        if (m.has_block_data_stream()) {
            ++blockFrames;
            if (m.block_data_stream().is_end_of_stream()) {
                ++ends;
                EXPECT_EQ(i, frames.size() - 1);
            }
        }
    }
    // The 125th batch reaches exactly 2000 and counts as a crossing. The last batch reports 2500
    // although it crosses no further multiple of 2000.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{2000, 2500}, {2500, 2500}}));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(blockFrames, 157);
    const auto blocks = DecodeBlocks(frames, 512, async::options::CompressionNone);
    ASSERT_EQ(blocks.size(), 2500u);
    for (uint64_t i = 0; i < 2500; ++i) {
        EXPECT_EQ(blocks[i].number, i);
        EXPECT_EQ(blocks[i].raw, BlockBytes(i, 512));
        EXPECT_EQ(blocks[i].md5, Md5Of(blocks[i].raw));
    }
}

TEST_F(NetworkWriterTest, TheCompressedFlagIsSentAsTheBatchSaysAndNoCompressionKind) {
    FakeServer server(pair.server);
    server.Start();
    MapBitmap sendSet(10);
    sendSet.MarkAsDirty(0, 2);
    async_service_write_network writer(io, pair.agent(), sendSet, 10, 2, false, trace_option(), 0);
    auto b = EncodedBatch(0, 2);
    // The bytes of block 1 are still raw: the writer passes the flag on without looking at the
    // data.
    b->compressed_.set(1, true);
    Write(writer, b);
    const auto frames = Finish(server);
    // One batch finishes the whole set of two blocks, so a progress frame comes first and the
    // blocks are in frame 1.
    ASSERT_EQ(frames.size(), 2u);
    const auto& blocks = frames[1].block_data_stream().blocks();
    EXPECT_FALSE(blocks[0].compressed());
    EXPECT_TRUE(blocks[1].compressed());
    EXPECT_FALSE(blocks[1].has_compression());
}

// The MD5 exchange: the server holds sums for some blocks.
class Md5ExchangeTest : public NetworkWriterTest {
protected:
    // The policy refers to the fixture's maps, which outlive a server declared inside the test.
    // Call this before Start, since the server's thread reads md5Answer.
    void ServeSums(FakeServer& server, bool exhausted) { server.md5Answer = AnswerFromSums(sums, exhausted, unlisted); }
    static std::set<uint64_t> SentNumbers(const std::vector<net::MasterMessage>& frames) {
        std::set<uint64_t> out;
        // The blocks in these tests are raw, so no codec is needed. A set ignores order and
        // repeats; the tests ask just which blocks were sent.
        for (const auto& b : DecodeBlocks(frames, 512, async::options::CompressionNone)) out.insert(b.number);
        return out;
    }
    std::map<uint64_t, std::string> sums;
    std::map<uint64_t, std::string> unlisted;
};

TEST_F(Md5ExchangeTest, MatchingSumsDropBlocksAndEveryOtherBlockIsSent) {
    FakeServer server(pair.server);
    sums[0] = Md5Of(BlockBytes(0, 512));                           // match: left out
    sums[1] = "0123456789abcdef";                                 // mismatch: sent
    sums[2] = Md5Of(BlockBytes(2, 512)).substr(0, 15);            // too short: sent
    sums[3] = Md5Of(BlockBytes(3, 512)) + "trailing";             // first 16 bytes match: left out
    // block 4: no sum: sent
    unlisted[5] = Md5Of(BlockBytes(5, 512));                       // not asked for: ignored
    ServeSums(server, false);
    server.Start();
    MapBitmap sendSet(100);
    sendSet.MarkAsDirty(0, 5);
    // Leaves a gap at blocks 5 and 6. The count given to the writer is therefore 6, the number of
    // marked blocks, and not the end of the range.
    sendSet.MarkAsDirty(7, 1);
    async_service_write_network writer(io, pair.agent(), sendSet, 100, 6, true, trace_option(), 0);
    Write(writer, EncodedBatch(0, 5));
    // Block 7 was in the first request without getting a sum, so it is sent and no second request
    // is needed.
    Write(writer, EncodedBatch(7, 1));
    const auto frames = Finish(server);
    EXPECT_EQ(SentNumbers(frames), (std::set<uint64_t>{1, 2, 4, 7}));
    const auto requests = server.md5Requests();
    ASSERT_EQ(requests.size(), 1u);  // the first request covered the whole send set
    EXPECT_EQ(std::vector<uint64_t>(requests[0].block_list().begin(), requests[0].block_list().end()),
              (std::vector<uint64_t>{0, 1, 2, 3, 4, 7}));
}

TEST_F(Md5ExchangeTest, ABatchWhoseBlocksAllMatchSendsNothingButCountsAndTheLastSendsAnEmptyEnd) {
    FakeServer server(pair.server);
    for (uint64_t b = 0; b < 32; ++b) sums[b] = Md5Of(BlockBytes(b, 512));
    ServeSums(server, false);
    server.Start();
    MapBitmap sendSet(32);
    sendSet.MarkAsDirty(0, 32);
    async_service_write_network writer(io, pair.agent(), sendSet, 32, 32, true, trace_option(), 0);
    Write(writer, EncodedBatch(0, 16));
    // The count covers blocks dealt with, not blocks sent: all 16 matched, so no block data left
    // the agent.
    EXPECT_EQ(writer.blocks_processed(), 16u);
    Write(writer, EncodedBatch(16, 16));
    EXPECT_EQ(writer.status(), AsyncEndpointDone);
    const auto frames = Finish(server);
    // request, then progress and the empty end-of-stream message of the last batch
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].has_md5_request2());
    EXPECT_EQ(frames[1].backup_progress().total_blocks_processed(), 32u);
    EXPECT_EQ(frames[2].block_data_stream().blocks_size(), 0);
    EXPECT_TRUE(frames[2].block_data_stream().is_end_of_stream());
}

TEST_F(Md5ExchangeTest, RequestsCoverTenThousandChangedBlocksFromTheBatchOn) {
    FakeServer server(pair.server);
    ServeSums(server, false);
    server.Start();
    const uint64_t total = 40000;
    MapBitmap sendSet(total);
    // Marks 5000 to 7999 and 9000 to 28999. The first request takes those 3000 blocks and 7000 of
    // the second run, so it ends at 15999.
    sendSet.MarkAsDirty(5000, 3000);
    sendSet.MarkAsDirty(9000, 20000);  // a clean stretch between the runs
    async_service_write_network writer(io, pair.agent(), sendSet, total, sendSet.CountDirty(), true,
                                       trace_option(), 0);
    // This batch causes the first request. Block 16000 is the first one that request does not
    // cover, so the second request begins there and reaches 25999, which includes the batch at
    // 20000.
    Write(writer, EncodedBatch(5000, 16));
    Write(writer, EncodedBatch(16000, 4));   // inside the first request: no new one
    Write(writer, EncodedBatch(20000, 4));   // beyond it: the next starts right after
    // The frames are not needed, but the join makes sure that every request has been recorded
    // before they are counted.
    Finish(server);
    const auto requests = server.md5Requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[0].block_list_size(), 10000);
    EXPECT_EQ(requests[0].block_list(0), 5000u);
    EXPECT_EQ(requests[0].block_list(2999), 7999u);
    EXPECT_EQ(requests[0].block_list(3000), 9000u);
    EXPECT_EQ(requests[0].block_list(9999), 15999u);
    EXPECT_EQ(requests[1].block_list(0), 16000u);
    EXPECT_EQ(requests[1].block_list_size(), 10000);
}

TEST_F(Md5ExchangeTest, ExhaustedStopsTheExchange) {
    FakeServer server(pair.server);
    sums[1] = Md5Of(BlockBytes(1, 512));
    ServeSums(server, true);
    server.Start();
    MapBitmap sendSet(50000);
    sendSet.MarkAsDirty(0, 30000);
    async_service_write_network writer(io, pair.agent(), sendSet, 50000, 30000, true, trace_option(), 0);
    Write(writer, EncodedBatch(0, 4));
    // The first request can cover blocks 0 to 9999. Without `exhausted` in its answer, block 20000
    // would need another request.
    Write(writer, EncodedBatch(20000, 4));  // beyond the first request's blocks: no new request
    Finish(server);
    EXPECT_EQ(server.md5Requests().size(), 1u);
}

// Answers that must fail the backup: each leaves the writer failed and throws.
TEST_F(Md5ExchangeTest, MalformedAnswersFailTheBackup) {
    net::MasterMessage log;
    log.mutable_log_message()->set_severity(net::LogMessage::Info);
    log.mutable_log_message()->set_message("hello");
    log.mutable_log_message()->set_epoch_utc(1);
    const std::vector<std::pair<const char*, std::function<std::string(const net::Md5Request2&)>>> cases = {
        {"oversized",
         [](const net::Md5Request2& r) {
             // One byte above the limit, which the writer derives from the number of blocks it
             // asked for.
             return RawFrame(std::string(async_service_write_network::kMd5AnswerBytesFixed +
                                             async_service_write_network::kMd5AnswerBytesPerBlock *
                                                 r.block_list_size() + 1,
                                         'x'));
         }},
        {"uneven", [](const net::Md5Request2&) { return Md5Answer(false, {0, 1}, {"0123456789abcdef"}); }},
        {"garbage", [](const net::Md5Request2&) { return RawFrame("\xff\xff\xff\xff\xff"); }},
        {"not an MD5 answer", [log](const net::Md5Request2&) { return Frame(log); }},
        {"closed", [](const net::Md5Request2&) { return std::string("\x00\x00", 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Each case gets its own loop and connection, because a failed exchange leaves nothing
        // that the next case could use.
        boost::asio::io_context loop;
        SocketPair p(loop);
        FakeServer server(p.server);
        server.md5Answer = c.second;
        // The first recv already meets a limit of 1, so the server resets the connection before it
        // has parsed a request or called its policy.
        if (std::string(c.first) == "closed") server.closeAfterBytes = 1;  // reads the request, then hangs up
        server.Start();
        MapBitmap sendSet(100);
        sendSet.MarkAsDirty(0, 100);
        async_service_write_network writer(loop, p.agent(), sendSet, 100, 100, true, trace_option(), 0);
        bool called = false;
        // The answer is awaited inside the call, so the exception comes from async_write_data
        // itself and the loop never has to run.
        EXPECT_ANY_THROW(writer.async_write_data(EncodedBatch(0, 4), [&](const error_code&, std::size_t) {
            called = true;
        }));
        EXPECT_FALSE(called);
        EXPECT_EQ(writer.status(), AsyncEndpointFailed);
        // An answer not read to its end leaves its rest on the connection, which then must not
        // be read as requests; a whole answer, however wrong, does not.
        const std::string name = c.first;
        // The oversized answer is refused before its body has been read, and the closed one never
        // arrives whole. The other answers are read to the end and then rejected for their
        // content.
        EXPECT_EQ(name == "oversized" || name == "closed", writer.answer_cut());
        p.agent().close();
    }
}

TEST_F(NetworkWriterTest, AWriteErrorIsFatalAndTheBatchIsNotCounted) {
    FakeServer server(pair.server);
    // A batch carries 65536 block bytes, so the limit falls within the second one.
    server.closeAfterBytes = 100000;  // hangs up in the middle of the stream
    server.Start();
    MapBitmap sendSet(100000);
    sendSet.MarkAsDirty(0, 100000);
    async_service_write_network writer(io, pair.agent(), sendSet, 100000, 100000, false, trace_option(), 0);
    uint64_t counted = 0;
    bool failed = false;
    // The error may show up some batches after the reset, because the kernel can accept data
    // before the agent learns of it. The loop therefore writes until a call fails.
    for (uint64_t start = 0; start < 100000 && !failed; start += 16) {
        try {
            // Taken before each write, so after the failure it holds the count of the batches that
            // completed.
            counted = writer.blocks_processed();
            Write(writer, EncodedBatch(start, 16, 4096));
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("An error occured writing data to the network."), std::string::npos);
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(writer.status(), AsyncEndpointFailed);
    EXPECT_EQ(writer.blocks_processed(), counted);  // the failed batch was not counted
    server.Finish();
}

TEST_F(NetworkWriterTest, ShutdownDuringAThrottleWaitCompletesTheWriteWithAnError) {
    ShutdownSwitch shutdown;
    FakeServer server(pair.server);
    server.Start();
    MapBitmap sendSet(1000);
    sendSet.MarkAsDirty(0, 1000);
    // 1000 bytes/s: after the first batch of 64 KiB the next write waits about a minute.
    async_service_write_network writer(io, pair.agent(), sendSet, 1000, 1000, false, trace_option(), 1000);
    // The first batch goes out without waiting but uses up the allowance: 65536 bytes at 1000
    // bytes/s are about 65 seconds.
    Write(writer, EncodedBatch(0, 16, 4096));
    // Raised before the second write starts, so its throttle wait ends early instead of lasting
    // the full minute.
    shutdown.Throw();
    std::vector<error_code> results;
    EXPECT_THROW(writer.async_write_data(EncodedBatch(16, 16, 4096),
                                         [&results](const error_code& e, std::size_t) { results.push_back(e); }),
                 ShutdownException);
    EXPECT_TRUE(results.empty());  // through the loop
    // The earlier write may have left the loop stopped. It must be restarted before it can deliver
    // the queued completion.
    io.restart();
    io.run();
    // The failure is reported twice, as an exception to the caller and as one completion to the
    // handler. The handler must get it exactly once.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]);
    EXPECT_EQ(writer.status(), AsyncEndpointFailed);
    // Just the first batch counts; the interrupted one adds nothing.
    EXPECT_EQ(writer.blocks_processed(), 16u);
    Finish(server);
}

TEST_F(NetworkWriterTest, CancelCutsOffAWriteTheServerDoesNotTake) {
    boost::asio::io_context loop;
    SocketPair p(loop, 4096, 4096);  // nobody reads on the server side
    MapBitmap sendSet(1000);
    sendSet.MarkAsDirty(0, 1000);
    async_service_write_network writer(loop, p.agent(), sendSet, 1000, 1000, false, trace_option(), 0);
    // The frame holds 1 MiB of blocks, far more than the small socket buffers can take, so the
    // write cannot complete. Its failure comes out of the loop as an exception, hence a handler
    // that must not run.
    writer.async_write_data(EncodedBatch(0, 256, 4096), [](const error_code&, std::size_t) { FAIL(); });
    EXPECT_EQ(writer.status(), AsyncEndpointBusy);
    // Runs what is ready without blocking, so the write gets as far as the socket buffers allow
    // before it is cancelled.
    loop.poll();
    writer.cancel();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(loop.run(), boost::system::system_error);
    // The peer never reads, so without cancel the loop would wait indefinitely. The bound shows
    // that the grace period is short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(writer.status(), AsyncEndpointFailed);
}

// Log lines for the server must wait while a block frame is on its way.
class LogInterleaveTest : public NetworkWriterTest {
protected:
    // Logging is shared by the process, so it is set up once for the suite. The directory is held
    // in a static member because the options and log files go on using it between tests. Console
    // output from the setup is captured and dropped.
    static void SetUpTestSuite() {
        base.reset(new TempDir("kyt-pipe-log"));
        agentOpts.reset(new AgentOptions(base->path()));
        testing::internal::CaptureStdout();
        EngineRegistration::Instance().InitializeLogging();
        testing::internal::GetCapturedStdout();
    }
    static std::unique_ptr<TempDir> base;  // removed at exit
};
std::unique_ptr<TempDir> LogInterleaveTest::base;

TEST_F(LogInterleaveTest, AWarningDuringAHalfWrittenFrameFollowsTheFrame) {
    boost::asio::io_context loop;
    SocketPair p(loop, 4096, 4096);
    FakeServer server(p.server);
    server.readChunk = 2048;
    server.readDelayMs = 2;  // a slow reader: the 64 KiB frame goes out in many pieces
    server.Start();
    // The loop lives on the stack while the stream wants a shared pointer, so the deleter does
    // nothing.
    AsioSocketStream stream(boost::shared_ptr<boost::asio::io_context>(&loop, [](boost::asio::io_context*) {}),
                            p.agentSocket);
    // Sends log lines to the server while in scope. It is declared after the stream so that it is
    // destroyed before it.
    ScopedNetLogTarget netLog(stream);

    MapBitmap sendSet(100);
    sendSet.MarkAsDirty(0, 32);
    async_service_write_network writer(loop, p.agent(), sendSet, 100, 32, false, trace_option(), 0);
    bool done = false;
    writer.async_write_data(EncodedBatch(0, 16, 4096), [&](const error_code&, std::size_t) { done = true; });
    // While the frame is half written, the loop runs a handler that warns.
    boost::asio::post(loop, [&writer] {
        // Guards the premise of the test: if the frame had already gone out, the order checked
        // below would prove nothing.
        EXPECT_EQ(writer.outstanding_writes(), 1u);  // the frame is still on its way
        LOG_WARN << "forced warning";
    });
    RunUntil(loop, done);
    LOG_WARN << "between frames";  // no write in flight: goes out at once
    done = false;
    writer.async_write_data(EncodedBatch(16, 16, 4096), [&](const error_code&, std::size_t) { done = true; });
    RunUntil(loop, done);

    p.agent().close();
    const auto frames = server.Finish();
    EXPECT_FALSE(server.sawBadFrame());
    std::vector<std::string> kinds;
    for (const auto& m : frames) {
        if (m.has_log_message()) kinds.push_back(m.log_message().message());
        if (m.has_block_data_stream()) kinds.push_back("blocks " + std::to_string(m.block_data_stream().blocks_size()));
        if (m.has_backup_progress()) kinds.push_back("progress");
    }
    // The held line comes right after the frame that delayed it. Progress appears just before the
    // last batch, since 16 of 32 blocks is neither a crossing of 2000 nor the end.
    EXPECT_EQ(kinds, (std::vector<std::string>{"blocks 16", "forced warning\n", "between frames\n", "progress",
                                               "blocks 16"}));
}

// Lines held during a frame that is then cut off after the cancel grace must not follow the
// partial frame, nor may the request's reply: the connection is closed instead.
TEST_F(LogInterleaveTest, AFrameCutOffAfterTheCancelGraceClosesTheConnection) {
    boost::asio::io_context loop;
    SocketPair p(loop, 4096, 4096);  // nobody reads until the agent sends something after the cut
    std::promise<void> go;
    std::once_flag once;
    // Both the stream and the end of the test call this, and setting a promise twice throws, so
    // call_once lets the first call through alone.
    auto release = [&] { std::call_once(once, [&] { go.set_value(); }); };
    std::string received;
    std::thread reader([&, started = go.get_future()]() mutable {
        started.wait();
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    // Lets the server read as soon as the agent writes anything of its own.
    struct ReleasingStream : AsioSocketStream {
        using AsioSocketStream::AsioSocketStream;
        // Runs before any send by the stream. If a line or reply did follow the cut frame, the
        // reader would start draining and collect it, so the test would fail on its content
        // instead of hanging.
        std::function<void()> before;
        void SendRawBytes(const unsigned char* data, unsigned long length) override {
            before();
            AsioSocketStream::SendRawBytes(data, length);
        }
    };
    ReleasingStream stream(boost::shared_ptr<boost::asio::io_context>(&loop, [](boost::asio::io_context*) {}),
                           p.agentSocket);
    stream.before = release;
    {
        ScopedNetLogTarget netLog(stream);
        MapBitmap sendSet(1000);
        sendSet.MarkAsDirty(0, 1000);
        async_service_write_network writer(loop, p.agent(), sendSet, 1000, 1000, false, trace_option(), 0);
        writer.async_write_data(EncodedBatch(0, 256, 4096), [](const error_code&, std::size_t) {});
        boost::asio::post(loop, [] { LOG_WARN << "held during the frame"; });
        // Starts the frame, fills the socket buffers and runs the posted warning, which is held
        // because the frame is still unfinished.
        loop.poll();
        writer.cancel();
        EXPECT_THROW(loop.run(), boost::system::system_error);
        EXPECT_FALSE(p.agent().is_open());
        boost::shared_ptr<net::MasterMessage> reply = stream.CreateMessage();
        reply->mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
        // The socket is closed by now, so the reply fails instead of being read by the server as
        // the rest of the frame.
        EXPECT_ANY_THROW(stream.Send(reply));
    }
    // If nothing was sent after the cut, the reader is still waiting for this signal and the join
    // below would never return.
    release();
    boost::system::error_code ignored;
    p.agent().close(ignored);
    reader.join();
    EXPECT_GT(received.size(), 0u);  // the cut frame's start
    // The blocks alone are 1048576 bytes, so receiving fewer proves that the frame was cut.
    EXPECT_LT(received.size(), 256u * 4096u);
    EXPECT_EQ(received.find("held during the frame"), std::string::npos);
}

// A blocking frame write that shutdown ends part-way closes the socket: the reply the request
// sends next would otherwise follow the cut frame. One ended before its first byte does not.
TEST(SocketIoTest, AFrameWriteEndedPartWayClosesTheSocket) {
    ShutdownSwitch shutdown;
    // Shutdown is already raised when the write begins. The write still hands over what the socket
    // accepts and gives up at the point where it would have to wait.
    shutdown.Throw();
    boost::asio::io_context loop;
    SocketPair p(loop, 4096, 4096);  // nobody reads on the server side
    // 1 MiB exceeds what both small socket buffers hold, so some bytes leave and the rest cannot.
    const std::string frame(1 << 20, 'f');
    EXPECT_THROW(socket_write_all(p.agent(), frame.data(), frame.size()), ShutdownException);
    EXPECT_FALSE(p.agent().is_open());

    SocketPair full(loop, 4096, 4096);
    // Fills the connection with non-blocking sends until one is refused, so the write below cannot
    // place even its first byte.
    while (::send(full.agent().native_handle(), frame.data(), frame.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_THROW(socket_write_all(full.agent(), frame.data(), frame.size()), ShutdownException);
    // Nothing of the new frame was sent, so the stream is still at the point where the call found
    // it and the socket stays open.
    EXPECT_TRUE(full.agent().is_open());
}

}  // namespace
