// TestPeer: plays the backup server against a running agent over one TCP connection:
// its own RSA key pair, the server side of the handshake (with the optional server
// challenge, recovery mode and deliberate faults), plain and encrypted requests, raw
// frames, and reads that all end after a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>

#include "channel/Encryption.h"
#include "channel/KeyMsg.h"
#include "protogen/master.pb.h"
#include "tools/peer/PeerKeys.h"
#include "tools/peer/PeerSocketStream.h"

namespace kyt { namespace peer {

// The protocol version the agent speaks and the lowest it accepts from a server.
const uint32_t kProtocolVersion = 0x00010020;

// How long a read or write waits for the agent unless told otherwise: generous, since an
// answer may follow device I/O on a loaded machine. A read that runs out says what it awaited.
constexpr std::chrono::seconds kPeerTimeout{120};

struct HandshakeOptions {
    uint32_t protocolVersion = kProtocolVersion;  // sent in host_status_info
    unsigned statusNotices = 0;        // auth_response Success messages sent before host_status_info
    bool issueChallenge = false;       // challenge the agent once its own challenge is answered
    bool answerWrongly = false;        // answer the agent's challenge with its key under another IV
    // Verdict on the agent's answer to our challenge; unset: Success when it matched, else Rejected.
    std::optional<net::AuthResponse_AuthStatus> verdict;
    bool expectRecovery = false;       // an agent that does not announce recovery mode is an error
    bool stopAfterAgentStatus = false; // read agent_status_info, send nothing, stop (outcome Stopped)
    std::optional<std::string> publicKeyPem;  // sent in place of the peer's own public key
    bool hostInit = false;
    // Waits this long before each handshake message it sends (standing for a wide-area link).
    std::chrono::milliseconds pauseBeforeEachMessage{0};
};

enum class HandshakeOutcome {
    Accepted,      // the agent accepted us (in recovery mode: host_status_info was sent)
    RejectedKey,   // the agent answered RejectedKey: our key is in none of its allow lists
    Rejected,      // the agent answered Rejected: our answer to its challenge did not match
    AgentRefused,  // we refused the agent: its answer to our challenge did not match, or verdict forced
    Closed,        // the agent closed the connection during the handshake
    Stopped,       // stopped early, as the options asked
    TimedOut,      // the agent sent nothing for the time-out (e.g. all its connection slots are taken)
    Error,         // a message the handshake does not allow, or another failure
};
const char* ToString(HandshakeOutcome outcome);

struct HandshakeResult {
    HandshakeOutcome outcome = HandshakeOutcome::Error;
    net::AgentStatusInfo agentStatus;        // the agent's announcement (empty when none came)
    bool recoveryMode = false;               // as the agent announced it
    bool agentChallenged = false;            // the agent sent its challenge (connection key)
    std::optional<bool> agentAnswerMatched;  // set when we challenged the agent and it answered
    std::string detail;                      // what happened, in words

    bool accepted() const { return outcome == HandshakeOutcome::Accepted; }
    // One line: the outcome and the detail.
    std::string describe() const;
};

// True when a line of that severity contains `text`.
bool HasLogLine(const std::vector<net::LogMessage>& logs, net::LogMessage_eSeverity severity, const std::string& text);

// Messages read up to and including the one that ended the wait.
struct Collected {
    std::vector<net::MasterMessage> messages;  // every message, in arrival order
    std::vector<net::LogMessage> logs;         // the log_message of each message that carried one
    const net::MasterMessage& last() const { return messages.back(); }
    // True when a log line of that severity contains `text`.
    bool HasLog(net::LogMessage_eSeverity severity, const std::string& text) const {
        return HasLogLine(logs, severity, text);
    }
};

typedef std::function<bool(const net::MasterMessage&)> MessagePredicate;
// The predicate of a request's end: a command_response.
bool IsCommandResponse(const net::MasterMessage& message);

class TestPeer {
public:
    // Loads the key pair from `keyDir` (made there when missing, see PeerKeyPair).
    explicit TestPeer(const boost::filesystem::path& keyDir);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    const PeerKeyPair& keys() const { return m_keys; }
    // Puts the public key into an allow-list directory (e.g. <base>/conf/server.allow).
    boost::filesystem::path InstallPublicKey(const boost::filesystem::path& allowDir,
                                             const std::string& name = "kyt-peer.pem") const {
        return m_keys.InstallPublicKey(allowDir, name);
    }

    // Opens the connection; `timeout` bounds the connect and, from then on, every read and write.
    // `source`: a numeric local address to connect from (empty: the system's choice).
    void Connect(const std::string& host, unsigned short port, std::chrono::milliseconds timeout = kPeerTimeout,
                 const std::string& source = "");
    // The same, but a refused connect is tried again until `timeout`: for an agent just started.
    void ConnectWhenListening(const std::string& host, unsigned short port,
                              std::chrono::milliseconds timeout = kPeerTimeout, const std::string& source = "");
    // Uses an already connected stream socket (owned from now on), e.g. one end of a socketpair.
    void Adopt(int fd, std::chrono::milliseconds timeout = kPeerTimeout);
    void SetTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds Timeout() const { return m_timeout; }
    bool IsConnected() const;
    void Close();

    // Runs the server side of the handshake. Never throws for what the agent does: time-outs,
    // closes and unexpected messages are reported in the result. After TimedOut while waiting
    // for agent_status_info (nothing read), Handshake may be called again.
    HandshakeResult Handshake(const HandshakeOptions& options = HandshakeOptions());
    // The connection key from the agent's challenge (null until the handshake opened it).
    boost::shared_ptr<KeyMsg> ConnectionKey() const { return m_connectionKey; }

    // Sends one message, plain or wrapped in encrypted_message with the connection key.
    // An incomplete message is refused (use SendFrame to send one anyway).
    void Send(const net::MasterMessage& message, bool encrypt = false);
    // The message as an encrypted_message envelope; wrap an envelope again to nest them.
    net::MasterMessage Encrypt(const net::MasterMessage& message);
    // Sends and SendFrame throw PeerClosedError when the agent has closed (or closes while a
    // long frame is still being written, as it does on a frame over its receive limit).
    // Writes a frame whose length field and payload are given as they are (they may disagree).
    void SendFrame(uint32_t lengthField, const std::string& payload);
    void SendFrame(const std::string& payload) { SendFrame(static_cast<uint32_t>(payload.size()), payload); }
    // A frame of exactly `length` payload bytes that parses as a MasterMessage carrying no
    // known field (only an unknown one); to probe the agent's receive limits.
    void SendFillerFrame(uint32_t length) { SendFrame(FillerPayload(length)); }
    // Such a payload; `length` 0 or at least 3 (no shorter message holds only unknown fields).
    static std::string FillerPayload(std::size_t length);

    // The next message. Throws PeerTimeoutError (naming the message the agent was answering),
    // PeerClosedError, or std::runtime_error for a frame that does not parse.
    net::MasterMessage Receive();
    // Receives until `done` holds for a message (included in the result).
    Collected ReceiveUntil(const MessagePredicate& done);
    // Receives until a command_response.
    Collected ReceiveResponse() { return ReceiveUntil(IsCommandResponse); }
    // Receives until a log line of that severity containing `text` (e.g. the error line that
    // follows a failed request's REQUEST_ERROR); a time-out names the line.
    Collected ReceiveLog(net::LogMessage_eSeverity severity, const std::string& text);
    // Reads whatever arrives until nothing has come for `quiet` (e.g. the log line that the
    // agent sends after a failed request's REQUEST_ERROR). A close by the agent ends it too
    // (IsConnected() is then false).
    Collected ReceiveQuiet(std::chrono::milliseconds quiet);

    // Waits up to `timeout` for the agent to close the connection, reading (and keeping in
    // `received`, when given) whatever it sends first. True when it closed; our end is then
    // closed too.
    bool WaitClosed(std::chrono::milliseconds timeout, std::vector<net::MasterMessage>* received = nullptr);
    bool WaitClosed() { return WaitClosed(m_timeout); }
    // True when the connection is open and nothing has arrived to be read.
    bool Idle();

    // Writes one line per message sent ("-> ") and received ("<- ") to `out` (null: none).
    void SetTrace(std::ostream* out) { m_trace = out; }
    std::ostream* TraceStream() const { return m_trace; }

private:
    PeerSocketStream& stream();
    void runHandshake(const HandshakeOptions& options, HandshakeResult& result, std::string& step);
    void sendAuth(net::AuthResponse_AuthStatus status, const std::string* challengeRequest,
                  const std::string* challengeResponse);
    net::MasterMessage receiveAuthResponse(const char* what);
    void trace(const char* direction, const std::string& text);

    PeerKeyPair m_keys;
    std::unique_ptr<PeerSocketStream> m_stream;
    std::chrono::milliseconds m_timeout;
    std::string m_lastSent = "nothing";  // the kind of the last message sent
    unsigned m_receivedSince = 0;        // messages received after it
    boost::shared_ptr<KeyMsg> m_connectionKey;
    Encryption m_encryption;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> m_cipherCtx;
    std::ostream* m_trace = nullptr;
};

// Sets a peer's trace aside for a bulk transfer, which traces through this object instead
// (in summary); the trace is back when the object goes.
class TraceAside {
public:
    explicit TraceAside(TestPeer& peer) : m_peer(peer), m_out(peer.TraceStream()) { peer.SetTrace(nullptr); }
    ~TraceAside() { m_peer.SetTrace(m_out); }
    TraceAside(const TraceAside&) = delete;
    TraceAside& operator=(const TraceAside&) = delete;
    void operator()(const char* direction, const std::string& text) const {
        if (m_out) *m_out << direction << ' ' << text << std::endl;
    }

private:
    TestPeer& m_peer;
    std::ostream* m_out;
};

// True for the request wrapper's error line: the last thing the agent sends for a request
// that failed, and all it sends for one that failed before any answer.
bool IsRequestFailureLog(const net::MasterMessage& message);

}}  // namespace kyt::peer
