// Builds expected record bytes from offset tables, independently of the product's structs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvl { namespace test {

struct Bytes {
    explicit Bytes(size_t size) : data(size, 0) {}
    Bytes& u16(size_t at, uint16_t v) { return put(at, v, 2); }
    Bytes& u32(size_t at, uint32_t v) { return put(at, v, 4); }
    Bytes& u64(size_t at, uint64_t v) { return put(at, v, 8); }
    // Fills s.size() + 1 bytes, the last one a zero.
    Bytes& text(size_t at, const std::string& s) {
        std::memcpy(&data.at(at), s.data(), s.size());
        data.at(at + s.size()) = 0;
        return *this;
    }
    std::vector<unsigned char> data;

private:
    Bytes& put(size_t at, uint64_t v, int n) {
        // The lowest byte goes first whatever the machine's own order: u32(4, 0x0102) sets byte 4
        // to 2, byte 5 to 1 and bytes 6 and 7 to 0.
        for (int i = 0; i < n; ++i) data.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
        return *this;
    }
};

template <class T>
std::vector<unsigned char> BytesOf(const T& record) {
    // Copies the record as it lies in memory, padding included, so padding that was not zeroed
    // shows up as a difference.
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    return std::vector<unsigned char>(p, p + sizeof(T));
}

}}  // namespace qvl::test
