// A running kyt-agent for integration tests: a temporary installation base, a free
// loopback port, the test peer's key in conf/server.allow, the agent started from
// <base>/bin and stopped (SIGTERM, then SIGKILL) at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "tests/support/TestSupport.h"
#include "tools/peer/TestPeer.h"

namespace kyt { namespace test {

// The cap on a wait for something the agent does (start, answer, log line, end): generous,
// since load stretches device I/O; each wait says what it awaited when it runs out.
constexpr int kAgentWaitMs = kEventWaitMs;

// How a connection ended, read from the peer's side.
struct ConnectionEnd {
    std::vector<net::MasterMessage> messages;  // what came before the end
    bool closed = false;                       // the agent ended the connection
    bool reset = false;                        // ... with a reset instead of an orderly end
    std::string detail;

    std::vector<net::CommandResponse_eResponse> responses() const;
    // A message that answers a request: anything but a log line or a command response.
    bool HasData() const;
};

// Reads until the agent ends the connection or nothing comes for `timeout`.
ConnectionEnd ReadUntilClosed(kyt::peer::TestPeer& peer, std::chrono::milliseconds timeout);

class RunningAgent {
public:
    // `config` is appended to the generated agent_config (BindTo, LocalPort); `env` entries
    // (NAME=value) are added to the agent's environment; the agent starts with `umask` as its
    // file-creation mask (the test's own when negative).
    explicit RunningAgent(const std::string& config = std::string(),
                          const std::vector<std::string>& args = {"-x"}, bool installPeerKey = true,
                          const std::string& program = "control/kyt-agent",
                          const std::vector<std::string>& env = {}, int umask = -1);
    ~RunningAgent();

    // A peer with the fixture's key pair, connected to the agent.
    std::unique_ptr<kyt::peer::TestPeer> Connect(std::chrono::milliseconds timeout = kyt::peer::kPeerTimeout);
    // Connects and completes the default handshake; fails the test otherwise.
    std::unique_ptr<kyt::peer::TestPeer> ConnectAuthenticated();

    // Stops the agent with SIGTERM; answers its exit status (-1 when it did not end in time).
    int Stop(int timeoutMs = kAgentWaitMs);
    std::string Log() const;
    std::string Stdout() const;
    // Waits until the log file holds `text`.
    bool WaitForLog(const std::string& text, int timeoutMs = kAgentWaitMs) const;

    const fs::path& base() const { return m_base.path(); }
    fs::path keyDir() const { return m_base.path() / "peer-keys"; }
    unsigned short port() const { return m_port; }
    ChildProcess& process() { return *m_process; }

private:
    TempDir m_base{"kyt-agent"};
    unsigned short m_port = 0;
    std::unique_ptr<ChildProcess> m_process;
};

}}  // namespace kyt::test
