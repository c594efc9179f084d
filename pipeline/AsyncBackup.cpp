#include "pipeline/AsyncBackup.h"

#include <chrono>

#include "logging/LogStreams.h"
#include "pipeline/Verify.h"

void (*async_backup::pfn_check_shutdown)() = nullptr;

namespace {

// How often the driver looks for shutdown while it waits for completions.
const std::chrono::milliseconds kShutdownPoll(200);
// How long run() waits, after a failure, for the cancelled reads and writes to come back.
const std::chrono::seconds kDrainLimit(10);

}  // namespace

async_backup::async_backup(boost::asio::io_context& io, async_input_service& input, async_encoding_service& encoder,
                           async_output_service& output, trace_option trace_after, std::size_t max_in_flight)
    : io_(io),
      work_(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io.get_executor())),
      input_(input),
      encoder_(encoder),
      output_(output),
      trace_after_(trace_after),
      max_in_flight_(max_in_flight ? max_in_flight : 2 * encoder.concurrency() + 4),
      timer_(io) {
    arm_timer();
    issue_reads();
    if (in_flight() == 0) check_completion();
}

async_backup::~async_backup() = default;

void async_backup::check_shutdown() {
    if (!aborted_ && pfn_check_shutdown) pfn_check_shutdown();
}

void async_backup::arm_timer() {
    if (timer_armed_) return;
    timer_armed_ = true;
    timer_.expires_after(kShutdownPoll);
    timer_.async_wait(token_.wrap([this](const boost::system::error_code& error) {
        timer_armed_ = false;
        if (error == boost::asio::error::operation_aborted || aborted_) return;
        if (!active_ && in_flight() == 0) return;
        arm_timer();  // first, so the loop keeps a timer even when the hook throws
        check_shutdown();
    }));
}

void async_backup::issue_reads() {
    while (!failed_ && !aborted_ && input_.status() == AsyncEndpointReady && output_.status() == AsyncEndpointReady &&
           in_flight() < max_in_flight_) {
        ++outstanding_reads_;
        asio_block_stream blocks = std::make_shared<block_stream>();
        input_.async_read_blocks(blocks, token_.wrap([this, blocks](const boost::system::error_code& error,
                                                                    std::size_t bytes) {
            handle_read(blocks, error, bytes);
        }));
    }
}

void async_backup::issue_encoding(const asio_block_stream& blocks) {
    KYT_VERIFY(blocks->num_blocks() > 0);
    ++outstanding_encodings_;
    encoder_.async_encode(blocks, token_.wrap([this, blocks](const boost::system::error_code& error,
                                                             std::size_t bytes) {
        handle_encoding(blocks, error, bytes);
    }));
}

void async_backup::handle_read(const asio_block_stream& blocks, const boost::system::error_code& error,
                               std::size_t bytes) {
    // Counted back first: a shutdown check that throws must not leave it in flight.
    --outstanding_reads_;
    check_shutdown();
    trace_batch(trace_after_, " [async_backup] finished reading [", *blocks, bytes, error);
    if (aborted_ || failed_) {
        stop();
        return;
    }
    if (input_.status() == AsyncEndpointFailed) {
        LOG_WARN << "Backup worker shutting down, fatal error in reader, error=" << error.value();
        failed_ = true;
        stop();
        return;
    }
    if (blocks->num_blocks() > 0) issue_encoding(blocks);
    if (!check_completion()) issue_reads();
}

void async_backup::handle_encoding(const asio_block_stream& blocks, const boost::system::error_code& error,
                                   std::size_t bytes) {
    --outstanding_encodings_;
    check_shutdown();
    trace_batch(trace_after_, " [async_backup] finished encoding [", *blocks, bytes, error);
    if (aborted_ || failed_ || output_.status() == AsyncEndpointFailed) {
        // Nothing more may be written; the batch is dropped.
        stop();
        return;
    }
    ++outstanding_writes_;
    output_.async_write_data(blocks, token_.wrap([this, blocks](const boost::system::error_code& error,
                                                                std::size_t bytes) {
        handle_write(blocks, error, bytes);
    }));
}

void async_backup::handle_write(const asio_block_stream& blocks, const boost::system::error_code& error,
                                std::size_t bytes) {
    --outstanding_writes_;
    check_shutdown();
    trace_batch(trace_after_, " [async_backup] finished writing [", *blocks, bytes, error);
    if (aborted_ || failed_) {
        stop();
        return;
    }
    if (output_.status() == AsyncEndpointFailed) {
        LOG_WARN << "Backup worker shutting down, fatal error in writer";
        failed_ = true;
        stop();
        return;
    }
    issue_reads();
    check_completion();
}

bool async_backup::check_completion() {
    if (!active_) return true;
    // An output that has everything it expects (or has failed) ends the transfer too.
    const AsyncEndpointStatus out = output_.status();
    const bool more_input = input_.status() != AsyncEndpointDone && out != AsyncEndpointDone &&
                            out != AsyncEndpointFailed;
    const bool remains = more_input || outstanding_reads_ > 0 || outstanding_encodings_ > 0 ||
                         (outstanding_writes_ > 0 && out != AsyncEndpointFailed);
    if (remains) return false;
    LOG_DEBUG << "Backup worker shutting down.  All reads have completed, and there are no outstanding writes or "
                 "encodings.";
    stop();
    return true;
}

void async_backup::stop() {
    active_ = false;
    work_.reset();
    // The shutdown timer stays while operations are in flight, so a wait on them still ends
    // at shutdown; after that the loop may return.
    if (in_flight() == 0 && timer_armed_) timer_.cancel();
}

void async_backup::run() {
    io_.restart();
    std::exception_ptr failure;
    try {
        io_.run();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return;
    abort();
    drain();
    std::rethrow_exception(failure);
}

void async_backup::abort() {
    aborted_ = true;
    active_ = false;
    work_.reset();
    timer_.cancel();
    input_.cancel();
    output_.cancel();
}

void async_backup::drain() {
    // Encodings are not waited for: they touch only their batch, and the encoding service
    // finishes them when it is destroyed. Reads and writes use the device and the socket.
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (outstanding_reads_ + outstanding_writes_ > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            LOG_WARN << "Backup worker gave up waiting for " << outstanding_reads_ << " reads and "
                     << outstanding_writes_ << " writes after a failure";
            return;
        }
        io_.restart();
        std::size_t ran = 1;
        try {
            ran = io_.run_one_for(deadline - now);
        } catch (...) {
            // The first failure is the one reported.
        }
        if (ran == 0 && io_.stopped()) {
            // The loop holds no work: nothing left can complete them.
            LOG_WARN << "Backup worker lost " << outstanding_reads_ << " reads and " << outstanding_writes_
                     << " writes after a failure";
            return;
        }
    }
}
