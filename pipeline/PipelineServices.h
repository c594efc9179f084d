// The three kinds of asynchronous services the block pipeline is built from (input,
// encoding, output), the work an encoding service runs on its threads (async_transformer),
// and a lifetime token that turns completions arriving after their owner is gone into no-ops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <boost/system/error_code.hpp>

#include "pipeline/BlockStream.h"

typedef std::function<void(const boost::system::error_code&, std::size_t)> asio_handler;

enum AsyncEndpointStatus {
    AsyncEndpointReady = 0,   // another operation may be started now
    AsyncEndpointDone = 1,    // input: nothing left to read; output: everything expected written
    AsyncEndpointFailed = 2,  // a fatal error occurred; no further operation may be started
    AsyncEndpointBusy = 3     // the limit of operations in progress is reached
};

// Every operation calls its handler exactly once, on the caller's event loop.
class async_input_service {
public:
    virtual ~async_input_service() = default;
    // Fills the batch with the next blocks; a batch left without blocks means nothing is left.
    virtual void async_read_blocks(asio_block_stream blocks, asio_handler handler) = 0;
    virtual uint32_t get_block_size() const = 0;
    virtual uint64_t get_block_count() const = 0;
    virtual AsyncEndpointStatus status() const = 0;
    // Ends the operations in flight early (each still calls its handler, with an error); the
    // service is failed afterwards. Used by the driver after a failure.
    virtual void cancel() {}
};

class async_output_service {
public:
    virtual ~async_output_service() = default;
    virtual void async_write_data(asio_block_stream blocks, asio_handler handler) = 0;
    virtual AsyncEndpointStatus status() const = 0;
    virtual std::size_t max_outstanding_writes() const = 0;
    virtual std::size_t outstanding_writes() const = 0;
    // As for the input: ends the writes in flight early; each still calls its handler.
    virtual void cancel() {}
};

class async_encoding_service {
public:
    virtual ~async_encoding_service() = default;
    virtual void async_encode(asio_block_stream blocks, asio_handler handler) = 0;
    // How many batches it works on at once (its threads).
    virtual std::size_t concurrency() const { return 1; }
};

// The work an encoding service runs: transform() may run on several threads at once, each on
// its own batch; each thread calls initialize_thread() before and shutdown_thread() after.
class async_transformer {
public:
    virtual ~async_transformer() = default;
    virtual void transform(asio_block_stream blocks) = 0;
    virtual void initialize_thread() {}
    virtual void shutdown_thread() {}
};

// Owned by an object whose completions may still be queued on an event loop when it is
// destroyed: wrap() gives a callable that does nothing once the owner (and the token) is gone.
// Wrapped callables must be invoked on the owner's thread.
class lifetime_token {
public:
    lifetime_token() : alive_(std::make_shared<char>(0)) {}
    lifetime_token(const lifetime_token&) = delete;
    lifetime_token& operator=(const lifetime_token&) = delete;

    template <class F>
    auto wrap(F f) const {
        return [alive = std::weak_ptr<char>(alive_), f = std::move(f)](auto&&... args) mutable {
            if (!alive.expired()) f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<char> alive_;
};
