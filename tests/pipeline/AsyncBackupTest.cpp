#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "PipelineFakes.h"
#include "common/Exceptions.h"
#include "pipeline/AsyncBackup.h"
#include "pipeline/QueueingOutputService.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace kyt::test;

std::atomic<bool> g_shutdown{false};
void TestShutdownHook() {
    if (g_shutdown) throw ShutdownException();
}

CapturedLog& DebugLines() {
    static CapturedLog* target = [] {
        auto* t = new CapturedLog;
        logdebugXXX.add_target(t);
        return t;
    }();
    return *target;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Writes complete through a timer after `delay`. The write started as number `throwAt` (from
// 1) fails as the network writer's does: its completion comes through the loop, later, with
// an error, and the start throws. The write numbered `loseAt` breaks the contract: it never
// completes, and nothing on the loop waits for it.
class TimedOutput : public async_output_service {
public:
    TimedOutput(boost::asio::io_context& io, std::chrono::milliseconds delay) : io_(io), delay_(delay) {}
    void async_write_data(asio_block_stream blocks, asio_handler handler) override {
        ++starts;
        if (starts == loseAt) {
            ++in_flight_;
            return;
        }
        if (starts == throwAt) {
            failed_ = true;
            Later(handler, boost::asio::error::connection_reset, 0);
            throw std::runtime_error("the write cannot start");
        }
        ++in_flight_;
        Later([this, handler](const boost::system::error_code& e, std::size_t n) {
            --in_flight_;
            handler(e, n);
        }, boost::system::error_code(), blocks->total_bytes());
    }
    AsyncEndpointStatus status() const override {
        if (failed_) return AsyncEndpointFailed;
        return in_flight_ > 0 ? AsyncEndpointBusy : AsyncEndpointReady;
    }
    std::size_t max_outstanding_writes() const override { return 1; }
    std::size_t outstanding_writes() const override { return in_flight_; }
    void cancel() override { failed_ = true; }

    int starts = 0;
    int throwAt = 0;
    int loseAt = 0;

private:
    void Later(asio_handler handler, boost::system::error_code error, std::size_t bytes) {
        auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay_);
        timer->async_wait([timer, handler, error, bytes](const boost::system::error_code&) { handler(error, bytes); });
    }
    boost::asio::io_context& io_;
    std::chrono::milliseconds delay_;
    std::size_t in_flight_ = 0;
    bool failed_ = false;
};

class AsyncBackupTest : public testing::Test {
protected:
    void SetUp() override {
        g_shutdown = false;
        async_backup::pfn_check_shutdown = &TestShutdownHook;
    }
    void TearDown() override {
        async_backup::pfn_check_shutdown = nullptr;
        g_shutdown = false;
        g_IsInDebugMode = false;
    }
    boost::asio::io_context io;
};

TEST_F(AsyncBackupTest, AnInputExhaustedFromTheStartEndsAfterOneRead) {
    FakeInput input(io, 0);
    FakeEncoder encoder(io);
    FakeOutput output(io);
    async_backup driver(io, input, encoder, output);
    driver.run();
    EXPECT_EQ(input.reads, 1);
    EXPECT_EQ(encoder.encodings, 0);
    EXPECT_TRUE(output.written.empty());
    EXPECT_FALSE(driver.active());
}

TEST_F(AsyncBackupTest, EveryBatchIsEncodedAndWrittenOnce) {
    FakeInput input(io, 25);
    FakeEncoder encoder(io, 2);
    FakeOutput output(io, 3);
    async_backup driver(io, input, encoder, output);
    driver.run();
    EXPECT_EQ(encoder.encodings, 25);
    ASSERT_EQ(output.written.size(), 25u);
    EXPECT_EQ(std::set<uint64_t>(output.written.begin(), output.written.end()).size(), 25u);
    EXPECT_EQ(driver.outstanding_reads() + driver.outstanding_encodings() + driver.outstanding_writes(), 0u);
}

TEST_F(AsyncBackupTest, ABusyOutputHoldsReadsButStillTakesEncodedBatches) {
    FakeInput input(io, 6, 4, 1);  // one read at a time
    FakeEncoder encoder(io);
    FakeOutput output(io, 1);
    output.hold = true;
    async_backup driver(io, input, encoder, output);
    io.poll();
    // The second batch was read before the first write made the output busy, and was written
    // although the output was busy by then; no third read followed.
    EXPECT_EQ(input.reads, 2);
    EXPECT_EQ(output.written.size(), 2u);
    output.ReleaseOne();
    io.poll();
    EXPECT_EQ(input.reads, 2);  // one write still in flight: still busy
    output.ReleaseOne();
    io.poll();
    EXPECT_GT(input.reads, 2);  // reads resumed once the output was ready
    output.hold = false;
    while (!output.held.empty()) output.ReleaseOne();
    driver.run();
    EXPECT_EQ(output.written.size(), 6u);
}

TEST_F(AsyncBackupTest, ReadsStopAtTheInFlightBoundWhileEncodingLags) {
    FakeInput input(io, 100, 4, 1000);
    FakeEncoder encoder(io, 1);
    encoder.hold = true;
    FakeOutput output(io, 10);
    async_backup driver(io, input, encoder, output);
    io.poll();
    EXPECT_EQ(input.reads, 6);  // 2 x 1 thread + 4
    EXPECT_EQ(driver.outstanding_encodings(), 6u);
    encoder.hold = false;
    encoder.ReleaseAll();
    driver.run();
    EXPECT_EQ(output.written.size(), 100u);
}

TEST_F(AsyncBackupTest, AFailedReaderStopsTheTransfer) {
    WarningAndErrorLines().lines.clear();
    FakeInput input(io, 10);
    input.failNext = true;
    FakeEncoder encoder(io);
    FakeOutput output(io);
    async_backup driver(io, input, encoder, output);
    driver.run();
    EXPECT_EQ(input.status(), AsyncEndpointFailed);
    EXPECT_EQ(encoder.encodings, 0);
    EXPECT_EQ(input.reads, 4);  // the reads already in flight, no more
    EXPECT_TRUE(WarningAndErrorLines().Has("Backup worker shutting down, fatal error in reader, error=2"));
}

TEST_F(AsyncBackupTest, AFailedWriterStopsReadsAndDropsLaterBatches) {
    WarningAndErrorLines().lines.clear();
    FakeInput input(io, 10);
    FakeEncoder encoder(io);
    encoder.hold = true;
    FakeOutput output(io, 100);
    output.hold = true;
    async_backup driver(io, input, encoder, output);
    io.poll();
    const int reads = input.reads;
    ASSERT_EQ(encoder.held.size(), 6u);
    encoder.ReleaseOne();
    io.poll();
    ASSERT_EQ(output.written.size(), 1u);
    output.failed = true;
    output.ReleaseOne();
    encoder.ReleaseAll();
    driver.run();
    EXPECT_EQ(output.written.size(), 1u);  // the batches encoded later were dropped
    EXPECT_EQ(input.reads, reads);
    EXPECT_TRUE(WarningAndErrorLines().Has("Backup worker shutting down, fatal error in writer"));
}

TEST_F(AsyncBackupTest, TraceLinesStartAtTheConfiguredBlock) {
    g_IsInDebugMode = true;
    DebugLines().lines.clear();
    FakeInput input(io, 4);  // batches at 0, 4, 8, 12
    FakeEncoder encoder(io);
    FakeOutput output(io);
    async_backup driver(io, input, encoder, output, trace_option(8));
    driver.run();
    int traced = 0;
    for (const std::string& line : DebugLines().lines) {
        if (line.find("[async_backup]") == std::string::npos) continue;
        ++traced;
        EXPECT_EQ(line.rfind("TID: ", 0), 0u) << line;
        EXPECT_TRUE(line.find("[8, 11|4]") != std::string::npos || line.find("[12, 15|4]") != std::string::npos ||
                    line.find("[16, 15|0]") != std::string::npos)
            << line;
    }
    EXPECT_EQ(traced, 2 * 3 + 1);  // read, encoding, write of two batches, and the empty read
    EXPECT_TRUE(DebugLines().Has(" [async_backup] finished writing [8, 11|4].  bytes=4, error=0"));
}

TEST_F(AsyncBackupTest, ShutdownEndsARunThatWaitsOnReadsAndDrainsThem) {
    FakeInput input(io, 10);
    input.hold = true;  // reads never come back by themselves
    FakeEncoder encoder(io);
    FakeOutput output(io);
    async_backup driver(io, input, encoder, output);
    std::thread trigger([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_shutdown = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(driver.run(), ShutdownException);
    trigger.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(input.cancels, 1);
    EXPECT_EQ(driver.outstanding_reads(), 0u);  // the cancelled reads came back during the drain
    EXPECT_EQ(encoder.encodings, 0);
}

TEST_F(AsyncBackupTest, ShutdownSeenByACompletionStillCountsItBack) {
    // Shutdown begins while reads, encodings and writes complete: the completion whose
    // shutdown check throws is no longer in flight, so the drain does not wait for it.
    for (int stage = 0; stage < 3; ++stage) {
        FakeInput input(io, 10);
        FakeEncoder encoder(io);
        FakeOutput output(io);
        async_backup driver(io, input, encoder, output);
        if (stage > 0) io.run_one();  // a read (and below an encoding) completes first
        if (stage > 1) io.run_one();
        g_shutdown = true;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(driver.run(), ShutdownException) << stage;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << stage;
        EXPECT_EQ(driver.outstanding_reads() + driver.outstanding_writes(), 0u) << stage;
        g_shutdown = false;
        io.restart();
        io.run();
    }
}

// The write queue starts the next write from a completion; when that start throws, every
// write the driver counts still comes back, and the drain waits for them without spinning.
TEST_F(AsyncBackupTest, AWriteThatCannotStartEndsTheRunWithEveryWriteCountedBack) {
    WarningAndErrorLines().lines.clear();
    FakeInput input(io, 50);
    FakeEncoder encoder(io, 2);
    TimedOutput target(io, std::chrono::milliseconds(150));
    target.throwAt = 3;
    async_queueing_output_service queue(io, target, 10);
    async_backup driver(io, input, encoder, queue);
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(driver.run(), std::runtime_error);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ThreadCpuSeconds() - cpu0;
    EXPECT_EQ(target.starts, 3);
    EXPECT_EQ(driver.outstanding_reads() + driver.outstanding_writes(), 0u);
    EXPECT_EQ(queue.outstanding_writes(), 0u);
    EXPECT_FALSE(WarningAndErrorLines().Has("Backup worker gave up waiting"));
    EXPECT_FALSE(WarningAndErrorLines().Has("Backup worker lost"));
    // The run waited on timers: the thread slept through most of it.
    EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s of " << wall << " s";
}

// A service that never completes a write leaves the loop without work: the drain sees that at
// once instead of polling the idle loop until its limit.
TEST_F(AsyncBackupTest, TheDrainBlocksAndStopsWhenNothingCanCompleteAnyMore) {
    WarningAndErrorLines().lines.clear();
    FakeInput input(io, 50);
    FakeEncoder encoder(io);
    TimedOutput output(io, std::chrono::milliseconds(300));
    output.loseAt = 2;
    async_backup driver(io, input, encoder, output);
    // Once the second write is lost, a failure ends the run; the first write is on its timer.
    while (output.starts < 2) io.run_one();
    boost::asio::post(io, [] { throw std::runtime_error("failed"); });
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(driver.run(), std::runtime_error);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ThreadCpuSeconds() - cpu0;
    EXPECT_EQ(driver.outstanding_writes(), 1u);
    EXPECT_TRUE(WarningAndErrorLines().Has("Backup worker lost 0 reads and 1 writes after a failure"));
    EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s of " << wall << " s";
}

TEST_F(AsyncBackupTest, CompletionsQueuedAfterAFailedRunDoNothingOnceTheDriverIsGone) {
    FakeInput input(io, 10);
    FakeEncoder encoder(io);
    encoder.hold = true;
    FakeOutput output(io);
    {
        async_backup driver(io, input, encoder, output);
        io.poll();
        ASSERT_EQ(encoder.held.size(), 6u);
        boost::asio::post(io, [] { throw std::runtime_error("lost"); });
        EXPECT_THROW(driver.run(), std::runtime_error);
    }
    // The encodings finish after the pipeline is gone, and the loop runs again.
    encoder.ReleaseAll();
    io.restart();
    io.run();
    EXPECT_TRUE(output.written.empty());
}

}  // namespace
