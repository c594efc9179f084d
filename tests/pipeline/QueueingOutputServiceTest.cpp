/*
 * Checks that async_queueing_output_service passes batches on in order, reports when it is full,
 * hands errors to the right caller and answers what is left on cancel. Each test puts the queue
 * over a fake target on its own io_context, queues one-block batches whose handlers note the
 * outcome, and then runs the loop. The targets post their completions, so these reach no handler
 * before io.run(), and the end of one write lets the next queued one start.
 */
#include <stdexcept>
#include <gtest/gtest.h>

#include "PipelineFakes.h"
#include "pipeline/QueueingOutputService.h"

namespace {

using namespace kyt::test;

// The start number serves as the batch's identity; besides it, the fakes use only the total size.
asio_block_stream Batch(uint64_t start) {
    auto b = std::make_shared<block_stream>();
    b->start_block_ = start;
    b->block_sizes_.assign(1, 1);
    return b;
}

TEST(QueueingOutputServiceTest, QueuesInOrderAndReportsBusyAtTheLimit) {
    boost::asio::io_context io;
    FakeOutput target(io, 1);
    target.hold = true;
    async_queueing_output_service queue(io, target, 10);
    std::vector<uint64_t> completed;
    auto handler = [&](uint64_t start) {
        return [&completed, start](const boost::system::error_code&, std::size_t) { completed.push_back(start); };
    };
    queue.async_write_data(Batch(0), handler(0));
    EXPECT_EQ(target.written.size(), 1u);  // the first goes to the target at once
    // The limit of 10 counts the write at the target too: before batch 9 there are 9 outstanding
    // (1 held, 8 queued) and the queue is Ready; batch 9 makes it 10 and Busy.
    for (uint64_t i = 1; i < 10; ++i) {
        EXPECT_EQ(queue.status(), AsyncEndpointReady);
        queue.async_write_data(Batch(i), handler(i));
    }
    EXPECT_EQ(queue.status(), AsyncEndpointBusy);
    queue.async_write_data(Batch(10), handler(10));  // still accepted
    EXPECT_EQ(queue.outstanding_writes(), 11u);
    EXPECT_EQ(target.written.size(), 1u);

    // `hold` is cleared first: otherwise batch 1, started by the completion of batch 0, would be
    // held again and io.run() would return with the rest still queued.
    target.hold = false;
    target.ReleaseOne();
    io.run();
    EXPECT_EQ(target.written, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(completed, target.written);
    EXPECT_EQ(queue.outstanding_writes(), 0u);
}

// A target that completes with an error and records when its next write started.
class ErrorTarget : public FakeOutput {
public:
    using FakeOutput::FakeOutput;
    // Only the error code is swapped; the base class still counts the write in flight and its
    // status() does not turn to Failed, so the queue goes on to the next write.
    void async_write_data(asio_block_stream blocks, asio_handler handler) override {
        events.push_back("start " + std::to_string(blocks->start_block()));
        FakeOutput::async_write_data(blocks, [this, handler](const boost::system::error_code&, std::size_t n) {
            handler(boost::asio::error::broken_pipe, n);
        });
    }
    std::vector<std::string> events;
};

TEST(QueueingOutputServiceTest, AnErrorReachesTheCallerAfterTheNextWriteStarted) {
    boost::asio::io_context io;
    ErrorTarget target(io, 1);
    async_queueing_output_service queue(io, target, 10);
    for (uint64_t i = 0; i < 2; ++i) {
        queue.async_write_data(Batch(i), [&target, i](const boost::system::error_code& e, std::size_t) {
            EXPECT_EQ(e, boost::asio::error::broken_pipe);
            target.events.push_back("done " + std::to_string(i));
        });
    }
    io.run();
    EXPECT_EQ(target.events, (std::vector<std::string>{"start 0", "start 1", "done 0", "done 1"}));
}

// A target whose second write cannot start: as the network writer does, it fails, posts that
// write's completion with an error and throws.
TEST(QueueingOutputServiceTest, AWriteThatCannotStartFromACompletionLeavesTheEndedWriteCompleted) {
    boost::asio::io_context io;
    struct Target : FakeOutput {
        Target(boost::asio::io_context& io) : FakeOutput(io, 1), loop(io) {}
        void async_write_data(asio_block_stream blocks, asio_handler handler) override {
            // The second write bypasses the base class, so it is not counted in flight there. Its
            // completion is posted before the throw and so waits in the loop for the next run.
            if (++starts == 2) {
                failed = true;
                boost::asio::post(loop, [handler] { handler(boost::asio::error::connection_reset, 0); });
                throw std::runtime_error("cannot start");
            }
            FakeOutput::async_write_data(blocks, handler);
        }
        boost::asio::io_context& loop;
        int starts = 0;
    } target(io);
    async_queueing_output_service queue(io, target, 10);
    std::vector<std::pair<uint64_t, boost::system::error_code>> completed;
    for (uint64_t i = 0; i < 3; ++i) {
        queue.async_write_data(Batch(i), [&completed, i](const boost::system::error_code& e, std::size_t) {
            completed.emplace_back(i, e);
        });
    }
    // The first write's completion starts the second, which throws out of the loop's run.
    EXPECT_THROW(io.run(), std::runtime_error);
    io.restart();
    queue.cancel();  // as the driver does after a failure
    io.run();
    // Each write is answered once: 0 with success although the exception came out of its
    // completion, 1 with the error the target posted, 2 by the cancel.
    const std::vector<std::pair<uint64_t, boost::system::error_code>> expected = {
        {0, boost::system::error_code()},
        {1, boost::asio::error::connection_reset},
        {2, boost::asio::error::operation_aborted}};
    EXPECT_EQ(completed, expected);
    EXPECT_EQ(queue.outstanding_writes(), 0u);
}

TEST(QueueingOutputServiceTest, ShowsTheTargetsEndAndCancelAnswersQueuedWrites) {
    boost::asio::io_context io;
    FakeOutput target(io, 1);
    target.forceBusy = true;  // never ready: everything stays queued
    async_queueing_output_service queue(io, target, 10);
    int aborted = 0;
    for (uint64_t i = 0; i < 3; ++i) {
        queue.async_write_data(Batch(i), [&](const boost::system::error_code& e, std::size_t) {
            if (e == boost::asio::error::operation_aborted) ++aborted;
        });
    }
    EXPECT_TRUE(target.written.empty());
    // FakeOutput completes its own writes with success, so the three aborted codes come from the
    // queue.
    queue.cancel();
    io.run();
    EXPECT_EQ(aborted, 3);
    EXPECT_EQ(target.cancels, 1);
    EXPECT_EQ(queue.status(), AsyncEndpointFailed);  // the target failed (cancelled)
}

}  // namespace
