/*
 * Checks how the transform service spreads batches over its worker threads and brings the results
 * back to the io_context run by the test. The test transformer sleeps one millisecond per block,
 * so a batch's block count sets how long it occupies a worker. Completion handlers run inside
 * io.run(), on the test's own thread, which is why they can change plain vectors and counters.
 * Exceptions from the workers surface from the same call, so the failure tests enter the loop
 * again after each one.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <gtest/gtest.h>

#include "pipeline/TransformService.h"
#include "tests/support/TestSupport.h"

namespace {

asio_block_stream Batch(uint64_t start, uint32_t blocks = 1) {
    auto b = std::make_shared<block_stream>();
    b->start_block_ = start;
    // Each block has a stored size of 1, so a batch's total bytes equal its block count: Batch(2,
    // 3) completes with 3.
    b->block_sizes_.assign(blocks, 1);
    return b;
}

// Sleeps a batch's block count in milliseconds; throws on block `throwOn`.
class SleepyTransformer : public async_transformer {
public:
    void transform(asio_block_stream b) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(b->num_blocks()));
        // Thrown before the increment, so done counts only the batches that were transformed.
        if (b->start_block() == throwOn) throw std::runtime_error("bad batch");
        ++done;
    }
    void initialize_thread() override {
        if (failInit) throw std::runtime_error("no compressor");
        ++inits;
    }
    void shutdown_thread() override { ++shutdowns; }
    // These two are not atomic; tests set them before constructing the service, whose threads read
    // them.
    uint64_t throwOn = UINT64_MAX;
    bool failInit = false;
    // Several workers may change these at once, hence atomics.
    std::atomic<int> done{0}, inits{0}, shutdowns{0};
};

TEST(TransformServiceTest, OneThreadCompletesInPostingOrder) {
    boost::asio::io_context io;
    SleepyTransformer t;
    std::vector<uint64_t> order;
    {
        // The batches take 5, 4, 3, 2 and 1 ms, so later ones are quicker and would finish first
        // if anything let them overtake. The inner scope destroys the service before the shutdown
        // count is read.
        async_service_transform service(io, t, 1);
        for (uint64_t i = 0; i < 5; ++i)
            service.async_encode(Batch(i, 5 - i), [&order, i](const boost::system::error_code& e, std::size_t n) {
                EXPECT_FALSE(e);
                EXPECT_EQ(n, 5 - i);  // total stored bytes
                order.push_back(i);
            });
        io.run();  // the service keeps the loop busy while batches are away
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.inits, 1);
    EXPECT_EQ(t.shutdowns, 1);
}

TEST(TransformServiceTest, SmallBatchesMayOvertakeALargeOneWithSeveralThreads) {
    boost::asio::io_context io;
    SleepyTransformer t;
    std::vector<uint64_t> order;
    async_service_transform service(io, t, 4);
    EXPECT_EQ(service.concurrency(), 4u);
    // This batch holds one worker for about 300 ms while three others take the 1 ms batches. The
    // order among those three is left open; only the last place is checked.
    service.async_encode(Batch(0, 300), [&](const boost::system::error_code&, std::size_t) { order.push_back(0); });
    for (uint64_t i = 1; i < 4; ++i)
        service.async_encode(Batch(i, 1), [&order, i](const boost::system::error_code&, std::size_t) {
            order.push_back(i);
        });
    io.run();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), 0u);
}

TEST(TransformServiceTest, DestructionTransformsEveryQueuedBatchFirst) {
    boost::asio::io_context io;
    SleepyTransformer t;
    {
        // The loop is never run here, so the counts below depend on the destructor alone: it has
        // to drain the queue and end both threads before it returns.
        async_service_transform service(io, t, 2);
        for (uint64_t i = 0; i < 20; ++i) service.async_encode(Batch(i, 2), [](auto&, std::size_t) {});
    }
    EXPECT_EQ(t.done, 20);
    EXPECT_EQ(t.shutdowns, 2);
    // A batch without blocks is refused by the call itself, not through the handler or the loop.
    EXPECT_THROW(async_service_transform(io, t, 1).async_encode(Batch(0, 0), [](auto&, std::size_t) {}),
                 std::logic_error);
}

TEST(TransformServiceTest, AThrowingTransformEndsTheCallersRunWhileOthersFinish) {
    boost::asio::io_context io;
    SleepyTransformer t;
    t.throwOn = 3;
    int completed = 0;
    async_service_transform service(io, t, 4);
    for (uint64_t i = 0; i < 8; ++i)
        service.async_encode(Batch(i, 5), [&](const boost::system::error_code&, std::size_t) { ++completed; });
    int failures = 0;
    // An exception leaves run() with work still pending, and Asio allows calling it again without
    // a restart. The loop ends when run() returns normally: of 8 batches, number 3 throws and its
    // handler is not called, which leaves 7 completions.
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bad batch");
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(completed, 7);
}

TEST(TransformServiceTest, AWorkerThatCannotStartFailsTheRunWithoutEscapingItsThread) {
    boost::asio::io_context io;
    SleepyTransformer t;
    t.failInit = true;
    int completed = 0;
    int failures = 0;
    {
        async_service_transform service(io, t, 2);
        service.async_encode(Batch(0), [&](const boost::system::error_code&, std::size_t) { ++completed; });
        auto work = boost::asio::make_work_guard(io);  // as the driver keeps the loop running
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kyt::test::kEventWaitMs);
        while (failures < 3 && std::chrono::steady_clock::now() < deadline) {
            try {
                // Short slices let the deadline be checked even when no failure arrives, since the
                // work guard would keep a plain run() from returning.
                io.run_for(std::chrono::milliseconds(20));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "no compressor");
                ++failures;
            }
        }
    }
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(failures, 3) << "each thread's start, and the batch";
    // A thread whose initialization threw must not be given the matching shutdown call.
    EXPECT_EQ(t.shutdowns, 0);
}

TEST(TransformServiceTest, FailuresPostedAfterTheServiceIsGoneDoNothing) {
    boost::asio::io_context io;
    SleepyTransformer t;
    t.throwOn = 0;
    {
        // The destructor lets the worker transform batch 0, which throws, before the loop has run.
        // The failure is therefore handled only after the service is gone, and must neither use it
        // nor throw.
        async_service_transform service(io, t, 1);
        service.async_encode(Batch(0), [](auto&, std::size_t) {});
    }
    EXPECT_NO_THROW(io.run());
}

}  // namespace
