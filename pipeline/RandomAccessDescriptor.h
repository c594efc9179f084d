// Positioned asynchronous reads and writes on a device descriptor for an Asio event loop,
// over POSIX asynchronous I/O. A finished request raises SIGRTMIN; the signal handler writes
// the address of its operation record (8 bytes) into the service's pipe, and the event loop,
// which watches the pipe, delivers the completion to its handler on the loop's thread.
//
// Use the I/O object basic_random_access_descriptor with Asio's composed async_read_at /
// async_write_at. glibc serves the requests of one descriptor one at a time, so the object
// spreads its transfers over up to `lanes` duplicates of the descriptor to get real queue depth.
//
// Lifetime rules: an operation record is freed only after its address came back through the
// pipe, so the signal handler never touches freed memory; the service (one per event loop)
// waits for every request it submitted before it closes its pipe; destroying a descriptor
// cancels its requests, waits until the system is done with their buffers, and drops their
// handlers without calling them.
#pragma once

#include <aio.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

namespace boost { namespace iostreams { class file_descriptor; } }

namespace boost { namespace asio { namespace posix {

class random_access_descriptor_service;

namespace detail_aio {

// One submitted transfer. `pipe_fd` is all the signal handler reads (an atomic, published
// before the request is submitted; the handler may run on any thread).
class completion_handler_base : private boost::noncopyable {
public:
    std::atomic<int> pipe_fd;
    struct aiocb64 cb;
    random_access_descriptor_service& service;
    void* owner;  // the descriptor's implementation; null once it is destroyed (orphaned)
    std::size_t lane;
    completion_handler_base* prev = nullptr;
    completion_handler_base* next = nullptr;

    completion_handler_base(random_access_descriptor_service& svc, int pipe, void* impl, std::size_t l);
    virtual ~completion_handler_base() = default;
    // Frees the record, then calls its handler.
    virtual void complete(const boost::system::error_code& error, std::size_t bytes) = 0;
};

template <class Handler>
class completion_handler : public completion_handler_base {
public:
    completion_handler(random_access_descriptor_service& svc, int pipe, void* impl, std::size_t l, Handler h)
        : completion_handler_base(svc, pipe, impl, l), handler_(std::move(h)) {}
    void complete(const boost::system::error_code& error, std::size_t bytes) override {
        Handler handler(std::move(handler_));
        delete this;
        handler(error, bytes);
    }

private:
    Handler handler_;
};

// Lets the completion signal reach the calling thread while at least one scope lives on it;
// when the last one ends, a thread that blocked the signal before blocks it again, so the
// signal never interrupts threads that do not wait for completions.
class completion_signal_scope : private boost::noncopyable {
public:
    completion_signal_scope();
    ~completion_signal_scope();
};

}  // namespace detail_aio

class random_access_descriptor_service : public boost::asio::io_context::service {
public:
    static boost::asio::io_context::id id;

    struct implementation_type {
        int descriptor = -1;
        std::size_t max_lanes = 1;
        std::vector<int> lanes;       // lanes[0] is the descriptor; the rest are duplicates
        std::vector<std::size_t> busy;  // transfers in flight per lane
        std::size_t in_flight = 0;
    };

    explicit random_access_descriptor_service(boost::asio::io_context& io);
    ~random_access_descriptor_service() override;

    void construct(implementation_type& impl) { impl = implementation_type(); }
    // Takes ownership of the descriptor; transfers may use up to `lanes` duplicates of it.
    void assign(implementation_type& impl, int descriptor, std::size_t lanes, boost::system::error_code& error);
    bool is_open(const implementation_type& impl) const { return impl.descriptor != -1; }
    // Cancels what can be cancelled; every transfer still completes (with ECANCELED when it
    // was cancelled).
    void cancel(implementation_type& impl);
    // Cancels, waits until the system no longer uses the buffers, drops the handlers uncalled
    // and closes the descriptors.
    void destroy(implementation_type& impl);

    template <class MutableBufferSequence, class Handler>
    void async_read_some_at(implementation_type& impl, uint64_t offset, const MutableBufferSequence& buffers,
                            Handler&& handler) {
        start(impl, offset,
              first_buffer<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                        boost::asio::buffer_sequence_end(buffers)),
              false, std::forward<Handler>(handler));
    }

    template <class ConstBufferSequence, class Handler>
    void async_write_some_at(implementation_type& impl, uint64_t offset, const ConstBufferSequence& buffers,
                             Handler&& handler) {
        const boost::asio::const_buffer b = first_buffer<boost::asio::const_buffer>(
            boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
        start(impl, offset, boost::asio::mutable_buffer(const_cast<void*>(b.data()), b.size()), true,
              std::forward<Handler>(handler));
    }

    // Submitted transfers whose completion has not been consumed yet.
    uint64_t outstanding() const;
    // Completion records waiting in the pipe.
    std::size_t queued_completions() const;
    // True in ThreadSanitizer builds, where completions are found by polling instead of the
    // signal and the pipe.
    static bool polls_completions();

private:
    void shutdown() override;

    template <class Buffer, class Iterator>
    static Buffer first_buffer(Iterator begin, Iterator end) {
        for (; begin != end; ++begin) {
            const Buffer b(*begin);
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    template <class Handler>
    void start(implementation_type& impl, uint64_t offset, boost::asio::mutable_buffer buffer, bool write,
               Handler&& handler) {
        typedef typename std::decay<Handler>::type handler_type;
        if (impl.descriptor == -1) {
            post_result(std::forward<Handler>(handler), boost::asio::error::bad_descriptor);
            return;
        }
        if (buffer.size() == 0) {
            post_result(std::forward<Handler>(handler), boost::system::error_code());
            return;
        }
        const std::size_t lane = pick_lane(impl);
        auto* op = new detail_aio::completion_handler<handler_type>(*this, pipe_write_, &impl, lane,
                                                                    handler_type(std::forward<Handler>(handler)));
        fill(*op, impl.lanes[lane], offset, buffer);
        const boost::system::error_code error = submit(*op, write);
        if (error) {
            // The record was never handed to the system: deliver the refusal through the loop.
            std::unique_ptr<detail_aio::completion_handler_base> owned(op);
            boost::asio::post(io_, [owned = std::move(owned), error]() mutable {
                owned.release()->complete(error, 0);
            });
            return;
        }
        enlist(impl, *op);
    }

    template <class Handler>
    void post_result(Handler&& handler, const boost::system::error_code& error) {
        boost::asio::post(io_, [h = typename std::decay<Handler>::type(std::forward<Handler>(handler)),
                                error]() mutable { h(error, 0); });
    }

    std::size_t pick_lane(implementation_type& impl);
    static void fill(detail_aio::completion_handler_base& op, int fd, uint64_t offset,
                     boost::asio::mutable_buffer buffer);
    boost::system::error_code submit(detail_aio::completion_handler_base& op, bool write);
    void enlist(implementation_type& impl, detail_aio::completion_handler_base& op);
    void unlist(detail_aio::completion_handler_base& op);
    void arm();
    detail_aio::completion_handler_base* next_completed();
    void handle_aio_completion(const boost::system::error_code& error);
    static void wait_for(const std::vector<detail_aio::completion_handler_base*>& ops);
    bool consume_record(int timeout_ms);

    boost::asio::io_context& io_;
    mutable std::mutex mutex_;
    boost::asio::posix::stream_descriptor pipe_read_;
    boost::asio::steady_timer poll_timer_;  // used instead of the signal under ThreadSanitizer
    int pipe_write_ = -1;
    uint64_t outstanding_ = 0;
    detail_aio::completion_handler_base* ops_ = nullptr;  // every record not yet consumed
};

// The I/O object: one device descriptor (owned, closed on destruction) on an event loop.
class basic_random_access_descriptor : private boost::noncopyable {
public:
    typedef boost::asio::io_context::executor_type executor_type;

    // Takes ownership of `descriptor` (-1: closed); up to `lanes` transfers run at once.
    basic_random_access_descriptor(boost::asio::io_context& io, int descriptor, std::size_t lanes = 1);
    ~basic_random_access_descriptor();

    executor_type get_executor() { return io_.get_executor(); }
    bool is_open() const { return service_.is_open(impl_); }
    void cancel() { service_.cancel(impl_); }
    std::size_t in_flight() const { return impl_.in_flight; }

    template <class MutableBufferSequence, class Handler>
    void async_read_some_at(uint64_t offset, const MutableBufferSequence& buffers, Handler&& handler) {
        service_.async_read_some_at(impl_, offset, buffers, std::forward<Handler>(handler));
    }
    template <class ConstBufferSequence, class Handler>
    void async_write_some_at(uint64_t offset, const ConstBufferSequence& buffers, Handler&& handler) {
        service_.async_write_some_at(impl_, offset, buffers, std::forward<Handler>(handler));
    }

private:
    detail_aio::completion_signal_scope signal_scope_;  // first in, last out
    boost::asio::io_context& io_;
    random_access_descriptor_service& service_;
    random_access_descriptor_service::implementation_type impl_;
};

}}}  // namespace boost::asio::posix

// A duplicate of `device` for a descriptor object to own (the caller's stays open). Throws
// boost::system::system_error when it cannot be made.
int duplicate_descriptor(const boost::iostreams::file_descriptor& device);
