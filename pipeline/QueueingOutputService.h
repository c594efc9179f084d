// async_queueing_output_service: an output service in front of another (the target) that
// accepts writes faster than the target takes them, keeps them in order and passes each on as
// soon as the target is ready. It reports busy once `limit` writes are queued or in flight,
// which holds back further reads. A write always completes to its caller once, also when the
// next write, started from its completion, throws.
#pragma once

#include <cstdint>
#include <deque>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>

#include "pipeline/PipelineServices.h"

class async_queueing_output_service : public async_output_service, private boost::noncopyable {
public:
    async_queueing_output_service(boost::asio::io_context& io, async_output_service& target, uint64_t limit);

    // Always accepts (also while busy).
    void async_write_data(asio_block_stream blocks, asio_handler handler) override;
    // Ready below the limit, else busy; the target's failure, and its being done while
    // nothing is queued here, show through.
    AsyncEndpointStatus status() const override;
    std::size_t max_outstanding_writes() const override { return max_writes_; }
    std::size_t outstanding_writes() const override { return in_flight_ + pending_.size(); }
    // Completes every queued write with operation_aborted (through the loop) and cancels the
    // target's writes.
    void cancel() override;

private:
    struct queued_write_info {
        asio_block_stream blocks;
        asio_handler handler;
    };

    void issue_pending_writes();
    void write_data_handler(const asio_handler& handler, const boost::system::error_code& error,
                            std::size_t bytes);

    boost::asio::io_context& io_;
    async_output_service& target_;
    uint64_t max_writes_;
    uint64_t in_flight_ = 0;
    std::deque<queued_write_info> pending_;
    lifetime_token token_;
};
