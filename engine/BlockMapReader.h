// IBlockMapReader: fetches one segment of a volume's used-block bitmap.
//
// Segment contract: on entry `first` is the first block wanted, `count` the number wanted,
// and `bits` holds (count + 7) / 8 zero bytes. On return `first` may have been lowered
// (never raised), `count` is the number of blocks filled (never more than asked), and bit i
// (bit i%8 of byte i/8) is set when block first + i is in use. At most (asked + 7) / 8
// bytes of `bits` are written.
#pragma once

#include <cstdint>

class IBlockMapReader {
public:
    virtual ~IBlockMapReader() = default;
    void GetBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) {
        FetchBlockMapSegment(first, count, bits);
    }

protected:
    virtual void FetchBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) = 0;
};
