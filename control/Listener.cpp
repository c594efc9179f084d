#include "control/Listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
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
// After a failure to accept or to make a connection's loop: the pause, and how often the
// failures after the first line are told.
const std::chrono::seconds kFailurePause(1);
const std::chrono::seconds kFailureReport(60);

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}

uint64_t DescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<uint64_t>::max();
    return limit.rlim_cur;
}
}  // namespace

constexpr std::chrono::seconds accept_handler::kHandshakeDeadline;
constexpr int accept_handler::kListenBacklog;
constexpr std::size_t accept_handler::kMaxHeldPerSource;
constexpr std::size_t accept_handler::kMaxHeldTotal;
constexpr uint64_t accept_handler::kDescriptorsPerSlot;
constexpr uint64_t accept_handler::kReservedDescriptors;
constexpr std::chrono::seconds accept_handler::kGreetingGrace;
constexpr std::chrono::seconds accept_handler::kChallengeAnswerWait;
constexpr std::chrono::minutes accept_handler::kUnprotectedAfterFailedChallenge;

accept_handler::Connection::~Connection() {
    if (fd >= 0) ::close(fd);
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

std::string accept_handler::SourceKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t accept_handler::HeldCapFor(uint64_t descriptorLimit, uint64_t maxConnections) {
    const uint64_t slots = SaturatingMul(SaturatingAdd(maxConnections, 1), kDescriptorsPerSlot);
    const uint64_t used = SaturatingAdd(slots, kReservedDescriptors);
    return descriptorLimit <= used ? 0 : std::size_t(std::min<uint64_t>(kMaxHeldTotal, descriptorLimit - used));
}

accept_handler::accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io,
                               std::chrono::milliseconds handshakeDeadline, std::function<void()> beforeLoop)
    : m_control(control),
      m_io(std::move(io)),
      m_timer(*m_io),
      m_pauseTimer(*m_io),
      m_acceptor(*m_io),
      m_slots(SaturatingAdd(agentOpts->getNetworkConnectionsMax(), 1)),
      m_heldCap(HeldCapFor(DescriptorLimit(), agentOpts->getNetworkConnectionsMax())),
      m_handshakeDeadline(handshakeDeadline),
      m_beforeLoop(std::move(beforeLoop)),
      m_logBudget(kLinesPerSource, kLinesPerBlock48, kLinesInAll, kLeftOutReport) {
    // Lines about connections from a known address are charged to that address alone.
    m_logBudget.SetKnownSources([this](const std::string& source) { return m_known.IsKnown(source); });
    const std::string address = agentOpts->getNetworkListenIP();
    const std::string port = agentOpts->getNetworkLocalPort();
    LOG_DEBUG << "Server on: " << address << ":" << port;
    if (m_heldCap < kMaxHeldPerSource) {
        const uint64_t max = agentOpts->getNetworkConnectionsMax();
        LOG_WARN << "The descriptor limit of " << DescriptorLimit() << " leaves room for only " << m_heldCap
                 << " connections waiting for a slot: the connection slots need "
                 << SaturatingMul(SaturatingAdd(max, 1), kDescriptorsPerSlot) << " ((MaximumNetworkConnections + 1) x "
                 << kDescriptorsPerSlot << ") and " << kReservedDescriptors
                 << " are kept for the agent's own work";
    }
    tcp::resolver resolver(*m_io);
    const tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
    m_protocol = endpoint.protocol();
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    // The kernel's queue of connections not yet taken holds more than a flood's sockets can
    // fill, so that a server's connection request is never dropped while the flood reconnects
    // (the kernel caps it at net.core.somaxconn).
    m_acceptor.listen(kListenBacklog);
    m_acceptor.non_blocking(true);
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
    if (first) {
        m_timer.expires_after(kPollInterval);
        m_timer.async_wait([this](const boost::system::error_code& ec) { timer_expired(ec); });
    }
    if (m_acceptArmed) return;
    m_acceptArmed = true;
    // The connection is taken as a bare socket when it comes (accept4 below): a held one costs
    // one descriptor, and nothing is made for a connection before it is greeted.
    m_acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) { handle_accept(ec); });
}

void accept_handler::handle_accept(const boost::system::error_code& ec) {
    m_acceptArmed = false;
    if (m_closed || ShuttingDown() || ec == boost::asio::error::operation_aborted) {
        close();
        return;
    }
    if (Paused(Clock::now())) return;  // the pause's end accepts again
    if (ec) {
        AcceptFailed(ec.message());
        return;
    }
    sockaddr_storage address;
    socklen_t length = sizeof address;
    const int fd = ::accept4(m_acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // Gone before it was taken, or taken by nobody yet: wait for the next.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) {
            accept_connections(false);
            return;
        }
        // The listener never stops on a failed accept: a line, a pause, then it accepts again.
        AcceptFailed(std::strerror(e));
        return;
    }
    tcp::endpoint peer;
    if (length > peer.capacity()) {  // not a TCP/IP peer
        ::close(fd);
        accept_connections(false);
        return;
    }
    std::memcpy(peer.data(), &address, length);
    peer.resize(length);
    try {
        Admit(fd, peer);
    } catch (const std::exception& e) {
        // Nothing done for one connection ends the listener.
        AcceptFailed(e.what());
        return;
    }
    accept_connections(false);
}

void accept_handler::AcceptFailed(const std::string& what) {
    const auto now = Clock::now();
    if (!m_failureMinute) {
        LOG_ERROR << "Failed to accept a connection: " << what;
        m_failureMinute = true;
        m_failureMinuteStart = now;
    } else {
        ++m_failuresUntold;
        m_lastFailure = what;
    }
    m_pausedUntil = now + kFailurePause;
    m_pauseTimer.expires_at(m_pausedUntil);
    m_pauseTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || m_closed) return;
        accept_connections(false);
        try {
            Rebalance();
        } catch (const std::exception& e) {
            LOG_ERROR << "Listener: " << e.what();
        }
    });
}

void accept_handler::ReportAcceptFailures(Clock::time_point now) {
    if (!m_failureMinute || now - m_failureMinuteStart < kFailureReport) return;
    if (m_failuresUntold == 0) {
        m_failureMinute = false;
        return;
    }
    LOG_ERROR << "Failed to accept a connection " << m_failuresUntold << " more times in the last minute (last: "
              << m_lastFailure << ")";
    m_failuresUntold = 0;
    m_failureMinuteStart = now;
}

void accept_handler::Admit(int fd, const tcp::endpoint& peer) {
    std::shared_ptr<Connection> conn;
    try {
        conn = std::make_shared<Connection>();
    } catch (...) {
        ::close(fd);
        throw;
    }
    conn->fd = fd;  // closed with the record from here on
    const int on = 1, idle = 300, count = 10, interval = 10;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    conn->source = SourceKey(peer.address());
    conn->arrival = ++m_arrivals;
    Hold(std::move(conn));
    Rebalance();
}

// Every newcomer joins the held list; free slots go to held connections at once. At most
// kMaxHeldPerSource wait per address (one more pushes out that address's oldest), and at most
// m_heldCap in all: over it, the oldest of the address holding the most goes, from the
// addresses that are not known while any of those wait; one from a known address goes only
// for a newcomer from a known address.
void accept_handler::Hold(connection_ptr conn) {
    const std::string source = conn->source;
    const bool known = m_known.IsKnown(source);
    m_held.push_back(std::move(conn));
    const auto sameSource = [&source](const connection_ptr& h) { return h->source == source; };
    if (std::size_t(std::count_if(m_held.begin(), m_held.end(), sameSource)) > kMaxHeldPerSource)
        PushOut(std::find_if(m_held.begin(), m_held.end(), sameSource));
    while (m_held.size() > m_heldCap) {
        std::map<std::string, bool> knownSources;
        bool anyUnknown = false;
        for (const auto& h : m_held) {
            auto k = knownSources.find(h->source);
            if (k == knownSources.end()) k = knownSources.emplace(h->source, m_known.IsKnown(h->source)).first;
            anyUnknown = anyUnknown || !k->second;
        }
        // Those from addresses that are not known go first, for any newcomer.
        std::map<std::string, std::pair<std::size_t, held_list::iterator>> bySource;  // count, oldest
        for (auto it = m_held.begin(); it != m_held.end(); ++it) {
            const std::string& s = (*it)->source;
            if (knownSources[s] && (anyUnknown || !known)) continue;
            auto& entry = bySource[s];
            if (entry.first++ == 0) entry.second = it;  // the list is in accept order
        }
        const auto top = std::max_element(bySource.begin(), bySource.end(), [](const auto& a, const auto& b) {
            return a.second.first < b.second.first ||
                   (a.second.first == b.second.first && (*a.second.second)->arrival > (*b.second.second)->arrival);
        });
        // With only known ones held, a newcomer that is not known is not held at all.
        PushOut(top == bySource.end() ? std::prev(m_held.end()) : top->second.second);
    }
}

void accept_handler::PushOut(held_list::iterator it) {
    m_logBudget.CountPushedOut((*it)->source);
    m_held.erase(it);  // closes the bare socket
}

// The next held connection to greet: one from a known address before any other, then the
// longest held of the address that holds the fewest slots.
accept_handler::held_list::iterator accept_handler::NextToGreet() {
    std::map<std::string, std::size_t> slots;
    for (const auto& entry : m_threads)
        if (!entry.second->closing) ++slots[entry.second->source];
    std::map<std::string, bool> knownSources;
    auto best = m_held.end();
    std::tuple<bool, std::size_t, uint64_t> bestRank;
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        const std::string& s = (*it)->source;
        auto k = knownSources.find(s);
        if (k == knownSources.end()) k = knownSources.emplace(s, m_known.IsKnown(s)).first;
        const auto n = slots.find(s);
        const std::tuple<bool, std::size_t, uint64_t> rank(!k->second, n == slots.end() ? 0 : n->second,
                                                           (*it)->arrival);
        if (best == m_held.end() || rank < bestRank) {
            best = it;
            bestRank = rank;
        }
    }
    return best;
}

// A slot is taken from the greeting until the connection's thread has ended and its loop is
// gone (a closing connection still holds its descriptors).
void accept_handler::GreetHeld() {
    while (!m_held.empty() && m_threads.size() < m_slots && !Paused(Clock::now())) {
        const auto next = NextToGreet();
        const connection_ptr conn = *next;
        if (!Start(conn)) return;
        m_held.erase(next);
    }
}

// Greets what fits, then, for held connections that no closing one makes room for, closes
// unauthenticated connections of other addresses where fair shares allow.
void accept_handler::Rebalance() {
    GreetHeld();
    while (!m_held.empty() && !Paused(Clock::now()) && CloseOneForHeld()) {
    }
}

bool accept_handler::Protected(const Connection& c, Clock::time_point now) const {
    const Clock::rep allowedAt = c.keyAllowedAt.load();
    if (allowedAt == 0) return false;
    const auto unprotected = m_unprotectedUntil.find(c.source);
    if (unprotected != m_unprotectedUntil.end() && now < unprotected->second) return false;
    return c.challengeAnswered.load() || now - Clock::time_point(Clock::duration(allowedAt)) < kChallengeAnswerWait;
}

// Closes the oldest eligible unauthenticated connection of the address holding the most
// unauthenticated slots, when that is more than the address of a held connection still
// without a slot to come holds. Eligible: past its first seconds, not protected by an allowed
// key, and, for a held connection from an address that is not known, not from a known address.
bool accept_handler::CloseOneForHeld() {
    const auto now = Clock::now();
    std::size_t closing = 0;
    struct Source {
        std::size_t unauthenticated = 0;
        Connection* oldestEligible = nullptr;
    };
    std::map<std::string, Source> sources;
    for (const auto& entry : m_threads) {
        Connection& c = *entry.second;
        if (c.closing) {
            ++closing;
            continue;
        }
        if (c.authenticated.load()) continue;
        Source& s = sources[c.source];
        ++s.unauthenticated;
        if (now - c.greeted < kGreetingGrace || Protected(c, now)) continue;
        if (!s.oldestEligible || c.order < s.oldestEligible->order) s.oldestEligible = &c;
    }
    if (m_held.size() <= closing) return false;  // each of those has a slot coming
    std::map<std::string, bool> knownSources;
    const auto isKnown = [&](const std::string& s) {
        auto k = knownSources.find(s);
        if (k == knownSources.end()) k = knownSources.emplace(s, m_known.IsKnown(s)).first;
        return k->second;
    };
    // Held connections in the order they are greeted; the first `closing` get the slots coming.
    std::vector<std::tuple<bool, std::size_t, uint64_t, const Connection*>> order;
    for (const auto& h : m_held) {
        std::size_t slots = 0;
        for (const auto& entry : m_threads)
            if (!entry.second->closing && entry.second->source == h->source) ++slots;
        order.emplace_back(!isKnown(h->source), slots, h->arrival, h.get());
    }
    std::sort(order.begin(), order.end());
    std::map<std::string, bool> tried;
    for (std::size_t i = closing; i < order.size(); ++i) {
        const Connection& held = *std::get<3>(order[i]);
        if (!tried.emplace(held.source, true).second) continue;
        const bool heldKnown = isKnown(held.source);
        const auto mine = sources.find(held.source);
        const std::size_t own = mine == sources.end() ? 0 : mine->second.unauthenticated;
        const Source* top = nullptr;
        for (const auto& s : sources) {
            if (!s.second.oldestEligible || s.second.unauthenticated <= own) continue;
            if (!heldKnown && isKnown(s.first)) continue;
            if (!top || s.second.unauthenticated > top->unauthenticated ||
                (s.second.unauthenticated == top->unauthenticated &&
                 s.second.oldestEligible->order < top->oldestEligible->order))
                top = &s.second;
        }
        if (!top) continue;
        Connection& victim = *top->oldestEligible;
        // One that authenticated meanwhile stays; the caller counts again.
        if (victim.CloseUnlessAuthenticated()) m_logBudget.CountClosedForNewcomer(victim.source);
        return true;
    }
    return false;
}

bool accept_handler::Start(const connection_ptr& conn) {
    try {
        // The loop's reactor (epoll, eventfd, timer descriptors) is made with the socket.
        if (m_beforeLoop) m_beforeLoop();
        io_ptr loop = boost::make_shared<boost::asio::io_context>();
        socket_ptr socket = boost::make_shared<tcp::socket>(*loop);
        socket->assign(m_protocol, conn->fd);  // on failure the descriptor stays ours
        conn->fd = -1;
        conn->loop = loop;
        conn->socket = socket;
        conn->greeted = Clock::now();
        conn->order = ++m_greetings;
        std::unique_ptr<boost::thread> thread;
        try {
            thread.reset(new boost::thread([this, conn] { run_connection_thread(conn); }));
        } catch (...) {
            boost::system::error_code ignored;
            conn->fd = socket->release(ignored);
            conn->socket.reset();
            conn->loop.reset();
            throw;
        }
        const boost::thread::id id = thread->get_id();
        conn->thread = std::move(thread);
        m_threads[id] = conn;
    } catch (const std::exception& e) {
        // It waits on, held; nothing more is greeted or accepted for a second.
        AcceptFailed(e.what());
        return false;
    }
    return true;
}

void accept_handler::CloseUnauthenticated(Clock::time_point now) {
    for (auto& entry : m_threads) {
        Connection& c = *entry.second;
        if (c.closing || c.authenticated.load() || now - c.greeted < m_handshakeDeadline) continue;
        if (!c.CloseUnlessAuthenticated()) continue;
        LineBudget::Scope budget(m_logBudget, c.source);
        LOG_INFO << "Closing a connection that did not authenticate within "
                 << std::chrono::duration<double>(m_handshakeDeadline).count() << " seconds";
    }
}

// Connections whose peer presented an allowed key and has not answered the challenge in time.
void accept_handler::NoteChallengeMisses(Clock::time_point now) {
    for (auto& entry : m_threads) {
        Connection& c = *entry.second;
        const Clock::rep allowedAt = c.keyAllowedAt.load();
        if (c.challengeMissNoted || allowedAt == 0 || c.challengeAnswered.load() ||
            now - Clock::time_point(Clock::duration(allowedAt)) < kChallengeAnswerWait)
            continue;
        c.challengeMissNoted = true;
        NoteFailedChallenge(c.source, true);
    }
    for (auto it = m_unprotectedUntil.begin(); it != m_unprotectedUntil.end();)
        it = now >= it->second ? m_unprotectedUntil.erase(it) : std::next(it);
}

void accept_handler::NoteFailedChallenge(const std::string& source, bool missed) {
    const auto now = Clock::now();
    Clock::time_point& until = m_unprotectedUntil[source];
    const bool already = now < until;
    until = now + kUnprotectedAfterFailedChallenge;
    if (already) return;
    LineBudget::Scope budget(m_logBudget, source);
    LOG_WARN << "A connection from " << source << " presented an allowed server key, then "
             << (missed ? "did not answer the challenge within " + std::to_string(kChallengeAnswerWait.count()) +
                              " seconds"
                        : std::string("failed the challenge"))
             << ": connections from there may be closed for newcomers during their handshake for the next "
             << kUnprotectedAfterFailedChallenge.count() << " minutes";
}

void accept_handler::timer_expired(const boost::system::error_code& ec) {
    if (ec || ShuttingDown() || m_closed) {
        close();
        return;
    }
    try {
        const auto now = Clock::now();
        CloseUnauthenticated(now);
        NoteChallengeMisses(now);
        ReportAcceptFailures(now);
        Rebalance();
        m_logBudget.Report();
    } catch (const std::exception& e) {
        LOG_ERROR << "Listener: " << e.what();
    }
    m_timer.expires_after(kPollInterval);
    m_timer.async_wait([this](const boost::system::error_code& e) { timer_expired(e); });
}

void accept_handler::close() {
    if (m_closed) return;
    m_closed = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_timer.cancel();
    m_pauseTimer.cancel();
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
    const connection_ptr conn = it->second;
    conn->thread->join();  // the thread is at its end; no thread outlives the listener
    m_threads.erase(it);
    if (conn->keyAllowedAt.load() != 0 && !conn->challengeAnswered.load() && !conn->challengeMissNoted)
        NoteFailedChallenge(conn->source, false);
    try {
        Rebalance();
    } catch (const std::exception& e) {
        LOG_ERROR << "Listener: " << e.what();
    }
}

void accept_handler::run_connection_thread(connection_ptr conn) {
    m_control.InitializeRequestThread();
    // Until the handshake succeeds the lines of this thread are held: written as they are once
    // it does, charged to the budgets of unauthenticated connections when the connection ends.
    LineBudget::Pending unauthenticated(m_logBudget, conn->source);
    std::unique_ptr<AsioSocketStream> stream;
    try {
        stream.reset(new AsioSocketStream(conn->loop, conn->socket));
        stream->SetHandshakeWatcher([&conn](AuthenticatedSocketStream::HandshakeStep step) {
            if (step == AuthenticatedSocketStream::HandshakeStep::KeyAllowed)
                conn->keyAllowedAt = std::max<Clock::rep>(1, Clock::now().time_since_epoch().count());
            else
                conn->challengeAnswered = true;
        });
        if (stream->Authenticate() && conn->MarkAuthenticated()) {
            // Known from now on: a server that proved its key (recovery mode proves nothing).
            if (conn->challengeAnswered.load()) m_known.MarkAuthenticated(conn->source);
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
