/*
 * New writes and completions both run the same loop, which hands queued batches to the target from
 * the front for as long as it reports ready. A completion frees its slot, starts the next write
 * and then calls its own caller. Queued and in-flight writes count together against the limit.
 */
#include "pipeline/QueueingOutputService.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

async_queueing_output_service::async_queueing_output_service(boost::asio::io_context& io,
                                                             async_output_service& target, uint64_t limit)
    : io_(io), target_(target), max_writes_(limit) {}

void async_queueing_output_service::async_write_data(asio_block_stream blocks, asio_handler handler) {
    pending_.push_back(queued_write_info{std::move(blocks), std::move(handler)});
    issue_pending_writes();
}

AsyncEndpointStatus async_queueing_output_service::status() const {
    const AsyncEndpointStatus target = target_.status();
    if (target == AsyncEndpointFailed) return AsyncEndpointFailed;
    if (target == AsyncEndpointDone && outstanding_writes() == 0) return AsyncEndpointDone;
    return outstanding_writes() < max_writes_ ? AsyncEndpointReady : AsyncEndpointBusy;
}

void async_queueing_output_service::issue_pending_writes() {
    while (!pending_.empty() && target_.status() == AsyncEndpointReady) {
        queued_write_info next = std::move(pending_.front());
        pending_.pop_front();
        // Counted before the call, because a target may run the handler before returning; the
        // decrement there would otherwise wrap the unsigned count.
        ++in_flight_;
        asio_handler handler = std::move(next.handler);
        target_.async_write_data(std::move(next.blocks),
                                 token_.wrap([this, handler](const boost::system::error_code& error,
                                                             std::size_t bytes) {
                                     write_data_handler(handler, error, bytes);
                                 }));
    }
}

void async_queueing_output_service::write_data_handler(const asio_handler& handler,
                                                       const boost::system::error_code& error, std::size_t bytes) {
    --in_flight_;
    try {
        // If the next write completes inside this call, its caller is told before this one's.
        issue_pending_writes();
    } catch (...) {
        // The next write could not start (its own failure reaches its caller through the
        // loop); this one has still ended.
        handler(error, bytes);
        throw;
    }
    handler(error, bytes);
}

void async_queueing_output_service::cancel() {
    std::deque<queued_write_info> dropped;
    // Emptied first, so a completion caused by the target's cancel finds nothing left to issue.
    dropped.swap(pending_);
    for (queued_write_info& w : dropped) {
        // The posted callable holds only the caller's handler, so it still runs if this object is
        // destroyed first.
        boost::asio::post(io_, [handler = std::move(w.handler)]() {
            handler(boost::asio::error::operation_aborted, 0);
        });
    }
    target_.cancel();
}
