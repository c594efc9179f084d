/*
 * Runs a transformer over batches on a pool of threads and returns the results to the caller's
 * event loop. async_encode posts a batch to the workers' own io_context, where thread_transform
 * applies the transformer and posts either the handler or the failure to io_. One work guard keeps
 * idle workers running until destruction; another travels with each batch and keeps the caller's
 * loop alive.
 */
#include "pipeline/TransformService.h"

#include <csignal>
#include <pthread.h>
#include <boost/asio/post.hpp>

#include "logging/LogStreams.h"
#include "pipeline/Verify.h"

void async_backup_unrecoverable_failure(std::exception_ptr failure) { std::rethrow_exception(failure); }

namespace {

// The worker's initialize_thread failure: its batches are answered with it.
thread_local std::exception_ptr t_init_failure;

}  // namespace

async_service_transform::async_service_transform(boost::asio::io_context& io, async_transformer& transformer,
                                                 uint32_t threads)
    : io_(io),
      work_(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(workers_.get_executor())),
      transformer_(transformer),
      thread_count_(threads == 0 ? 1 : threads) {
    try {
        for (uint32_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { thread_start(); });
    } catch (...) {
        // Threads started before the failure are already inside run(). Dropping the guard lets
        // them return; destroying a std::thread that was not joined would call std::terminate.
        work_.reset();
        for (std::thread& t : threads_) t.join();
        throw;
    }
}

async_service_transform::~async_service_transform() {
    work_.reset();
    for (std::thread& t : threads_) t.join();
}

void async_service_transform::async_encode(asio_block_stream blocks, asio_handler handler) {
    KYT_VERIFY(blocks->num_blocks() > 0);
    // The caller's loop keeps running while a batch is away.
    auto caller_work = boost::asio::make_work_guard(io_);
    boost::asio::post(workers_, [this, blocks = std::move(blocks), handler = std::move(handler),
                                 caller_work = std::move(caller_work)]() mutable {
        thread_transform(blocks, handler);
        // Released only after thread_transform has posted its result: in the other order the
        // caller's loop could run out of work and return before the result arrived.
        caller_work.reset();
    });
}

void async_service_transform::post_failure(std::exception_ptr failure) {
    boost::asio::post(io_, token_.wrap([failure = std::move(failure)]() {
        async_backup_unrecoverable_failure(failure);
    }));
}

void async_service_transform::thread_start() {
    // Workers never wait for asynchronous I/O completions: their signal goes elsewhere.
    sigset_t completions;
    sigemptyset(&completions);
    sigaddset(&completions, SIGRTMIN);
    ::pthread_sigmask(SIG_BLOCK, &completions, nullptr);
    try {
        transformer_.initialize_thread();
    } catch (...) {
        // The worker still enters run() below, so batches it picks up are failed by
        // thread_transform.
        t_init_failure = std::current_exception();
        post_failure(t_init_failure);
    }
    try {
        workers_.run();
    } catch (...) {
        // thread_transform catches everything; nothing is expected here.
        post_failure(std::current_exception());
    }
    // Only a thread that was initialized is shut down. Failures are logged, since an exception
    // leaving the thread function would end the process.
    if (!t_init_failure) {
        try {
            transformer_.shutdown_thread();
        } catch (const std::exception& e) {
            LOG_ERROR << "Worker thread failed to shut down its transformer: " << e.what();
        } catch (...) {
            LOG_ERROR << "Worker thread failed to shut down its transformer";
        }
    }
    t_init_failure = nullptr;
}

void async_service_transform::thread_transform(const asio_block_stream& blocks, const asio_handler& handler) {
    std::exception_ptr failure;
    try {
        if (t_init_failure) std::rethrow_exception(t_init_failure);
        transformer_.transform(blocks);
    } catch (...) {
        failure = std::current_exception();
    }
    // Posted only once this thread is done with the exception: the caller's thread may free it
    // as soon as it has run the failure.
    if (failure) {
        post_failure(std::move(failure));
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(blocks->total_bytes());
    // The closure holds its own copy of the handler, as the reference ends with this task.
    boost::asio::post(io_, [handler, bytes]() { handler(boost::system::error_code(), bytes); });
}
