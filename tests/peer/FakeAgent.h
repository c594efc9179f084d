// A minimal agent for the peer's tests: the agent's side of the handshake over a loopback
// connection (built on the same framing), then a loop that opens encrypted messages,
// answers each request with a log line, REQUEST_ERROR and one more log line (or hands it
// to a scripted handler), and ends on REQUEST_FINISHED.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/KeyMsg.h"
#include "protogen/master.pb.h"
#include "tools/peer/PeerKeys.h"
#include "tools/peer/PeerSocketStream.h"

namespace peertest {

// Serves one request on the agent's side of the connection; returning false ends the
// connection (as an agent that stops serving it).
typedef std::function<bool(kyt::peer::PeerSocketStream&, const net::MasterMessage& request)> FakeRequestHandler;

struct FakeAgentConfig {
    bool recovery = false;       // announce recovery mode and skip the key check
    bool allowPeer = true;       // the peer's key is in the allow list
    bool answerWrongly = false;  // answer the server's challenge with another record
    FakeRequestHandler onRequest;  // set: serves every request in place of the REQUEST_ERROR answer
};

// The framing of the agent's side, for scripted handlers.
void SendMessage(kyt::peer::PeerSocketStream& s, const net::MasterMessage& message);
net::MasterMessage ReceiveMessage(kyt::peer::PeerSocketStream& s);

struct FakeAgentReport {
    std::string result;          // "accepted", "recovery", "rejected key", "rejected answer", "refused", "old version"
    unsigned notices = 0;        // Success notices skipped before host_status_info
    uint32_t serverVersion = 0;
    bool serverChallenged = false;
    std::shared_ptr<KeyMsg> connectionKey;
    std::vector<net::MasterMessage> requests;  // after the handshake, deciphered
    bool sawFinished = false;
    std::string error;           // an exception that ended the agent's side
};

class FakeAgent {
public:
    // Listens on 127.0.0.1 (`port`, or a free one for 0) and serves one connection on a
    // thread of its own.
    FakeAgent(const kyt::peer::PeerKeyPair& agentKeys, const std::string& allowedPem, FakeAgentConfig config,
              unsigned short port = 0);
    ~FakeAgent();
    unsigned short port() const { return m_port; }
    // Waits for the connection to end and answers what happened.
    FakeAgentReport Join();

private:
    void serve();
    void handshake(kyt::peer::PeerSocketStream& s);
    void requests(kyt::peer::PeerSocketStream& s);

    const kyt::peer::PeerKeyPair& m_keys;
    std::string m_allowedPem;
    FakeAgentConfig m_config;
    int m_listenFd = -1;
    unsigned short m_port = 0;
    FakeAgentReport m_report;
    std::thread m_thread;
};

}  // namespace peertest
