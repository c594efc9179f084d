// Bounds-checked little- and big-endian reads from byte buffers, and 64-bit byte order.
#pragma once

#include <cstdint>
#include <vector>

// Offsets count bytes from the start of the vector and need no alignment, since values are built
// byte by byte. A read reaching past the end throws std::runtime_error instead of returning a
// partial value; an offset equal to the size already does.
uint64_t ntohll(uint64_t value);
uint64_t htonll(uint64_t value);

class ByteUtil {
public:
    using Buffer = std::vector<unsigned char>;
    virtual ~ByteUtil() = default;

    static uint64_t getLeU64(const Buffer& buf, unsigned long offset);
    static uint32_t getLeU32(const Buffer& buf, unsigned long offset);
    static uint16_t getLeU16(const Buffer& buf, unsigned long offset);
    static uint8_t getLeU8(const Buffer& buf, unsigned long offset);
    static uint64_t getBeU64(const Buffer& buf, unsigned long offset);
    static uint32_t getBeU32(const Buffer& buf, unsigned long offset);
    static uint16_t getBeU16(const Buffer& buf, unsigned long offset);
    static uint8_t getBeU8(const Buffer& buf, unsigned long offset);
};
