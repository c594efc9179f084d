/*
 * Moves an exact number of bytes over a socket with non-blocking send and recv calls, and waits in
 * poll only when the kernel has no room or no data. The wait runs the shutdown hook before each
 * slice, so a hook that throws ends the transfer. Both transfers loop until the remaining size is
 * zero, and other errors leave as exceptions through fail.
 */
#include "pipeline/SocketIo.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <boost/system/system_error.hpp>

#include "pipeline/AsyncBackup.h"

namespace {

const int kSliceMs = 200;

[[noreturn]] void fail(const boost::system::error_code& error, const char* what) {
    throw boost::system::system_error(error, what);
}

void wait_for(int fd, short events, const char* what) {
    for (;;) {
        if (async_backup::pfn_check_shutdown) async_backup::pfn_check_shutdown();
        struct pollfd p = {fd, events, 0};
        const int rc = ::poll(&p, 1, kSliceMs);
        // Error and hang-up events end the wait too; the next send or recv reports the actual
        // cause.
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) fail(boost::system::error_code(errno, boost::system::system_category()), what);
    }
}

}  // namespace

void socket_write_all(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size) {
    const int fd = socket.native_handle();
    const char* p = static_cast<const char*>(data);
    // Nothing may follow a frame cut off in the middle: the connection is closed instead.
    struct CutGuard {
        boost::asio::ip::tcp::socket& socket;
        const std::size_t total;
        // Refers to the caller's running `size`, so the destructor sees what is left on exit: with
        // 400 of 1000 bytes sent, 600 are left and the socket is closed.
        const std::size_t& left;
        ~CutGuard() {
            if (left == 0 || left == total) return;
            boost::system::error_code ignored;
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    } guard{socket, size, size};
    while (size > 0) {
        // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(fd, POLLOUT, "send");
        } else if (n < 0 && errno != EINTR) {
            fail(boost::system::error_code(errno, boost::system::system_category()), "send");
        }
    }
}

void socket_read_exact(boost::asio::ip::tcp::socket& socket, void* data, std::size_t size) {
    const int fd = socket.native_handle();
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            fail(boost::asio::error::eof, "recv");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd, POLLIN, "recv");
        } else if (errno != EINTR) {
            fail(boost::system::error_code(errno, boost::system::system_category()), "recv");
        }
    }
}
