/*
 * Plays the agent's end of one connection on a background thread, so a test can run the real peer
 * against it. The constructor listens and starts the thread; serve accepts one connection, runs
 * the handshake, and goes on to the request loop only if that ended in "accepted" or "recovery".
 * Each step records its outcome in m_report, which has no lock: the thread writes it, and Join
 * reads it once the thread has ended. Standard exceptions end the connection and become the
 * report's error, except the peer hanging up, which is left for the test to judge.
 */
#include "tests/peer/FakeAgent.h"

#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include "channel/Encryption.h"
#include "tools/peer/PeerSocketStream.h"
#include "tools/peer/TestPeer.h"

using kyt::peer::PeerSocketStream;

namespace peertest {

namespace {

// A frame that does not parse becomes an exception, so callers can use the result without checking
// it.
boost::shared_ptr<net::MasterMessage> receive(PeerSocketStream& s) {
    boost::shared_ptr<net::MasterMessage> m = s.CreateMessage();
    if (!s.Receive(m)) throw std::runtime_error("fake agent: a frame that does not parse");
    return m;
}

// Sends a copy in a message made by the stream, so the caller keeps its own and may change and
// send it again, as the request loop does with its log line.
void send(PeerSocketStream& s, const net::MasterMessage& message) {
    boost::shared_ptr<net::MasterMessage> m = s.CreateMessage();
    m->CopyFrom(message);
    s.Send(m);
}

}  // namespace

void SendMessage(PeerSocketStream& s, const net::MasterMessage& message) { send(s, message); }

net::MasterMessage ReceiveMessage(PeerSocketStream& s) {
    net::MasterMessage out;
    // Takes over the received contents; the emptied message is dropped with its pointer.
    out.Swap(receive(s).get());
    return out;
}

namespace {

// A null pointer leaves its field unset. The handshake tells its steps apart by which fields are
// present, so an empty string would not mean the same.
void sendAuth(PeerSocketStream& s, net::AuthResponse_AuthStatus status, const std::string* request,
              const std::string* response) {
    net::MasterMessage m;
    m.mutable_auth_response()->set_status(status);
    if (request) m.mutable_auth_response()->set_challenge_request(*request);
    if (response) m.mutable_auth_response()->set_challenge_response(*response);
    send(s, m);
}

}  // namespace

// The key pair is kept by reference and must outlive the agent, while the PEM text and the
// settings are copied. Listening starts before the constructor returns, so a peer may connect at
// once, even before the thread reaches accept.
FakeAgent::FakeAgent(const kyt::peer::PeerKeyPair& agentKeys, const std::string& allowedPem, FakeAgentConfig config,
                     unsigned short port)
    : m_keys(agentKeys), m_allowedPem(allowedPem), m_config(config) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: for port 0 the system picks the port during bind, and getsockname then
    // writes it back into addr.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 4) != 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("fake agent: cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because serve uses the listening socket and writes the report.
    m_thread = std::thread([this] { serve(); });
}

// Joins before closing, since the thread may still be polling the socket. If nobody ever connects,
// this waits until kPeerTimeout has passed.
FakeAgent::~FakeAgent() {
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
}

// May be called again: later calls skip the join and return another copy of the same report.
FakeAgentReport FakeAgent::Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_report;
}

void FakeAgent::serve() {
    try {
        pollfd p = {m_listenFd, POLLIN, 0};
        // accept alone would wait forever for a peer that never comes. A timeout (0) and a poll
        // failure (-1) both end up here.
        if (::poll(&p, 1, int(std::chrono::milliseconds(kyt::peer::kPeerTimeout).count())) != 1)
            throw std::runtime_error("fake agent: nobody connected");
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("fake agent: accept failed");
        PeerSocketStream s(fd, kyt::peer::kPeerTimeout);
        handshake(s);
        if (m_report.result == "accepted" || m_report.result == "recovery") requests(s);
    } catch (const kyt::peer::PeerClosedError&) {
        // the peer went away: its test decides whether that was right
    } catch (const std::exception& e) {
        m_report.error = e.what();
    }
}

// The agent's side of the handshake, step for step.
void FakeAgent::handshake(PeerSocketStream& s) {
    net::MasterMessage status;
    net::AgentStatusInfo* info = status.mutable_agent_status_info();
    info->mutable_version()->set_proto_version(0x00010020);
    info->mutable_version()->set_os_type(net::SystemVersionInfo::Linux);
    info->mutable_version()->set_os_version(0);
    info->set_recovery_mode(m_config.recovery);
    info->set_public_key(m_keys.publicKeyPem());
    send(s, status);

    boost::shared_ptr<net::MasterMessage> m = receive(s);
    // Any number of Success notices may come before the host status. They are counted, and any
    // other status ends the handshake with an error.
    while (m->has_auth_response()) {
        if (m->auth_response().status() != net::AuthResponse::Success) throw std::runtime_error("server refused us");
        ++m_report.notices;
        m = receive(s);
    }
    if (!m->has_host_status_info()) throw std::runtime_error("Protocol version mismatch");
    m_report.serverVersion = m->host_status_info().version().proto_version();
    if (m_report.serverVersion < 0x00010020) {
        m_report.result = "old version";
        return;  // the connection closes
    }
    // Recovery mode checks no key and agrees on none, so connectionKey stays null and an encrypted
    // message later on is an error.
    if (m_config.recovery) {
        m_report.result = "recovery";
        s.enableLargeMessageSize();
        return;
    }
    const RsaKeyPtr serverKey = kyt::peer::ParsePublicKeyPem(m->host_status_info().public_key());
    // Compares the parsed keys and not the PEM text, so a different line layout would not matter.
    // With allowPeer off, even the right key is rejected.
    if (!m_config.allowPeer || !ossl::SamePublicKey(serverKey.get(), kyt::peer::ParsePublicKeyPem(m_allowedPem).get())) {
        sendAuth(s, net::AuthResponse::RejectedKey, nullptr, nullptr);
        m_report.result = "rejected key";
        return;
    }

    // A new key is made for each connection, sealed to the server's public key, and kept in the
    // report, where the request loop finds it for decrypting.
    m_report.connectionKey = std::make_shared<KeyMsg>(KeyMsg::kTypeBlowfishCbc, 128);
    const std::string sealed = m_report.connectionKey->encrypt(serverKey);
    sendAuth(s, net::AuthResponse::Success, &sealed, nullptr);
    m = receive(s);
    if (!m->has_auth_response() || !m->auth_response().has_challenge_response()) {
        throw std::runtime_error("Protocol version mismatch");
    }
    // The server proves it holds its private key by returning the same record, now sealed to the
    // agent's key. The verdict is sent before returning, so the peer learns of a rejection too.
    const bool equal = KeyMsg(*m_keys.key(), m->auth_response().challenge_response()) == *m_report.connectionKey;
    sendAuth(s, equal ? net::AuthResponse::Success : net::AuthResponse::Rejected, nullptr, nullptr);
    if (!equal) {
        m_report.result = "rejected answer";
        return;
    }

    m = receive(s);
    if (!m->has_auth_response()) throw std::runtime_error("Protocol version mismatch");
    if (m->auth_response().has_challenge_request()) {
        m_report.serverChallenged = true;
        // The mirrored check: the agent opens the server's record with its own key and seals it
        // back to the server. With answerWrongly a fresh record is sealed instead, so the answer
        // still opens properly but does not match.
        const KeyMsg record(*m_keys.key(), m->auth_response().challenge_request());
        const std::string answer =
            m_config.answerWrongly ? KeyMsg(KeyMsg::kTypeBlowfishCbc, 128).encrypt(serverKey) : record.encrypt(serverKey);
        sendAuth(s, net::AuthResponse::Success, nullptr, &answer);
        m = receive(s);
        if (!m->has_auth_response()) throw std::runtime_error("Protocol version mismatch");
        if (m->auth_response().status() != net::AuthResponse::Success) {
            m_report.result = "refused";
            return;
        }
    }
    // Reached only once both sides have passed, so the handshake itself runs under the smaller
    // message limit.
    s.enableLargeMessageSize();
    m_report.result = "accepted";
}

// Requests: each is logged back and answered with REQUEST_ERROR; REQUEST_FINISHED ends.
void FakeAgent::requests(PeerSocketStream& s) {
    Encryption encryption("", "", "", 128);
    // One cipher context serves all messages of the connection. The deleter frees it on every way
    // out, exceptions included.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    for (;;) {
        boost::shared_ptr<net::MasterMessage> m = receive(s);
        // A loop, because the decrypted message may itself be an encrypted one. The plain text is
        // in its own string before Clear, which destroys the data it came from.
        while (m->has_encrypted_message()) {
            if (!m_report.connectionKey) throw std::runtime_error("encrypted message without a connection key");
            const std::string inner =
                encryption.decryptMessage(*m_report.connectionKey, ctx.get(), m->encrypted_message().data());
            m->Clear();
            if (!m->ParseFromString(inner)) throw std::runtime_error("fake agent: inner message does not parse");
        }
        // Recorded after decryption and before any dispatch, so command responses and the final
        // REQUEST_FINISHED are in the list too. Messages a handler reads for itself are not.
        m_report.requests.push_back(*m);
        // Command responses never reach the handler: REQUEST_FINISHED ends the loop and others are
        // only recorded.
        if (m->has_command_response()) {
            if (m->command_response().response() == net::CommandResponse::REQUEST_FINISHED) {
                m_report.sawFinished = true;
                return;
            }
            continue;
        }
        if (m_config.onRequest) {
            // When the handler returns false the connection ends with sawFinished still false,
            // which lets a test tell this from a regular finish.
            if (!m_config.onRequest(s, *m)) return;
            continue;
        }
        net::MasterMessage log;
        log.mutable_log_message()->set_severity(net::LogMessage::Error);
        log.mutable_log_message()->set_message("no handler for this request yet");
        log.mutable_log_message()->set_epoch_utc(static_cast<uint64_t>(std::time(nullptr)));
        send(s, log);
        net::MasterMessage reply;
        reply.mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
        send(s, reply);
        // As a failed handler's wrapper does: one more line after the answer.
        log.mutable_log_message()->set_message("request failed");
        send(s, log);
    }
}

}  // namespace peertest
