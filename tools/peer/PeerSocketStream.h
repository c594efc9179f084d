// The test peer's byte transport: one TCP socket (or any connected stream socket) under
// the ordinary framing, where every read and write gives up after a time-out.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/CachingProtoStream.h"

namespace kyt { namespace peer {

// Nothing arrived (or could be written) within the time-out. A read that timed out before
// the first byte of a frame leaves the stream usable; one that cut a frame short leaves it
// misaligned: close the connection after it.
class PeerTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The agent closed (or reset) the connection.
class PeerClosedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PeerSocketStream : public CachingProtoStream {
public:
    // Takes ownership of a connected stream socket (closed also when construction fails).
    PeerSocketStream(int fd, std::chrono::milliseconds timeout);
    ~PeerSocketStream() override;

    // Connects over TCP to host:port (a name or a numeric address), within the time-out.
    // `retryRefused`: a refused connect is tried again until the time-out (a starting agent).
    // `source`: a numeric local address to connect from (empty: the system's choice).
    static std::unique_ptr<PeerSocketStream> Connect(const std::string& host, unsigned short port,
                                                     std::chrono::milliseconds timeout, bool retryRefused = false,
                                                     const std::string& source = std::string());

    // A loopback TCP port that was free a moment ago, for an agent to listen on. It stays
    // reserved for this process until it ends (ReserveLoopbackPort), so two test processes side
    // by side never get one port between its choice and their server's bind.
    static unsigned short FreeLoopbackPort();
    // Reserves `port` for this process until it ends: false when another process (or an
    // earlier call here) holds it.
    static bool ReserveLoopbackPort(unsigned short port);

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    bool IsOpen() const override { return m_fd >= 0; }
    // Both throw PeerTimeoutError, PeerClosedError, or boost::system::system_error.
    void SendRawBytes(const unsigned char* data, unsigned long length) override;
    void RecvRawBytes(unsigned char* data, unsigned long length) override;
    std::string GetRemoteAddr() const override;

    // Waits up to `timeout` for the agent to close; bytes that arrive meanwhile are kept
    // for the next read. True when the agent closed (or reset) the connection.
    bool WaitForClose(std::chrono::milliseconds timeout);
    // Waits up to `timeout` until a read would not block (data or the agent's close).
    bool WaitReadable(std::chrono::milliseconds timeout);
    // True when the connection is still open and nothing is waiting to be read.
    bool Idle();
    void Close();

private:
    void throwClosed(int err) const;

    int m_fd;
    std::chrono::milliseconds m_timeout;
};

}}  // namespace kyt::peer
