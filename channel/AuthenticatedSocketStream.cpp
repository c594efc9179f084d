/*
 * Runs the agent's side of the handshake and unwraps encrypted messages afterwards. Authenticate
 * sends the agent's public key and version, checks the server's version and looks its key up in
 * the allow directories, then has each side prove that it holds its private key. The session key
 * made on the way is both the challenge sent to the server and the key that later decrypts its
 * messages. Replies pass through Receive, during the handshake as well, so message content is
 * examined only after decryption.
 */
#include "channel/AuthenticatedSocketStream.h"

#include <boost/filesystem.hpp>

#include "common/Exceptions.h"
#include "common/AgentOptions.h"
#include "common/TrustedPath.h"
#include "logging/LogStreams.h"

namespace fs = boost::filesystem;

const uint32_t PROTOCOL_VERSION = 0x00010020;
// The lowest server version that Authenticate accepts, compared as a plain number: 0x0001001F is
// refused, 0x00010020 and above pass.
const uint32_t MIN_PROTOCOL_VERSION = 0x00010020;
const int OUR_OS_CODE = net::SystemVersionInfo::Linux;

namespace {

// Allow-list files are public keys: anything larger is not one.
const std::size_t kMaxKeyFileBytes = 64 * 1024;

}  // namespace

// agentOpts must be set before a stream is constructed. Only paths and the key size are handed
// over here; Authenticate asks for the keys themselves.
AuthenticatedSocketStream::AuthenticatedSocketStream(bool locked)
    : CachingProtoStream(locked),
      m_encryption(agentOpts->getRsaPrivateKeyFile(), agentOpts->getRsaPublicKeyFile(),
                   agentOpts->getSessionKeyFile(), agentOpts->getSessionKeySize()) {}

AuthenticatedSocketStream::~AuthenticatedSocketStream() = default;

// Throws on unreadable text instead of returning null, so callers may dereference the result.
RsaKeyPtr AuthenticatedSocketStream::ParsePublicKey(const std::string& pemText) {
    RsaKeyPtr key = ossl::ReadPublicKeyBlock(pemText);
    if (!key) throw AgentException("error reading server public key", "ParsePublicKey", __LINE__);
    return key;
}

// Returns false when either side refuses the other or a message cannot be received, and throws
// when the server's messages do not fit the protocol. The steps depend on their order: the version
// check and the key lookup need the server's status message, and the challenges need the key
// objects created in between.
bool AuthenticatedSocketStream::Authenticate() {
    LOG_DEBUG << "Loading encryption keys";
    RsaKeyInfo keys;
    m_encryption.loadKeys(keys);

    LOG_DEBUG << "Generating SystemVersionInfo";
    boost::shared_ptr<net::MasterMessage> message = CreateMessage();
    net::AgentStatusInfo* info = message->mutable_agent_status_info();
    info->set_public_key(keys.publicKeyPem);
    info->set_recovery_mode(agentOpts->checkRecoveryMode());
    info->mutable_version()->set_os_type(static_cast<net::SystemVersionInfo::OsFlags>(OUR_OS_CODE));
    info->mutable_version()->set_os_version(0);
    info->mutable_version()->set_proto_version(PROTOCOL_VERSION);
    Send(message);
    LOG_DEBUG << "Sent SystemVersionInfo to server";

    // The object that was just sent is reused for receiving. On success it holds the first message
    // that is not an auth response, which should be the server's status. A failed receive is
    // reported as a rejection too.
    if (ReadMessageAfterStatusUpdates(message) != net::AuthResponse::Success) {
        LOG_WARN << "Server has rejected public key for agent";
        return false;
    }
    if (!message->has_host_status_info()) KYT_THROW(AgentException, "Protocol version mismatch");
    if (message->host_status_info().version().proto_version() < MIN_PROTOCOL_VERSION)
        KYT_THROW(AgentException,
                  "KYT Server protocol version is incompatible. The KYT Server will need to be upgraded to the latest "
                  "version.");

    // This path leaves before m_keyInfo is set, so on a new stream an encrypted message arriving
    // later makes DecryptMessage throw.
    if (agentOpts->checkRecoveryMode()) {
        LOG_DEBUG << "In recovery mode: Skipping [AUTH]";
        enableLargeMessageSize();
        return true;
    }

    // These members must be in place before the challenges: both use m_keyInfo to decrypt what the
    // server returns, and DecryptMessage needs all three once encrypted messages arrive.
    m_keyInfo.reset(new RsaKeyInfo(keys));
    m_sessionKey.reset(new KeyMsg(KeyMsg::kTypeBlowfishCbc, 128));
    m_cipherCtx.reset(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!m_cipherCtx) KYT_THROW(AgentException, "Failed to create a cipher context");

    const RsaKeyPtr serverKey = ParsePublicKey(message->host_status_info().public_key());
    // Decided before IssueChallenge, so the session key is never encrypted for a server that is
    // not on the list. The refusal is sent before returning, so that the server learns the reason.
    if (!IsPublicKeyAllowed(*serverKey)) {
        LOG_WARN << "Rejecting backup server (" << GetRemoteAddr() << ") since its public key is not in our allow list";
        message->Clear();
        message->mutable_auth_response()->set_status(net::AuthResponse::RejectedKey);
        Send(message);
        return false;
    }
    // The watcher is optional and hears of a step only after it has succeeded.
    if (m_watcher) m_watcher(HandshakeStep::KeyAllowed);
    if (!IssueChallenge(serverKey)) return false;
    if (!AwaitChallenge(serverKey)) return false;
    enableLargeMessageSize();
    return true;
}

// Skips leading Success messages and stops at the first other status or at a message without an
// auth response. Success, Success, host status returns Success with the host status left in
// `message`; Success, Rejected returns Rejected.
net::AuthResponse::AuthStatus AuthenticatedSocketStream::ReadMessageAfterStatusUpdates(
    boost::shared_ptr<net::MasterMessage> message) {
    if (!Receive(message)) return net::AuthResponse::Rejected;
    while (message->has_auth_response()) {
        if (message->auth_response().status() != net::AuthResponse::Success) return message->auth_response().status();
        if (!Receive(message)) return net::AuthResponse::Rejected;
    }
    return net::AuthResponse::Success;
}

bool AuthenticatedSocketStream::IsPublicKeyAllowed(const EVP_PKEY& serverKey) const {
    LOG_DEBUG << "Checking if public key is allowed";
    // The second directory is searched only if the first gives no match, and a directory that is
    // refused or fails counts as no match.
    return IsPublicKeyAllowedUsingDir(serverKey, agentOpts->getBackupServersAllowDir()) ||
           IsPublicKeyAllowedUsingDir(serverKey, agentOpts->getDynamicBackupAllowDir());
}

// Each failure ends in "not allowed": a refused directory returns false, and an exception is
// logged and falls through to the same result. A single bad entry is only skipped, so it cannot
// hide a valid key in another file.
bool AuthenticatedSocketStream::IsPublicKeyAllowedUsingDir(const EVP_PKEY& serverKey, const fs::path& dir) {
    try {
        LOG_DEBUG << "[AUTH] Searching " << dir.string() << " for public key";
        // A list another user could have changed authenticates nobody.
        PathJudgement judged = JudgePath(dir);
        if (judged.trust == PathTrust::Missing) {
            // A missing directory is created for the owner alone and then judged again, because
            // its parents may still make the path unacceptable. A new, empty one simply matches no
            // key.
            CreateDirectoriesWithMode(dir, 0700);
            judged = JudgePath(dir);
        }
        if (judged.trust != PathTrust::Trusted) {
            LOG_ERROR_HOST_FILE(dir.string()) << "Refusing allow list " << dir.string() << ": " << judged.reason;
            return false;
        }
        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            const fs::path entry = it->path();
            boost::system::error_code ec;
            // The error-code form keeps an entry that vanished, or a link to nothing, from
            // throwing and ending the whole search.
            if (!fs::is_regular_file(fs::status(entry, ec))) continue;  // links are followed
            FileDemands demands;
            demands.oneLink = true;
            demands.maxBytes = kMaxKeyFileBytes;
            TrustedFile file = OpenTrustedFile(entry, demands);
            if (file.judgement().trust == PathTrust::Untrusted) {
                LOG_ERROR_HOST_FILE(entry.string())
                    << "Refusing allow list entry " << entry.string() << ": " << file.judgement().reason;
                continue;
            }
            std::string text;
            // Reached also when the file disappeared between the listing and the opening, since
            // only Untrusted was handled above.
            if (!file.open() || !file.Read(text, kMaxKeyFileBytes)) {
                LOG_WARN_HOST_FILE(entry.string()) << "error opening " << entry.filename().string() << " for reading";
                continue;
            }
            RsaKeyPtr fileKey = ossl::ReadPublicKeyBlock(text);
            if (!fileKey) {
                LOG_WARN_HOST_FILE(entry.string()) << "error reading RSA public key (" << entry.filename().string() << ")";
                continue;
            }
            LOG_DEBUG << "[AUTH] Found public key: " << entry.string();
            if (PublicKeysAreEqual(*fileKey, serverKey)) {
                LOG_DEBUG << "[AUTH] Matched public key: " << entry.string();
                return true;
            }
        }
    } catch (const std::exception& e) {
        LOG_WARN_HOST_FILE(dir.string()) << "Exception: " << e.what();
    }
    LOG_DEBUG << "[AUTH] Failed to locate suitable public key match.";
    return false;
}

bool AuthenticatedSocketStream::PublicKeysAreEqual(const EVP_PKEY& a, const EVP_PKEY& b) {
    // The casts are needed only because the helper takes non-const pointers.
    return ossl::SamePublicKey(const_cast<EVP_PKEY*>(&a), const_cast<EVP_PKEY*>(&b));
}

// Sends the session key encrypted with the server's public key and expects it back encrypted with
// the agent's. Only the holder of the matching private key can recover it, so an equal key proves
// the server's identity and also leaves both sides with the same session key.
bool AuthenticatedSocketStream::IssueChallenge(const RsaKeyPtr& serverKey) {
    LOG_DEBUG << "Issuing challenge to server";
    TellServerStatus(net::AuthResponse::Success, m_sessionKey->encrypt(serverKey));
    boost::shared_ptr<net::MasterMessage> answer = CreateMessage();
    if (!Receive(answer)) return false;
    if (!answer->has_auth_response() || !answer->auth_response().has_challenge_response())
        throw AgentException("Protocol version mismatch", "IssueChallenge", __LINE__);
    LOG_DEBUG << "Received challenge response from server";
    const KeyMsg returned(*m_keyInfo->rsaKey, answer->auth_response().challenge_response());
    const bool equal = returned == *m_sessionKey;
    if (equal && m_watcher) m_watcher(HandshakeStep::ChallengeAnswered);
    // Sent in both cases, so the server hears of a mismatch before the handshake ends.
    TellServerStatus(equal ? net::AuthResponse::Success : net::AuthResponse::Rejected);
    return equal;
}

// The opposite direction: the server's challenge is decrypted with the agent's private key and
// returned encrypted with the server's public key. The status in the server's next message then
// decides the result.
bool AuthenticatedSocketStream::AwaitChallenge(const RsaKeyPtr& serverKey) {
    boost::shared_ptr<net::MasterMessage> message = CreateMessage();
    if (!Receive(message)) return false;
    if (!message->has_auth_response()) throw AgentException("Protocol version mismatch", "AwaitChallenge", __LINE__);
    // Without a challenge request there is nothing to answer, and the exchange ends here.
    if (!message->auth_response().has_challenge_request()) return true;
    LOG_DEBUG << "Received challenge request from server";
    const KeyMsg challenge(*m_keyInfo->rsaKey, message->auth_response().challenge_request());
    TellServerStatusResponse(net::AuthResponse::Success, challenge.encrypt(serverKey));
    if (!Receive(message)) return false;
    if (!message->has_auth_response()) throw AgentException("Protocol version mismatch", "AwaitChallenge", __LINE__);
    return message->auth_response().status() == net::AuthResponse::Success;
}

void AuthenticatedSocketStream::TellServerStatus(net::AuthResponse::AuthStatus status) {
    boost::shared_ptr<net::MasterMessage> message = CreateMessage();
    message->mutable_auth_response()->set_status(status);
    Send(message);
}

void AuthenticatedSocketStream::TellServerStatus(net::AuthResponse::AuthStatus status,
                                                 const std::string& challengeRequest) {
    boost::shared_ptr<net::MasterMessage> message = CreateMessage();
    message->mutable_auth_response()->set_status(status);
    message->mutable_auth_response()->set_challenge_request(challengeRequest);
    Send(message);
}

// Differs from the overload above in the field it fills: this one answers the server's challenge,
// the other poses the agent's own.
void AuthenticatedSocketStream::TellServerStatusResponse(net::AuthResponse::AuthStatus status,
                                                         const std::string& challengeResponse) {
    boost::shared_ptr<net::MasterMessage> message = CreateMessage();
    message->mutable_auth_response()->set_status(status);
    message->mutable_auth_response()->set_challenge_response(challengeResponse);
    Send(message);
}

// Hides the base version, so that callers get the decrypted content in the same object; a plain
// message passes through unchanged.
bool AuthenticatedSocketStream::Receive(boost::shared_ptr<net::MasterMessage> message) {
    if (!CachingProtoStream::Receive(message)) return false;
    return DecryptMessage(message);
}

bool AuthenticatedSocketStream::DecryptMessage(boost::shared_ptr<net::MasterMessage> message) {
    // A loop, because the decrypted content may itself be an encrypted message; it ends at the
    // first layer that is not.
    while (message->has_encrypted_message()) {
        const std::string data = message->encrypted_message().data();
        // m_keyInfo is set together with the session key, so testing it alone covers the
        // dereference below.
        if (!m_keyInfo)
            throw AgentException("Received encrypted message but authentication has not occurred", "DecryptMessage",
                                 __LINE__);
        const std::string inner = m_encryption.decryptMessage(*m_sessionKey, m_cipherCtx.get(), data);
        message->Clear();
        if (!message->ParseFromString(inner)) {
            message->Clear();  // no half-parsed content for a caller that looks anyway
            return false;
        }
    }
    return true;
}
