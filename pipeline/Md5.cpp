/*
 * Hashes one block per call, restarting the same digest context each time so that nothing of an
 * earlier block enters the next sum.
 */
#include "pipeline/Md5.h"

#include <stdexcept>

namespace {

const EVP_MD* md5() {
    // Fetched once; the implicit fetch of EVP_md5() would repeat the provider lookup per block.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // The fetch is not repeated after a failure: the null result is kept, and every later call
    // throws here too.
    if (md == nullptr) throw std::runtime_error("MD5 is not available from OpenSSL");
    return md;
}

}  // namespace

md5_digester::md5_digester() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
}

md5_digester::~md5_digester() { EVP_MD_CTX_free(ctx_); }

void md5_digester::digest(const void* data, std::size_t size, unsigned char* out) {
    unsigned int length = 0;
    if (EVP_DigestInit_ex(ctx_, md5(), nullptr) != 1 || EVP_DigestUpdate(ctx_, data, size) != 1 ||
        EVP_DigestFinal_ex(ctx_, out, &length) != 1 || length != 16)
        throw std::runtime_error("MD5 digest failed");
}
