// The TCP listener: accepts the server's connections on the configured address and port
// and watches, every 3 seconds, for the shutdown state.
#pragma once

#include <memory>
#include <boost/asio.hpp>

class BasicKytControl;

class accept_handler {
public:
    accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io);
    ~accept_handler();

private:
    void ArmShutdownTimer();
    void OnShutdownTimer(const boost::system::error_code& ec);

    BasicKytControl& m_control;
    std::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::steady_timer m_timer;
};
