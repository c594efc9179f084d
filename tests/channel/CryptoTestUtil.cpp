/*
 * Makes RSA keys, runs plain RSA operations and converts bytes for tests by calling OpenSSL
 * directly. Keys travel as RsaKeyPtr: encryption needs the public half, decryption a key that
 * still has its private half. Strings hold raw bytes, zeros included, except where hex text is
 * meant.
 */
#include "tests/channel/CryptoTestUtil.h"

#include <memory>
#include <stdexcept>
#include <vector>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace ctest {

namespace {
// Frees the context on the throwing paths too.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, CtxFree> CtxPtr;
}  // namespace

RsaKeyPtr GenerateKey(unsigned bits) {
    ossl::Initialize();
    RsaKeyPtr key = ossl::WrapKey(EVP_RSA_gen(bits));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

// A round trip through the DER public key form, which has no place for the private numbers, so the
// result can encrypt but not decrypt.
RsaKeyPtr PublicOnly(const RsaKeyPtr& key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key.get(), &der);
    // d2i_PUBKEY moves the pointer it is given, so a copy is passed and der keeps the start of the
    // buffer for the free.
    const unsigned char* p = der;
    RsaKeyPtr pub = ossl::WrapKey(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    return pub;
}

RsaKeyPtr PublicKeyFromModulus(const std::string& modulus) {
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), int(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder refers to the numbers without copying them until OSSL_PARAM_BLD_to_param runs,
    // so n and e must outlive that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    // Tested after the frees, so that a failure leaks none of them.
    if (!key) throw std::runtime_error("fromdata failed");
    return ossl::WrapKey(key);
}

std::string RawRsaEncrypt(const RsaKeyPtr& key, const std::string& plain) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // PKCS#1 v1.5 output is as long as the modulus: a 2048-bit key gives 256 bytes and takes at
    // most 245 bytes of plain text.
    std::vector<unsigned char> out(EVP_PKEY_get_size(key.get()));
    size_t outLen = out.size();
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, reinterpret_cast<const unsigned char*>(plain.data()),
                         plain.size()) != 1) {
        throw std::runtime_error("raw RSA encrypt failed");
    }
    return std::string(reinterpret_cast<const char*>(out.data()), outLen);
}

std::string RawRsaDecrypt(const RsaKeyPtr& key, const std::string& sealed) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::vector<unsigned char> out(EVP_PKEY_get_size(key.get()));
    // Holds the buffer's capacity going in and the real length coming out, which is shorter here
    // once the padding is gone.
    size_t outLen = out.size();
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, reinterpret_cast<const unsigned char*>(sealed.data()),
                         sealed.size()) != 1) {
        throw std::runtime_error("raw RSA decrypt failed");
    }
    return std::string(reinterpret_cast<const char*>(out.data()), outLen);
}

std::string Sha1(const std::string& data) {
    unsigned char d[20];
    ossl::Sha1(data.data(), data.size(), d);
    return std::string(reinterpret_cast<const char*>(d), 20);
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index outside the digits. 0x4f gives 4 and 15, so
    // "4f".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    // A lone last digit is dropped: "0f1" gives the single byte 0x0f. Text that does not start as
    // a hex number makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// An exception whose text is empty looks the same as no exception.
std::string ErrorText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace ctest
