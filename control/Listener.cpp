#include "control/Listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/make_shared.hpp>

#include "channel/AsioSocketStream.h"
#include "common/AgentOptions.h"
#include "control/KytControl.h"
#include "logging/LogStreams.h"

using boost::asio::ip::tcp;

namespace {
const auto kPollInterval = std::chrono::seconds(1);
// How long a connection whose input was abandoned goes on discarding what the server sends.
const std::chrono::milliseconds kAbandonedInputDrain(5000);
}

void accept_handler::Connection::Shutdown() {
    boost::mutex::scoped_lock lock(mutex);
    if (!closed && socket) ::shutdown(socket->native_handle(), SHUT_RDWR);
}

void accept_handler::Connection::Close() {
    boost::mutex::scoped_lock lock(mutex);
    boost::system::error_code ignored;
    socket->close(ignored);
    closed = true;
}

constexpr std::chrono::seconds accept_handler::kHandshakeDeadline;

accept_handler::accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io,
                               std::chrono::milliseconds handshakeDeadline)
    : m_control(control),
      m_io(std::move(io)),
      m_timer(*m_io),
      m_acceptor(*m_io),
      m_max(agentOpts->getNetworkConnectionsMax()),
      m_handshakeDeadline(handshakeDeadline) {
    const std::string address = agentOpts->getNetworkListenIP();
    const std::string port = agentOpts->getNetworkLocalPort();
    LOG_DEBUG << "Server on: " << address << ":" << port;
    tcp::resolver resolver(*m_io);
    const tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(128);
    accept_connections(true);
}

accept_handler::~accept_handler() {
    // close() has joined every connection thread; secondary MySQL records are dropped as they are.
    if (!m_closed) close();
}

bool accept_handler::ShuttingDown() const {
    const int s = BasicKytControl::GetState();
    return s == StateShuttingDown || s == StateShutDown;
}

void accept_handler::accept_connections(bool first, bool haveSlot) {
    if (!haveSlot) maxConnectionsAquire();
    if (m_closed || ShuttingDown()) {
        close();
        return;
    }
    io_ptr loop = boost::make_shared<boost::asio::io_context>();
    socket_ptr socket = boost::make_shared<tcp::socket>(*loop);
    m_acceptor.async_accept(*socket, [this, loop, socket](const boost::system::error_code& ec) {
        handle_accept(loop, socket, ec);
    });
    if (first) {
        m_timer.expires_after(kPollInterval);
        m_timer.async_wait([this](const boost::system::error_code& ec) { timer_expired(ec); });
    }
}

void accept_handler::maxConnectionsAquire() {
    if (m_count.fetch_add(1) <= m_max) return;
    // All slots are taken: wait here (the main loop runs nothing else meanwhile), still
    // closing connections that do not authenticate and giving up when shutdown begins.
    boost::mutex::scoped_lock lock(m_slotMutex);
    while (m_count.load() > m_max + 1 && !ShuttingDown()) {
        m_slotFreed.wait_for(lock, boost::chrono::milliseconds(500));
        CloseUnauthenticated();
    }
}

void accept_handler::maxConnectionsRelease() {
    boost::mutex::scoped_lock lock(m_slotMutex);
    m_count.fetch_sub(1);
    m_slotFreed.notify_all();
}

void accept_handler::handle_accept(io_ptr loop, socket_ptr socket, const boost::system::error_code& ec) {
    if (m_closed || ShuttingDown() || ec == boost::asio::error::operation_aborted) {
        close();
        return;
    }
    if (ec) {
        // The listener never stops on a failed accept: log it and accept again, after a
        // pause when descriptors have run out. The armed accept's slot is reused.
        LOG_ERROR << "Failed to accept a connection: " << ec.message();
        if (ec == boost::asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOMEM ||
            ec.value() == ENOBUFS) {
            auto pause = std::make_shared<boost::asio::steady_timer>(*m_io, std::chrono::seconds(1));
            pause->async_wait([this, pause](const boost::system::error_code&) { accept_connections(false, true); });
        } else {
            accept_connections(false, true);
        }
        return;
    }
    const int fd = socket->native_handle();
    const int on = 1, idle = 300, count = 10, interval = 10;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);

    auto conn = std::make_shared<Connection>();
    conn->socket = socket;
    conn->accepted = std::chrono::steady_clock::now();
    conn->thread.reset(new boost::thread([this, loop, socket, conn] { run_connection_thread(loop, socket, conn); }));
    m_threads[conn->thread->get_id()] = conn;
    accept_connections(false);
}

void accept_handler::CloseUnauthenticated() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : m_threads) {
        Connection& c = *entry.second;
        if (c.authenticated.load() || c.timedOut || now - c.accepted < m_handshakeDeadline) continue;
        c.timedOut = true;
        LOG_INFO << "Closing a connection that did not authenticate within "
                 << std::chrono::duration<double>(m_handshakeDeadline).count() << " seconds";
        c.Shutdown();
    }
}

void accept_handler::timer_expired(const boost::system::error_code& ec) {
    if (ec || ShuttingDown() || m_closed) {
        close();
        return;
    }
    CloseUnauthenticated();
    m_timer.expires_after(kPollInterval);
    m_timer.async_wait([this](const boost::system::error_code& e) { timer_expired(e); });
}

void accept_handler::close() {
    if (m_closed) return;
    m_closed = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_timer.cancel();
    // End blocked reads on idle connections, then wait for every connection thread.
    for (auto& entry : m_threads) entry.second->Shutdown();
    for (auto& entry : m_threads) entry.second->thread->join();
    m_threads.clear();
}

void accept_handler::thread_finished(boost::thread::id id) {
    auto it = m_threads.find(id);
    if (it == m_threads.end()) return;
    it->second->thread->join();  // the thread is at its end; no thread outlives the listener
    m_threads.erase(it);
}

void accept_handler::run_connection_thread(io_ptr loop, socket_ptr socket, connection_ptr conn) {
    m_control.InitializeRequestThread();
    std::unique_ptr<AsioSocketStream> stream;
    try {
        stream.reset(new AsioSocketStream(loop, socket));
        if (stream->Authenticate()) {
            conn->authenticated = true;
            boost::shared_ptr<net::MasterMessage> message = boost::make_shared<net::MasterMessage>();
            LOG_DEBUG << "Connection authenticated...  Waiting for command...";
            while (stream->Receive(message)) {
                if (message->has_command_response() &&
                    message->command_response().response() == net::CommandResponse::REQUEST_FINISHED)
                    break;
                dispatch_message(*stream, *message);
                // A request that stopped reading the server's stream before its end leaves the
                // rest of that stream on the connection: none of it is read as requests.
                if (stream->InputAbandoned()) break;
                check_shutdown();
            }
            LOG_DEBUG << "accepted new connection from " << stream->GetRemoteAddr();
        }
    } catch (const std::exception& e) {
        LOG_INFO << "Closing connection: " << e.what();
    } catch (...) {
        LOG_INFO << "Closing connection: " << "Unknown exception";
    }
    try {
        if (stream && stream->InputAbandoned()) stream->EndAfterAbandonedInput(kAbandonedInputDrain);
    } catch (...) {
    }
    stream.reset();
    conn->Close();
    LOG_DEBUG << "Connection closed";
    m_control.ShutdownRequestThread();
    // Free the slot first, so a main thread waiting for one goes on, then tell it we ended.
    maxConnectionsRelease();
    const boost::thread::id id = boost::this_thread::get_id();
    boost::asio::post(*m_io, [this, id] { thread_finished(id); });
}
