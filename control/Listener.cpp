#include "control/Listener.h"

#include "control/KytControl.h"

accept_handler::accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io)
    : m_control(control), m_io(std::move(io)), m_timer(*m_io) {
    ArmShutdownTimer();
}

accept_handler::~accept_handler() = default;

void accept_handler::ArmShutdownTimer() {
    m_timer.expires_after(std::chrono::seconds(3));
    m_timer.async_wait([this](const boost::system::error_code& ec) { OnShutdownTimer(ec); });
}

void accept_handler::OnShutdownTimer(const boost::system::error_code& ec) {
    if (ec) return;
    if (BasicKytControl::GetState() == StateShuttingDown) return;  // no more work: the loop ends
    ArmShutdownTimer();
}
