// MD5 (RFC 1321) of a block with one reusable OpenSSL digest context, for callers that hash
// many blocks on one thread. Not shared between threads.
#pragma once

#include <cstddef>
#include <openssl/evp.h>

class md5_digester {
public:
    md5_digester();
    ~md5_digester();
    md5_digester(const md5_digester&) = delete;
    md5_digester& operator=(const md5_digester&) = delete;

    // Writes the 16-byte digest of `size` bytes at `data` to `out`.
    void digest(const void* data, std::size_t size, unsigned char* out);

private:
    EVP_MD_CTX* ctx_;
};
