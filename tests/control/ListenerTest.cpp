// The listener in this process, with a handshake deadline of the test's choice: the connection
// limit and its wait from one address, fair shares between addresses, and the deadline.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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
#include "tests/control/Flood.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/TestPeer.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::HandshakeOptions;
using kyt::peer::HandshakeOutcome;
using kyt::peer::TestPeer;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connected socket that never sends anything.
class SilentConnection {
public:
    explicit SilentConnection(unsigned short port, const char* source = "127.0.0.1")
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in from = LoopbackAddress(source, 0);
        const sockaddr_in to = LoopbackAddress("127.0.0.1", port);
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
            if (::poll(&p, 1, int(std::max<long long>(0, left.count()))) != 1) return false;  // once at least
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

// The listener on its own event loop and thread, under a fresh installation base.
class ListenerFixture {
public:
    explicit ListenerFixture(std::chrono::milliseconds deadline, std::function<void()> beforeLoop = nullptr) {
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
        m_thread = std::thread([this, deadline, beforeLoop, &listening] {
            auto io = std::make_shared<boost::asio::io_context>();
            try {
                accept_handler listener(m_control, io, deadline, beforeLoop);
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
// than the address holding the most gets in, in the place of that address's oldest
// unauthenticated connection once that is past its first seconds; authenticated ones are never
// closed for it.
TEST(Listener, ANewcomerTakesTheSlotOfTheOldestUnauthenticatedConnectionOfTheTopAddress) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    auto authenticated = agent.Connect(kBound, "127.0.0.4");  // 127.0.0.1 stays an address not known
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
    ReconnectingFlood flood(agent.port(), {"127.0.0.1"}, 250);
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

namespace {

// Past a connection's first seconds after its greeting, with a poll of the listener to spare.
const milliseconds kPastGrace =
    std::chrono::duration_cast<milliseconds>(accept_handler::kGreetingGrace) + milliseconds(2500);

// The server over a wide-area link: a pause before each of its handshake messages.
HandshakeOptions WideAreaLink() {
    HandshakeOptions o;
    o.pauseBeforeEachMessage = milliseconds(100);
    return o;
}

// Waits until `count` of the connections have been closed by the agent; false at `timeout`.
bool WaitForCloses(Flood& flood, std::size_t count, milliseconds timeout) {
    std::vector<bool> closed(flood.size(), false);
    std::size_t n = 0;
    return WaitFor(
        [&] {
            for (std::size_t i = 0; i < flood.size(); ++i)
                if (!closed[i] && flood[i]->ClosedByAgent(milliseconds(1))) {
                    closed[i] = true;
                    ++n;
                }
            return n >= count;
        },
        int(timeout.count()));
}

}  // namespace

// Held connections beyond what the descriptor limit leaves room for beside the slots and a
// reserve: the cap, and the warning when it is under eight.
TEST(Listener, TheHeldListFitsTheDescriptorLimit) {
    const struct {
        uint64_t limit;
        uint64_t max;
        std::size_t cap;
    } cases[] = {
        {1024, 32, 64}, {256, 32, 60}, {200, 32, 4}, {196, 32, 0}, {100, 32, 0},
        {65536, 0, 64}, {70, 0, 2}, {1024, std::numeric_limits<uint64_t>::max(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accept_handler::HeldCapFor(c.limit, c.max), c.cap) << c.limit << " / " << c.max;

    KYT_REQUIRE_ROOT();
    WarningAndErrorLines();  // attached before the listener starts
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = 200;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    {
        ListenerFixture agent(std::chrono::minutes(10));  // reads the limit as it starts
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_TRUE(WarningAndErrorLines().Has(
            "The descriptor limit of 200 leaves room for only 4 connections waiting for a slot: the connection "
            "slots need 132 ((MaximumNetworkConnections + 1) x 4) and 64 are kept for the agent's own work"));
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A connection gets its loop, with descriptors of its own, when it is greeted. When that
// cannot be made, it is a failed accept: a line, a pause; the connection waits on, held, and is
// greeted once it can be, and the listener goes on.
TEST(Listener, AConnectionWhoseLoopCannotBeMadeWaitsOnAndTheListenerGoesOn) {
    KYT_REQUIRE_ROOT();
    WarningAndErrorLines();  // attached before the listener starts
    std::atomic<int> failures{3};
    ListenerFixture agent(std::chrono::minutes(10), [&failures] {
        if (failures.fetch_sub(1) > 0)
            throw boost::system::system_error(EMFILE, boost::system::system_category(), "eventfd_select_interrupter");
    });
    SilentConnection waiting(agent.port());
    EXPECT_TRUE(waiting.Greeted(kBound));
    EXPECT_LE(failures.load(), 0);
    EXPECT_TRUE(WarningAndErrorLines().Has("Failed to accept a connection: eventfd_select_interrupter: Too many open files"));
    EXPECT_TRUE(agent.Connect(kBound)->Handshake().accepted());
}

// Once a server has authenticated from an address, connections from there give way only to
// newcomers from known addresses: never closed for a newcomer from an address that is not
// known, nor pushed out of the held list for one; and a newcomer from a known address is
// greeted before connections held longer from addresses that are not known.
TEST(Listener, ConnectionsFromAKnownAddressGiveWayOnlyToNewcomersFromKnownAddresses) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    for (const char* known : {"127.0.0.2", "127.0.0.3"}) {
        auto server = agent.Connect(kBound, known);
        ASSERT_TRUE(server->Handshake().accepted()) << known;
    }
    Flood fromKnown = OpenSilent(agent.port(), slots, "127.0.0.2");
    for (auto& c : fromKnown) ASSERT_TRUE(c->Greeted(kBound));

    SilentConnection stranger(agent.port(), "127.0.0.4");
    EXPECT_FALSE(stranger.Greeted(kPastGrace));
    for (auto& c : fromKnown) EXPECT_FALSE(c->ClosedByAgent(milliseconds(1)));

    // The held list overfills with connections from addresses that are not known: those are
    // pushed out, the one held from the known address stays.
    SilentConnection heldKnown(agent.port(), "127.0.0.2");
    struct rlimit limit;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    const std::size_t cap = accept_handler::HeldCapFor(limit.rlim_cur, agentOpts->getNetworkConnectionsMax());
    Flood strangers;
    for (int a = 10; strangers.size() + 2 <= cap; ++a) {
        Flood more = OpenSilent(agent.port(), accept_handler::kMaxHeldPerSource, ("127.0.0." + std::to_string(a)).c_str());
        for (auto& c : more) strangers.push_back(std::move(c));
    }
    const std::size_t over = strangers.size() + 2 - cap;
    EXPECT_TRUE(WaitForCloses(strangers, over, kBound));
    EXPECT_FALSE(heldKnown.ClosedByAgent(milliseconds(100)));
    EXPECT_FALSE(heldKnown.received());

    // A newcomer from the other known address takes the place of the oldest from 127.0.0.2,
    // ahead of every connection held longer.
    auto second = agent.Connect(kBound, "127.0.0.3");
    const auto result = second->Handshake();
    ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted) << result.describe();
    EXPECT_TRUE(fromKnown.front()->ClosedByAgent(kBound));
    EXPECT_FALSE(stranger.received());
    for (auto& c : strangers) EXPECT_FALSE(c->received());
}

// A slot that frees goes to the longest held connection of the address holding the fewest
// slots: a newcomer from a second address is greeted in the place of the first address's oldest,
// before the connections the first address had waiting.
TEST(Listener, AFreedSlotGoesToTheAddressHoldingTheFewest) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    Flood served = OpenSilent(agent.port(), slots, "127.0.0.5");
    for (auto& c : served) ASSERT_TRUE(c->Greeted(kBound));
    Flood waiting = OpenSilent(agent.port(), 3, "127.0.0.5");
    SilentConnection newcomer(agent.port(), "127.0.0.6");
    EXPECT_TRUE(newcomer.Greeted(kBound));
    EXPECT_TRUE(served.front()->ClosedByAgent(kBound));
    for (auto& c : waiting) EXPECT_FALSE(c->Greeted(milliseconds(100)));
}

// A peer that presented an allowed key is not closed for a newcomer while its answer to the
// challenge may still come; once it has not come within the wait, that protection lapses (with
// a line) and it goes like any other unauthenticated connection.
TEST(Listener, AnAllowedKeyProtectsAHandshakeUntilTheChallengeGoesUnanswered) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(std::chrono::minutes(10));
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    auto stalled = agent.Connect(kBound, "127.0.0.3");
    ASSERT_TRUE(stalled->Receive().has_agent_status_info());
    net::MasterMessage status;
    status.mutable_host_status_info()->mutable_version()->set_proto_version(kyt::peer::kProtocolVersion);
    status.mutable_host_status_info()->mutable_version()->set_os_type(net::SystemVersionInfo::Linux);
    status.mutable_host_status_info()->mutable_version()->set_os_version(0);
    status.mutable_host_status_info()->set_host_init(false);
    status.mutable_host_status_info()->set_public_key(stalled->keys().publicKeyPem());
    stalled->Send(status);
    const auto challengedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled->Receive().auth_response().has_challenge_request());
    Flood silent = OpenSilent(agent.port(), slots - 1, "127.0.0.3");
    for (auto& c : silent) ASSERT_TRUE(c->Greeted(kBound));

    // Within the wait the oldest unprotected one goes for a newcomer.
    SilentConnection first(agent.port(), "127.0.0.4");
    EXPECT_TRUE(first.Greeted(kBound));
    ASSERT_LT(std::chrono::steady_clock::now() - challengedAt, accept_handler::kChallengeAnswerWait)
        << "too slow to tell";
    EXPECT_TRUE(silent.front()->ClosedByAgent(kBound));
    EXPECT_TRUE(stalled->Idle());

    // Past it, the stalled peer is the oldest that may go.
    ASSERT_TRUE(WaitFor([] { return WarningAndErrorLines().Has("A connection from 127.0.0.3 presented an allowed "
                                                               "server key, then did not answer the challenge within 5 "
                                                               "seconds"); },
                        int(kBound.count())));
    SilentConnection second(agent.port(), "127.0.0.5");
    EXPECT_TRUE(second.Greeted(kBound));
    EXPECT_TRUE(stalled->WaitClosed(kBound));
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->ClosedByAgent(milliseconds(1))) << i;
}

// A server on a wide-area link, known from one handshake before, keeps getting in beside 240
// flooding addresses x 2 silent connections that come back at once: each of 20 single tries, and
// then 33 connections held at once, losing at most 3 handshakes on the way.
TEST(Listener, AKnownServerKeepsGettingInBesideAFloodFromManyAddresses) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(accept_handler::kHandshakeDeadline);
    const std::size_t slots = agentOpts->getNetworkConnectionsMax() + 1;
    const std::string server = "127.0.0.2";
    const milliseconds perTry(30000);  // SYN retries included
    {
        auto first = agent.Connect(kBound, server);
        const auto result = first->Handshake(WideAreaLink());
        ASSERT_EQ(result.outcome, HandshakeOutcome::Accepted) << result.describe();
    }
    ReconnectingFlood flood(agent.port(), FloodSources(240), 2);
    ASSERT_TRUE(WaitFor([&] { return flood.greeted() >= slots; }, int(kBound.count())))
        << "the flood did not fill the slots";
    const auto tryOnce = [&](std::unique_ptr<TestPeer>& peer) {
        try {
            peer = agent.Connect(perTry, server);
            return peer->Handshake(WideAreaLink());
        } catch (const std::exception& e) {
            kyt::peer::HandshakeResult failed;
            failed.detail = std::string("connect: ") + e.what();
            return failed;
        }
    };
    for (int i = 1; i <= 20; ++i) {
        std::unique_ptr<TestPeer> peer;
        const auto result = tryOnce(peer);
        EXPECT_EQ(result.outcome, HandshakeOutcome::Accepted)
            << "try " << i << ": " << result.describe() << "; the flood: " << flood.greeted() << " greeted, "
            << flood.closed() << " closed";
    }
    // Then connections to hold, eight at a time (as many as one address may have waiting).
    std::vector<std::unique_ptr<TestPeer>> held;
    std::vector<std::string> lost;
    while (held.size() < slots && lost.size() <= 3) {
        std::vector<std::unique_ptr<TestPeer>> batch(std::min(accept_handler::kMaxHeldPerSource, slots - held.size()));
        std::vector<kyt::peer::HandshakeResult> results(batch.size());
        std::vector<std::thread> connecting;
        for (std::size_t i = 0; i < batch.size(); ++i)
            connecting.emplace_back([&, i] { results[i] = tryOnce(batch[i]); });
        for (auto& t : connecting) t.join();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (results[i].accepted())
                held.push_back(std::move(batch[i]));
            else
                lost.push_back(results[i].describe());
        }
    }
    EXPECT_EQ(held.size(), slots);
    EXPECT_LE(lost.size(), 3u) << ::testing::PrintToString(lost);
    for (auto& p : held) EXPECT_TRUE(p->Idle());
}

// Without a flood, 30 servers from one address and 10 from another at once all authenticate:
// none is closed in the middle of its handshake for a newcomer; those beyond the limit wait,
// then get in as the first ones end.
TEST(Listener, ServersBeyondTheLimitAllAuthenticateAfterAWait) {
    KYT_REQUIRE_ROOT();
    ListenerFixture agent(accept_handler::kHandshakeDeadline);
    std::vector<std::string> outcomes(40);  // empty: accepted
    std::vector<std::thread> servers;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        servers.emplace_back([&, i] {
            try {
                auto peer = agent.Connect(kBound, i < 30 ? "127.0.0.2" : "127.0.0.3");
                const auto result = peer->Handshake(WideAreaLink());
                if (result.accepted()) std::this_thread::sleep_for(milliseconds(500));  // a short request
                outcomes[i] = result.accepted() ? "" : result.describe();
            } catch (const std::exception& e) {
                outcomes[i] = e.what();
            }
        });
    }
    for (auto& t : servers) t.join();
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], "") << "server " << i;
}
