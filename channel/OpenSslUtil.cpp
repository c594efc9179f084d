#include "channel/OpenSslUtil.h"

#include <mutex>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "common/Exceptions.h"

namespace ossl {

namespace {
std::once_flag g_initOnce;
bool g_initDone = false;
std::string g_initError;

void loadProviders() {
    // Loading any provider explicitly stops the default one from loading by itself,
    // so both are loaded here. The handles are kept for the life of the process.
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
        g_initError = "could not load the OpenSSL default provider: " + LastErrorText();
        return;
    }
    if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) {
        g_initError = "could not load the OpenSSL legacy provider (needed for Blowfish): " + LastErrorText();
        return;
    }
    g_initDone = true;
}
}  // namespace

void Initialize() {
    std::call_once(g_initOnce, loadProviders);
    if (!g_initDone) KYT_THROW(AgentException, g_initError);
}

int NoPassphrase(char*, int, int, void*) { return 0; }

RsaKeyPtr WrapKey(EVP_PKEY* key) {
    if (key == nullptr) return RsaKeyPtr();
    return RsaKeyPtr(key, EVP_PKEY_free);
}

std::string LastErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no OpenSSL error recorded";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool Sha1(const void* data, std::size_t len, unsigned char digest[20]) {
    unsigned int outLen = 0;
    return EVP_Digest(data, len, digest, &outLen, EVP_sha1(), nullptr) == 1 && outLen == 20;
}

}  // namespace ossl
