// The test peer against a fake agent on loopback: every handshake flow, encrypted requests
// opened by the agent's own decryption, the transport's time-outs, raw frames and close
// detection, and the kyt-peer command line.
#include <chrono>
#include <sstream>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "tests/peer/FakeAgent.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/MessagePrinter.h"
#include "tools/peer/TestPeer.h"

using namespace kyt::peer;
using peertest::FakeAgent;
using peertest::FakeAgentConfig;
using peertest::FakeAgentReport;
namespace fs = boost::filesystem;

namespace {

// Shares one agent key pair and one directory across the suite. The peer's keys also live at a
// fixed place there, which lets the command-line test hand the same keys to a separate program.
class PeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new kyt::test::TempDir("kyt-peer");
        s_agentKeys = new PeerKeyPair(s_dir->path() / "agent");
    }
    static void TearDownTestSuite() {
        // The keys were made under the directory, so they are released before it.
        delete s_agentKeys;
        delete s_dir;
    }
    static fs::path peerKeyDir() { return s_dir->path() / "peer"; }

    static kyt::test::TempDir* s_dir;
    static PeerKeyPair* s_agentKeys;
};
kyt::test::TempDir* PeerTest::s_dir = nullptr;
PeerKeyPair* PeerTest::s_agentKeys = nullptr;

// A small request whose uuid comes back in the agent's report, so a test can tell which of its
// requests arrived.
net::MasterMessage MysqlFinish(const std::string& uuid) {
    net::MasterMessage m;
    m.mutable_mysql_finish_restore_request()->set_uuid(uuid);
    return m;
}

// The peer's closing message: the fake agent ends the connection when it gets this.
net::MasterMessage Finished() {
    net::MasterMessage m;
    m.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
    return m;
}

}  // namespace

TEST_F(PeerTest, HandshakeFlows) {
    struct Case {
        const char* name;
        FakeAgentConfig agent;
        HandshakeOptions options;
        HandshakeOutcome outcome;
        // What the fake agent must report as its own result, so each flow is checked from both
        // ends.
        const char* agentResult;
    };
    HandshakeOptions plain;
    HandshakeOptions challenge;
    challenge.issueChallenge = true;
    challenge.statusNotices = 2;
    HandshakeOptions wrong;
    wrong.answerWrongly = true;
    HandshakeOptions old;
    // One below the version 0x00010020 that the peer normally sends, so this is the nearest
    // version the agent must turn away.
    old.protocolVersion = 0x0001001F;
    HandshakeOptions newer;
    newer.protocolVersion = 0x00020000;
    HandshakeOptions recovery;
    recovery.expectRecovery = true;
    FakeAgentConfig normal;
    FakeAgentConfig inRecovery;
    inRecovery.recovery = true;
    inRecovery.allowPeer = false;  // recovery mode skips the key check
    FakeAgentConfig notAllowed;
    notAllowed.allowPeer = false;
    FakeAgentConfig liar;
    liar.answerWrongly = true;

    const Case cases[] = {
        {"normal", normal, plain, HandshakeOutcome::Accepted, "accepted"},
        {"notices and server challenge", normal, challenge, HandshakeOutcome::Accepted, "accepted"},
        {"newer protocol version", normal, newer, HandshakeOutcome::Accepted, "accepted"},
        {"recovery mode", inRecovery, recovery, HandshakeOutcome::Accepted, "recovery"},
        {"key not allowed", notAllowed, plain, HandshakeOutcome::RejectedKey, "rejected key"},
        {"wrong answer to the agent", normal, wrong, HandshakeOutcome::Rejected, "rejected answer"},
        {"agent answers our challenge wrongly", liar, challenge, HandshakeOutcome::AgentRefused, "refused"},
        {"old protocol version", normal, old, HandshakeOutcome::Closed, "old version"},
        {"recovery expected, agent normal", normal, recovery, HandshakeOutcome::Error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer and agent. The peer comes first because the agent is given
        // its public key.
        TestPeer peer(peerKeyDir());
        FakeAgent agent(*s_agentKeys, peer.keys().publicKeyPem(), c.agent);
        peer.Connect("127.0.0.1", agent.port());
        const HandshakeResult r = peer.Handshake(c.options);
        EXPECT_EQ(c.outcome, r.outcome) << r.describe();
        // The peer must report the agent's mode correctly even where the handshake fails, as when
        // recovery was expected and the agent is in normal mode.
        EXPECT_EQ(c.agent.recovery, r.recoveryMode);
        EXPECT_EQ(s_agentKeys->publicKeyPem(), r.agentStatus.public_key());
        if (c.outcome == HandshakeOutcome::Error) peer.Close();  // the agent waits for us
        // The agent has to be the one that hangs up here, so this wait comes before the peer's own
        // Close, which would hide who closed.
        if (c.outcome != HandshakeOutcome::Accepted && c.outcome != HandshakeOutcome::Error) {
            EXPECT_TRUE(peer.WaitClosed(kPeerTimeout)) << "the agent closes after a failed handshake";
        }
        peer.Close();
        const FakeAgentReport report = agent.Join();
        EXPECT_EQ("", report.error);
        EXPECT_EQ(c.agentResult, report.result);
        // The peer broke off part-way in this case, so the rest of the agent's report has nothing
        // fixed to compare with.
        if (c.outcome == HandshakeOutcome::Error) continue;
        EXPECT_EQ(c.options.statusNotices, report.notices);
        EXPECT_EQ(c.options.protocolVersion, report.serverVersion);
        // The agent checks the peer's answer before it takes a challenge, so after a wrong answer
        // it never sees one.
        EXPECT_EQ(c.options.issueChallenge && report.result != "rejected answer", report.serverChallenged);
        // A key is compared only if the agent made one and the peer got far enough to receive it.
        // A refused key or a wrong answer ends the handshake before that.
        if (report.connectionKey && !c.options.answerWrongly && c.agent.allowPeer) {
            // The peer holds exactly the key the agent sealed to it.
            ASSERT_TRUE(peer.ConnectionKey());
            EXPECT_TRUE(*peer.ConnectionKey() == *report.connectionKey);
        }
        if (c.agent.recovery) {
            EXPECT_FALSE(peer.ConnectionKey());
        }
        if (c.options.issueChallenge && report.result != "rejected answer") {
            // Fatal, because the optional value is read on the next line.
            ASSERT_TRUE(r.agentAnswerMatched.has_value());
            // The peer's verdict must be the opposite of the agent's setting: a lying agent gives
            // false, an honest one true.
            EXPECT_EQ(!c.agent.answerWrongly, *r.agentAnswerMatched);
        }
    }
}

TEST_F(PeerTest, RequestsPlainAndEncryptedReachTheAgent) {
    TestPeer peer(peerKeyDir());
    FakeAgent agent(*s_agentKeys, peer.keys().publicKeyPem(), FakeAgentConfig());
    std::ostringstream trace;
    // Set before Connect, so the handshake is traced along with the requests.
    peer.SetTrace(&trace);
    peer.Connect("127.0.0.1", agent.port());
    ASSERT_TRUE(peer.Handshake().accepted());

    const std::string uuid = "00000000-1111-2222-3333-444444444444";
    // How long the line must stay silent before ReceiveQuiet returns. The agent's trailing log
    // line has to arrive within this time.
    const std::chrono::milliseconds quiet(300);
    peer.Send(MysqlFinish(uuid));
    // ReceiveResponse stops at the command response, but the agent sends one more log line after
    // it. That line is drained before the next request, or it would be counted in the next answer
    // and break the check for two messages.
    const Collected plain = peer.ReceiveResponse();
    const Collected plainAfter = peer.ReceiveQuiet(quiet);
    // The suffixes -e and -n mark the encrypted and the nested request, so the agent's list shows
    // which one arrived in which place.
    peer.Send(MysqlFinish(uuid + "-e"), true);
    const Collected encrypted = peer.ReceiveResponse();
    const Collected encryptedAfter = peer.ReceiveQuiet(quiet);
    // A nested envelope: the agent unwraps twice.
    peer.Send(peer.Encrypt(peer.Encrypt(MysqlFinish(uuid + "-n"))));
    const Collected nested = peer.ReceiveResponse();
    const Collected nestedAfter = peer.ReceiveQuiet(quiet);
    for (const Collected* got : {&plain, &encrypted, &nested}) {
        // The two messages are a log line and then the command response, which is why last() is
        // the response.
        ASSERT_EQ(2u, got->messages.size());
        ASSERT_EQ(1u, got->logs.size());
        EXPECT_TRUE(got->HasLog(net::LogMessage::Error, "no handler"));
        // The same text at another severity must not match, which shows that HasLog compares both.
        EXPECT_FALSE(got->HasLog(net::LogMessage::Warn, "no handler"));
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got->last().command_response().response());
    }
    // The line that follows the answer is read by the quiet wait, and nothing more.
    for (const Collected* got : {&plainAfter, &encryptedAfter, &nestedAfter}) {
        ASSERT_EQ(1u, got->messages.size());
        EXPECT_TRUE(got->HasLog(net::LogMessage::Error, "request failed"));
    }
    EXPECT_TRUE(peer.IsConnected());
    // Sent encrypted, so the agent must open it to know that it should close.
    peer.Send(Finished(), true);
    EXPECT_TRUE(peer.WaitClosed(kPeerTimeout));
    EXPECT_FALSE(peer.IsConnected());

    const FakeAgentReport report = agent.Join();
    EXPECT_EQ("", report.error);
    // Three requests and the closing message, which the agent lists as well.
    ASSERT_EQ(4u, report.requests.size());
    EXPECT_EQ(uuid, report.requests[0].mysql_finish_restore_request().uuid());
    EXPECT_EQ(uuid + "-e", report.requests[1].mysql_finish_restore_request().uuid());
    EXPECT_EQ(uuid + "-n", report.requests[2].mysql_finish_restore_request().uuid());
    EXPECT_TRUE(report.sawFinished);
    // Every message in and out was traced on one line each.
    EXPECT_NE(std::string::npos, trace.str().find("<- command_response { response: REQUEST_ERROR }"));
    // The search text stops before the closing quote, so it finds the line of the request with the
    // -e suffix. The plain request does not match, as its line lacks the "(encrypted)" mark.
    EXPECT_NE(std::string::npos, trace.str().find("-> (encrypted) mysql_finish_restore_request { uuid: \"" + uuid));
}

// Test processes side by side each choose ports for their agents: a port one has chosen is never
// handed to another while the first lives, nor twice to one process.
TEST(FreeLoopbackPort, APortIsReservedForTheProcessThatChoseItUntilItEnds) {
    // Two pipes keep the processes in step: one brings the child's port to the parent, the other
    // holds the child alive until the parent has made its checks.
    int toParent[2], toChild[2];
    ASSERT_EQ(0, ::pipe(toParent));
    ASSERT_EQ(0, ::pipe(toChild));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const unsigned short port = PeerSocketStream::FreeLoopbackPort();
        char done;
        // The read blocks, and with it the process and its hold on the port, until the parent
        // writes. The child then leaves by _exit, so it does not run on into the rest of the test
        // program or its exit handlers.
        const bool ok = ::write(toParent[1], &port, sizeof port) == sizeof port && ::read(toChild[0], &done, 1) >= 0;
        ::_exit(ok ? 0 : 1);
    }
    unsigned short theirs = 0;
    // Waits until the child has chosen, so the checks that follow run while the child still holds
    // its port.
    ASSERT_EQ(ssize_t(sizeof theirs), ::read(toParent[0], &theirs, sizeof theirs));
    EXPECT_FALSE(PeerSocketStream::ReserveLoopbackPort(theirs)) << "port " << theirs << " was free to reserve";
    const unsigned short mine = PeerSocketStream::FreeLoopbackPort();
    EXPECT_NE(theirs, mine);
    // A second reservation fails even in the process that already holds the port.
    EXPECT_FALSE(PeerSocketStream::ReserveLoopbackPort(mine)) << "port " << mine << " is this process's already";

    ASSERT_EQ(1, ::write(toChild[1], "x", 1));
    int status = -1;
    // The child must have ended before the port is tried again, since its end is what frees the
    // port.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_EQ(0, status);
    EXPECT_TRUE(PeerSocketStream::ReserveLoopbackPort(theirs)) << "port " << theirs << " still held after its process ended";
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST_F(PeerTest, ConnectWaitsForAStartingAgent) {
    TestPeer peer(peerKeyDir());
    // Chosen but not listened on, so a connect to it is refused; the same port is given to the
    // agent started further down.
    const unsigned short port = PeerSocketStream::FreeLoopbackPort();
    // Nobody listens: a plain connect fails at once, a waiting one when its time is up.
    try {
        // The limit of 5 seconds should play no part, because loopback refuses at once. The
        // time-out is caught ahead of the general error, so that it cannot pass for a refusal.
        peer.Connect("127.0.0.1", port, std::chrono::seconds(5));
        ADD_FAILURE() << "connected to a port nobody listens on";
    } catch (const PeerTimeoutError&) {
        ADD_FAILURE() << "a refused connect is no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Connection refused")) << e.what();
    }
    // Here refusals are retried until the 200 ms are over, so the same port now gives a time-out
    // instead.
    EXPECT_THROW(peer.ConnectWhenListening("127.0.0.1", port, std::chrono::milliseconds(200)), PeerTimeoutError);

    std::unique_ptr<FakeAgent> agent;
    // The agent starts about 300 ms later on its own thread, while the main thread is already
    // trying to connect.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        agent.reset(new FakeAgent(*s_agentKeys, peer.keys().publicKeyPem(), FakeAgentConfig(), port));
    });
    peer.ConnectWhenListening("127.0.0.1", port);
    // The thread sets `agent`, so it must be joined before that pointer is used below.
    starter.join();
    EXPECT_TRUE(peer.Handshake().accepted());
    peer.Close();
    EXPECT_EQ("", agent->Join().error);
}

TEST_F(PeerTest, TransportTimeoutsRawFramesAndClose) {
    int fds[2];
    // A connected pair stands in for the network: the test holds both ends and decides exactly
    // what the agent's side sends.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    TestPeer peer(peerKeyDir());
    // Short on the peer's side, so that the expected time-outs pass quickly; the agent's side gets
    // 10 seconds, as its reads should succeed.
    peer.Adopt(fds[0], std::chrono::milliseconds(200));
    PeerSocketStream agentSide(fds[1], std::chrono::seconds(10));

    // A read with nothing to read ends with the time-out error, not a hang; the error names
    // what the read awaited.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(peer.Receive(), PeerTimeoutError);
    // Far above the 200 ms limit, to leave room for a slow machine while still catching a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Gives the next error something to name: it must mention this request as the last message
    // sent.
    peer.Send(MysqlFinish("x"));
    EXPECT_NE(std::string::npos,
              kyt::test::ErrorOf([&] { peer.Receive(); })
                  .find(", awaiting what follows mysql_finish_restore_request (0 messages received since)"));
    EXPECT_NE(std::string::npos, kyt::test::ErrorOf([&] { peer.ReceiveLog(net::LogMessage::Error, "gone"); })
                                     .find("; the log line awaited: Error \"gone\""));
    boost::shared_ptr<net::MasterMessage> request = agentSide.CreateMessage();
    // Takes the request sent above off the stream. The agent's side has sent nothing so far, so
    // the peer must count as idle, and as still connected.
    ASSERT_TRUE(agentSide.Receive(request));
    EXPECT_TRUE(peer.Idle());
    EXPECT_FALSE(peer.WaitClosed(std::chrono::milliseconds(50)));
    // A handshake that times out before the agent's first byte can be tried again.
    EXPECT_EQ(HandshakeOutcome::TimedOut, peer.Handshake().outcome);
    {
        boost::shared_ptr<net::MasterMessage> m = agentSide.CreateMessage();
        m->mutable_agent_status_info()->mutable_version()->set_proto_version(kProtocolVersion);
        m->mutable_agent_status_info()->mutable_version()->set_os_type(net::SystemVersionInfo::Linux);
        m->mutable_agent_status_info()->mutable_version()->set_os_version(0);
        m->mutable_agent_status_info()->set_recovery_mode(false);
        // A key of "x" is enough here, because the handshake is told to stop once it has the
        // status.
        m->mutable_agent_status_info()->set_public_key("x");
        agentSide.Send(m);
    }
    HandshakeOptions stop;
    stop.stopAfterAgentStatus = true;
    EXPECT_EQ(HandshakeOutcome::Stopped, peer.Handshake(stop).outcome);
    EXPECT_TRUE(peer.Idle());

    // Filler frames hold exactly the asked length and parse as a message with no known field,
    // also at the lengths where the size of the length field changes.
    for (std::size_t n : {0, 3, 4, 129, 130, 131, 132, 16383, 16384, 16385, 16387, 16388, 16389, 200000}) {
        SCOPED_TRACE(n);
        const std::string payload = TestPeer::FillerPayload(n);
        ASSERT_EQ(n, payload.size());
        net::MasterMessage m;
        ASSERT_TRUE(m.ParseFromString(payload));
        EXPECT_EQ("(empty)", MessageKind(m));
    }
    // 0 gives an empty message and 3 is the shortest filler tested with content; 2 bytes cannot
    // hold a field of this form.
    EXPECT_THROW(TestPeer::FillerPayload(2), std::invalid_argument);

    // A raw frame arrives as given, its length field included, and the framing reads it.
    peer.SetTimeout(std::chrono::seconds(10));
    peer.SendFillerFrame(16385);
    unsigned char header[4];
    agentSide.RecvRawBytes(header, 4);
    // The length is sent with its highest byte first: 16385 arrives as 00 00 40 01, and 0x40 * 256
    // + 1 = 16385.
    EXPECT_EQ(16385u, (uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3]));
    std::string body(16385, '\0');
    agentSide.RecvRawBytes(reinterpret_cast<unsigned char*>(&body[0]), body.size());
    EXPECT_EQ(TestPeer::FillerPayload(16385), body);
    peer.SendFrame(7, "abc");  // a length field that promises more than is sent
    // Only the length is read and "abc" stays in the stream, so the agent's side must not try to
    // read a framed message after this.
    agentSide.RecvRawBytes(header, 4);
    EXPECT_EQ(7u, header[3]);

    // Messages sent before a close are read by WaitClosed, and the close is seen.
    {
        boost::shared_ptr<net::MasterMessage> m = agentSide.CreateMessage();
        m->mutable_log_message()->set_severity(net::LogMessage::Warn);
        m->mutable_log_message()->set_message("bye");
        m->mutable_log_message()->set_epoch_utc(1);
        agentSide.Send(m);
    }
    agentSide.Close();
    std::vector<net::MasterMessage> last;
    // True means the close was seen; what arrived before it is handed over in the list instead of
    // being lost.
    EXPECT_TRUE(peer.WaitClosed(std::chrono::seconds(10), &last));
    ASSERT_EQ(1u, last.size());
    EXPECT_EQ("bye", last[0].log_message().message());
    // Once the close is known, a read reports it as such and not as a time-out.
    EXPECT_THROW(peer.Receive(), PeerClosedError);

    // The printed form: bytes as size and hex, versions in hex, long strings cut short.
    net::MasterMessage shown;
    shown.mutable_auth_response()->set_status(net::AuthResponse::RejectedKey);
    shown.mutable_auth_response()->set_challenge_request(std::string("\x01\x02\xff", 3));
    EXPECT_EQ("auth_response { status: RejectedKey challenge_request: <3 bytes: 0102ff> }", DescribeMessage(shown));
    shown.Clear();
    shown.mutable_host_status_info()->mutable_version()->set_proto_version(kProtocolVersion);
    // 100 characters, of which the printed form shows the first 64 followed by the full size.
    shown.mutable_host_status_info()->set_public_key(std::string(100, 'k'));
    EXPECT_EQ("host_status_info { version { proto_version: 0x00010020 } public_key: \"" + std::string(64, 'k') +
                  "\"...(100 bytes) }",
              DescribeMessage(shown));

    // Without a connection key there is nothing to encrypt with.
    EXPECT_THROW(peer.Encrypt(Finished()), std::logic_error);
}

// Runs the real program as a child process against a fake agent and checks its exit status and its
// trace. The program must have been built beforehand.
TEST_F(PeerTest, CommandLine) {
    const std::string program = (kyt::test::BuildDir() / "tools/peer/kyt-peer").string();
    struct Case {
        const char* name;
        FakeAgentConfig agent;
        std::vector<std::string> args;
        // The cases expect 0 for success, 1 for a failed handshake and 3 when a request was
        // answered with an error, even if a later command succeeds. The usage check at the end
        // expects 2.
        int status;
        std::vector<std::string> output;  // lines that must appear on standard output
    };
    FakeAgentConfig normal;
    FakeAgentConfig notAllowed;
    notAllowed.allowPeer = false;
    const Case cases[] = {
        {"handshake and finish", normal, {"--challenge", "handshake", "finish"}, 0,
         {"handshake: accepted", "finish: the agent closed the connection"}},
        {"encrypted request with an error answer", normal, {"--encrypt", "mysql-finish", "abc"}, 3,
         {"-> (encrypted) mysql_finish_restore_request { uuid: \"abc\" }",
          "<- log_message { severity: Error message: \"no handler for this request yet\"",
          "<- command_response { response: REQUEST_ERROR }"}},
        {"error answer does not stop later commands", normal, {"devices", "finish"}, 3,
         {"-> devices_request { }", "<- log_message { severity: Error message: \"request failed\"",
          "devices: answered with command_response { response: REQUEST_ERROR } after 2 message(s), 2 log line(s)",
          "finish: the agent closed the connection"}},
        {"rejected key", notAllowed, {"handshake"}, 1, {"handshake: rejected key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Never connects; it only supplies the public key the agent should accept. The program is
        // given the same key directory, so it signs in with the matching key.
        TestPeer keys(peerKeyDir());
        FakeAgent agent(*s_agentKeys, keys.keys().publicKeyPem(), c.agent);
        std::vector<std::string> argv = {program, "--key-dir", peerKeyDir().string(), "--port",
                                         std::to_string(agent.port()), "--timeout", "120"};
        // The case's own options and commands go after the common options, as one argument list.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const kyt::test::RunResult run = kyt::test::Run(argv);
        EXPECT_EQ(c.status, run.status) << run.out << run.err;
        // Looks for each text anywhere in the output, so neither the order nor the lines in
        // between are checked.
        for (const auto& line : c.output) EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;
        // The program has already ended, so the agent's side finishes too and any trouble it had
        // shows up here.
        EXPECT_EQ("", agent.Join().error);
    }

    // No agent is running and no port is given: the missing argument must be found before anything
    // is connected.
    const kyt::test::RunResult usage = kyt::test::Run({program, "mysql-finish"});
    EXPECT_EQ(2, usage.status);
    EXPECT_NE(std::string::npos, usage.err.find("mysql-finish needs 1 argument(s)"));
}
