/*
 * Prepares OpenSSL for the process and wraps the few calls the key code needs: reading and
 * comparing RSA public keys, hashing, and turning queued errors into text. The provider handles
 * and the Blowfish cipher are globals filled once under g_initOnce and released at exit. Functions
 * that report failure through their return value clear the thread's error queue, so a later
 * LastErrorText() does not pick up their leftovers.
 */
#include "channel/OpenSslUtil.h"

#include <cstdlib>
#include <mutex>
#include <openssl/crypto.h>
#include <climits>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/provider.h>

#include "common/Exceptions.h"

namespace ossl {

namespace {
// g_initDone and g_initError are written only inside the call_once, whose completion makes them
// visible to each thread that returns from it.
std::once_flag g_initOnce;
bool g_initDone = false;
std::string g_initError;
OSSL_PROVIDER* g_default = nullptr;
OSSL_PROVIDER* g_legacy = nullptr;
EVP_CIPHER* g_blowfish = nullptr;

// Runs at exit before OpenSSL's own clean-up, which was registered earlier.
void unloadProviders() {
    // The cipher was fetched from the legacy provider, so it is released before that provider is
    // unloaded.
    EVP_CIPHER_free(g_blowfish);
    g_blowfish = nullptr;
    if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
    if (g_default) OSSL_PROVIDER_unload(g_default);
    g_legacy = g_default = nullptr;
}

void loadProviders() {
    // Loading any provider explicitly stops the default one from loading by itself,
    // so both are loaded here.
    OPENSSL_init_crypto(0, nullptr);
    g_default = OSSL_PROVIDER_load(nullptr, "default");
    if (g_default == nullptr) {
        g_initError = "could not load the OpenSSL default provider: " + LastErrorText();
        return;
    }
    g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (g_legacy == nullptr) {
        g_initError = "could not load the OpenSSL legacy provider (needed for Blowfish): " + LastErrorText();
        return;
    }
    g_blowfish = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    if (g_blowfish == nullptr) {
        g_initError = "Blowfish-CBC is not available from the OpenSSL legacy provider: " + LastErrorText();
        return;
    }
    std::atexit(unloadProviders);
    g_initDone = true;
}
}  // namespace

void Initialize() {
    // loadProviders() returns normally even on failure, so call_once counts it as done: there is
    // no second attempt, and later calls throw the same stored text.
    std::call_once(g_initOnce, loadProviders);
    if (!g_initDone) KYT_THROW(AgentException, g_initError);
}

const EVP_CIPHER* BlowfishCbc() {
    Initialize();
    return g_blowfish;
}

int NoPassphrase(char*, int, int, void*) { return 0; }

RsaKeyPtr WrapKey(EVP_PKEY* key) {
    if (key == nullptr) return RsaKeyPtr();
    return RsaKeyPtr(key, EVP_PKEY_free);
}

std::string LastErrorText() {
    // Takes the oldest queued entry, often the root cause, and then drops the rest.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no OpenSSL error recorded";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

RsaKeyPtr ReadPublicKeyBlock(const std::string& pemText) {
    Initialize();
    // BIO_new_mem_buf takes an int length and reads a negative one as "use strlen", so a size
    // above INT_MAX must not reach the cast.
    if (pemText.empty() || pemText.size() > static_cast<std::size_t>(INT_MAX)) return RsaKeyPtr();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
    if (!bio) return RsaKeyPtr();
    unsigned char* der = nullptr;
    long derLen = 0;
    RsaKeyPtr key;
    if (PEM_bytes_read_bio(&der, &derLen, nullptr, PEM_STRING_PUBLIC, bio.get(), NoPassphrase, nullptr) == 1) {
        // d2i_PUBKEY advances the pointer it is given, so a copy is passed and der still points at
        // the start for OPENSSL_free.
        const unsigned char* q = der;
        key = WrapKey(d2i_PUBKEY(nullptr, &q, derLen));
        OPENSSL_free(der);
    }
    ERR_clear_error();
    // A PUBLIC KEY block can hold other algorithms, such as EC, so the type is tested after
    // decoding.
    if (key && EVP_PKEY_is_a(key.get(), "RSA") != 1) key.reset();
    return key;
}

bool SamePublicKey(EVP_PKEY* a, EVP_PKEY* b) {
    if (a == nullptr || b == nullptr || EVP_PKEY_is_a(a, "RSA") != 1 || EVP_PKEY_is_a(b, "RSA") != 1) return false;
    // Each successful read allocates its number. The chain stops at the first failure and leaves
    // the others null, which BN_free accepts, so all four can be freed on either outcome.
    BIGNUM *na = nullptr, *ea = nullptr, *nb = nullptr, *eb = nullptr;
    const bool got = EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &na) == 1 &&
                     EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_E, &ea) == 1 &&
                     EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &nb) == 1 &&
                     EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_E, &eb) == 1;
    const bool same = got && BN_cmp(na, nb) == 0 && BN_cmp(ea, eb) == 0;
    BN_free(na);
    BN_free(ea);
    BN_free(nb);
    BN_free(eb);
    ERR_clear_error();
    return same;
}

bool Sha1(const void* data, std::size_t len, unsigned char digest[20]) {
    unsigned int outLen = 0;
    return EVP_Digest(data, len, digest, &outLen, EVP_sha1(), nullptr) == 1 && outLen == 20;
}

}  // namespace ossl
