/*
 * Holds one bit per block for a contiguous range and answers lookups by absolute block number.
 * Lookups turn the block into an offset through offset_of, which does the range check, before any
 * bit is read.
 */
#include "engine/StaticBlockMap.h"

#include <sstream>
#include <stdexcept>

// The members are initialised in declaration order, so m_count is already set when sizeBytes()
// reads it for m_bits.
StaticBlockMap::StaticBlockMap(uint64_t startingBlock, uint32_t count)
    : m_count(count), m_startingBlock(startingBlock), m_bits(sizeBytes(), 0) {}

bool StaticBlockMap::containsBlock(uint64_t block) const {
    // Subtracting after the lower-bound test cannot wrap, and no end block is computed, which
    // would wrap for an empty map starting at 0.
    return m_count != 0 && block >= m_startingBlock && block - m_startingBlock < m_count;
}

uint32_t StaticBlockMap::offset_of(uint64_t block) const {
    if (!containsBlock(block)) {
        std::ostringstream s;
        s << "Out of range exception in StaticBlockMap, start: " << m_startingBlock << " end: " << endingBlock()
          << " block: " << block;
        throw std::runtime_error(s.str());
    }
    return static_cast<uint32_t>(block - m_startingBlock);
}

bool StaticBlockMap::test(uint64_t block) const { return bitAt(offset_of(block)); }

uint32_t StaticBlockMap::runLength(uint64_t block) const {
    const uint32_t start = offset_of(block);
    const bool v = bitAt(start);
    const unsigned char whole = v ? 0xFF : 0x00;
    uint32_t n = start + 1;
    // With 32 set bits and start 5, n steps through 6 and 7 singly, then 8, 16 and 24 by bytes to
    // 32, giving 27.
    while (n < m_count) {
        // Whole bytes of the same value are passed over at once.
        if (n % 8 == 0 && m_count - n >= 8 && m_bits[n / 8] == whole) {
            n += 8;
            continue;
        }
        if (bitAt(n) != v) break;
        ++n;
    }
    return n - start;
}

void StaticBlockMap::reset(uint64_t startingBlock, uint32_t count) {
    m_startingBlock = startingBlock;
    m_count = count;
    if (sizeBytes() != 0)
        m_bits.assign(sizeBytes(), 0);
    else
        m_bits.clear();
}
