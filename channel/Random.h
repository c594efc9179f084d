// The generator of key material: every byte comes from OpenSSL's cryptographically
// strong generator; a failure of that generator throws, there is no weaker fallback.
#pragma once

class Random {
public:
    Random();

    unsigned char nextByte();
    // Fills buf[0..count) from the lowest address upwards; count 0 writes nothing.
    void nextBytes(unsigned char* buf, unsigned long count);
};
