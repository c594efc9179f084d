// The block pipeline's driver: issues reads on the input service, hands each filled batch to
// the encoding service and each encoded batch to the output service, counts what is in flight
// and ends the run when the input is exhausted and nothing is left. Everything runs on the
// caller's event loop. Completion handlers first call pfn_check_shutdown, and a timer calls it
// while the driver waits, so a running transfer ends with ShutdownException once shutdown
// has begun.
#pragma once

#include <cstdint>
#include <memory>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>

#include "pipeline/PipelineServices.h"
#include "pipeline/PipelineTrace.h"

class async_backup : private boost::noncopyable {
public:
    static void (*pfn_check_shutdown)();

    // Issues the first reads at once. The services must outlive the driver. Reads are issued
    // only while reads + encodings + writes in flight stay below max_in_flight (0: twice the
    // encoder's concurrency plus 4), so memory does not grow with the volume.
    async_backup(boost::asio::io_context& io, async_input_service& input, async_encoding_service& encoder,
                 async_output_service& output, trace_option trace_after = trace_option(),
                 std::size_t max_in_flight = 0);
    ~async_backup();

    // Runs the event loop (restarted first) until the transfer has ended. When a handler
    // throws (a lost connection, a failed encoding, shutdown), the driver stops issuing work,
    // cancels the reads and writes in flight, runs the loop until they have come back (at
    // most a few seconds; it blocks meanwhile, and stops early when the loop holds no work
    // that could complete them) and rethrows. Afterwards the caller asks the services' status():
    // the transfer is complete only when the input and the output report AsyncEndpointDone.
    void run();

    bool active() const { return active_; }
    uint32_t outstanding_reads() const { return outstanding_reads_; }
    uint32_t outstanding_encodings() const { return outstanding_encodings_; }
    uint32_t outstanding_writes() const { return outstanding_writes_; }

private:
    void issue_reads();
    void issue_encoding(const asio_block_stream& blocks);
    void handle_read(const asio_block_stream& blocks, const boost::system::error_code& error, std::size_t bytes);
    void handle_encoding(const asio_block_stream& blocks, const boost::system::error_code& error, std::size_t bytes);
    void handle_write(const asio_block_stream& blocks, const boost::system::error_code& error, std::size_t bytes);
    // Calls the shutdown hook unless the driver is only draining after a failure.
    void check_shutdown();
    bool check_completion();
    void stop();
    uint32_t in_flight() const { return outstanding_reads_ + outstanding_encodings_ + outstanding_writes_; }
    void arm_timer();
    void abort();
    void drain();

    boost::asio::io_context& io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    async_input_service& input_;
    async_encoding_service& encoder_;
    async_output_service& output_;
    uint32_t outstanding_reads_ = 0;
    uint32_t outstanding_encodings_ = 0;
    uint32_t outstanding_writes_ = 0;
    trace_option trace_after_;
    std::size_t max_in_flight_;
    bool active_ = true;
    bool failed_ = false;   // a service reported AsyncEndpointFailed: batches are dropped
    bool aborted_ = false;  // run() is draining after a handler threw
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    lifetime_token token_;
};
