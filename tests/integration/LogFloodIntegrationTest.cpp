// The agent's log under floods of connections that never authenticate, from many addresses
// and from many IPv6 /64s of one /48, and after many handshakes from one address: the log
// grows by a bounded amount, and no line an operator needs is lost.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <net/if.h>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "tests/integration/AgentFixture.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::HandshakeOptions;
using kyt::peer::HandshakeOutcome;

namespace {

const int kFloodConnections = 10000;

// What a flood may add to the log: 64 KiB while it lasts at most a minute. Once the bursts are
// spent the budget still admits two lines a second, so a flood that a loaded machine slows
// beyond a minute may add that much more (lines of up to 256 bytes).
uintmax_t LogGrowthLimit(std::chrono::steady_clock::duration flood) {
    const auto beyond = std::chrono::duration_cast<std::chrono::seconds>(flood) - std::chrono::seconds(60);
    return 64 * 1024 + uintmax_t(std::max<long>(0, long(beyond.count()))) * 2 * 256;
}

uintmax_t LogBytes(const fs::path& dir) {
    uintmax_t total = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (it->path().filename().string().rfind("kyt.log", 0) == 0) total += fs::file_size(it->path());
    return total;
}

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family() const { return addr.ss_family; }
};

Endpoint EndpointOf(const std::string& ip, unsigned short port = 0) {
    Endpoint e;
    if (ip.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address " + ip);
        e.len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address " + ip);
        e.len = sizeof *a;
    }
    return e;
}

// Connects from `from`, sends 12 bytes that are no frame, and reads until the agent closes.
bool SendNoFrame(const Endpoint& from, const Endpoint& to) {
    const int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool closed = false;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from.addr), from.len) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0 &&
        ::send(fd, "GET / HTTP/1", 12, MSG_NOSIGNAL) == 12) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kEventWaitMs) != 1) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            closed = true;
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    return closed;
}

struct FloodResult {
    int closed = 0;  // connections the agent closed
    std::chrono::steady_clock::duration took{};
};

// Floods the agent with kFloodConnections such connections, from the sources in turn; `midway`
// runs once half of them have started.
FloodResult Flood(const std::vector<Endpoint>& sources, const Endpoint& to, const std::function<void()>& midway = {}) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> started(0), closed(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i; (i = started.fetch_add(1)) < kFloodConnections;)
                if (SendNoFrame(sources[std::size_t(i) % sources.size()], to)) ++closed;
        });
    if (midway) {
        while (started.load() < kFloodConnections / 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        midway();
    }
    for (auto& t : threads) t.join();
    return FloodResult{closed.load(), std::chrono::steady_clock::now() - start};
}

void ExpectBoundedGrowth(uintmax_t grown, const FloodResult& flood, const std::string& what) {
    EXPECT_EQ(flood.closed, kFloodConnections);
    std::cout << "[ figure   ] the log grew by " << grown << " bytes for " << kFloodConnections << " connections from "
              << what << " in " << std::chrono::duration_cast<std::chrono::seconds>(flood.took).count() << " s"
              << std::endl;
    EXPECT_LE(grown, LogGrowthLimit(flood.took));
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
}

// The local time a log line was written, from its "(2011-Mar-07 09:05:31)".
boost::optional<std::time_t> LineTime(const std::string& line) {
    const std::size_t open = line.find(") (");
    struct tm t = {};
    if (open == std::string::npos || !::strptime(line.c_str() + open + 3, "%Y-%b-%d %H:%M:%S", &t)) return boost::none;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Reports of lines left out name at most 20 addresses within any minute (the report when the
// agent stops included) and fold the rest; one of them at least folds.
void ExpectFoldedReports(const std::string& log) {
    std::istringstream in(log);
    std::vector<std::time_t> named;
    std::size_t folded = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" that had not authenticated") == std::string::npos) continue;
        if (line.find(" other address") != std::string::npos) {
            ++folded;
            continue;
        }
        const boost::optional<std::time_t> at = LineTime(line);
        ASSERT_TRUE(at) << line;
        named.push_back(*at);
    }
    for (std::size_t i = 0; i < named.size(); ++i) {
        const std::size_t within = std::size_t(
            std::count_if(named.begin() + i, named.end(), [&](std::time_t t) { return t < named[i] + 60; }));
        EXPECT_LE(within, 20u) << "addresses named within a minute from line " << i;
    }
    EXPECT_GE(folded, 1u) << log;
}

net::MasterMessage Status(net::CommandResponse::eResponse code) {
    net::MasterMessage m;
    m.mutable_command_response()->set_response(code);
    return m;
}

// Authenticates once and waits for an answer, so that the key files exist and the handshake's
// lines are in the log.
void AuthenticateOnce(kyt::peer::TestPeer& peer) {
    ASSERT_TRUE(peer.Handshake().accepted());
    net::MasterMessage finish;
    finish.mutable_mysql_finish_restore_request()->set_uuid("no-such-instance");
    peer.Send(finish);
    EXPECT_EQ(peer.ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
    peer.Send(Status(net::CommandResponse::REQUEST_FINISHED));
    peer.WaitClosed();
}

}  // namespace

namespace {

// 10,000 connections that send no frame, spread over 240 loopback addresses, against the agent
// `program` started with `args` and `env`, whose start ends with the line `ready`: the log grows
// by at most 64 KiB (more only when they take over a minute), and the report of what was left
// out names at most 20 addresses. A refused allow-list entry, and the refusals of the server's
// known address, are still logged in the midst of it.
void FloodFrom240Addresses(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& ready) {
    ASSERT_TRUE(fs::exists(BuildDir() / program)) << program << " is not built";
    std::vector<Endpoint> sources;
    for (int i = 1; i <= 240; ++i) sources.push_back(EndpointOf("127.0.1." + std::to_string(i)));
    RunningAgent agent("PidFile = kyt.pid\n", args, true, program, env);
    ASSERT_TRUE(ready.empty() || agent.WaitForLog(ready)) << agent.Log();
    AuthenticateOnce(*agent.Connect());
    const uintmax_t before = LogBytes(agent.base() / "log");

    // An entry another user owns, met by the one handshake that searches the list.
    const fs::path planted = agent.base() / "conf" / "server.allow" / "planted.pem";
    WriteFile(planted, "not root's\n");
    ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
    kyt::peer::PeerKeyPair stranger(agent.base() / "stranger-keys");
    const int kServerRefusals = 3;
    const FloodResult flood = Flood(sources, EndpointOf("127.0.0.1", agent.port()), [&] {
        HandshakeOptions unknown;
        unknown.publicKeyPem = stranger.publicKeyPem();
        // A held connection may be closed for a newcomer: try again until refused.
        bool refused = false;
        for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
            kyt::peer::TestPeer peer(agent.keyDir());
            peer.Connect("127.0.0.1", agent.port(), kyt::peer::kPeerTimeout, "127.0.2.1");
            refused = peer.Handshake(unknown).outcome == HandshakeOutcome::RejectedKey;
        }
        EXPECT_TRUE(refused) << "the stranger was never refused";
        // The server's address is known since it authenticated: its refusals are charged to it
        // alone, never to the total the flood spends.
        HandshakeOptions badKey;
        badKey.publicKeyPem = "no key";
        for (int i = 0; i < kServerRefusals; ++i) {
            auto peer = agent.Connect();
            peer->Handshake(badKey);
            EXPECT_TRUE(peer->WaitClosed());
        }
    });
    EXPECT_EQ(agent.Stop(), 0);  // what was left out is told at the end
    ExpectBoundedGrowth(LogBytes(agent.base() / "log") - before, flood, "240 addresses");
    const std::string log = agent.Log();
    ExpectFoldedReports(log);
    EXPECT_EQ(LinesWith(log, "Refusing allow list entry " + planted.string()).size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "Closing connection: error reading server public key").size(), size_t(kServerRefusals));
}

}  // namespace

TEST(LogFlood, GarbageFrom240AddressesGrowsTheLogBy64KiBAtMost) {
    KYT_REQUIRE_ROOT();
    TempDir work("kyt-emu-work");
    FloodFrom240Addresses("tools/emu/kyt-agent-emu", {}, {"KYT_EMU_WORKDIR=" + work.path().string()},
                          "Change tracking started.");
}

TEST(LogFlood, GarbageFrom240AddressesGrowsTheLogBy64KiBAtMostInDeveloperMode) {
    KYT_REQUIRE_ROOT();
    FloodFrom240Addresses("control/kyt-agent", {"-x"}, {}, "");
}

namespace {

// Raises the loopback interface of the calling thread's network namespace and gives it the
// IPv6 addresses, each with a /64.
void LoopbackWith(const std::vector<std::string>& addresses) {
    const int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd4 >= 0 && ::ioctl(fd4, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd4, SIOCSIFFLAGS, &ifr) == 0);
    const int err = errno;
    if (fd4 >= 0) ::close(fd4);
    if (!up) throw std::runtime_error("raising lo: " + std::string(std::strerror(err)));
    struct {
        in6_addr addr;
        uint32_t prefixLength;
        int ifindex;
    } request{};
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6 < 0) throw std::runtime_error("no IPv6: " + std::string(std::strerror(errno)));
    for (const std::string& a : addresses) {
        ::inet_pton(AF_INET6, a.c_str(), &request.addr);
        request.prefixLength = 64;
        request.ifindex = int(::if_nametoindex("lo"));
        if (::ioctl(fd6, SIOCSIFADDR, &request) != 0) {
            const int e = errno;
            ::close(fd6);
            throw std::runtime_error("adding " + a + ": " + std::strerror(e));
        }
    }
    ::close(fd6);
}

}  // namespace

// The same flood from 256 /64s of one /48, in a network namespace of the test's own (the
// agent, listening on ::1, and the client both run in it): the log grows as little.
TEST(LogFlood, GarbageFrom256Slash64sOfOneSlash48GrowsTheLogBy64KiBAtMost) {
    KYT_REQUIRE_ROOT();
    // Everything runs on a thread that leaves the test's network namespace for a new one; the
    // namespace goes when that thread and the agent have ended.
    std::thread([] {
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> addresses;
        std::vector<Endpoint> sources;
        for (int i = 0; i < 256; ++i) {
            char a[64];
            std::snprintf(a, sizeof a, "fd00:4b59:7a:%x::1", i);
            addresses.push_back(a);
            sources.push_back(EndpointOf(a));
        }
        try {
            LoopbackWith(addresses);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return;
        }
        TempDir base("kyt-agent-v6");
        fs::create_directories(base / "bin");
        fs::create_directories(base / "conf");
        const unsigned short port = 1167;  // the namespace's own
        WriteFile(base / "conf" / "agent_config", "BindTo = ::1\nLocalPort = " + std::to_string(port) + "\n");
        const fs::path keys = base / "peer-keys";
        kyt::peer::PeerKeyPair(keys).InstallPublicKey(base / "conf" / "server.allow");
        ChildProcess agent({(BuildDir() / "control" / "kyt-agent").string(), "-x"}, base / "bin", base / "stdout",
                           base / "stderr");
        kyt::peer::TestPeer peer(keys);
        try {
            peer.ConnectWhenListening("::1", port);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << ReadFile(base / "stdout") << ReadFile(base / "stderr");
            return;
        }
        AuthenticateOnce(peer);
        const uintmax_t before = LogBytes(base / "log");
        const FloodResult flood = Flood(sources, EndpointOf("::1", port));
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(kAgentWaitMs), 0);
        ExpectBoundedGrowth(LogBytes(base / "log") - before, flood, "256 /64s of one /48");
        const std::string log = ReadFile(base / "log" / "kyt.log");
        ExpectFoldedReports(log);
        EXPECT_FALSE(LinesWith(log, "fd00:4b59:7a:").empty()) << "sources are named by their /64s";
    }).join();
}

// With debug lines on, 200 successful handshakes from one address within a minute, then each
// kind of refusal from that address: every refusal line is in the log.
TEST(LogFlood, EveryRefusalIsLoggedAfter200HandshakesFromItsAddress) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent;  // developer mode: debug lines
    kyt::peer::PeerKeyPair stranger(agent.base() / "stranger-keys");
    std::atomic<int> accepted(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto peer = agent.Connect();
                if (!peer->Handshake().accepted()) continue;
                ++accepted;
                peer->Send(Status(net::CommandResponse::REQUEST_FINISHED));
                peer->WaitClosed();
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 200);

    using Step = std::function<void(kyt::peer::TestPeer&)>;
    const auto handshake = [](std::function<void(HandshakeOptions&)> set) {
        return [set](kyt::peer::TestPeer& peer) {
            HandshakeOptions o;
            set(o);
            peer.Handshake(o);
        };
    };
    const auto afterAgentStatus = [](std::function<void(kyt::peer::TestPeer&)> then) {
        return [then](kyt::peer::TestPeer& peer) {
            HandshakeOptions stop;
            stop.stopAfterAgentStatus = true;
            peer.Handshake(stop);
            then(peer);
        };
    };
    const std::string strangerKey = stranger.publicKeyPem();
    const struct {
        const char* name;
        Step step;
        const char* severity;
        std::string text;
    } refusals[] = {
        {"a key in no allow list", handshake([&](HandshakeOptions& o) { o.publicKeyPem = strangerKey; }), "(WARN) ",
         "Rejecting backup server (127.0.0.1) since its public key is not in our allow list"},
        {"a key that does not parse", handshake([](HandshakeOptions& o) { o.publicKeyPem = "no key"; }), "(INFO) ",
         "Closing connection: error reading server public key"},
        {"an old protocol", handshake([](HandshakeOptions& o) { o.protocolVersion = 0x0001001F; }), "(INFO) ",
         "Closing connection: KYT Server protocol version is incompatible."},
        {"an oversized frame", afterAgentStatus([](kyt::peer::TestPeer& p) { p.SendFillerFrame(16385); }), "(INFO) ",
         "Closing connection: Received network message of size ( 16385/0x4001 ) which is greater than maximum "
         "allowed size ( 16384/0x4000 )"},
        {"no host status",
         afterAgentStatus([](kyt::peer::TestPeer& p) { p.Send(Status(net::CommandResponse::REQUEST_OK)); }),
         "(INFO) ", "Closing connection: Protocol version mismatch"},
        {"the server refuses the agent",
         afterAgentStatus([](kyt::peer::TestPeer& p) {
             net::MasterMessage m;
             m.mutable_auth_response()->set_status(net::AuthResponse::RejectedKey);
             p.Send(m);
         }),
         "(WARN) ", "Server has rejected public key for agent"},
        {"an encrypted message first",
         afterAgentStatus([](kyt::peer::TestPeer& p) {
             net::MasterMessage m;
             m.mutable_encrypted_message()->set_data(std::string(24, 'x'));
             p.Send(m);
         }),
         "(INFO) ", "Closing connection: Received encrypted message but authentication has not occurred"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto peer = agent.Connect();
        r.step(*peer);
        EXPECT_TRUE(peer->WaitClosed());
    }
    EXPECT_EQ(agent.Stop(), 0);  // every connection's lines are written by then
    const std::string log = agent.Log();
    for (const auto& r : refusals) {
        const auto lines = LinesWith(log, r.text);
        EXPECT_EQ(lines.size(), 1u) << r.name;
        for (const auto& l : lines) EXPECT_EQ(l.rfind(r.severity, 0), 0u) << l;
    }
}
