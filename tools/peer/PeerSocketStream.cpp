/*
 * A TCP connection to the agent that gives CachingProtoStream its raw byte transport, with a time
 * limit on each transfer. The socket is non-blocking throughout: every operation is tried first,
 * and only when it would block does waitFor poll until a deadline fixed at the start of the call.
 * Time-outs are thrown as PeerTimeoutError and a lost connection as PeerClosedError, so callers
 * can tell them apart. Connect creates the streams, and two static helpers find and reserve
 * loopback ports.
 */
#include "tools/peer/PeerSocketStream.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <boost/system/system_error.hpp>

namespace kyt { namespace peer {

namespace {

// A steady clock, so that a change of the system time neither shortens nor prolongs a wait.
typedef std::chrono::steady_clock Clock;

boost::system::system_error sysError(int err, const std::string& what) {
    return boost::system::system_error(err, boost::system::system_category(), what);
}

// Milliseconds left until the deadline (0 when it has passed), for poll.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // poll takes an int, so longer waits are capped at 2147483647 ms. The 13 hours of a MySQL
    // start are 46800000 ms and fit.
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Polls for `events` until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // An interrupted poll is repeated with the time then left, so signals can't stretch the wait.
    // A deadline already past still polls once with 0 ms and so notices a socket that is ready.
    for (;;) {
        pollfd p = {fd, events, 0};
        const int r = ::poll(&p, 1, remainingMs(deadline));
        // Errors and hang-ups also make poll return a positive count; the caller learns of them
        // from the socket call it makes next.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw sysError(errno, "poll");
    }
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw sysError(errno, "fcntl");
}

}  // namespace

// Takes ownership of fd, even when construction fails.
PeerSocketStream::PeerSocketStream(int fd, std::chrono::milliseconds timeout)
    : CachingProtoStream(false), m_fd(fd), m_timeout(timeout) {
    // The destructor doesn't run for an object whose constructor throws, so the descriptor is
    // closed here.
    try {
        setNonBlocking(m_fd);
    } catch (...) {
        Close();
        throw;
    }
    // The agent's own frames are not limited; take the largest the framing allows.
    enableLargeMessageSize();
}

PeerSocketStream::~PeerSocketStream() { Close(); }

void PeerSocketStream::Close() {
    if (m_fd >= 0) ::close(m_fd);
    // Marks the stream as closed. A second Close does nothing, and the methods test for this value
    // before they use the descriptor.
    m_fd = -1;
}

std::unique_ptr<PeerSocketStream> PeerSocketStream::Connect(const std::string& host, unsigned short port,
                                                            std::chrono::milliseconds timeout, bool retryRefused,
                                                            const std::string& source) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("cannot resolve " + host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

    addrinfo* local = nullptr;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> localList(nullptr, ::freeaddrinfo);
    if (!source.empty()) {
        // The source must be a literal address, so no name lookup takes place. Without a service
        // its port is 0, which leaves the choice of local port to the system.
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        const int lrc = ::getaddrinfo(source.c_str(), nullptr, &hints, &local);
        if (lrc != 0) throw std::runtime_error("bad source address " + source + ": " + ::gai_strerror(lrc));
        localList.reset(local);
    }

    // Set once, after the names are resolved, and shared by all addresses and retries; the time
    // spent on resolving doesn't count.
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::string timedOut =
        "connecting to " + host + ":" + service + " timed out after " + std::to_string(timeout.count()) + " ms";
    // Each round tries all resolved addresses in order and returns on the first that connects.
    // Another round follows only if retryRefused is set and some address refused.
    for (;;) {
        std::string lastError = "no address";
        bool refused = false;
        for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
            const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
            if (fd < 0) {
                lastError = std::strerror(errno);
                continue;
            }
            int err = 0;
            if (local) {
                // An IPv4 source can't be bound to an IPv6 socket, so such a target is passed over
                // and the next one tried.
                if (local->ai_family != ai->ai_family) {
                    ::close(fd);
                    lastError = "the source address " + source + " is of another family";
                    continue;
                }
                // A failed bind leaves err set, which skips the connect and goes straight to the
                // error handling for this address.
                if (::bind(fd, local->ai_addr, local->ai_addrlen) != 0) err = errno;
            }
            if (err == 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
                err = errno;
                if (err == EINPROGRESS) {
                    // The deadline covers the whole call, so once it has passed there is no time
                    // for the remaining addresses either.
                    if (!waitFor(fd, POLLOUT, deadline)) {
                        ::close(fd);
                        throw PeerTimeoutError(timedOut);
                    }
                    // Being writable only shows that the attempt has ended. SO_ERROR tells how,
                    // and overwrites EINPROGRESS in err with 0 or the real error.
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
            if (err == 0) return std::unique_ptr<PeerSocketStream>(new PeerSocketStream(fd, timeout));
            // Stays true for the rest of the round, so one refusal is enough for a retry even if a
            // later address fails in another way.
            refused = refused || err == ECONNREFUSED;
            lastError = std::strerror(err);
            ::close(fd);
        }
        if (!retryRefused || !refused) {
            throw std::runtime_error("cannot connect to " + host + ":" + service + ": " + lastError);
        }
        // Nobody listens yet (the agent may still be starting): try again until the deadline.
        if (Clock::now() + std::chrono::milliseconds(50) >= deadline) {
            // Gives up when the next pause would reach the deadline: with 30 ms left it throws at
            // once and doesn't sleep for 50. The last error is added to tell a refusing host from
            // a silent one.
            throw PeerTimeoutError(timedOut + " (" + lastError + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

unsigned short PeerSocketStream::FreeLoopbackPort() {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw sysError(errno, "socket");
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, so bind lets the system pick a free one and getsockname
        // reads back which it was.
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        if (!ok) throw sysError(err, "bind");
        const unsigned short port = ntohs(addr.sin_port);
        // The probe socket is closed by now, so another process could be given the same port. The
        // reservation settles that between processes that use this function; a port that is
        // already reserved leads to another try.
        if (ReserveLoopbackPort(port)) return port;
        if (attempt == 1000) throw std::runtime_error("no loopback port that no other process has reserved");
    }
}

bool PeerSocketStream::ReserveLoopbackPort(unsigned short port) {
    // An abstract socket named after the port: it needs no file and goes with the process.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError(errno, "socket");
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string name = "kyt-test-port-" + std::to_string(port);
    // The zero byte left at sun_path[0] is what makes the name abstract, so the text starts one
    // byte later.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // All bytes within the length belong to an abstract name, so the length must end exactly with
    // the text. For port 8080 that is the offset of sun_path plus 1 + 18.
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;  // held until the process ends
    const int err = errno;
    ::close(fd);
    // Only an address in use means that the port is reserved, possibly by this very process; other
    // errors are real failures.
    if (err != EADDRINUSE) throw sysError(err, "bind " + name);
    return false;
}

// An err of 0 stands for an orderly close by the agent, any other value for the errno of a broken
// connection.
void PeerSocketStream::throwClosed(int err) const {
    if (err == 0) throw PeerClosedError("the agent closed the connection");
    throw PeerClosedError(std::string("the connection to the agent broke: ") + std::strerror(err));
}

void PeerSocketStream::SendRawBytes(const unsigned char* data, unsigned long length) {
    if (m_fd < 0) throw PeerClosedError("the connection is closed");
    // One deadline for the entire buffer: progress doesn't extend it, so a slow reader can run
    // into it with part of the data sent.
    const Clock::time_point deadline = Clock::now() + m_timeout;
    unsigned long done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the process.
        const ssize_t n = ::send(m_fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!waitFor(m_fd, POLLOUT, deadline)) {
                throw PeerTimeoutError("the agent took no data for " + std::to_string(m_timeout.count()) + " ms (" +
                                       std::to_string(done) + " of " + std::to_string(length) + " bytes sent)");
            }
            continue;
        }
        if (err == EPIPE || err == ECONNRESET) throwClosed(err);
        throw sysError(err, "send");
    }
}

void PeerSocketStream::RecvRawBytes(unsigned char* data, unsigned long length) {
    // Comes before the test for a closed stream, so reading nothing succeeds even then.
    if (length == 0) return;
    if (m_fd < 0) throw PeerClosedError("the connection is closed");
    const Clock::time_point deadline = Clock::now() + m_timeout;
    unsigned long done = 0;
    while (done < length) {
        const ssize_t n = ::recv(m_fd, data + done, length - done, 0);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            continue;
        }
        // An end of stream before length bytes have arrived is reported as a close, also in the
        // middle of a block; the bytes read so far are of no use to the caller.
        if (n == 0) throwClosed(0);
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!waitFor(m_fd, POLLIN, deadline)) {
                throw PeerTimeoutError("nothing from the agent for " + std::to_string(m_timeout.count()) +
                                       " ms (waiting for " + std::to_string(length - done) + " of " +
                                       std::to_string(length) + " bytes)");
            }
            continue;
        }
        if (err == ECONNRESET) throwClosed(err);
        throw sysError(err, "recv");
    }
}

std::string PeerSocketStream::GetRemoteAddr() const {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A stream closed here has no call that failed and so no errno; EBADF stands in for it.
        throw sysError(m_fd < 0 ? EBADF : errno, "getpeername");
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    } else {
        // Sockets of other families, such as a Unix socket pair, have no address to print.
        return "local";
    }
    return text;
}

// True once the agent has closed or reset the connection, false on time-out or when unread data is
// waiting.
bool PeerSocketStream::WaitForClose(std::chrono::milliseconds timeout) {
    if (m_fd < 0) return true;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        char c;
        // MSG_PEEK leaves the byte in the socket, so a message that has arrived is still whole for
        // the next read.
        const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK);
        if (n == 0) return true;
        if (n > 0) {
            // Data is waiting: the caller must read it before the close can be seen.
            return false;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ECONNRESET || err == EPIPE) return true;
        if (err != EAGAIN && err != EWOULDBLOCK) throw sysError(err, "recv");
        // Readiness alone doesn't tell data from a close, so the loop goes back to recv to find
        // out.
        if (!waitFor(m_fd, POLLIN, deadline)) return false;
    }
}

bool PeerSocketStream::WaitReadable(std::chrono::milliseconds timeout) {
    // A closed stream counts as readable: the caller goes on to its read, which throws
    // PeerClosedError at once, and doesn't sit out the time-out.
    if (m_fd < 0) return true;
    return waitFor(m_fd, POLLIN, Clock::now() + timeout);
}

// True only for an open connection with nothing to read at this moment. Waiting data gives 1 and a
// close by the agent gives 0, so both answer false. It returns at once because the socket is
// non-blocking.
bool PeerSocketStream::Idle() {
    if (m_fd < 0) return false;
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}}  // namespace kyt::peer
