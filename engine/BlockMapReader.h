// IBlockMapReader: fetches one segment of a volume's used-block bitmap.
//
// Segment contract: on entry `first` is the first block wanted, `count` the number wanted,
// and `bits` holds (count + 7) / 8 zero bytes. On return `first` may have been lowered
// (never raised), `count` is the number of blocks filled (never more than asked), and bit i
// (bit i%8 of byte i/8) is set when block first + i is in use. At most (asked + 7) / 8
// bytes of `bits` are written. The readers here answer from `first` itself, with every
// block asked for that the file system holds.
#pragma once

#include <cstdint>
#include <vector>

class IBlockMapReader {
public:
    virtual ~IBlockMapReader() = default;
    void GetBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) {
        FetchBlockMapSegment(first, count, bits);
    }

protected:
    virtual void FetchBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) = 0;

    // Serves a request whose first block lies `shift` (1 to 7) blocks past a block from which
    // `fetchAligned(first, count, bits)` copies whole bitmap bytes: the bits are fetched from
    // there into a buffer of their own and moved down by `shift`, so that the segment starts
    // at `first` and holds every block asked for up to `available` (the blocks from `first`
    // to the file system's end).
    template <class FetchAligned>
    static void FetchShifted(uint64_t& first, uint32_t& count, unsigned char* bits, unsigned shift,
                             uint64_t available, FetchAligned fetchAligned) {
        uint64_t wanted = count < available ? count : available;
        if (wanted > UINT32_MAX - 8) wanted = UINT32_MAX - 8;
        if (wanted == 0) {
            count = 0;
            return;
        }
        std::vector<unsigned char> scratch((wanted + shift + 7) / 8, 0);
        uint64_t from = first - shift;
        uint32_t got = static_cast<uint32_t>(wanted + shift);
        fetchAligned(from, got, scratch.data());
        const uint64_t answered = from == first - shift && got > shift ? got - shift : 0;
        const uint64_t bytes = (answered + 7) / 8;
        for (uint64_t k = 0; k < bytes; ++k) {
            const unsigned hi = k + 1 < scratch.size() ? scratch[k + 1] : 0;
            bits[k] = static_cast<unsigned char>((scratch[k] >> shift) | (hi << (8 - shift)));
        }
        if (answered % 8 != 0) bits[bytes - 1] &= static_cast<unsigned char>((1u << (answered % 8)) - 1);
        count = static_cast<uint32_t>(answered);
    }
};
