/*
 * Fills buffers with random bytes, the single-byte call going through the buffer call, once the
 * constructor has made sure that the OpenSSL providers are loaded.
 */
#include "channel/Random.h"

#include <climits>
#include <openssl/rand.h>

#include "channel/OpenSslUtil.h"
#include "common/Exceptions.h"

Random::Random() { ossl::Initialize(); }

unsigned char Random::nextByte() {
    unsigned char b;
    nextBytes(&b, 1);
    return b;
}

void Random::nextBytes(unsigned char* buf, unsigned long count) {
    while (count > 0) {
        // RAND_bytes takes an int, so larger counts are filled in pieces of at most INT_MAX bytes.
        const int chunk = count > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(buf, chunk) != 1) {
            KYT_THROW(AgentException, "the random generator failed: " + ossl::LastErrorText());
        }
        buf += chunk;
        count -= static_cast<unsigned long>(chunk);
    }
}
