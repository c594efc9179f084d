#include "control/Listener.h"

#include <algorithm>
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
// Lines about connections that have not authenticated: per address (or IPv6 /64) a burst of
// 100, then one a second; the same per IPv6 /48; for all of them together a burst of 200, then
// two a second. What was left out is told a minute after the first line left out.
const LineBudget::Rate kLinesPerSource{100, std::chrono::seconds(1)};
const LineBudget::Rate kLinesPerBlock48{100, std::chrono::seconds(1)};
const LineBudget::Rate kLinesInAll{200, std::chrono::milliseconds(500)};
const std::chrono::seconds kLeftOutReport(60);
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

bool accept_handler::Connection::CloseUnlessAuthenticated() {
    boost::mutex::scoped_lock lock(mutex);
    if (authenticated.load()) return false;
    closing = true;
    if (!closed) ::shutdown(socket->native_handle(), SHUT_RDWR);
    return true;
}

bool accept_handler::Connection::MarkAuthenticated() {
    boost::mutex::scoped_lock lock(mutex);
    if (closing) return false;
    authenticated = true;
    return true;
}

constexpr std::chrono::seconds accept_handler::kHandshakeDeadline;
constexpr std::size_t accept_handler::kMaxHeldPerSource;

std::string accept_handler::SourceKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

accept_handler::accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io,
                               std::chrono::milliseconds handshakeDeadline)
    : m_control(control),
      m_io(std::move(io)),
      m_timer(*m_io),
      m_acceptor(*m_io),
      m_max(agentOpts->getNetworkConnectionsMax()),
      m_handshakeDeadline(handshakeDeadline),
      m_logBudget(kLinesPerSource, kLinesPerBlock48, kLinesInAll, kLeftOutReport) {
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

void accept_handler::accept_connections(bool first) {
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

void accept_handler::handle_accept(io_ptr loop, socket_ptr socket, const boost::system::error_code& ec) {
    if (m_closed || ShuttingDown() || ec == boost::asio::error::operation_aborted) {
        close();
        return;
    }
    if (ec) {
        // The listener never stops on a failed accept: log it and accept again, after a
        // pause when descriptors have run out.
        LOG_ERROR << "Failed to accept a connection: " << ec.message();
        if (ec == boost::asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOMEM ||
            ec.value() == ENOBUFS) {
            auto pause = std::make_shared<boost::asio::steady_timer>(*m_io, std::chrono::seconds(1));
            pause->async_wait([this, pause](const boost::system::error_code&) { accept_connections(false); });
        } else {
            accept_connections(false);
        }
        return;
    }
    boost::system::error_code peerError;
    const tcp::endpoint peer = socket->remote_endpoint(peerError);
    if (peerError) {  // gone already
        accept_connections(false);
        return;
    }
    const int fd = socket->native_handle();
    const int on = 1, idle = 300, count = 10, interval = 10;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);

    auto conn = std::make_shared<Connection>();
    conn->loop = loop;
    conn->socket = socket;
    conn->source = SourceKey(peer.address());
    Admit(conn);
    accept_connections(false);
}

// Up to the maximum + 1 connections run at once. While every slot is taken the listener goes
// on accepting: a newcomer whose address holds fewer unauthenticated slots than the address
// holding the most takes the slot of that address's oldest unauthenticated connection; any
// other waits ungreeted, first come first served, at most kMaxHeldPerSource per address.
void accept_handler::Admit(connection_ptr conn) {
    GreetHeld();
    if (SlotsTaken() < m_max + 1 || MakeRoomFor(conn->source))
        Start(conn);
    else
        Hold(conn);
}

std::size_t accept_handler::SlotsTaken() const {
    return std::size_t(std::count_if(m_threads.begin(), m_threads.end(),
                                     [](const std::pair<const boost::thread::id, connection_ptr>& e) {
                                         return !e.second->closing;
                                     }));
}

bool accept_handler::MakeRoomFor(const std::string& source) {
    for (;;) {
        // Unauthenticated slots per address, and each address's oldest such connection.
        std::map<std::string, std::pair<std::size_t, Connection*>> unauthenticated;
        for (auto& entry : m_threads) {
            Connection& c = *entry.second;
            if (c.closing || c.authenticated.load()) continue;
            auto& h = unauthenticated[c.source];
            ++h.first;
            if (!h.second || c.order < h.second->order) h.second = &c;
        }
        // The address holding the most; between equals, the one with the oldest connection.
        const auto top = std::max_element(unauthenticated.begin(), unauthenticated.end(),
                                          [](const auto& a, const auto& b) {
                                              return a.second.first < b.second.first ||
                                                     (a.second.first == b.second.first &&
                                                      a.second.second->order > b.second.second->order);
                                          });
        const auto mine = unauthenticated.find(source);
        if (top == unauthenticated.end() ||
            top->second.first <= (mine == unauthenticated.end() ? 0 : mine->second.first))
            return false;
        if (top->second.second->CloseUnlessAuthenticated()) return true;
        // It authenticated meanwhile: count again.
    }
}

void accept_handler::Hold(connection_ptr conn) {
    const auto sameSource = [&conn](const connection_ptr& h) { return h->source == conn->source; };
    if (std::size_t(std::count_if(m_held.begin(), m_held.end(), sameSource)) >= kMaxHeldPerSource) {
        const auto oldest = std::find_if(m_held.begin(), m_held.end(), sameSource);
        (*oldest)->Close();
        m_held.erase(oldest);
    }
    m_held.push_back(std::move(conn));
}

void accept_handler::GreetHeld() {
    while (!m_held.empty() && SlotsTaken() < m_max + 1) {
        connection_ptr conn = std::move(m_held.front());
        m_held.pop_front();
        Start(std::move(conn));
    }
}

void accept_handler::Start(connection_ptr conn) {
    conn->greeted = std::chrono::steady_clock::now();
    conn->order = ++m_greetings;
    conn->thread.reset(new boost::thread([this, conn] { run_connection_thread(conn); }));
    m_threads[conn->thread->get_id()] = conn;
}

void accept_handler::CloseUnauthenticated() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : m_threads) {
        Connection& c = *entry.second;
        if (c.closing || c.authenticated.load() || now - c.greeted < m_handshakeDeadline) continue;
        if (!c.CloseUnlessAuthenticated()) continue;
        LineBudget::Scope budget(m_logBudget, c.source);
        LOG_INFO << "Closing a connection that did not authenticate within "
                 << std::chrono::duration<double>(m_handshakeDeadline).count() << " seconds";
    }
    GreetHeld();
}

void accept_handler::timer_expired(const boost::system::error_code& ec) {
    if (ec || ShuttingDown() || m_closed) {
        close();
        return;
    }
    CloseUnauthenticated();
    m_logBudget.Report();
    m_timer.expires_after(kPollInterval);
    m_timer.async_wait([this](const boost::system::error_code& e) { timer_expired(e); });
}

void accept_handler::close() {
    if (m_closed) return;
    m_closed = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_timer.cancel();
    for (auto& held : m_held) held->Close();
    m_held.clear();
    // End blocked reads on idle connections, then wait for every connection thread.
    for (auto& entry : m_threads) entry.second->Shutdown();
    for (auto& entry : m_threads) entry.second->thread->join();
    m_threads.clear();
    m_logBudget.Report(true);
}

void accept_handler::thread_finished(boost::thread::id id) {
    auto it = m_threads.find(id);
    if (it == m_threads.end()) return;
    it->second->thread->join();  // the thread is at its end; no thread outlives the listener
    m_threads.erase(it);
    GreetHeld();
}

void accept_handler::run_connection_thread(connection_ptr conn) {
    m_control.InitializeRequestThread();
    // Until the handshake succeeds the lines of this thread are held: written as they are once
    // it does, charged to the budgets of unauthenticated connections when the connection ends.
    LineBudget::Pending unauthenticated(m_logBudget, conn->source);
    std::unique_ptr<AsioSocketStream> stream;
    try {
        stream.reset(new AsioSocketStream(conn->loop, conn->socket));
        if (stream->Authenticate() && conn->MarkAuthenticated()) {
            unauthenticated.Authenticated();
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
    unauthenticated.Ended();
    m_control.ShutdownRequestThread();
    // The slot is free once the main thread has this notice.
    const boost::thread::id id = boost::this_thread::get_id();
    boost::asio::post(*m_io, [this, id] { thread_finished(id); });
}
