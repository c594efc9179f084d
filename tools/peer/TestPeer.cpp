/*
 * Acts as the server end of the agent's protocol over one PeerSocketStream. Connecting or adopting
 * a socket installs the stream and drops the old connection key; Handshake comes next, because it
 * expects the agent's first message to be agent_status_info, and it stores the key that Encrypt
 * needs. Messages then go out through Send or SendFrame and come in through Receive, on which the
 * collecting and waiting helpers are built. The sending methods record what went out last and
 * reset a counter, which Receive quotes when a wait times out.
 */
#include "tools/peer/TestPeer.h"

#include <stdexcept>
#include <thread>
#include <boost/make_shared.hpp>

#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

namespace {

typedef std::chrono::steady_clock Clock;

// Takes a plain int so that a value outside the enum can be shown as its number.
std::string statusName(int status) {
    return net::AuthResponse_AuthStatus_IsValid(status)
               ? net::AuthResponse_AuthStatus_Name(static_cast<net::AuthResponse_AuthStatus>(status))
               : std::to_string(status);
}

// The unknown field that filler frames carry: number 100, length-delimited.
const char kFillerTag[2] = {char(0xA2), char(0x06)};

// Each varint byte carries 7 bits, so 127 needs 1 byte, 128 needs 2 and 16384 needs 3.
std::size_t varintSize(std::size_t value) {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Writes the lowest 7 bits first, with the top bit set on each byte that has a successor: 300
// becomes AC 02.
void appendVarint(std::string& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

}  // namespace

const char* ToString(HandshakeOutcome outcome) {
    switch (outcome) {
        case HandshakeOutcome::Accepted: return "accepted";
        case HandshakeOutcome::RejectedKey: return "rejected key";
        case HandshakeOutcome::Rejected: return "rejected";
        case HandshakeOutcome::AgentRefused: return "agent refused";
        case HandshakeOutcome::Closed: return "connection closed";
        case HandshakeOutcome::Stopped: return "stopped";
        case HandshakeOutcome::TimedOut: return "timed out";
        case HandshakeOutcome::Error: return "error";
    }
    // Reached only by a value outside the enum, since each listed case returns.
    return "?";
}

std::string HandshakeResult::describe() const {
    std::string text = ToString(outcome);
    if (!detail.empty()) text += ": " + detail;
    return text;
}

bool HasLogLine(const std::vector<net::LogMessage>& logs, net::LogMessage_eSeverity severity, const std::string& text) {
    for (const auto& log : logs) {
        // The severity must be equal, while the text may stand anywhere in the line and is matched
        // case-sensitively.
        if (log.severity() == severity && log.message().find(text) != std::string::npos) return true;
    }
    return false;
}

bool IsCommandResponse(const net::MasterMessage& message) { return message.has_command_response(); }

TestPeer::TestPeer(const boost::filesystem::path& keyDir)
    : m_keys(keyDir),
      m_timeout(kPeerTimeout),
      m_encryption(keyDir / PeerKeyPair::kPrivateKeyName, keyDir / PeerKeyPair::kPublicKeyName, keyDir / "unused",
                   128),
      m_cipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    // EVP_CIPHER_CTX_new reports a failed allocation by returning null, so it is caught here
    // rather than at the first encrypted message.
    if (!m_cipherCtx) throw std::runtime_error("cannot allocate a cipher context");
}

TestPeer::~TestPeer() = default;

void TestPeer::Connect(const std::string& host, unsigned short port, std::chrono::milliseconds timeout,
                       const std::string& source) {
    m_timeout = timeout;
    // The key belongs to one connection's handshake; keeping it would let Encrypt use a key the
    // new connection has not agreed on.
    m_connectionKey.reset();
    m_stream = PeerSocketStream::Connect(host, port, timeout, false, source);
}

void TestPeer::ConnectWhenListening(const std::string& host, unsigned short port, std::chrono::milliseconds timeout,
                                    const std::string& source) {
    m_timeout = timeout;
    m_connectionKey.reset();
    // The true argument keeps retrying a refused connect until the time-out, for an agent that is
    // still starting. Connect passes false and fails at the first refusal.
    m_stream = PeerSocketStream::Connect(host, port, timeout, true, source);
}

void TestPeer::Adopt(int fd, std::chrono::milliseconds timeout) {
    m_timeout = timeout;
    m_connectionKey.reset();
    // The new stream takes ownership of fd, and resetting the pointer then destroys the previous
    // stream.
    m_stream.reset(new PeerSocketStream(fd, timeout));
}

void TestPeer::SetTimeout(std::chrono::milliseconds timeout) {
    m_timeout = timeout;
    // An open stream keeps its own copy of the time-out, so it must be told as well. A later
    // Connect or Adopt replaces the value with its own argument.
    if (m_stream) m_stream->setTimeout(timeout);
}

bool TestPeer::IsConnected() const { return m_stream && m_stream->IsOpen(); }

// Destroying the stream closes the socket. Afterwards IsConnected and Idle return false and a send
// or receive throws PeerClosedError.
void TestPeer::Close() { m_stream.reset(); }

// A missing connection raises the same exception as a close by the agent, so callers handle both
// in one place.
PeerSocketStream& TestPeer::stream() {
    if (!m_stream || !m_stream->IsOpen()) throw PeerClosedError("not connected to the agent");
    return *m_stream;
}

void TestPeer::trace(const char* direction, const std::string& text) {
    if (m_trace) *m_trace << direction << ' ' << text << std::endl;
}

// ---- messages ----

void TestPeer::Send(const net::MasterMessage& message, bool encrypt) {
    boost::shared_ptr<net::MasterMessage> out = stream().CreateMessage();
    if (encrypt) {
        out->CopyFrom(Encrypt(message));
        // The inner message is traced, since the envelope would show nothing but ciphertext.
        trace("->", "(encrypted) " + DescribeMessage(message));
    } else {
        out->CopyFrom(message);
        trace("->", DescribeMessage(message));
    }
    stream().Send(out);
    // Updated after the send has succeeded; if it throws, the previous record stands.
    m_lastSent = MessageKind(message);
    m_receivedSince = 0;
}

net::MasterMessage TestPeer::Encrypt(const net::MasterMessage& message) {
    // Besides a missing handshake, this also hits a recovery-mode one, which is accepted before
    // any key is exchanged.
    if (!m_connectionKey) throw std::logic_error("no connection key: the handshake did not reach the agent's challenge");
    std::string inner;
    // Partial serialization tolerates missing required fields, so an incomplete message can still
    // be wrapped and sent.
    message.SerializePartialToString(&inner);
    net::MasterMessage envelope;
    envelope.mutable_encrypted_message()->set_data(
        m_encryption.encryptMessage(*m_connectionKey, m_cipherCtx.get(), inner));
    return envelope;
}

// The length field is sent as given and is not compared with the payload, so a frame can announce
// more or fewer bytes than it carries.
void TestPeer::SendFrame(uint32_t lengthField, const std::string& payload) {
    std::string frame;
    frame.reserve(payload.size() + 4);
    // The length goes out with its highest byte first: 300 becomes 00 00 01 2C.
    frame.push_back(static_cast<char>(lengthField >> 24));
    frame.push_back(static_cast<char>(lengthField >> 16));
    frame.push_back(static_cast<char>(lengthField >> 8));
    frame.push_back(static_cast<char>(lengthField));
    frame += payload;
    trace("->", "raw frame: length field " + std::to_string(lengthField) + ", " + std::to_string(payload.size()) +
                    " payload bytes");
    stream().SendRawBytes(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
    m_lastSent = "a raw frame";
    m_receivedSince = 0;
}

// Builds a payload of exactly the requested length from unknown fields, each made of a 2-byte tag,
// a length varint and that many filler bytes. A length of 0 gives an empty payload; 1 and 2 are
// refused because the smallest field takes 3 bytes.
std::string TestPeer::FillerPayload(std::size_t length) {
    std::string out;
    out.reserve(length);
    std::size_t left = length;
    while (left > 0) {
        if (left < 3) throw std::invalid_argument("a filler frame holds 0 or at least 3 bytes");
        // One field of the whole remaining size, unless the length's own varint size makes
        // that impossible (131 bytes, for one); then an empty field of 3 bytes first.
        std::size_t body = 0;
        // Tries each varint size k and accepts the body length that really needs k bytes. For 131,
        // k = 1 leaves 128, which needs 2 bytes, and k = 2 leaves 127, which needs 1, so neither
        // fits. An empty 3-byte field is then written, and the next round fills the other 128
        // bytes with a body of 125. The loop condition keeps the unsigned subtraction from
        // wrapping.
        for (std::size_t k = 1; k <= 10 && left >= 2 + k; ++k) {
            if (varintSize(left - 2 - k) == k) {
                body = left - 2 - k;
                break;
            }
        }
        out.append(kFillerTag, 2);
        appendVarint(out, body);
        out.append(body, 'k');
        left -= 2 + varintSize(body) + body;
    }
    return out;
}

net::MasterMessage TestPeer::Receive() {
    boost::shared_ptr<net::MasterMessage> in = stream().CreateMessage();
    bool parsed;
    // The time-out is rethrown as the same type with added context, so callers that catch
    // PeerTimeoutError still work while the text tells what the agent failed to follow.
    try {
        parsed = stream().Receive(in);
    } catch (const PeerTimeoutError& e) {
        throw PeerTimeoutError(std::string(e.what()) + ", awaiting what follows " + m_lastSent + " (" +
                               std::to_string(m_receivedSince) + " messages received since)");
    }
    // Counted before the parse check, so a frame that does not parse is included in the number.
    ++m_receivedSince;
    if (!parsed) {
        trace("<-", "(a frame that does not parse)");
        throw std::runtime_error("the agent sent a frame that does not parse as a MasterMessage");
    }
    // Tested here although trace tests it too, because describing a large block message costs time
    // even when the text is thrown away.
    if (m_trace) trace("<-", DescribeMessage(*in));
    net::MasterMessage out;
    out.Swap(in.get());  // block messages are large: no copy
    return out;
}

// The message that satisfies the predicate is included as the last one collected. The time-out
// applies to the single reads, not to the whole loop, and an exception from Receive discards what
// was gathered.
Collected TestPeer::ReceiveUntil(const MessagePredicate& done) {
    Collected got;
    for (;;) {
        got.messages.push_back(Receive());
        // The reference stays valid because nothing is appended to the vector until the next
        // round.
        const net::MasterMessage& m = got.messages.back();
        if (m.has_log_message()) got.logs.push_back(m.log_message());
        if (done(m)) return got;
    }
}

Collected TestPeer::ReceiveLog(net::LogMessage_eSeverity severity, const std::string& text) {
    try {
        // Each message is tested by itself, so the result ends with the matching line, and earlier
        // messages of other kinds are kept in it.
        return ReceiveUntil([&](const net::MasterMessage& m) {
            return m.has_log_message() && HasLogLine({m.log_message()}, severity, text);
        });
    } catch (const PeerTimeoutError& e) {
        throw PeerTimeoutError(std::string(e.what()) + "; the log line awaited: " +
                               net::LogMessage_eSeverity_Name(severity) + " \"" + text + "\"");
    }
}

Collected TestPeer::ReceiveQuiet(std::chrono::milliseconds quiet) {
    Collected got;
    // The quiet period starts afresh after each message: with 200 ms, an agent that sends
    // something every 150 ms keeps the loop going.
    while (m_stream && m_stream->IsOpen() && m_stream->WaitReadable(quiet)) {
        // Readable can mean data or the agent's close. A zero wait tells them apart, and data that
        // has arrived stays available to the Receive below.
        if (m_stream->WaitForClose(std::chrono::milliseconds(0))) {
            trace("<-", "(connection closed)");
            Close();
            break;
        }
        got.messages.push_back(Receive());
        if (got.messages.back().has_log_message()) got.logs.push_back(got.messages.back().log_message());
    }
    return got;
}

bool TestPeer::WaitClosed(std::chrono::milliseconds timeout, std::vector<net::MasterMessage>* received) {
    if (!m_stream || !m_stream->IsOpen()) return true;
    // One deadline covers the whole wait, however many messages arrive before the close.
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::chrono::milliseconds saved = m_stream->timeout();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time can turn negative between rounds, so it is clamped to a zero wait,
        // which still notices a close that has already happened.
        if (m_stream->WaitForClose(left > std::chrono::milliseconds(0) ? left : std::chrono::milliseconds(0))) {
            trace("<-", "(connection closed)");
            Close();
            return true;
        }
        if (Clock::now() >= deadline) return false;
        // Something arrived first: read it within what is left of the wait.
        m_stream->setTimeout(std::max(left, std::chrono::milliseconds(1)));
        // The shortened time-out must not outlive this call, so the exits that keep the stream
        // restore the saved value. The close path has nothing to restore, as it destroys the
        // stream.
        try {
            net::MasterMessage m = Receive();
            m_stream->setTimeout(saved);
            if (received) received->push_back(m);
        } catch (const PeerClosedError&) {
            trace("<-", "(connection closed)");
            Close();
            return true;
        } catch (const PeerTimeoutError&) {
            m_stream->setTimeout(saved);
            return false;
        } catch (...) {
            // Covers other failures, such as a frame that does not parse; the exception goes on to
            // the caller with the connection still open.
            m_stream->setTimeout(saved);
            throw;
        }
    }
}

// Without a stream this is false, not true, so a loop that reads while the peer is not idle goes
// on to Receive and gets the PeerClosedError.
bool TestPeer::Idle() { return m_stream && m_stream->Idle(); }

// ---- handshake ----

void TestPeer::sendAuth(net::AuthResponse_AuthStatus status, const std::string* challengeRequest,
                        const std::string* challengeResponse) {
    net::MasterMessage m;
    net::AuthResponse* auth = m.mutable_auth_response();
    auth->set_status(status);
    // A null pointer leaves the field absent, which the receiver can tell from an empty one.
    if (challengeRequest) auth->set_challenge_request(*challengeRequest);
    if (challengeResponse) auth->set_challenge_response(*challengeResponse);
    Send(m);
}

net::MasterMessage TestPeer::receiveAuthResponse(const char* what) {
    net::MasterMessage m = Receive();
    // Nothing is skipped here: even a log line in place of the expected auth_response fails the
    // handshake.
    if (!m.has_auth_response()) {
        throw std::runtime_error(std::string("expected auth_response (") + what + "), got " + MessageKind(m));
    }
    return m;
}

// Turns whatever happens into a result instead of an exception. runHandshake keeps step up to date
// through the reference, so a failure names the point it reached.
HandshakeResult TestPeer::Handshake(const HandshakeOptions& options) {
    HandshakeResult result;
    std::string step = "waiting for agent_status_info";
    m_connectionKey.reset();
    try {
        // The handlers for close and time-out must come before the one for std::exception, their
        // base class, or both would be reported as Error.
        runHandshake(options, result, step);
    } catch (const PeerClosedError& e) {
        result.outcome = HandshakeOutcome::Closed;
        result.detail = std::string(e.what()) + " (" + step + ")";
    } catch (const PeerTimeoutError& e) {
        result.outcome = HandshakeOutcome::TimedOut;
        result.detail = std::string(e.what()) + " (" + step + ")";
    } catch (const std::exception& e) {
        result.outcome = HandshakeOutcome::Error;
        result.detail = std::string(e.what()) + " (" + step + ")";
    }
    return result;
}

void TestPeer::runHandshake(const HandshakeOptions& o, HandshakeResult& r, std::string& step) {
    // 1. The agent announces itself.
    const net::MasterMessage first = Receive();
    if (!first.has_agent_status_info()) {
        throw std::runtime_error("expected agent_status_info, got " + MessageKind(first));
    }
    r.agentStatus = first.agent_status_info();
    r.recoveryMode = r.agentStatus.recovery_mode();
    // The check runs one way: an agent that announces recovery mode without being expected to is
    // still accepted.
    if (o.expectRecovery && !r.recoveryMode) {
        r.outcome = HandshakeOutcome::Error;
        r.detail = "the agent did not announce recovery mode";
        return;
    }
    // Stops before anything has been sent and leaves the connection open for the caller to
    // continue by hand.
    if (o.stopAfterAgentStatus) {
        r.outcome = HandshakeOutcome::Stopped;
        r.detail = "after agent_status_info, as asked";
        return;
    }

    // 2. Progress notices, then our status with the protocol version and public key.
    const auto pause = [&o] {
        if (o.pauseBeforeEachMessage.count() > 0) std::this_thread::sleep_for(o.pauseBeforeEachMessage);
    };
    step = "sending status notices";
    for (unsigned i = 0; i < o.statusNotices; ++i) {
        pause();
        // A notice is a Success status with neither a challenge nor an answer.
        sendAuth(net::AuthResponse::Success, nullptr, nullptr);
    }
    step = "sending host_status_info";
    net::MasterMessage status;
    net::HostStatusInfo* host = status.mutable_host_status_info();
    host->mutable_version()->set_proto_version(o.protocolVersion);
    host->mutable_version()->set_os_type(net::SystemVersionInfo::Linux);
    host->mutable_version()->set_os_version(0);
    host->set_host_init(o.hostInit);
    // A replacement PEM changes only what the agent is shown; its challenge is still opened with
    // the private key from m_keys.
    host->set_public_key(o.publicKeyPem ? *o.publicKeyPem : m_keys.publicKeyPem());
    pause();
    Send(status);

    // This returns before m_connectionKey is set, so encrypted sends are not possible after a
    // recovery-mode handshake.
    if (r.recoveryMode) {
        r.outcome = HandshakeOutcome::Accepted;
        r.detail = "recovery mode: the agent skips the key check";
        return;
    }

    // 3. The agent's challenge: the connection key sealed to our key.
    step = "waiting for the agent's challenge";
    net::MasterMessage m = receiveAuthResponse("the agent's challenge");
    const net::AuthResponse_AuthStatus first_status = m.auth_response().status();
    // These two statuses are the agent's refusal of our public key. With another status the
    // message is judged by whether it carries a challenge.
    if (first_status == net::AuthResponse::RejectedKey || first_status == net::AuthResponse::Rejected) {
        r.outcome = first_status == net::AuthResponse::RejectedKey ? HandshakeOutcome::RejectedKey
                                                                   : HandshakeOutcome::Rejected;
        r.detail = "the agent answered " + statusName(first_status) + " to our public key";
        return;
    }
    if (!m.auth_response().has_challenge_request()) {
        throw std::runtime_error("the agent's auth_response carries no challenge_request");
    }
    r.agentChallenged = true;
    const RsaKeyPtr agentKey = ParsePublicKeyPem(r.agentStatus.public_key());
    try {
        // Opened with our private key and kept as a member, because Encrypt uses it for the rest
        // of the connection.
        m_connectionKey = boost::make_shared<KeyMsg>(*m_keys.key(), m.auth_response().challenge_request());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot open the agent's challenge: ") + e.what());
    }

    // 4. Our answer: the same record sealed to the agent's key (or a wrong one on request).
    step = "answering the agent's challenge";
    std::string answer;
    if (o.answerWrongly) {
        // Works on a copy, so the connection key itself stays intact. XOR with a non-zero value is
        // certain to change the byte, for example 00 to 5A. The answer is still sealed properly to
        // the agent's key, so the agent has to notice the wrong content, not a broken seal.
        std::string iv = m_connectionKey->getIv();
        if (iv.empty()) iv.push_back('\0');
        iv[0] = static_cast<char>(iv[0] ^ 0x5a);
        answer = KeyMsg(m_connectionKey->getType(), m_connectionKey->getKey(), iv).encrypt(agentKey);
    } else {
        answer = m_connectionKey->encrypt(agentKey);
    }
    pause();
    sendAuth(net::AuthResponse::Success, nullptr, &answer);

    step = "waiting for the agent's verdict on our answer";
    m = receiveAuthResponse("the agent's verdict");
    if (m.auth_response().status() != net::AuthResponse::Success) {
        r.outcome = HandshakeOutcome::Rejected;
        r.detail = "the agent answered " + statusName(m.auth_response().status()) + " to our challenge response";
        return;
    }

    // 5. Our own challenge, or a plain go-ahead.
    if (!o.issueChallenge) {
        step = "sending the go-ahead";
        pause();
        sendAuth(net::AuthResponse::Success, nullptr, nullptr);
        r.outcome = HandshakeOutcome::Accepted;
        return;
    }
    step = "challenging the agent";
    // This record is separate from the connection key and serves only to check that the agent can
    // open what is sealed to its public key.
    const KeyMsg record(KeyMsg::kTypeBlowfishCbc, 128);
    const std::string sealed = record.encrypt(agentKey);
    pause();
    sendAuth(net::AuthResponse::Success, &sealed, nullptr);

    step = "waiting for the agent's answer to our challenge";
    m = receiveAuthResponse("the agent's answer to our challenge");
    if (!m.auth_response().has_challenge_response()) {
        throw std::runtime_error("the agent's answer carries no challenge_response");
    }
    bool matched = false;
    std::string why;
    // An answer that does not open is recorded as a mismatch instead of ending the handshake,
    // because the agent is still waiting for our verdict.
    try {
        matched = KeyMsg(*m_keys.key(), m.auth_response().challenge_response()) == record;
        if (!matched) why = "the agent returned another record";
    } catch (const std::exception& e) {
        why = std::string("the agent's answer does not open: ") + e.what();
    }
    r.agentAnswerMatched = matched;
    // A verdict set in the options overrides the comparison, so a wrong answer can be accepted or
    // a right one refused. agentAnswerMatched keeps the true finding either way.
    const net::AuthResponse_AuthStatus verdict =
        o.verdict ? *o.verdict : (matched ? net::AuthResponse::Success : net::AuthResponse::Rejected);
    step = "sending our verdict";
    pause();
    sendAuth(verdict, nullptr, nullptr);
    if (verdict == net::AuthResponse::Success) {
        r.outcome = HandshakeOutcome::Accepted;
        r.detail = matched ? "the agent answered our challenge" : "accepted despite a wrong answer: " + why;
    } else {
        r.outcome = HandshakeOutcome::AgentRefused;
        r.detail = "we answered " + statusName(verdict) + (matched ? " to a correct answer" : ": " + why);
    }
}

bool IsRequestFailureLog(const net::MasterMessage& message) {
    if (!message.has_log_message() || message.log_message().severity() != net::LogMessage::Error) return false;
    const std::string& text = message.log_message().message();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
    // a line that quotes the phrase further in does not count.
    return text.rfind("An exception occurred during the request.", 0) == 0 ||
           text.rfind("An unknown exception occurred during the request.", 0) == 0;
}


}}  // namespace kyt::peer
