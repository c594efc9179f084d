/*
 * Makes symmetric key records, seals them for an RSA public key and opens sealed ones with the
 * private key. The plain record holds type, key length, key, IV length, IV and a SHA-1 digest, its
 * numbers 16 bits wide and big-endian. encrypt() writes that layout and the private-key
 * constructor reads it back, so a change to one needs the same change in the other. Key bytes come
 * from Random, and failed checks surface as AgentException.
 */
#include "channel/KeyMsg.h"

#include <memory>
#include <vector>
#include <openssl/rsa.h>

#include "channel/Random.h"
#include "common/Exceptions.h"

// The header gives the values; these definitions add the storage that a static const member needs
// once it is bound to a reference.
const uint16_t KeyMsg::kTypeBlowfishCbc;
const uint16_t KeyMsg::kIvSize;
const uint16_t KeyMsg::kMinKeyBits;
const uint16_t KeyMsg::kMaxKeyBits;

namespace {

// Keeps only the low 16 bits, which is why encrypt() checks the lengths first; 300 (0x012c) is
// written as 01 2c.
void putU16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

// Sequential reads over the decrypted record; after the first short read every later
// read fails too, and the outcome is tested once at the end.
class RecordReader {
public:
    RecordReader(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}
    bool readU16(uint16_t& value) {
        std::string two;
        if (!readBytes(2, two)) return false;
        // char may be signed, so each byte goes through unsigned char to keep 0x80 and above from
        // turning negative; 01 2c gives 1 * 256 + 44 = 300.
        value = static_cast<uint16_t>((static_cast<unsigned char>(two[0]) << 8) | static_cast<unsigned char>(two[1]));
        return true;
    }
    bool readBytes(std::size_t count, std::string& out) {
        // m_pos never passes m_size, so this subtraction cannot wrap, whereas m_pos + count could.
        if (!m_ok || m_size - m_pos < count) {
            m_ok = false;
            return false;
        }
        out.assign(reinterpret_cast<const char*>(m_data + m_pos), count);
        m_pos += count;
        return true;
    }
    bool ok() const { return m_ok; }
    std::size_t remaining() const { return m_size - m_pos; }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

typedef std::unique_ptr<EVP_PKEY_CTX, ossl::PkeyCtxFree> PkeyCtxPtr;

}  // namespace

KeyMsg::KeyMsg(uint16_t type, uint16_t bits) : m_type(type) {
    if (type != kTypeBlowfishCbc) throw AgentException("Unsupported key type");
    // Whole bytes are needed because the key buffer below holds bits / 8 of them: 128 bits give 16
    // bytes, the minimum of 32 gives 4.
    if (bits % 8 != 0) {
        throw AgentException("key length " + std::to_string(bits) + " invalid: must be multiple of bytes");
    }
    if (bits < kMinKeyBits || bits > kMaxKeyBits) {
        throw AgentException("key size " + std::to_string(bits) + " invalid, valid sizes " +
                             std::to_string(kMinKeyBits) + "-" + std::to_string(kMaxKeyBits));
    }
    std::vector<unsigned char> key(bits / 8), iv(kIvSize);
    Random random;
    random.nextBytes(key.data(), key.size());
    random.nextBytes(iv.data(), iv.size());
    m_key.assign(key.begin(), key.end());
    m_iv.assign(iv.begin(), iv.end());
    // Wipes the working copy of the key; a plain memset just before destruction could be optimised
    // away.
    OPENSSL_cleanse(key.data(), key.size());
}

KeyMsg::KeyMsg(uint16_t type, const std::string& key, const std::string& iv) : m_type(type), m_iv(iv), m_key(key) {}

KeyMsg::KeyMsg(EVP_PKEY& privateKey, const std::string& sealed) : m_type(0) {
    ossl::Initialize();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &privateKey, nullptr));
    const int modulusSize = EVP_PKEY_get_size(&privateKey);
    std::vector<unsigned char> plain(modulusSize > 0 ? modulusSize : 1);
    // Goes in as the capacity of the buffer and comes out as the length of the decrypted record.
    std::size_t plainLen = plain.size();
    bool decrypted = ctx && modulusSize > 0 && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
#ifdef OSSL_PKEY_PARAM_IMPLICIT_REJECTION
    // Newer OpenSSL answers a bad padding block with random bytes; a clean failure is wanted here.
    if (decrypted) EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
#endif
    decrypted = decrypted &&
                EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLen,
                                 reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()) == 1 &&
                plainLen <= plain.size();
    if (!decrypted) {
        ossl::LastErrorText();  // drop the queued errors of this thread
        KYT_THROW(AgentException, "RSA decrypt failed");
    }

    RecordReader reader(plain.data(), plainLen);
    uint16_t type = 0, keyLen = 0, ivLen = 0;
    std::string key, iv, digest;
    // A 16-byte key with an 8-byte IV makes 50 bytes: type at 0, key length at 2, key at 4, IV
    // length at 20, IV at 22, digest at 30. A length that cannot be read stays 0, and the reads
    // after it fail anyway.
    reader.readU16(type);
    reader.readU16(keyLen);
    reader.readBytes(keyLen, key);
    reader.readU16(ivLen);
    reader.readBytes(ivLen, iv);
    reader.readBytes(20, digest);
    if (!reader.ok()) {
        OPENSSL_cleanse(plain.data(), plain.size());
        KYT_THROW(AgentException, "ran out of data in key buffer while parsing");
    }
    // An exact fit proves that the digest is the last 20 bytes, which plainLen - 20 below relies
    // on.
    if (reader.remaining() != 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        KYT_THROW(AgentException,
                  std::to_string(reader.remaining()) + " bytes of unexpected data found in session key buffer");
    }
    unsigned char computed[20];
    const bool hashed = ossl::Sha1(plain.data(), plainLen - 20, computed);
    // Wiped only after hashing, which still reads the buffer, and before either throw below.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!hashed) KYT_THROW(AgentException, "error computing SHA1 of buffer");
    if (digest.compare(0, 20, reinterpret_cast<const char*>(computed), 20) != 0) {
        KYT_THROW(AgentException, "session key invalid, failed sha1 checksum");
    }
    m_type = type;
    m_key.swap(key);
    m_iv.swap(iv);
}

// An empty publicKey gives a null context and size 0, and so ends in the common AgentException.
// The padding is random, so sealing one record twice gives different bytes.
std::string KeyMsg::encrypt(RsaKeyPtr publicKey) const {
    ossl::Initialize();
    // Lengths travel as 16 bits; anything longer could never fit an RSA block anyway.
    if (m_key.size() > 0xffff || m_iv.size() > 0xffff) throw AgentException("error encrypting key session with RSA key");
    std::string plain;
    putU16(plain, m_type);
    putU16(plain, m_key.size());
    plain += m_key;
    putU16(plain, m_iv.size());
    plain += m_iv;
    unsigned char digest[20];
    // The digest covers type, lengths, key and IV but not itself, so it is computed before being
    // appended.
    if (!ossl::Sha1(plain.data(), plain.size(), digest)) throw AgentException("error computing SHA1 of buffer");
    plain.append(reinterpret_cast<const char*>(digest), 20);

    std::string sealed;
    PkeyCtxPtr ctx(publicKey ? EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.get(), nullptr) : nullptr);
    const int modulusSize = publicKey ? EVP_PKEY_get_size(publicKey.get()) : 0;
    std::vector<unsigned char> out(modulusSize > 0 ? modulusSize : 1);
    std::size_t outLen = out.size();
    // Also fails when the record is too long: the padding takes at least 11 bytes, so a 256-byte
    // modulus leaves room for 245.
    const bool ok = ctx && modulusSize > 0 && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen,
                                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1 &&
                    outLen <= out.size();
    // Comes before the outcome is tested so that both ways out leave the record wiped. The record
    // has at least 26 bytes here, so plain[0] exists.
    OPENSSL_cleanse(&plain[0], plain.size());
    if (!ok) {
        ossl::LastErrorText();
        throw AgentException("error encrypting key session with RSA key");
    }
    sealed.assign(reinterpret_cast<const char*>(out.data()), outLen);
    return sealed;
}

bool KeyMsg::operator==(const KeyMsg& other) const {
    return m_type == other.m_type && m_iv == other.m_iv && m_key == other.m_key;
}
