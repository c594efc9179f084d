#include "channel/AsioSocketStream.h"

#include "logging/LogStreams.h"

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
    const std::size_t written = boost::asio::write(*m_socket, boost::asio::buffer(data, length));
    if (written != length)
        LOG_ERROR << "Attempted to write " << length << " bytes of data to the socket, but write returned " << written
                  << ".";
}

void AsioSocketStream::RecvRawBytes(unsigned char* data, unsigned long length) {
    if (length == 0) return;
    const std::size_t read = boost::asio::read(*m_socket, boost::asio::buffer(data, length));
    if (read != length)
        LOG_ERROR << "Attempted to read " << length << " bytes of data from the socket, but read returned " << read
                  << ".";
}

std::string AsioSocketStream::GetRemoteAddr() const { return m_socket->remote_endpoint().address().to_string(); }
