// Scripted pipeline services for tests of the driver and the queue: completions are posted to
// the event loop at once, or held until the test releases them.
#pragma once

#include <deque>
#include <functional>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pipeline/PipelineServices.h"

namespace kyt { namespace test {

// Yields `batches` batches of `perBatch` one-byte blocks, then an empty batch.
class FakeInput : public async_input_service {
public:
    // maxReads only shapes what status() reports; a read started beyond it is still served.
    FakeInput(boost::asio::io_context& io, uint64_t batches, uint32_t perBatch = 4, std::size_t maxReads = 4)
        : io_(io), batches_(batches), per_(perBatch), max_(maxReads) {}

    void async_read_blocks(asio_block_stream blocks, asio_handler handler) override {
        ++reads;
        ++outstanding_;
        const bool empty = issued_ >= batches_;
        if (!empty) {
            // Block numbers run on from batch to batch: with 4 per batch, the batches start at 0,
            // 4 and 8.
            blocks->start_block_ = issued_ * per_;
            blocks->block_sizes_.assign(per_, 1);
            blocks->block_data_.reset(per_);
            blocks->enabled_.reset(per_);
            blocks->compressed_.reset(per_);
            ++issued_;
        } else {
            // exhausted_ is set as the empty read starts, so status() can say Done while that read
            // is still outstanding. The batch keeps whatever block sizes it arrived with.
            blocks->start_block_ = issued_ * per_;
            exhausted_ = true;
        }
        // failNext is looked at when the completion runs, so a test can still fail a read that is
        // already held, and it stays in force until the test clears it. The count and failed_
        // change before the handler is called, so a handler that asks status() sees this read as
        // ended. The lambda holds `this`, so the fake must outlive its pending completions.
        auto complete = [this, handler, empty] {
            --outstanding_;
            if (failNext) failed_ = true;
            handler(failNext ? boost::asio::error::eof : boost::system::error_code(), empty ? 0 : per_);
        };
        if (hold)
            held.push_back(complete);
        else
            boost::asio::post(io_, complete);
    }
    uint32_t get_block_size() const override { return 1; }
    uint64_t get_block_count() const override { return batches_ * per_; }
    AsyncEndpointStatus status() const override {
        if (failed_) return AsyncEndpointFailed;
        if (exhausted_) return AsyncEndpointDone;
        return outstanding_ < max_ ? AsyncEndpointReady : AsyncEndpointBusy;
    }
    // Held reads are let go with the result they would have had anyway, not with an abort error,
    // and the cancel alone does not turn status() to Failed.
    void cancel() override {
        ++cancels;
        for (auto& c : held) boost::asio::post(io_, c);
        held.clear();
    }

    int reads = 0;
    int cancels = 0;
    bool failNext = false;
    bool hold = false;
    std::vector<std::function<void()>> held;

private:
    boost::asio::io_context& io_;
    uint64_t batches_;
    uint32_t per_;
    std::size_t max_;
    uint64_t issued_ = 0;
    std::size_t outstanding_ = 0;
    bool exhausted_ = false;
    bool failed_ = false;
};

// Completes encodings through the loop, or holds them.
class FakeEncoder : public async_encoding_service {
public:
    explicit FakeEncoder(boost::asio::io_context& io, std::size_t threads = 1) : io_(io), threads_(threads) {}
    void async_encode(asio_block_stream blocks, asio_handler handler) override {
        ++encodings;
        auto complete = [blocks, handler] { handler(boost::system::error_code(), blocks->total_bytes()); };
        if (hold)
            held.push_back(complete);
        else
            boost::asio::post(io_, complete);
    }
    std::size_t concurrency() const override { return threads_; }
    // Only posts: the handlers run, oldest first, once the loop runs. `hold` is left as it is, so
    // later encodings can still be held.
    void ReleaseAll() {
        for (auto& c : held) boost::asio::post(io_, c);
        held.clear();
    }
    // Needs at least one held completion, since front() of an empty vector is undefined.
    void ReleaseOne() {
        boost::asio::post(io_, held.front());
        held.erase(held.begin());
    }

    int encodings = 0;
    bool hold = false;
    std::vector<std::function<void()>> held;

private:
    boost::asio::io_context& io_;
    std::size_t threads_;
};

// Records written batches; busy while `limit` writes are in flight; writes complete through
// the loop unless held.
class FakeOutput : public async_output_service {
public:
    FakeOutput(boost::asio::io_context& io, std::size_t limit = 1) : io_(io), limit_(limit) {}
    void async_write_data(asio_block_stream blocks, asio_handler handler) override {
        // Noted as the write starts, so `written` shows the order of starts, including writes not
        // yet completed.
        written.push_back(blocks->start_block());
        ++in_flight_;
        auto complete = [this, blocks, handler] {
            // The slot is freed before the handler runs, so even with a limit of 1 the handler can
            // find the target Ready and start the next write.
            --in_flight_;
            handler(boost::system::error_code(), blocks->total_bytes());
        };
        if (hold)
            held.push_back(complete);
        else
            boost::asio::post(io_, complete);
    }
    AsyncEndpointStatus status() const override {
        if (failed) return AsyncEndpointFailed;
        if (forceBusy || in_flight_ >= limit_) return AsyncEndpointBusy;
        return AsyncEndpointReady;
    }
    std::size_t max_outstanding_writes() const override { return limit_; }
    std::size_t outstanding_writes() const override { return in_flight_; }
    // Turns status() to Failed, yet the held writes still complete with success.
    void cancel() override {
        ++cancels;
        failed = true;
        for (auto& c : held) boost::asio::post(io_, c);
        held.clear();
    }
    void ReleaseOne() {
        boost::asio::post(io_, held.front());
        held.erase(held.begin());
    }

    std::vector<uint64_t> written;
    bool hold = false;
    bool forceBusy = false;
    bool failed = false;
    int cancels = 0;
    std::vector<std::function<void()>> held;

private:
    boost::asio::io_context& io_;
    std::size_t limit_;
    std::size_t in_flight_ = 0;
};

}}  // namespace kyt::test
