/*
 * Starts an agent as a child process in a scratch directory and gives tests peers to talk to it
 * over loopback. The constructor lays out the config and optional peer key, launches the program
 * and returns once its port accepts a connection, or throws with the captured output. Peers then
 * connect to that same port using the same key directory, and a conversation can be drained into a
 * ConnectionEnd that records its messages and how it ended.
 */
#include "tests/integration/AgentFixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem.hpp>

namespace kyt { namespace test {

namespace {

bool Listening(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<net::CommandResponse_eResponse> ConnectionEnd::responses() const {
    std::vector<net::CommandResponse_eResponse> out;
    for (const auto& m : messages) {
        if (m.has_command_response()) out.push_back(m.command_response().response());
    }
    return out;
}

// Log messages and command responses don't count, so a connection that carried only a refusal and
// some logging has no data.
bool ConnectionEnd::HasData() const {
    for (const auto& m : messages) {
        if (!m.has_log_message() && !m.has_command_response()) return true;
    }
    return false;
}

ConnectionEnd ReadUntilClosed(kyt::peer::TestPeer& peer, std::chrono::milliseconds timeout) {
    ConnectionEnd end;
    const std::chrono::milliseconds saved = peer.Timeout();
    peer.SetTimeout(timeout);
    // The loop has no exit of its own: it ends only when Receive throws, and the messages gathered
    // before that are kept.
    try {
        for (;;) end.messages.push_back(peer.Receive());
    } catch (const kyt::peer::PeerClosedError& e) {
        end.closed = true;
        end.detail = e.what();
        // A reset is told from an orderly close by the exact exception text, so rewording that
        // message in the peer would turn orderly closes into resets.
        end.reset = end.detail != "the agent closed the connection";
    } catch (const std::exception& e) {
        end.detail = e.what();
    }
    if (peer.IsConnected()) peer.SetTimeout(saved);
    return end;
}

RunningAgent::RunningAgent(const std::string& config, const std::vector<std::string>& args, bool installPeerKey,
                           const std::string& program, const std::vector<std::string>& env, int umask) {
    fs::create_directories(base() / "bin");
    fs::create_directories(base() / "conf");
    m_port = kyt::peer::PeerSocketStream::FreeLoopbackPort();
    WriteFile(base() / "conf" / "agent_config",
              "BindTo = 127.0.0.1\nLocalPort = " + std::to_string(m_port) + "\n" + config);
    if (installPeerKey) kyt::peer::PeerKeyPair(keyDir()).InstallPublicKey(base() / "conf" / "server.allow");
    std::vector<std::string> argv = {(BuildDir() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The mask belongs to the whole process and a child inherits it, so it is changed only around
    // the launch. Zero is a real mask; a negative value means leave it alone.
    const mode_t saved = umask >= 0 ? ::umask(mode_t(umask)) : 0;
    m_process.reset(new ChildProcess(argv, base() / "bin", base() / "stdout", base() / "stderr", env));
    if (umask >= 0) ::umask(saved);
    // The agent is ready when its port answers; a probe connection is harmless.
    if (!WaitFor([&] { return Listening(m_port) || !m_process->running(); }, kAgentWaitMs) || !m_process->running())
        throw std::runtime_error("the agent did not start listening: " + ReadFile(base() / "stdout") +
                                 ReadFile(base() / "stderr"));
}

RunningAgent::~RunningAgent() {
    if (m_process && m_process->running()) Stop();
}

std::unique_ptr<kyt::peer::TestPeer> RunningAgent::Connect(std::chrono::milliseconds timeout) {
    std::unique_ptr<kyt::peer::TestPeer> peer(new kyt::peer::TestPeer(keyDir()));
    peer->Connect("127.0.0.1", m_port, timeout);
    return peer;
}

std::unique_ptr<kyt::peer::TestPeer> RunningAgent::ConnectAuthenticated() {
    auto peer = Connect();
    const kyt::peer::HandshakeResult r = peer->Handshake();
    // A failed expectation does not stop the test, so the peer is returned even when the handshake
    // was refused.
    EXPECT_TRUE(r.accepted()) << r.describe() << "\n" << Log();
    return peer;
}

int RunningAgent::Stop(int timeoutMs) {
    m_process->Signal(SIGTERM);
    return m_process->Wait(timeoutMs);
}

std::string RunningAgent::Log() const { return ReadFile(base() / "log" / "kyt.log"); }
std::string RunningAgent::Stdout() const { return ReadFile(base() / "stdout"); }

bool RunningAgent::WaitForLog(const std::string& text, int timeoutMs) const {
    // Each poll rereads the whole log, so text written before the call matches too.
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
}

}}  // namespace kyt::test
