// OpenSSL set-up (providers: "default" and "legacy", the latter for Blowfish), owning
// pointers for OpenSSL objects, and the pass-phrase callback that keeps PEM reads silent.
#pragma once

#include <string>
#include <boost/shared_ptr.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>

// An RSA key (public, or with its private part) held as a generic OpenSSL key.
typedef boost::shared_ptr<EVP_PKEY> RsaKeyPtr;

namespace ossl {

// Loads the "default" and "legacy" providers once per process; later calls do nothing.
// Throws AgentException when a provider cannot be loaded. Safe from several threads.
void Initialize();

// Blowfish in CBC mode from the legacy provider, fetched once (initialises as above).
// Throws AgentException when it is not available.
const EVP_CIPHER* BlowfishCbc();

// Pass-phrase callback for every PEM read: supplies no pass phrase and never prompts.
int NoPassphrase(char* buf, int size, int rwflag, void* userdata);

// Wraps a key in a shared pointer that frees it with EVP_PKEY_free (null stays empty).
RsaKeyPtr WrapKey(EVP_PKEY* key);

// The text of the most recent OpenSSL error of this thread (and clears the queue).
std::string LastErrorText();

// The first PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) of the text as an RSA public
// key; other blocks before it are skipped. Empty when there is no such block, when it does
// not decode, or when the key is not RSA ("RSA PUBLIC KEY" blocks do not count).
RsaKeyPtr ReadPublicKeyBlock(const std::string& pemText);

// True when both are RSA keys with equal modulus and public exponent.
bool SamePublicKey(EVP_PKEY* a, EVP_PKEY* b);

// SHA-1 of `len` bytes into `digest` (20 bytes); false when the digest fails.
bool Sha1(const void* data, std::size_t len, unsigned char digest[20]);

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace ossl
