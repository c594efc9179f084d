/*
 * Runs positioned reads and writes through POSIX AIO and feeds their completions into an Asio
 * loop. A transfer picks a lane, is filled in, listed, submitted and then counted; its signal
 * handler writes the record's address to a pipe, and the loop reads it back, unlists the record
 * and calls its handler. The record list and the outstanding count are shared under one mutex,
 * while the per-descriptor lane counters are not, so one thread at a time may use a descriptor.
 * Teardown first waits for the system to let go of the buffers, then closes descriptors.
 */
#include "pipeline/RandomAccessDescriptor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <boost/system/system_error.hpp>

#include "common/OslibFile.h"
#include "logging/LogStreams.h"

namespace boost { namespace asio { namespace posix {

// Asio finds the service by the address of this object, which gives each io_context one instance.
boost::asio::io_context::id random_access_descriptor_service::id;

namespace detail_aio {

// Zeroing the control block clears the fields that fill() does not set. The release store pairs
// with the acquire load in signal_handler, which may run on another thread.
completion_handler_base::completion_handler_base(random_access_descriptor_service& svc, int pipe, void* impl,
                                                 std::size_t l)
    : pipe_fd(-1), service(svc), owner(impl), lane(l) {
    std::memset(&cb, 0, sizeof cb);
    pipe_fd.store(pipe, std::memory_order_release);
}

namespace {

// Both variables are per thread, so a scope has to end on the thread where it began or the count
// no longer balances.
thread_local int t_signal_scopes = 0;
thread_local bool t_reblock_signal = false;

// Changes the calling thread's mask for SIGRTMIN alone and leaves other signals as they are; `old`
// may be null when the previous mask is not needed.
void change_completion_signal(int how, sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    ::pthread_sigmask(how, &set, old);
}

}  // namespace

completion_signal_scope::completion_signal_scope() {
    // Only the outermost scope touches the mask. With two scopes on a thread the count goes 0, 1,
    // 2 and the signal is unblocked once, at the first step.
    if (t_signal_scopes++ > 0) return;
    sigset_t old;
    // If the mask call fails, `old` stays empty and the signal is not blocked later on.
    sigemptyset(&old);
    change_completion_signal(SIG_UNBLOCK, &old);
    t_reblock_signal = sigismember(&old, SIGRTMIN) == 1;
}

completion_signal_scope::~completion_signal_scope() {
    // Counting back 2, 1, 0, only the last scope gets past this test, and only if the first one
    // found the signal blocked.
    if (--t_signal_scopes > 0 || !t_reblock_signal) return;
    t_reblock_signal = false;
    change_completion_signal(SIG_BLOCK, nullptr);
}

}  // namespace detail_aio

namespace {

using detail_aio::completion_handler_base;

#if defined(__SANITIZE_THREAD__)
#define KYT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KYT_UNDER_TSAN 1
#endif
#endif

#ifdef KYT_UNDER_TSAN
// ThreadSanitizer does not see the threads the C library starts for itself (one of them
// starting another crashes it), and it merges queued real-time signals, losing completions.
// Under it, one helper thread serves every request and completions are found by polling.
const int kAioThreads = 1;
const bool kPollCompletions = true;
#else
const int kAioThreads = 32;
const bool kPollCompletions = false;
#endif
// In polling builds a finished request may wait about this long before the loop notices it.
const auto kPollInterval = std::chrono::milliseconds(1);

// How long the service waits, when it is shut down, for the records of its last requests.
const int kShutdownWaitMs = 10000;

boost::system::system_error system_error(int err, const char* what) {
    return boost::system::system_error(err, boost::system::system_category(), what);
}

// Async-signal-safe: reads the record's pipe descriptor (the record lives until its address
// has been read back from the pipe) and writes the address.
void signal_handler(int, siginfo_t* info, void*) {
    // Only signals raised by asynchronous I/O carry a record address; one sent by other means
    // would have an unrelated value here.
    if (info == nullptr || info->si_code != SI_ASYNCIO || info->si_value.sival_ptr == nullptr) return;
    static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
    // The interrupted code may be about to read errno, so the write below must not leave its own
    // value there.
    const int saved = errno;
    auto* op = static_cast<completion_handler_base*>(info->si_value.sival_ptr);
    const int fd = op->pipe_fd.load(std::memory_order_acquire);
    ssize_t written;
    do {
        // A pointer is far smaller than PIPE_BUF, so it goes in whole or not at all. When the pipe
        // is full the loop retries, because a dropped address would mean a completion that is
        // never delivered.
        written = ::write(fd, &op, sizeof op);
    } while (written < 0 && (errno == EAGAIN || errno == EINTR));
    errno = saved;
}

}  // namespace

random_access_descriptor_service::random_access_descriptor_service(boost::asio::io_context& io)
    : boost::asio::io_context::service(io), io_(io), pipe_read_(io), poll_timer_(io) {
    // The C library's helper threads otherwise end after a second without work and are
    // made again for the next burst of requests.
    static const bool tuned = [] {
        // The static initialiser runs once per process however many services exist, and before the
        // first request, which is when glibc expects these settings.
        struct aioinit init {};
        init.aio_threads = kAioThreads;
        init.aio_num = 64;
        init.aio_idle_time = 60;
        ::aio_init(&init);
        return true;
    }();
    (void)tuned;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw system_error(errno, "pipe");
    pipe_read_.assign(fds[0]);
    pipe_write_ = fds[1];
    // The destructor does not run when a constructor throws. The read end is already owned by
    // pipe_read_, but the write end is a plain integer and has to be closed by hand.
    try {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGRTMIN);
        // pthread_sigmask returns its error number instead of setting errno.
        const int err = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        if (err != 0) throw system_error(err, "sigprocmask");
        pipe_read_.non_blocking(true);
        // next_completed() reads until the pipe is empty; with a blocking descriptor that last
        // read would stall the event loop.
        if (::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) throw system_error(errno, "fcntl");
        ::fcntl(pipe_write_, F_SETFL, ::fcntl(pipe_write_, F_GETFL) | O_NONBLOCK);

        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = &signal_handler;
        // SA_SIGINFO supplies the siginfo_t that holds the record address; SA_RESTART lets
        // restartable system calls interrupted by a completion carry on. The action is
        // process-wide, and services can share it because each record names its own pipe.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGRTMIN, &action, nullptr) != 0) throw system_error(errno, "sigaction");
    } catch (...) {
        ::close(pipe_write_);
        pipe_write_ = -1;
        throw;
    }
}

random_access_descriptor_service::~random_access_descriptor_service() {
    // The value is -1 after shutdown() has decided to leave the pipe open.
    if (pipe_write_ != -1) ::close(pipe_write_);
}

uint64_t random_access_descriptor_service::outstanding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_;
}

bool random_access_descriptor_service::polls_completions() { return kPollCompletions; }

// Divides the unread bytes by the pointer size: 24 bytes with 8-byte pointers are 3 completions. A
// failed query counts as 0.
std::size_t random_access_descriptor_service::queued_completions() const {
    int bytes = 0;
    if (::ioctl(const_cast<boost::asio::posix::stream_descriptor&>(pipe_read_).native_handle(), FIONREAD, &bytes) != 0)
        return 0;
    return static_cast<std::size_t>(bytes) / sizeof(void*);
}

// Expects a freshly constructed `impl`, since the lane list is replaced without closing what it
// held. A lane count of 0 is taken as 1, and duplicates are made only on demand.
void random_access_descriptor_service::assign(implementation_type& impl, int descriptor, std::size_t lanes,
                                              boost::system::error_code& error) {
    impl.descriptor = descriptor;
    impl.max_lanes = lanes == 0 ? 1 : lanes;
    impl.lanes.assign(1, descriptor);
    impl.busy.assign(1, 0);
    impl.in_flight = 0;
    error = boost::system::error_code();
}

// Prefers an idle lane, then a new duplicate, then the least busy lane. With busy counts 2, 1, 3
// and no room to grow it returns index 1; ties go to the lowest index. A failed duplication is no
// error, as the transfer just queues on an existing lane.
std::size_t random_access_descriptor_service::pick_lane(implementation_type& impl) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < impl.lanes.size(); ++i) {
        if (impl.busy[i] == 0) return i;
        if (impl.busy[i] < impl.busy[best]) best = i;
    }
    if (impl.lanes.size() < impl.max_lanes) {
        const int dup = ::fcntl(impl.descriptor, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) {
            impl.lanes.push_back(dup);
            impl.busy.push_back(0);
            return impl.lanes.size() - 1;
        }
    }
    return best;
}

void random_access_descriptor_service::fill(completion_handler_base& op, int fd, uint64_t offset,
                                            boost::asio::mutable_buffer buffer) {
    op.cb.aio_fildes = fd;
    op.cb.aio_offset = static_cast<off64_t>(offset);
    op.cb.aio_reqprio = 0;
    op.cb.aio_buf = buffer.data();
    op.cb.aio_nbytes = buffer.size();
    op.cb.aio_sigevent.sigev_notify = kPollCompletions ? SIGEV_NONE : SIGEV_SIGNAL;
    op.cb.aio_sigevent.sigev_signo = SIGRTMIN;
    // The record's own address is what the signal brings back, so the record must stay in place
    // until it is consumed.
    op.cb.aio_sigevent.sigev_value.sival_ptr = &op;
}

// On failure the record is off the list again and still belongs to the caller, which must deliver
// the error and free it.
boost::system::error_code random_access_descriptor_service::submit(completion_handler_base& op, bool write) {
    // Listed first: the completion may be signalled before the call returns.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        op.next = ops_;
        if (ops_) ops_->prev = &op;
        ops_ = &op;
    }
    const int rc = write ? ::aio_write64(&op.cb) : ::aio_read64(&op.cb);
    if (rc == 0) return boost::system::error_code();
    // Saved before unlist(), whose locking could change errno.
    const int err = errno;
    unlist(op);
    return boost::system::error_code(err, boost::system::system_category());
}

void random_access_descriptor_service::unlist(completion_handler_base& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (op.prev) op.prev->next = op.next;
    if (op.next) op.next->prev = op.prev;
    if (ops_ == &op) ops_ = op.next;
    op.prev = op.next = nullptr;
}

// Called only after a successful submit. The wait is armed on the step from 0 to 1, so a single
// wait serves all outstanding requests.
void random_access_descriptor_service::enlist(implementation_type& impl, completion_handler_base& op) {
    ++impl.busy[op.lane];
    ++impl.in_flight;
    std::lock_guard<std::mutex> lock(mutex_);
    if (outstanding_ == 0) arm();
    ++outstanding_;
}

// Starts one single-shot wait. Callers hold mutex_, so it must not lock it.
void random_access_descriptor_service::arm() {
    if (kPollCompletions) {
        poll_timer_.expires_after(kPollInterval);
        poll_timer_.async_wait([this](const boost::system::error_code& error) { handle_aio_completion(error); });
        return;
    }
    pipe_read_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [this](const boost::system::error_code& error) { handle_aio_completion(error); });
}

// In polling mode the record found stays on the list, so the caller must unlist it before asking
// again or it gets the same one. In pipe mode an empty pipe gives null and ends the caller's loop.
completion_handler_base* random_access_descriptor_service::next_completed() {
    if (kPollCompletions) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (completion_handler_base* op = ops_; op; op = op->next)
            if (::aio_error64(&op->cb) != EINPROGRESS) return op;
        return nullptr;
    }
    completion_handler_base* op = nullptr;
    if (::read(pipe_read_.native_handle(), &op, sizeof op) != static_cast<ssize_t>(sizeof op)) return nullptr;
    return op;
}

void random_access_descriptor_service::handle_aio_completion(const boost::system::error_code& error) {
    // A cancelled wait means the loop or pipe is being torn down, so nothing is consumed or armed
    // again.
    if (error == boost::asio::error::operation_aborted) return;
    uint64_t consumed = 0;
    // The count is lowered only on leaving, even by an exception from a handler. Until then a
    // handler's new request sees a non-zero count and does not arm a second wait: with 3
    // outstanding, 2 consumed and 1 added, 4 - 2 = 2 remain and one wait is armed here.
    struct Rearm {
        random_access_descriptor_service& self;
        uint64_t& consumed;
        ~Rearm() {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.outstanding_ -= consumed;
            if (self.outstanding_ != 0) self.arm();
        }
    } rearm{*this, consumed};

    while (completion_handler_base* op = next_completed()) {
        ++consumed;
        unlist(*op);
        boost::system::error_code result;
        std::size_t bytes = 0;
        const int err = ::aio_error64(&op->cb);
        // aio_return64 may be called once per request, and only after it has finished. Empty
        // buffers are not submitted, so a result of 0 bytes is reported as end of file, while a
        // short count such as 1000 of 4096 is a success.
        const ssize_t ret = ::aio_return64(&op->cb);
        if (err != 0)
            result.assign(err, boost::system::system_category());
        else if (ret > 0)
            bytes = static_cast<std::size_t>(ret);
        else
            result = boost::asio::error::eof;
        if (op->owner == nullptr) {
            delete op;  // its descriptor is gone: the handler is dropped uncalled
            continue;
        }
        auto* impl = static_cast<implementation_type*>(op->owner);
        // The lane is freed before the handler runs, so a follow-up transfer can take it.
        // complete() frees the record and the handler may destroy the descriptor, so neither is
        // used afterwards.
        --impl->busy[op->lane];
        --impl->in_flight;
        op->complete(result, bytes);
    }
}

// Waits without consuming: the records stay listed and must stay alive throughout. aio_suspend64
// returns as soon as one request ends or a signal arrives, so the list is rebuilt until nothing is
// in progress.
void random_access_descriptor_service::wait_for(const std::vector<completion_handler_base*>& ops) {
    std::vector<const struct aiocb64*> list;
    for (;;) {
        list.clear();
        for (completion_handler_base* op : ops) {
            if (::aio_error64(&op->cb) == EINPROGRESS) list.push_back(&op->cb);
        }
        if (list.empty()) return;
        ::aio_suspend64(list.data(), static_cast<int>(list.size()), nullptr);
    }
}

void random_access_descriptor_service::cancel(implementation_type& impl) {
    // A null control block asks for every request on that descriptor. Lanes have different
    // descriptor numbers, so each needs its own call; requests already running may still finish
    // normally.
    for (int fd : impl.lanes) ::aio_cancel64(fd, nullptr);
}

void random_access_descriptor_service::destroy(implementation_type& impl) {
    if (impl.in_flight > 0) {
        cancel(impl);
        std::vector<completion_handler_base*> mine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (completion_handler_base* op = ops_; op; op = op->next) {
                if (op->owner == &impl) mine.push_back(op);
            }
        }
        wait_for(mine);
        // The system is done with the buffers; the records stay until their addresses come
        // back through the pipe, and are then freed without calling their handlers.
        for (completion_handler_base* op : mine) op->owner = nullptr;
    }
    // Lane 0 is the original descriptor, so this closes it along with the duplicates. The records
    // were orphaned first because `impl` is about to be reset and may then go away.
    for (int fd : impl.lanes) ::close(fd);
    impl = implementation_type();
}

// Takes one address from the pipe and frees its record without calling the handler. Returns false
// on a timeout, an interrupted wait or an incomplete read.
bool random_access_descriptor_service::consume_record(int timeout_ms) {
    const int fd = pipe_read_.native_handle();
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    completion_handler_base* op = nullptr;
    if (::read(fd, &op, sizeof op) != static_cast<ssize_t>(sizeof op)) return false;
    unlist(*op);
    if (op->owner) {
        auto* impl = static_cast<implementation_type*>(op->owner);
        --impl->busy[op->lane];
        --impl->in_flight;
    }
    delete op;
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    return true;
}

void random_access_descriptor_service::shutdown() {
    // The event loop is going away: every request this service submitted must have come
    // back through the pipe before the pipe may close.
    std::vector<completion_handler_base*> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (completion_handler_base* op = ops_; op; op = op->next) all.push_back(op);
    }
    if (all.empty()) return;
    // Their signals may be pending while this thread blocks the signal.
    detail_aio::completion_signal_scope signals;
    // Cancels by record, since the owning descriptors may belong to many objects or be orphaned
    // already.
    for (completion_handler_base* op : all) ::aio_cancel64(op->cb.aio_fildes, &op->cb);
    wait_for(all);
    if (kPollCompletions) {
        // No signal will write these records anywhere.
        for (completion_handler_base* op : all) {
            unlist(*op);
            delete op;
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An empty list means every address has come back, so no signal can still write to the
            // pipe.
            if (ops_ == nullptr) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        // The result is not needed, as the list is checked again each round; the 100 ms limit
        // keeps the deadline check regular.
        consume_record(100);
    }
    // A signal that never arrived could still write into the pipe later: keep both of its
    // ends (and the records) rather than let it write into a reused descriptor.
    LOG_ERROR << "Asynchronous I/O completions did not arrive; keeping their records and pipe";
    // release() gives up the read end without closing it, and the -1 below makes the destructor
    // leave the write end open too.
    pipe_read_.release();
    pipe_write_ = -1;
}

// With -1 the object stays closed, and its transfers complete with bad_descriptor through the
// loop.
basic_random_access_descriptor::basic_random_access_descriptor(boost::asio::io_context& io, int descriptor,
                                                               std::size_t lanes)
    : io_(io), service_(boost::asio::use_service<random_access_descriptor_service>(io)) {
    service_.construct(impl_);
    boost::system::error_code ignored;
    if (descriptor != -1) service_.assign(impl_, descriptor, lanes, ignored);
}

basic_random_access_descriptor::~basic_random_access_descriptor() { service_.destroy(impl_); }

}}}  // namespace boost::asio::posix

// The caller owns the result and must close it or hand it to an object that does.
int duplicate_descriptor(const boost::iostreams::file_descriptor& device) {
    const int fd = oslib::file::duplicate_handle(device);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    return fd;
}
