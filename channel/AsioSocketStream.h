// The authenticated message stream over one connected TCP socket, with blocking reads and
// writes. The block pipeline reaches the socket itself through socket().
#pragma once

#include <chrono>
#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>

#include "channel/AuthenticatedSocketStream.h"

class AsioSocketStream : public AuthenticatedSocketStream {
public:
    AsioSocketStream(boost::shared_ptr<boost::asio::io_context> io,
                     boost::shared_ptr<boost::asio::ip::tcp::socket> socket);
    ~AsioSocketStream() override;

    bool IsOpen() const override;
    void SendRawBytes(const unsigned char* data, unsigned long length) override;
    void RecvRawBytes(unsigned char* data, unsigned long length) override;
    std::string GetRemoteAddr() const override;

    boost::shared_ptr<boost::asio::ip::tcp::socket> socket() const { return m_socket; }

    // The orderly end of a connection whose input was abandoned, once the answers are sent:
    // shuts the sending side (the server reads everything sent, then the end), then discards
    // what still arrives until the server closes, the connection fails or `limit` has passed.
    // Closing with unread bytes instead would reset the connection and lose the answers in
    // flight. The caller closes the socket afterwards.
    void EndAfterAbandonedInput(std::chrono::milliseconds limit);

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    boost::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
};
