// Reads big-endian (network order) integers from an input stream.
#pragma once

#include <cstdint>

template <class Stream>
class PackedBinStreamReader {
public:
    explicit PackedBinStreamReader(Stream* stream) : m_stream(stream) {}

    // Reads 4 bytes; the caller makes sure they are there.
    PackedBinStreamReader& operator>>(uint32_t& value) {
        unsigned char b[4] = {0, 0, 0, 0};
        m_stream->read(reinterpret_cast<char*>(b), 4);
        value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
        return *this;
    }

private:
    Stream* m_stream;
};
