// async_service_transform: the pipeline's encoding service. A pool of worker threads applies
// one async_transformer to batches and posts each finished batch back to the caller's event
// loop, so the driver and the other services never leave their thread. A failure on a worker
// (of initialize_thread or of transform) never escapes the thread: it is rethrown on the
// caller's loop, where it ends the run like any handler exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>

#include "pipeline/PipelineServices.h"

class async_service_transform : public async_encoding_service, private boost::noncopyable {
public:
    // Starts `threads` workers (at least 1). The transformer must outlive the service.
    async_service_transform(boost::asio::io_context& io, async_transformer& transformer, uint32_t threads);
    // Lets the workers finish every batch already posted, then joins them.
    ~async_service_transform() override;

    // The batch must hold at least one block.
    void async_encode(asio_block_stream blocks, asio_handler handler) override;
    std::size_t concurrency() const override { return thread_count_; }

private:
    void thread_start();
    void thread_transform(const asio_block_stream& blocks, const asio_handler& handler);
    void post_failure(std::exception_ptr failure);

    boost::asio::io_context& io_;
    boost::asio::io_context workers_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    async_transformer& transformer_;
    uint32_t thread_count_;
    lifetime_token token_;
};

// Runs on the caller's loop: rethrows a failure captured on a worker thread.
[[noreturn]] void async_backup_unrecoverable_failure(std::exception_ptr failure);
