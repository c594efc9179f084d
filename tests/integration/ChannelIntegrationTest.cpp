// The agent's channel end to end: handshake, receive limits, dispatch, the connection
// limit and shutdown, against the real kyt-agent binary.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/integration/AgentFixture.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::HandshakeOptions;
using kyt::peer::HandshakeOutcome;

namespace {

// The uuids passed here belong to no instance, so the expected reply is REQUEST_ERROR. That makes
// this request a cheap probe that the agent still reads, dispatches and answers on a connection.
net::MasterMessage MysqlFinish(const std::string& uuid) {
    net::MasterMessage m;
    m.mutable_mysql_finish_restore_request()->set_uuid(uuid);
    return m;
}

// Builds a message that carries a bare response code and no request. The tests send REQUEST_OK to
// show that it draws no reply, and REQUEST_FINISHED to end a connection from the server's side.
net::MasterMessage Status(net::CommandResponse::eResponse code) {
    net::MasterMessage m;
    m.mutable_command_response()->set_response(code);
    return m;
}

// A request that fails on any host: the partition-table update of a disk that does not exist.
net::MasterMessage FailingRequest() {
    net::MasterMessage m;
    m.mutable_update_partitions_request()->set_target_device_path("/dev/kyt-no-such-disk");
    return m;
}

}  // namespace

TEST(ChannelIntegration, Handshakes) {
    KYT_REQUIRE_ROOT();
    // One row is one fresh agent and one handshake. The number of `args` carries meaning: the loop
    // takes more than one argument to mean recovery mode, so a row with a second option other than
    // -r would fail its recoveryMode check.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool keyInServerAllow;
        bool keyInBackupAllow;
        HandshakeOptions options;
        HandshakeOutcome outcome;
        bool closedAfter;
        std::string logText;
    };
    HandshakeOptions plain, challenge, notices, oldVersion, newVersion, wrong, recovery;
    challenge.issueChallenge = true;
    notices.statusNotices = 2;
    // The agent reports 0x00010020 below, so 0x0001001F is the version just under it and must be
    // turned away, while 0x00020000 is above it and must be accepted.
    oldVersion.protocolVersion = 0x0001001F;
    newVersion.protocolVersion = 0x00020000;
    wrong.answerWrongly = true;
    recovery.expectRecovery = true;
    const Case cases[] = {
        {"plain", {"-x"}, true, false, plain, HandshakeOutcome::Accepted, false, ""},
        {"server challenge", {"-x"}, true, false, challenge, HandshakeOutcome::Accepted, false, ""},
        {"status notices first", {"-x"}, true, false, notices, HandshakeOutcome::Accepted, false, ""},
        {"backup allow list", {"-x"}, false, true, plain, HandshakeOutcome::Accepted, false, ""},
        {"newer protocol", {"-x"}, true, false, newVersion, HandshakeOutcome::Accepted, false, ""},
        {"unknown key", {"-x"}, false, false, plain, HandshakeOutcome::RejectedKey, true,
         "since its public key is not in our allow list"},
        {"old protocol", {"-x"}, true, false, oldVersion, HandshakeOutcome::Closed, true,
         "KYT Server protocol version is incompatible."},
        {"wrong challenge answer", {"-x"}, true, false, wrong, HandshakeOutcome::Rejected, true, ""},
        {"recovery mode skips the key check", {"-x", "-r"}, false, false, recovery, HandshakeOutcome::Accepted, false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own agent and base directory, so a key or a log line from an earlier
        // row cannot satisfy a later one. The "unknown key" row relies on the fixture leaving both
        // lists without the peer's key.
        RunningAgent agent("", c.args, false);
        kyt::peer::PeerKeyPair keys(agent.keyDir());
        // The key has to be in its list before the handshake, since that is when the agent looks
        // it up. At most one list gets it per row, which shows that either list is enough on its
        // own.
        if (c.keyInServerAllow) keys.InstallPublicKey(agent.base() / "conf" / "server.allow");
        if (c.keyInBackupAllow) keys.InstallPublicKey(agent.base() / "db" / "backup.allow");
        auto peer = agent.Connect();
        const auto r = peer->Handshake(c.options);
        EXPECT_EQ(r.outcome, c.outcome) << r.describe() << "\n" << agent.Log();
        if (c.outcome == HandshakeOutcome::Accepted) {
            EXPECT_EQ(r.agentStatus.version().proto_version(), 0x00010020u);
            EXPECT_EQ(r.agentStatus.version().os_type(), 1);
            // {"-x"} has size 1 and expects false; {"-x", "-r"} has size 2 and expects true.
            EXPECT_EQ(r.recoveryMode, c.args.size() > 1);
            if (c.options.issueChallenge) {
                // An answer that never came has no value and counts as a mismatch, so the agent
                // cannot pass by ignoring the challenge.
                EXPECT_TRUE(r.agentAnswerMatched.value_or(false));
            }
            EXPECT_TRUE(peer->Idle()) << "an accepted connection stays open";
        }
        if (c.closedAfter) {
            EXPECT_TRUE(peer->WaitClosed(kyt::peer::kPeerTimeout));
        }
        if (!c.logText.empty()) {
            // The agent is a separate process that writes its log in its own time, so the text is
            // waited for instead of being looked up once.
            EXPECT_TRUE(agent.WaitForLog(c.logText)) << agent.Log();
        }
    }
}

TEST(ChannelIntegration, AllowListsAreCreatedPrivate) {
    KYT_REQUIRE_ROOT();
    // Started with an open file-creation mask, as from a careless shell.
    RunningAgent agent("", {"-x"}, false, "control/kyt-agent", {}, 0);
    auto peer = agent.Connect();
    // The rejection shows that the lists hold no key yet. The handshake also has to come first
    // because it is what makes the agent create the keys and lists examined below.
    EXPECT_EQ(peer->Handshake().outcome, HandshakeOutcome::RejectedKey);
    for (const fs::path& dir : {agent.base() / "conf" / "server.allow", agent.base() / "db",
                                agent.base() / "db" / "backup.allow", agent.base() / "log"}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        // The mask 07777 keeps the set-id and sticky bits as well as the nine permission bits, so
        // the mode must be exactly 0700. With a creation mask of 0, a directory made with the
        // usual 0777 would show up here.
        EXPECT_EQ(fs::status(dir).permissions() & 07777, 0700) << dir;
    }
    EXPECT_EQ(fs::status(agent.base() / "log" / "kyt.log").permissions() & 07777, 0640);
    EXPECT_EQ(fs::status(agent.base() / "conf" / "agent-rsa.key").permissions() & 07777, 0400);
    EXPECT_EQ(fs::status(agent.base() / "conf" / "agent-backup.key").permissions() & 07777, 0400);

    // Another user cannot put a list of their own in place of the agent's.
    fs::permissions(agent.base(), fs::perms(0755));
    // The base was just opened to 0755 so that uid 65534 can reach db. What stops the rename is
    // then the 0700 mode of db itself and not a closed parent.
    const RunResult swap = kyt::test::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mv",
                                (agent.base() / "db" / "backup.allow").string(),
                                (agent.base() / "db" / "old.allow").string()});
    EXPECT_NE(swap.status, 0);
    // A nonzero status can come from any failure of the command, so the directory is checked as
    // well.
    EXPECT_TRUE(fs::is_directory(agent.base() / "db" / "backup.allow"));
}

// A list, or a key in it, that another user could have put in place or changed
// authenticates nobody; the other list is still searched.
TEST(ChannelIntegration, AllowListsOtherUsersCouldChangeAreRefused) {
    KYT_REQUIRE_ROOT();
    const uid_t other = 65534;
    struct Case {
        std::string name;
        // Puts the peer's key where the case says (the lists exist, empty and root's, before).
        std::function<void(RunningAgent&, const kyt::peer::PeerKeyPair&)> place;
        HandshakeOutcome outcome;
        std::string logText;
    };
    // The pointer belongs to the path passed in, often a temporary such as `a.base() / "db"`. It
    // lasts until the end of the full expression, which covers the chmod or chown call around it;
    // storing it for later use would leave it dangling.
    auto path = [](const fs::path& p) { return p.c_str(); };
    const Case cases[] = {
        {"a root-only list",
         [](RunningAgent& a, const kyt::peer::PeerKeyPair& k) { k.InstallPublicKey(a.base() / "db" / "backup.allow"); },
         HandshakeOutcome::Accepted, ""},
        {"db writable by others",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             // The list and the key keep their proper owner and modes; only the parent directory
             // changes. It matters because whoever can write db can rename backup.allow away and
             // put another directory under that name.
             k.InstallPublicKey(a.base() / "db" / "backup.allow");
             ::chmod(path(a.base() / "db"), 0777);
         },
         HandshakeOutcome::RejectedKey, "Refusing allow list "},
        {"backup.allow replaced by another user's directory",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             // Moving the agent's own list aside frees the name. The list now found there, and the
             // key in it, are then handed to uid 65534, as if that user had made both.
             fs::rename(a.base() / "db" / "backup.allow", a.base() / "db" / "old.allow");
             const fs::path key = k.InstallPublicKey(a.base() / "db" / "backup.allow");
             ::chown(path(a.base() / "db" / "backup.allow"), other, other);
             ::chown(path(key), other, other);
         },
         HandshakeOutcome::RejectedKey, "is owned by another user"},
        {"conf writable by the group",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             // Here the parent is writable by its group alone (0775), so this row fails if the
             // agent looks just at the bits for others.
             k.InstallPublicKey(a.base() / "conf" / "server.allow");
             ::chmod(path(a.base() / "conf"), 0775);
         },
         HandshakeOutcome::RejectedKey, "Refusing allow list "},
        {"a key file of another user's",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             ::chown(path(k.InstallPublicKey(a.base() / "conf" / "server.allow")), other, other);
         },
         HandshakeOutcome::RejectedKey, "Refusing allow list entry "},
        {"a key file writable by others",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             ::chmod(path(k.InstallPublicKey(a.base() / "conf" / "server.allow")), 0666);
         },
         HandshakeOutcome::RejectedKey, "Refusing allow list entry "},
        {"a link to a key in a directory others can write",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             fs::create_directories(a.base() / "open");
             ::chmod(path(a.base() / "open"), 0777);
             // The link sits in root's own list and the key file keeps its owner. What has to
             // cause the refusal is the 0777 directory that holds the link's target, so the agent
             // must look beyond the link.
             const fs::path key = k.InstallPublicKey(a.base() / "open");
             fs::create_symlink(key, a.base() / "conf" / "server.allow" / "linked.pem");
         },
         HandshakeOutcome::RejectedKey, "Refusing allow list entry "},
        {"a refused list does not stop the other one",
         [&](RunningAgent& a, const kyt::peer::PeerKeyPair& k) {
             ::chmod(path(a.base() / "conf" / "server.allow"), 0777);
             // The peer's key is in backup.allow alone, so acceptance together with the "Refusing
             // allow list" line proves both halves: server.allow was turned down, and the search
             // went on.
             k.InstallPublicKey(a.base() / "db" / "backup.allow");
         },
         HandshakeOutcome::Accepted, "Refusing allow list "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningAgent agent("", {"-x"}, false);
        kyt::peer::PeerKeyPair keys(agent.keyDir());
        // A first, rejected handshake makes the agent's keys and both lists.
        EXPECT_EQ(agent.Connect()->Handshake().outcome, HandshakeOutcome::RejectedKey);
        // The change is made while the agent is running, after it has already turned this key
        // away. The accepting rows therefore pass only if the lists are read again for the new
        // connection.
        c.place(agent, keys);
        auto peer = agent.Connect();
        const auto r = peer->Handshake();
        EXPECT_EQ(r.outcome, c.outcome) << r.describe() << "\n" << agent.Log();
        if (!c.logText.empty()) {
            EXPECT_TRUE(agent.WaitForLog(c.logText)) << agent.Log();
        }
    }
}

TEST(ChannelIntegration, AgentKeyFilesOtherUsersCouldChangeAreNeitherUsedNorReplaced) {
    KYT_REQUIRE_ROOT();
    // Declared outside the inner scope so that the copied keys outlive the first agent, which is
    // gone before the second base is built.
    TempDir keys("kyt-agent-keys");
    {
        RunningAgent agent;
        agent.ConnectAuthenticated();  // the key files are made
        for (const char* name : {"agent-rsa.key", "agent-rsa_public.key", "agent-backup.key"})
            fs::copy_file(agent.base() / "conf" / name, keys / name);
    }
    // A base holding those files, the private key another user's, before the agent starts
    // (it loads its keys at the first connection, its own probe included).
    TempDir base("kyt-agent");
    // Just bin and conf are prepared; the log directory read further down is made by the agent
    // itself.
    fs::create_directories(base / "bin");
    fs::create_directories(base / "conf");
    for (const char* name : {"agent-rsa.key", "agent-rsa_public.key", "agent-backup.key"})
        fs::copy_file(keys / name, base / "conf" / name);
    const fs::path key = base / "conf" / "agent-rsa.key";
    // The change of owner is the condition under test, so the test stops if it fails; the agent
    // would otherwise load the key as usual.
    ASSERT_EQ(0, ::chown(key.c_str(), 65534, 65534));
    const std::string before = ReadFile(key);
    const unsigned short port = kyt::peer::PeerSocketStream::FreeLoopbackPort();
    WriteFile(base / "conf" / "agent_config", "BindTo = 127.0.0.1\nLocalPort = " + std::to_string(port) + "\n");
    // With the peer's key in the allow list, a failed handshake cannot be put down to an unknown
    // peer. TestPeer below is given the same peer-keys directory, so this line has to run before
    // it.
    kyt::peer::PeerKeyPair(base / "peer-keys").InstallPublicKey(base / "conf" / "server.allow");
    ChildProcess agent({(BuildDir() / "control" / "kyt-agent").string(), "-x"}, base / "bin", base / "out",
                       base / "err");
    kyt::peer::TestPeer peer(base / "peer-keys");
    // Nobody listens on the port until the agent has started, and Connect throws until then.
    // Turning the exception into false lets WaitFor try again; the attempt that succeeds leaves
    // `peer` connected for the handshake.
    ASSERT_TRUE(WaitFor(
        [&] {
            try {
                peer.Connect("127.0.0.1", port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        kAgentWaitMs))
        << ReadFile(base / "out") << ReadFile(base / "err");
    // Closed, not RejectedKey: the agent gives up over its own key and never gets to judge the
    // peer's.
    const auto r = peer.Handshake();
    EXPECT_EQ(r.outcome, HandshakeOutcome::Closed) << r.describe();
    const fs::path log = base / "log" / "kyt.log";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("refusing key file " + key.string()) != std::string::npos; },
                        kAgentWaitMs))
        << ReadFile(log);
    // Neither a log line about new keys nor a changed file may appear. Quietly replacing the key
    // would change the agent's identity, so it must be left byte for byte as it was.
    EXPECT_EQ(ReadFile(log).find("generating new"), std::string::npos) << ReadFile(log);
    EXPECT_EQ(ReadFile(key), before);
    agent.Signal(SIGTERM);
    // Refusing the key ends the connection but not the process: the agent is still there to take
    // SIGTERM and exits with 0.
    EXPECT_EQ(agent.Wait(kAgentWaitMs), 0);
}

TEST(ChannelIntegration, ReceiveLimits) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent;
    {
        // Before authentication a frame over 16384 bytes ends the connection.
        auto peer = agent.Connect();
        HandshakeOptions stop;
        // Breaking off after the agent's status leaves a live connection that has not
        // authenticated, which is the state the lower limit applies to.
        stop.stopAfterAgentStatus = true;
        peer->Handshake(stop);
        // 16385 is 16384 + 1, the smallest size that must be refused; the log shows the same pair
        // in hex as 0x4001 and 0x4000.
        peer->SendFillerFrame(16385);
        EXPECT_TRUE(peer->WaitClosed(kyt::peer::kPeerTimeout));
        EXPECT_TRUE(agent.WaitForLog("Received network message of size ( 16385/0x4001 ) which is greater than maximum "
                                     "allowed size ( 16384/0x4000 )"))
            << agent.Log();
    }
    {
        // After it, frames up to 262144 bytes are read (this one carries no request).
        auto peer = agent.ConnectAuthenticated();
        peer->SendFillerFrame(200000);
        // 262144 is 256 * 1024, the limit itself, and must still be read. The reply to the request
        // that follows proves that both large frames were consumed in full and the stream is still
        // in step; one byte more, 262145, then ends the connection.
        peer->SendFillerFrame(262144);
        peer->Send(MysqlFinish("after-large-frames"));
        EXPECT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
        peer->SendFillerFrame(262145);
        EXPECT_TRUE(peer->WaitClosed(kyt::peer::kPeerTimeout));
    }
}

TEST(ChannelIntegration, DispatchOfRequestsAndOtherMessages) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent;
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        auto peer = agent.ConnectAuthenticated();
        // Messages that carry no request are ignored: no reply.
        peer->Send(Status(net::CommandResponse::REQUEST_OK), encrypt);
        peer->Send(net::MasterMessage(), encrypt);
        // Both passes share one agent and one log. A different uuid in each pass keeps the second
        // wait for the "no such UUID exists" line from being met by the line of the first.
        const std::string uuid = encrypt ? "8c2b2f7e-0000-4000-8000-000000000002" : "no-such-instance";
        peer->Send(MysqlFinish(uuid), encrypt);
        const auto got = peer->ReceiveResponse();
        // Three messages were sent and one may be answered. A reply to the bare status or to the
        // empty message would raise the count.
        ASSERT_EQ(got.messages.size(), 1u) << "only the finish request was answered";
        EXPECT_EQ(got.last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
        EXPECT_TRUE(agent.WaitForLog("(ERROR) ")) << agent.Log();
        EXPECT_TRUE(agent.WaitForLog("Server requested shutdown of secondary mysql instance, uuid = " + uuid +
                                     ", but no such UUID exists"))
            << agent.Log();

        // A request whose handler fails answers REQUEST_ERROR, its error line reaches us,
        // and the connection reads on.
        peer->Send(FailingRequest(), encrypt);
        const auto failed = peer->ReceiveResponse();
        EXPECT_EQ(failed.last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
        peer->Send(MysqlFinish(uuid), encrypt);
        EXPECT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_ERROR);

        // REQUEST_FINISHED ends the connection without a reply.
        peer->Send(Status(net::CommandResponse::REQUEST_FINISHED), encrypt);
        // Collects whatever arrives before the close, so that a late reply to REQUEST_FINISHED is
        // noticed and not thrown away with the connection.
        std::vector<net::MasterMessage> after;
        EXPECT_TRUE(peer->WaitClosed(kyt::peer::kPeerTimeout, &after));
        EXPECT_TRUE(after.empty());
    }
}

TEST(ChannelIntegration, RequestLogLinesReachTheServer) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();
    // Taken before the request is sent. The agent runs on this host and shares its clock, so the
    // line's time must lie between this value and the time after receipt, both in whole seconds.
    const uint64_t before = uint64_t(std::time(nullptr));
    peer->Send(FailingRequest());
    const auto response = peer->ReceiveResponse();
    EXPECT_EQ(response.last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
    // The handler answers REQUEST_ERROR first; the wrapper's error line follows.
    const auto got = peer->ReceiveLog(net::LogMessage::Error, "An exception occurred during the request. ");
    const net::LogMessage& line = got.logs.back();
    EXPECT_EQ(line.severity(), net::LogMessage::Error);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the line begins with this text.
    EXPECT_EQ(line.message().rfind("An exception occurred during the request. ", 0), 0u) << line.message();
    EXPECT_EQ(line.message().back(), '\n');
    EXPECT_GE(line.epoch_utc(), before);
    EXPECT_LE(line.epoch_utc(), uint64_t(std::time(nullptr)));
    // Goes over the lines that came before the awaited one too, since a debug line could arrive
    // ahead of it.
    for (const auto& l : got.logs) EXPECT_NE(l.severity(), net::LogMessage::Trace) << "debug lines stay local";
}

TEST(ChannelIntegration, ConnectionLimitAdmitsMaximumPlusOne) {
    KYT_REQUIRE_ROOT();
    // With a maximum of 1 the agent serves 1 + 1 = 2 connections, so the first two authenticate
    // and the third has to wait.
    RunningAgent agent("MaximumNetworkConnections = 1\n");
    auto first = agent.ConnectAuthenticated();
    auto second = agent.ConnectAuthenticated();
    // A third is accepted by the kernel but not served until a slot frees.
    auto third = agent.Connect(std::chrono::milliseconds(1500));
    EXPECT_EQ(third->Handshake().outcome, HandshakeOutcome::TimedOut);
    first->Send(Status(net::CommandResponse::REQUEST_FINISHED));
    EXPECT_TRUE(first->WaitClosed(kyt::peer::kPeerTimeout));
    // The short 1500 ms was there to make the expected time-out quick. The slot takes a while to
    // become free, so the retry on the same socket needs the normal, longer wait.
    third->SetTimeout(kyt::peer::kPeerTimeout);
    EXPECT_TRUE(third->Handshake().accepted());
}

// The handshake has 20 seconds from the greeting, whatever `Timeout` says; an authenticated
// connection has no read time-out. (The listener's own test runs the deadline short.)
TEST(ChannelIntegration, UnauthenticatedConnectionsAreClosedAtTheHandshakeDeadline) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent("Timeout = 1\n");
    auto idle = agent.Connect();
    HandshakeOptions stop;
    stop.stopAfterAgentStatus = true;
    idle->Handshake(stop);
    // Opened before the sleep, so this connection sits idle for longer than the other one lasts
    // and shows that authentication lifts the deadline.
    auto authenticated = agent.ConnectAuthenticated();
    // Well inside the deadline and well past `Timeout`: still open.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(idle->Idle()) << agent.Log();
    // The wait has to cover what is left of the deadline: about 20 - 4 = 16 seconds.
    EXPECT_TRUE(idle->WaitClosed(kyt::peer::kPeerTimeout));
    EXPECT_TRUE(agent.WaitForLog("Closing a connection that did not authenticate within 20 seconds")) << agent.Log();
    EXPECT_TRUE(authenticated->Idle()) << "authenticated connections have no read time-out";
}

namespace {

// Bytes of the agent's log files.
uintmax_t LogBytes(const fs::path& logDir) {
    // Matches by prefix, so a log file set aside under a longer name beginning with kyt.log still
    // counts and does not make the growth look smaller.
    uintmax_t total = 0;
    for (fs::directory_iterator it(logDir), end; it != end; ++it)
        if (it->path().filename().string().rfind("kyt.log", 0) == 0) total += fs::file_size(it->path());
    return total;
}

// Connects from 127.0.0.1, sends 12 bytes that are no frame, and reads until the agent closes.
bool SendNoFrame(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool closed = false;
    // The text is exactly 12 bytes and a shorter send counts as failure. MSG_NOSIGNAL turns a
    // write to an already closed connection into an error; without it SIGPIPE would end the test
    // process.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, "GET / HTTP/1", 12, MSG_NOSIGNAL) == 12) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Two minutes without data or a close, or a failed poll, gives up with `closed` still
            // false, and the test's final count then falls short.
            if (::poll(&p, 1, 120000) != 1) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Whatever the agent sends is read and dropped, and an interrupted read is repeated.
            // End of stream (0) and other errors, such as a reset, both mean that the agent has
            // closed.
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            closed = true;
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    return closed;
}

}  // namespace

// Lines about connections that have not authenticated have a budget per address: 10,000 such
// connections add a few tens of KiB to the log, and one line tells how many lines were left
// out. Lines after a handshake, from the same address in the middle of it all, are all written.
TEST(ChannelIntegration, ConnectionsThatDoNotAuthenticateCannotFillTheLog) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent;  // developer mode: debug lines too
    // A first authenticated connection puts the start-up lines and one full connection's lines
    // into the baseline. Waiting for "Connection closed" makes sure they are written before the
    // size is taken.
    agent.ConnectAuthenticated()->Send(Status(net::CommandResponse::REQUEST_FINISHED));
    ASSERT_TRUE(agent.WaitForLog("Connection closed"));
    const uintmax_t before = LogBytes(agent.base() / "log");

    const int kConnections = 10000, kThreads = 4;
    std::atomic<int> started(0), closed(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // fetch_add returns the value before the increment, so the threads draw the numbers 0
            // to 9999 once each and exactly 10000 connections are made. Each of the 4 threads then
            // draws one number too many and stops, leaving the counter at 10004.
            while (started.fetch_add(1) < kConnections)
                if (SendNoFrame(agent.port())) ++closed;
        });
    while (started.load() < kConnections / 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Half of the connections have been started by now and the threads are still running, so this
    // handshake and request compete with them from the same address.
    auto server = agent.ConnectAuthenticated();
    const std::string uuid = "amid-a-flood";
    server->Send(MysqlFinish(uuid));
    EXPECT_EQ(server->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
    // The count of closed connections is final only after the join.
    for (auto& t : threads) t.join();
    EXPECT_EQ(closed.load(), kConnections);
    // 64 * 1024 = 65536 bytes over 10000 connections is about 6.5 bytes each, so even one short
    // line per connection would break the limit.
    const uintmax_t limit = 64 * 1024;
    ASSERT_LE(LogBytes(agent.base() / "log") - before, limit);

    // The summary line comes some time after the connections, hence the long wait of 150000 ms.
    // The growth is then measured again, with that line included.
    EXPECT_TRUE(agent.WaitForLog("log lines about connections from 127.0.0.1 that had not authenticated", 150000));
    const uintmax_t grown = LogBytes(agent.base() / "log") - before;
    std::cout << "[ figure   ] the log grew by " << grown << " bytes for " << kConnections << " connections"
              << std::endl;
    EXPECT_LE(grown, limit);
    const std::string log = agent.Log();
    EXPECT_NE(log.find("Closing connection: "), std::string::npos) << "lines within the budget are written";
    EXPECT_NE(log.find("Connection authenticated...  Waiting for command..."), std::string::npos);
    // The finish request sent amid the flood is the only one in this test, so this text proves
    // that its line was not held back by the budget.
    EXPECT_NE(log.find("no such UUID exists"), std::string::npos);
}

TEST(ChannelIntegration, SigtermWithOpenConnectionsEndsPromptly) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent("MaximumNetworkConnections = 1\n");
    auto authenticated = agent.ConnectAuthenticated();
    auto unauthenticated = agent.Connect();
    HandshakeOptions stop;
    stop.stopAfterAgentStatus = true;
    unauthenticated->Handshake(stop);
    auto waiting = agent.Connect();  // all slots taken: held ungreeted
    // The unauthenticated connection is moments old here and has nearly all of its 20 seconds
    // left. A shutdown that waited for that deadline would miss the 15-second bound below.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    // The listener looks every second; the unauthenticated connection's handshake deadline
    // is 20 seconds away.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // One second is enough because the agent has already exited, and the kernel closes the sockets
    // of a process that ends.
    EXPECT_TRUE(authenticated->WaitClosed(std::chrono::seconds(1)));
}

TEST(ChannelIntegration, AddressInUseEndsInOrder) {
    KYT_REQUIRE_ROOT();
    RunningAgent first;
    TempDir base("kyt-second");
    fs::create_directories(base / "bin");
    fs::create_directories(base / "conf");
    // The second agent has a base of its own but the address and port the first is listening on,
    // so the conflict is confined to the bind.
    WriteFile(base / "conf" / "agent_config", "BindTo = 127.0.0.1\nLocalPort = " + std::to_string(first.port()) + "\n");
    ChildProcess second({(BuildDir() / "control" / "kyt-agent").string(), "-x"}, base / "bin", base / "out",
                        base / "err");
    EXPECT_EQ(second.Wait(kAgentWaitMs), 0) << ReadFile(base / "err");
    // Wait has returned, so the log is complete and can be read once without polling.
    const std::string log = ReadFile(base / "log" / "kyt.log");
    EXPECT_NE(log.find("(ERROR) "), std::string::npos) << log;
    EXPECT_NE(log.find("Exceptions: "), std::string::npos) << log;
    EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
    EXPECT_TRUE(first.ConnectAuthenticated()->Idle()) << "the first agent still serves";
}

// Root's allow list links to a key in a sticky directory everyone can write, and that key is
// gone. A local user who puts a key of their own there and takes it away again, over and
// over, is never let in: the file is judged on the descriptor it is read from.
TEST(ChannelIntegration, AKeyAnotherUserSwapsInBehindALinkIsNeverAccepted) {
    KYT_REQUIRE_ROOT();
    RunningAgent agent("", {"-x"}, false);
    kyt::peer::PeerKeyPair keys(agent.keyDir());
    EXPECT_EQ(agent.Connect()->Handshake().outcome, HandshakeOutcome::RejectedKey);  // makes the lists
    TempDir shared("kyt-shared");
    // Lets uid 65534 pass through to the sticky directory inside, which it could not reach in a
    // private one.
    fs::permissions(shared.path(), fs::perms(0755));
    const fs::path sticky = shared / "sticky";
    fs::create_directory(sticky);
    // Set with chmod because the mode at creation is cut down by the process's creation mask. The
    // sticky bit lets users add files of their own but not remove or rename those of others.
    ASSERT_EQ(0, ::chmod(sticky.c_str(), 01777));
    const fs::path key = sticky / "server.pem";
    // The link dangles at first: a symbolic link can be made before its target exists.
    fs::create_symlink(key, agent.base() / "conf" / "server.allow" / "server.pem");

    // The user: writes the peer's key under another name, renames it into place, removes it.
    const std::string pem = keys.publicKeyPem();
    const std::string keyName = key.string(), draftName = (sticky / "draft").string();
    const pid_t user = ::fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        // The order matters: once the uid is given up, the process no longer has the right to
        // change its groups or gid. _exit leaves without running the test's destructors or exit
        // handlers in the child.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        for (;;) {
            const int fd = ::open(draftName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                const bool written = ::write(fd, pem.data(), pem.size()) == ssize_t(pem.size());
                ::close(fd);
                // A rename replaces the name in one step, so the agent finds either a complete key
                // or none, never half a file. That gives each swap a real chance of being
                // accepted.
                if (written) ::rename(draftName.c_str(), keyName.c_str());
            }
            ::unlink(keyName.c_str());
        }
    }
    // Stops the child when called, and again from the destructor if the test leaves early. Setting
    // pid to -1 makes the second run do nothing, and the guard is essential, since kill with -1
    // would signal every process it may reach.
    struct StopUser {
        pid_t pid;
        void operator()() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~StopUser() { (*this)(); }
    } stopUser{user};

    int attempts = 0, accepted = 0, seenTheirs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        const auto r = agent.Connect()->Handshake();
        ++attempts;
        if (r.outcome == HandshakeOutcome::Accepted) ++accepted;
        struct stat st;
        // Samples the path after each handshake and counts the times the user's file is there.
        // Without at least one sighting, zero accepted handshakes would prove nothing about the
        // swapping.
        if (::stat(keyName.c_str(), &st) == 0 && st.st_uid == 65534) ++seenTheirs;
    }
    EXPECT_EQ(accepted, 0) << "accepted in " << accepted << " of " << attempts << " handshakes";
    EXPECT_GT(seenTheirs, 0) << "the user's key was never seen in place, in " << attempts << " handshakes";

    // The same link to root's own key lets the peer in: it was the owner that kept it out.
    stopUser();
    // The child must be stopped first or it could remove the new file. The old one is removed
    // instead of overwritten because writing into an existing file keeps its owner, uid 65534; a
    // newly created file belongs to root.
    fs::remove(key);
    WriteFile(key, pem);
    EXPECT_EQ(agent.Connect()->Handshake().outcome, HandshakeOutcome::Accepted) << agent.Log().substr(0, 4000);
}
