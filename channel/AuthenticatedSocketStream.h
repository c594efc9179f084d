// The message stream of one server connection above the framing: the authentication
// handshake with the backup server (allow lists, challenges) and the unwrapping of
// encrypted messages with the connection key.
#pragma once

#include <cstdint>
#include <functional>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>

#include "channel/Encryption.h"
#include "channel/KeyMsg.h"
#include "common/CachingProtoStream.h"

extern const uint32_t PROTOCOL_VERSION;
extern const uint32_t MIN_PROTOCOL_VERSION;
extern const int OUR_OS_CODE;

class AuthenticatedSocketStream : public CachingProtoStream {
public:
    explicit AuthenticatedSocketStream(bool locked);
    ~AuthenticatedSocketStream() override;

    // Runs the handshake; true when the server is accepted.
    virtual bool Authenticate();

    // Steps of the handshake a watcher learns of, on the thread that runs it.
    enum class HandshakeStep {
        KeyAllowed,         // the server's key is in an allow list; the challenge follows
        ChallengeAnswered,  // the server's answer to the challenge matched
    };
    void SetHandshakeWatcher(std::function<void(HandshakeStep)> watcher) { m_watcher = std::move(watcher); }

    // Receives one frame and replaces encrypted envelopes by their content.
    bool Receive(boost::shared_ptr<net::MasterMessage> message) override;

    // Equal RSA keys: same modulus and public exponent. Keys of other types never match.
    static bool PublicKeysAreEqual(const EVP_PKEY& a, const EVP_PKEY& b);
    // Searches one allow-list directory (created with mode 0700 when missing).
    static bool IsPublicKeyAllowedUsingDir(const EVP_PKEY& serverKey, const boost::filesystem::path& dir);
    // Reads the first PEM "PUBLIC KEY" block of the text as an RSA key; throws AgentException.
    static RsaKeyPtr ParsePublicKey(const std::string& pemText);

private:
    net::AuthResponse::AuthStatus ReadMessageAfterStatusUpdates(boost::shared_ptr<net::MasterMessage> message);
    bool IsPublicKeyAllowed(const EVP_PKEY& serverKey) const;
    bool IssueChallenge(const RsaKeyPtr& serverKey);
    bool AwaitChallenge(const RsaKeyPtr& serverKey);
    void TellServerStatus(net::AuthResponse::AuthStatus status);
    void TellServerStatus(net::AuthResponse::AuthStatus status, const std::string& challengeRequest);
    void TellServerStatusResponse(net::AuthResponse::AuthStatus status, const std::string& challengeResponse);
    bool DecryptMessage(boost::shared_ptr<net::MasterMessage> message);

    boost::shared_ptr<RsaKeyInfo> m_keyInfo;
    boost::shared_ptr<KeyMsg> m_sessionKey;
    boost::shared_ptr<EVP_CIPHER_CTX> m_cipherCtx;
    Encryption m_encryption;
    std::function<void(HandshakeStep)> m_watcher;
};
