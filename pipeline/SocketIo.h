// Blocking transfers on a socket that the block pipeline owns, which still end at shutdown:
// they wait for the socket in slices of at most 200 ms and call the pipeline's shutdown hook
// between slices. Failures throw boost::system::system_error (eof when the peer closed); a
// write that fails part-way closes the socket, since nothing may follow a cut frame.
#pragma once

#include <cstddef>
#include <boost/asio/ip/tcp.hpp>

void socket_write_all(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size);
void socket_read_exact(boost::asio::ip::tcp::socket& socket, void* data, std::size_t size);
