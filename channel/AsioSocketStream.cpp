/*
 * Moves raw bytes for the message layer over a blocking TCP socket. Sending and receiving share
 * one loop that repeats partial transfers until the whole buffer is done or an error is thrown, so
 * callers never have to handle a short count. The closing routine works on the native descriptor
 * instead, because it needs a half-close and reads bounded by a deadline.
 */
#include "channel/AsioSocketStream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <boost/system/system_error.hpp>

#include "logging/LogStreams.h"

namespace {

// Whole-buffer transfer that restarts after a signal: a connection never ends because a
// system call was interrupted (the blocking operations wait in poll(), which a signal
// always interrupts, once the socket has served asynchronous operations).
template <class Op>
std::size_t transfer_all(Op op, std::size_t length, const char* what) {
    std::size_t done = 0;
    while (done < length) {
        boost::system::error_code error;
        // `op` gets the offset reached so far: if 4 of 10 bytes went through, the next call
        // handles the remaining 6 from offset 4. An interrupted call therefore loses no progress.
        done += op(done, error);
        if (error == boost::asio::error::interrupted) continue;
        // The peer closing the connection in mid-read also arrives here, as an end-of-file error,
        // and throws.
        if (error) throw boost::system::system_error(error, what);
    }
    return done;
}

}  // namespace

AsioSocketStream::AsioSocketStream(boost::shared_ptr<boost::asio::io_context> io,
                                   boost::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : AuthenticatedSocketStream(false), m_io(std::move(io)), m_socket(std::move(socket)) {}

AsioSocketStream::~AsioSocketStream() {
    // The socket goes before its event loop.
    m_socket.reset();
    m_io.reset();
}

bool AsioSocketStream::IsOpen() const { return m_socket->is_open(); }

void AsioSocketStream::SendRawBytes(const unsigned char* data, unsigned long length) {
    boost::asio::ip::tcp::socket& socket = *m_socket;
    const std::size_t written = transfer_all(
        [&](std::size_t done, boost::system::error_code& error) {
            return socket.write_some(boost::asio::buffer(data + done, length - done), error);
        },
        length, "write");
    if (written != length)
        LOG_ERROR << "Attempted to write " << length << " bytes of data to the socket, but write returned " << written
                  << ".";
}

void AsioSocketStream::RecvRawBytes(unsigned char* data, unsigned long length) {
    if (length == 0) return;
    boost::asio::ip::tcp::socket& socket = *m_socket;
    const std::size_t read = transfer_all(
        [&](std::size_t done, boost::system::error_code& error) {
            return socket.read_some(boost::asio::buffer(data + done, length - done), error);
        },
        length, "read");
    if (read != length)
        LOG_ERROR << "Attempted to read " << length << " bytes of data from the socket, but read returned " << read
                  << ".";
}

std::string AsioSocketStream::GetRemoteAddr() const { return m_socket->remote_endpoint().address().to_string(); }

void AsioSocketStream::EndAfterAbandonedInput(std::chrono::milliseconds limit) {
    if (!m_socket->is_open()) return;
    const int fd = m_socket->native_handle();
    if (::shutdown(fd, SHUT_WR) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    unsigned char sink[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        // Saved at once, since later calls in this pass may change errno.
        const int err = n < 0 ? errno : 0;
        if (n == 0) return;  // the server has closed its side
        if (n < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return;
        // Checked on every pass: a server that never lets the socket run empty is no exception.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one millisecond left already
        // counts as expired.
        if (left.count() <= 0) {
            LOG_WARN << "The server went on sending for " << limit.count()
                     << " ms after its stream was abandoned; closing the connection";
            return;
        }
        // More data may be waiting, so read again at once; only an empty socket goes on to poll().
        if (n > 0 || err == EINTR) continue;
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout is no error here: the loop tries one more read and then ends at the deadline
        // check.
        if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return;
    }
}
