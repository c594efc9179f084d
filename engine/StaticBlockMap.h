// StaticBlockMap: one bit per block over a contiguous block range, in the on-disk bit order
// of ext2/3/4 and reiserfs block bitmaps (bit i of the range is bit i%8 of byte i/8).
#pragma once

#include <cstdint>
#include <vector>

class StaticBlockMap {
public:
    StaticBlockMap(uint64_t startingBlock, uint32_t count);

    uint64_t startingBlock() const { return m_startingBlock; }
    uint64_t endingBlock() const { return m_startingBlock + m_count - 1; }
    uint32_t count() const { return m_count; }
    bool containsBlock(uint64_t block) const;
    // The block's bit; a block outside the map throws std::runtime_error.
    bool test(uint64_t block) const;
    // Consecutive blocks from block (included) sharing its bit, up to endingBlock().
    uint32_t runLength(uint64_t block) const;
    void reset(uint64_t startingBlock, uint32_t count);

    unsigned char* buffer() { return m_bits.data(); }
    const unsigned char* buffer() const { return m_bits.data(); }
    uint64_t sizeBytes() const { return (static_cast<uint64_t>(m_count) + 7) / 8; }

private:
    uint32_t offset_of(uint64_t block) const;
    bool bitAt(uint32_t offset) const { return (m_bits[offset / 8] >> (offset % 8)) & 1; }

    uint32_t m_count;
    uint64_t m_startingBlock;
    std::vector<unsigned char> m_bits;
};
