// The listener in this process, with a short handshake deadline: silent connections that hold
// every slot are closed at the deadline, and a server queued behind them gets in.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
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

// A connected socket that never sends anything.
class SilentConnection {
public:
    explicit SilentConnection(unsigned short port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // connect() returns once the connection waits in the listener's queue.
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (m_fd >= 0) ::close(m_fd);
            throw std::runtime_error("connect failed");
        }
    }
    ~SilentConnection() { ::close(m_fd); }
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;

    // True when the agent closes its end within `timeout` (what it sent first is read and dropped).
    bool ClosedByAgent(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            using std::chrono::milliseconds;
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return false;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
    }

private:
    int m_fd;
};

using Flood = std::vector<std::unique_ptr<SilentConnection>>;

Flood OpenSilent(unsigned short port, std::size_t n) {
    Flood flood;
    for (std::size_t i = 0; i < n; ++i) flood.emplace_back(new SilentConnection(port));
    return flood;
}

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
    std::unique_ptr<TestPeer> Connect(std::chrono::milliseconds timeout) {
        std::unique_ptr<TestPeer> peer(new TestPeer(keyDir()));
        peer->Connect("127.0.0.1", m_port, timeout);
        return peer;
    }

private:
    TempDir m_base{"kyt-listener"};
    BasicKytControl m_control{std::unique_ptr<SimpleKytControl>(new LinuxKytControl())};
    unsigned short m_port = 0;
    std::thread m_thread;
};

}  // namespace

// 32 connections plus the armed accept fill every slot. Silent ones are closed once the
// handshake deadline has passed since their accept, so a server that queued behind them is
// accepted before the flood's reconnections (queued after it) and authenticates within the
// deadline plus the listener's poll and the handshake itself; the bound allows 10 seconds
// for those. Twice: the second flood holds the slots the first one's closing freed.
TEST(Listener, SilentConnectionsHoldingEverySlotAreClosedAtTheHandshakeDeadline) {
    KYT_REQUIRE_ROOT();
    const auto deadline = std::chrono::seconds(2);
    const auto bound = deadline + std::chrono::seconds(10);
    ListenerFixture agent(deadline);
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;

    Flood held = OpenSilent(agent.port(), slots);
    std::vector<std::unique_ptr<TestPeer>> servers;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The server queues behind the silent connections, the flood's next wave behind it.
        auto server = agent.Connect(bound);
        Flood next = OpenSilent(agent.port(), slots);
        const auto result = server->Handshake();
        ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted) << result.describe();
        // Every connection of the wave that held the slots was closed by the agent.
        std::size_t closed = 0;
        for (auto& c : held) closed += c->ClosedByAgent(bound) ? 1 : 0;
        EXPECT_EQ(closed, held.size());
        servers.push_back(std::move(server));
        held = std::move(next);
    }
    // An authenticated connection has no deadline.
    EXPECT_TRUE(servers.front()->Idle());
}
