// The test peer's RSA key pair, kept as two PEM files in a key directory and made there
// when missing, and reading of the agent's public key text.
#pragma once

#include <string>
#include <boost/filesystem/path.hpp>

#include "channel/OpenSslUtil.h"

namespace kyt { namespace peer {

class PeerKeyPair {
public:
    static const char* const kPrivateKeyName;  // "kyt-peer-rsa.key"
    static const char* const kPublicKeyName;   // "kyt-peer-rsa_public.key"

    // Loads the pair from `keyDir`, creating the directory (0700) and a new 1024-bit pair
    // when either file is missing or does not hold a usable key.
    explicit PeerKeyPair(const boost::filesystem::path& keyDir);

    const RsaKeyPtr& key() const { return m_key; }  // with its private part
    const std::string& publicKeyPem() const { return m_publicPem; }
    const boost::filesystem::path& privateKeyFile() const { return m_privateFile; }
    const boost::filesystem::path& publicKeyFile() const { return m_publicFile; }

    // Writes the public key PEM as `allowDir`/`name` (the directory is made 0700 when
    // missing), e.g. into the agent's conf/server.allow. Answers the file's path.
    boost::filesystem::path InstallPublicKey(const boost::filesystem::path& allowDir,
                                             const std::string& name = "kyt-peer.pem") const;

private:
    boost::filesystem::path m_privateFile;
    boost::filesystem::path m_publicFile;
    RsaKeyPtr m_key;
    std::string m_publicPem;
};

// The first PEM "PUBLIC KEY" block of the text, as an RSA key.
// Throws std::runtime_error when there is none.
RsaKeyPtr ParsePublicKeyPem(const std::string& pem);
// The "PUBLIC KEY" PEM text of a key.
std::string PublicKeyPemOf(const RsaKeyPtr& key);

}}  // namespace kyt::peer
