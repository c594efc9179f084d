// KeyMsg: one symmetric key record (type, initialisation vector, key), its sealed form
// (serialised with a SHA-1 digest and RSA-encrypted with PKCS#1 v1.5 padding), and its opening.
#pragma once

#include <cstdint>
#include <string>

#include "channel/OpenSslUtil.h"

class KeyMsg {
public:
    // Generates a record of type 1 (Blowfish, CBC) with a random key of `bits` bits and a
    // random 8-byte IV. `bits` must be a multiple of 8 from 32 to 128.
    KeyMsg(uint16_t type, uint16_t bits);
    // Opens a sealed record with the agent's private key (structure and digest checked).
    KeyMsg(EVP_PKEY& privateKey, const std::string& sealed);
    // A record of the given values, as they are (no checks).
    KeyMsg(uint16_t type, const std::string& key, const std::string& iv);

    // The sealed form of this record for the holder of `publicKey`.
    std::string encrypt(RsaKeyPtr publicKey) const;

    bool operator==(const KeyMsg& other) const;
    bool operator!=(const KeyMsg& other) const { return !(*this == other); }

    uint16_t getType() const { return m_type; }
    std::string getIv() const { return m_iv; }
    std::string getKey() const { return m_key; }
    uint16_t getIvSize() const { return static_cast<uint16_t>(m_iv.size()); }
    uint16_t getKeySize() const { return static_cast<uint16_t>(m_key.size()); }

    static const uint16_t kTypeBlowfishCbc = 1;
    static const uint16_t kIvSize = 8;
    static const uint16_t kMinKeyBits = 32;
    static const uint16_t kMaxKeyBits = 128;

private:
    uint16_t m_type;
    std::string m_iv;
    std::string m_key;
};
