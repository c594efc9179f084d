// The authenticated message stream over one connected TCP socket, with blocking reads and
// writes. The block pipeline reaches the socket itself through socket().
#pragma once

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

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    boost::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
};
