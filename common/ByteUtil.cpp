/*
 * Assembles integers from byte buffers in either byte order. The public getters are thin wrappers:
 * each passes its width to readLe or readBe, which check the range and build a 64-bit value, so
 * the narrowing casts lose nothing.
 */
#include "common/ByteUtil.h"

#include <arpa/inet.h>
#include <stdexcept>

// Converts each 32-bit half and swaps the halves. On a little-endian host 0x0102030405060708
// becomes 0x0807060504030201: the low half, reversed to 08070605, moves to the top.
uint64_t ntohll(uint64_t value) {
    return (static_cast<uint64_t>(ntohl(static_cast<uint32_t>(value))) << 32) |
           ntohl(static_cast<uint32_t>(value >> 32));
}

uint64_t htonll(uint64_t value) {
    return (static_cast<uint64_t>(htonl(static_cast<uint32_t>(value))) << 32) |
           htonl(static_cast<uint32_t>(value >> 32));
}

namespace {

// Little-endian value of `width` bytes at `offset`; the test is written so it cannot overflow.
uint64_t readLe(const ByteUtil::Buffer& buf, unsigned long offset, unsigned width) {
    if (offset > buf.size() || buf.size() - offset < width) throw std::runtime_error("Buffer underrun");
    uint64_t v = 0;
    // Runs from the last byte down to the first, so the byte at offset ends up lowest: 01 02 gives
    // 0x02, then 0x0201. The test before the decrement lets the unsigned counter stop at 0.
    for (unsigned i = width; i-- > 0;) v = (v << 8) | buf[offset + i];
    return v;
}

uint64_t readBe(const ByteUtil::Buffer& buf, unsigned long offset, unsigned width) {
    if (offset > buf.size() || buf.size() - offset < width) throw std::runtime_error("Buffer underrun");
    uint64_t v = 0;
    // Runs upwards, so the first byte ends up highest: 01 02 gives 0x0102.
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | buf[offset + i];
    return v;
}

}  // namespace

uint64_t ByteUtil::getLeU64(const Buffer& b, unsigned long o) { return readLe(b, o, 8); }
uint32_t ByteUtil::getLeU32(const Buffer& b, unsigned long o) { return static_cast<uint32_t>(readLe(b, o, 4)); }
uint16_t ByteUtil::getLeU16(const Buffer& b, unsigned long o) { return static_cast<uint16_t>(readLe(b, o, 2)); }
uint8_t ByteUtil::getLeU8(const Buffer& b, unsigned long o) { return static_cast<uint8_t>(readLe(b, o, 1)); }
uint64_t ByteUtil::getBeU64(const Buffer& b, unsigned long o) { return readBe(b, o, 8); }
uint32_t ByteUtil::getBeU32(const Buffer& b, unsigned long o) { return static_cast<uint32_t>(readBe(b, o, 4)); }
uint16_t ByteUtil::getBeU16(const Buffer& b, unsigned long o) { return static_cast<uint16_t>(readBe(b, o, 2)); }
uint8_t ByteUtil::getBeU8(const Buffer& b, unsigned long o) { return static_cast<uint8_t>(readBe(b, o, 1)); }
