// The listener in this process, with a handshake deadline of the test's choice: the connection
// limit and its wait from one address, fair shares between addresses, and the deadline.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "channel/OpenSslUtil.h"
#include "common/AgentOptions.h"
#include "control/KytControl.h"
#include "control/Listener.h"
#include "control/LinuxKytControl.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/TestPeer.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::HandshakeOutcome;
using kyt::peer::TestPeer;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback address to connect from (127.0.0.1 is the system's choice).
sockaddr_in Loopback(const char* address, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

// A connected socket that never sends anything.
class SilentConnection {
public:
    explicit SilentConnection(unsigned short port, const char* source = "127.0.0.1")
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in from = Loopback(source, 0);
        const sockaddr_in to = Loopback("127.0.0.1", port);
        // connect() returns once the connection waits in the listener's queue.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            if (m_fd >= 0) ::close(m_fd);
            throw std::runtime_error("connect failed");
        }
    }
    ~SilentConnection() { ::close(m_fd); }
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;

    // True when the agent closes its end within `timeout` (what it sent first is read and dropped).
    bool ClosedByAgent(milliseconds timeout) { return Wait(timeout, true); }
    // True when the agent has sent its greeting (or anything) within `timeout`.
    bool Greeted(milliseconds timeout) { return m_received || Wait(timeout, false); }
    bool received() const { return m_received; }

private:
    bool Wait(milliseconds timeout, bool forClose) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) m_received = true;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return forClose;
            if (n > 0 && !forClose) return true;
        }
    }

    int m_fd;
    bool m_received = false;
};

using Flood = std::vector<std::unique_ptr<SilentConnection>>;

Flood OpenSilent(unsigned short port, std::size_t n, const char* source = "127.0.0.1") {
    Flood flood;
    for (std::size_t i = 0; i < n; ++i) flood.emplace_back(new SilentConnection(port, source));
    return flood;
}

// `count` silent connections from 127.0.0.1, each opened again at once when the agent closes
// it, on a thread of their own until the object goes.
class ReconnectingFlood {
public:
    ReconnectingFlood(unsigned short port, std::size_t count) : m_port(port), m_fds(count, -1) {
        m_thread = std::thread([this] { Run(); });
    }
    ~ReconnectingFlood() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    // Connections the agent greeted, and connections it closed, so far.
    std::size_t greeted() const { return m_greeted.load(); }
    std::size_t closed() const { return m_closed.load(); }

private:
    void Open(std::size_t i) {
        m_fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in to = Loopback("127.0.0.1", m_port);
        if (m_fds[i] >= 0 && ::connect(m_fds[i], reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS) {
            ::close(m_fds[i]);
            m_fds[i] = -1;  // tried again on the next pass
        }
    }
    void Run() {
        std::vector<bool> spoke(m_fds.size(), false);
        while (!m_stop) {
            std::vector<pollfd> polled;
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] < 0) {
                    Open(i);
                    spoke[i] = false;
                }
                polled.push_back({m_fds[i], POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].fd < 0 || polled[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(m_fds[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && !spoke[i]) {
                    spoke[i] = true;
                    ++m_greeted;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                    ++m_closed;
                }
            }
        }
    }

    const unsigned short m_port;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_greeted{0};
    std::atomic<std::size_t> m_closed{0};
    std::thread m_thread;
};

// The listener on its own event loop and thread, under a fresh installation base.
class ListenerFixture {
public:
    explicit ListenerFixture(std::chrono::milliseconds deadline) {
        ossl::Initialize();
        agentOpts.reset(new AgentOptions(m_base.path()));
        m_port = kyt::peer::PeerSocketStream::FreeLoopbackPort();
        agentOpts->setNetworkLocalPort(std::to_string(m_port));
        agentOpts->setNetworkRecvTimeout(600);  // the handshake's deadline does not follow it
        fs::create_directories(m_base.path() / "conf");
        kyt::peer::PeerKeyPair(keyDir()).InstallPublicKey(m_base.path() / "conf" / "server.allow");
        BasicKytControl::SetState(StateInitialised);
        std::promise<void> listening;
        auto ready = listening.get_future();
        m_thread = std::thread([this, deadline, &listening] {
            auto io = std::make_shared<boost::asio::io_context>();
            try {
                accept_handler listener(m_control, io, deadline);
                listening.set_value();
                io->run();
            } catch (...) {
                listening.set_exception(std::current_exception());
            }
        });
        ready.get();
    }
    ~ListenerFixture() {
        BasicKytControl::SetState(StateShuttingDown);  // the listener's poll closes it
        m_thread.join();
        BasicKytControl::SetState(StateConstructed);
        agentOpts.reset();
    }

    unsigned short port() const { return m_port; }
    fs::path keyDir() const { return m_base.path() / "peer-keys"; }
    std::unique_ptr<TestPeer> Connect(milliseconds timeout, const std::string& source = "127.0.0.1") {
        std::unique_ptr<TestPeer> peer(new TestPeer(keyDir()));
        peer->Connect("127.0.0.1", m_port, timeout, source);
        return peer;
    }

private:
    TempDir m_base{"kyt-listener"};
    BasicKytControl m_control{std::unique_ptr<SimpleKytControl>(new LinuxKytControl())};
    unsigned short m_port = 0;
    std::thread m_thread;
};

}  // namespace

// Generous bounds for what follows load; "not yet" is judged after a short wait (a slow agent
// can only hide a fault there, never fake one).
const milliseconds kBound = kyt::peer::kPeerTimeout;
const milliseconds kNotYet = milliseconds(1500);

TEST(Listener, SourceKeys) {
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accept_handler::SourceKey(boost::asio::ip::make_address(c.address)), c.key) << c.address;
}

// From one address the limit and its wait are as ever: the maximum + 1 connections are served,
// the next wait ungreeted until a slot frees, first come first served. At most eight wait per
// address: one more closes the oldest waiting, unanswered.
TEST(Listener, FromOneAddressTheLimitHoldsAndAtMostEightWait) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    Flood served = OpenSilent(agent.port(), slots);
    for (auto& c : served) ASSERT_TRUE(c->Greeted(kBound));

    auto first = agent.Connect(kNotYet);
    Flood waiting = OpenSilent(agent.port(), accept_handler::kMaxHeldPerSource - 1);
    EXPECT_EQ(first->Handshake().outcome, HandshakeOutcome::TimedOut);
    served.front().reset();
    first->SetTimeout(kBound);
    const auto result = first->Handshake();
    ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted) << result.describe();

    Flood more = OpenSilent(agent.port(), 2);  // the second is the ninth waiting
    EXPECT_TRUE(waiting.front()->ClosedByAgent(kBound));
    EXPECT_FALSE(waiting.front()->received());
    for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i]->Greeted(milliseconds(100))) << i;
    for (auto& c : more) EXPECT_FALSE(c->Greeted(milliseconds(100)));
    EXPECT_TRUE(first->Idle());
}

// With every slot taken, a newcomer from an address that holds fewer unauthenticated slots
// than the address holding the most gets in at once, in the place of that address's oldest
// unauthenticated connection; authenticated ones are never closed for it.
TEST(Listener, ANewcomerTakesTheSlotOfTheOldestUnauthenticatedConnectionOfTheTopAddress) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    auto authenticated = agent.Connect(kBound);
    ASSERT_TRUE(authenticated->Handshake().accepted());
    Flood silent = OpenSilent(agent.port(), slots - 1);
    for (auto& c : silent) ASSERT_TRUE(c->Greeted(kBound));

    auto server = agent.Connect(kBound, "127.0.0.2");
    const auto result = server->Handshake();
    ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted) << result.describe();
    EXPECT_TRUE(silent.front()->ClosedByAgent(kBound));
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->ClosedByAgent(milliseconds(10))) << i;
    EXPECT_TRUE(authenticated->Idle());

    // A third address against 31 unauthenticated from the first: again the oldest of those goes.
    SilentConnection third(agent.port(), "127.0.0.3");
    EXPECT_TRUE(third.Greeted(kBound));
    EXPECT_TRUE(silent[1]->ClosedByAgent(kBound));
}

TEST(Listener, AuthenticatedConnectionsAreNeverClosedForANewcomer) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    std::vector<std::unique_ptr<TestPeer>> servers;
    for (std::size_t i = 0; i < slots; ++i) {
        servers.push_back(agent.Connect(kBound));
        ASSERT_TRUE(servers.back()->Handshake().accepted()) << i;
    }
    auto newcomer = agent.Connect(kNotYet, "127.0.0.2");
    EXPECT_EQ(newcomer->Handshake().outcome, HandshakeOutcome::TimedOut);
    for (auto& s : servers) EXPECT_TRUE(s->Idle());
    servers.front()->Close();
    newcomer->SetTimeout(kBound);
    EXPECT_TRUE(newcomer->Handshake().accepted());
}

// 250 silent connections from one address that come back as soon as they are closed keep every
// slot and the listen queue busy; a server from another address still authenticates within
// seconds, each time. The handshake deadline is out of reach, so it frees nothing here.
TEST(Listener, AFloodFromOneAddressDoesNotKeepAServerFromAnotherOut) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    ReconnectingFlood flood(agent.port(), 250);
    const auto filled = std::chrono::steady_clock::now() + seconds(120);
    while (flood.greeted() < slots) {
        ASSERT_LT(std::chrono::steady_clock::now(), filled) << "the flood did not fill the slots";
        std::this_thread::sleep_for(milliseconds(50));
    }
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto started = std::chrono::steady_clock::now();
        auto server = agent.Connect(kBound, "127.0.0.2");
        const auto result = server->Handshake();
        ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted)
            << result.describe() << "; the flood's connections: " << flood.greeted() << " greeted, "
            << flood.closed() << " closed by the agent";
        EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
    }
}

// Silent connections that hold every slot are closed once the handshake deadline has passed
// since they were greeted; a server from the same address waits ungreeted meanwhile, then gets
// in. A second wave that takes the freed slots is closed at its own deadline, while the
// authenticated server stays: it has no deadline.
TEST(Listener, SilentConnectionsHoldingEverySlotAreClosedAtTheHandshakeDeadline) {
    KYT_REQUIRE_ROOT();
    const auto deadline = seconds(2);
    const auto bound = deadline + kBound;
    ListenerFixture agent(deadline);
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;

    Flood held = OpenSilent(agent.port(), slots);
    auto server = agent.Connect(bound);
    const auto result = server->Handshake();
    ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted) << result.describe();
    for (auto& c : held) EXPECT_TRUE(c->ClosedByAgent(bound));

    Flood next = OpenSilent(agent.port(), slots - 1);
    for (auto& c : next) EXPECT_TRUE(c->ClosedByAgent(bound));
    EXPECT_TRUE(server->Idle());
}
