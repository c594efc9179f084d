// The agent's key files (RSA key pair in PEM, the sealed backup key), their process-wide
// cache, and the Blowfish-CBC wrapping of encrypted protocol messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>

#include "channel/KeyMsg.h"
#include "channel/OpenSslUtil.h"
#include "common/Exceptions.h"

// The agent's loaded keys; copies share the key objects, which are never modified.
struct RsaKeyInfo {
    RsaKeyPtr rsaKey;                      // private and public parts
    std::string publicKeyPem;              // the public key file's text
    boost::shared_ptr<KeyMsg> backupKey;   // the record of the backup-key file
};

// A key file exists but cannot be read (permissions, I/O error): never a reason to
// replace the file.
class KeyFileAccessException : public AgentException {
public:
    using AgentException::AgentException;
};

class Encryption {
public:
    Encryption(const boost::filesystem::path& rsaPrivateKeyFile, const boost::filesystem::path& rsaPublicKeyFile,
               const boost::filesystem::path& sessionKeyFile, uint16_t sessionKeySize);

    // Fills `info` with the agent's keys. The first successful call of the process reads
    // the key files, writing new ones where they are missing or do not parse; later calls
    // copy that result. Throws (after an error log line) when the keys can be neither read
    // nor made; a file that exists but cannot be read is an error, never replaced.
    void loadKeys(RsaKeyInfo& info);

    // A new 1024-bit key pair: private key as PKCS#8 PEM (mode 0400), public key as
    // SubjectPublicKeyInfo PEM. Each file is written under a temporary name and renamed.
    void generateRSAKey(const boost::filesystem::path& privateKeyFile, const boost::filesystem::path& publicKeyFile);
    // Reads, parses and checks the private key. A missing or unparsable file throws
    // AgentException; an unreadable or refused one KeyFileAccessException.
    RsaKeyPtr readRSAPrivateKey(const boost::filesystem::path& privateKeyFile);
    // Writes a new backup-key file (mode 0400) sealed to the key in the private key file.
    void newSessionKeyFile(uint16_t keySizeBits, const boost::filesystem::path& privateKeyFile,
                           const boost::filesystem::path& sessionKeyFile);
    // Writes the 16-bit big-endian length and the sealed form of a new KeyMsg.
    void createSessionKey(uint16_t keyType, uint16_t keySizeBits, std::ostream& out, RsaKeyPtr key);
    // Reads the backup-key file and opens its record. A missing or damaged file throws
    // AgentException or std::runtime_error; an unreadable or refused one KeyFileAccessException.
    boost::shared_ptr<KeyMsg> readSessionKeyFile(EVP_PKEY& key, const boost::filesystem::path& sessionKeyFile);

    // Unwraps the Data field of an EncryptedMessage: Blowfish-CBC with the record's key and
    // IV, then length, message and SHA-1 checked. Answers the inner serialized message.
    std::string decryptMessage(const KeyMsg& key, EVP_CIPHER_CTX* ctx, const std::string& data);
    // The inverse: the Data field for a serialized message.
    std::string encryptMessage(const KeyMsg& key, EVP_CIPHER_CTX* ctx, const std::string& message);

    static const uint32_t kSessionKeyFileMagic = 0xE5EEE3E6;

private:
    // The public key file's text; written anew from the private key when it is missing or
    // does not hold the matching public key.
    std::string loadPublicKeyPem(const RsaKeyPtr& key);

    boost::filesystem::path rsaPrivateKeyFile;
    boost::filesystem::path rsaPublicKeyFile;
    boost::filesystem::path sessionKeyFile;
    uint16_t sessionKeySize;
};
