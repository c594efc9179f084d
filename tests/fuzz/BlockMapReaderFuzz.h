// The common part of the used-block map readers' fuzz targets: an image (FuzzImage.h) read
// by a reader, then up to 16 requests (little-endian u32 first block, taken modulo the block
// count + 2, and u32 count, modulo 70000) checked against the segment contract and against
// the whole map read in the backup's chunks of 65536 blocks. A reader or superblock that refuses
// the image with an exception is a fine outcome; a request past the block count must throw.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "common/Exceptions.h"
#include "engine/BlockMapReader.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzImage.h"

namespace kyt { namespace fuzz {

// Requests at most this far apart are checked against the whole map.
const uint64_t kWholeMapLimit = 1 << 22;

inline bool Bit(const std::vector<unsigned char>& bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Reads the whole map through `reader` in the backup's chunks; false when the reader fails.
inline bool WholeMap(IBlockMapReader& reader, uint64_t n, std::vector<bool>& used) {
    used.assign(n, false);
    try {
        for (uint64_t next = 0; next < n;) {
            uint64_t first = next;
            uint32_t count = static_cast<uint32_t>(n - next < 65536 ? n - next : 65536);
            const uint32_t asked = count;
            std::vector<unsigned char> bits((asked + 7) / 8, 0);
            reader.GetBlockMapSegment(first, count, bits.data());
            KYT_FUZZ_CHECK(first <= next && count <= asked);
            KYT_FUZZ_CHECK(first + count > next);  // progress
            for (uint64_t i = 0; i < count; ++i) used[first + i] = Bit(bits, i);
            next = first + count;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// `makeReader(path)` builds a reader; `blockCount(reader)` gives its block count.
template <class Reader, class MakeReader, class BlockCount>
void FuzzReader(const uint8_t* data, std::size_t size, MakeReader makeReader, BlockCount blockCount) {
    Bytes in(data, size);
    MemImage image(in);
    if (!image.ok()) return;
    std::unique_ptr<Reader> reader;
    try {
        reader = makeReader(image.path());
    } catch (const std::exception&) {
        return;
    }
    const uint64_t n = blockCount(*reader);
    std::vector<bool> used;
    bool haveMap = false;
    if (n <= kWholeMapLimit) {
        std::unique_ptr<Reader> whole = makeReader(image.path());
        haveMap = WholeMap(*whole, n, used);
    }
    for (int r = 0; r < 16 && in.left() >= 8; ++r) {
        const uint64_t asked = in.le(4) % (n + 2);
        const uint32_t askedCount = static_cast<uint32_t>(in.le(4) % 70000);
        uint64_t first = asked;
        uint32_t count = askedCount;
        // Exactly the room the contract gives, so that a write past it is a heap overflow.
        std::unique_ptr<unsigned char[]> bits(new unsigned char[(askedCount + 7) / 8]());
        try {
            reader->GetBlockMapSegment(first, count, bits.get());
        } catch (const AgentException&) {
            if (asked > n) continue;  // "Block out of range."
            return;                   // the device failed a read: the reader may be left so
        } catch (const std::exception&) {
            KYT_FUZZ_CHECK(asked <= n);
            return;  // malformed metadata met on the way
        }
        KYT_FUZZ_CHECK(asked <= n);
        KYT_FUZZ_CHECK(first <= asked);
        KYT_FUZZ_CHECK(count <= askedCount);
        const uint64_t want = askedCount < n - asked ? askedCount : n - asked;
        // Every block asked for; from block 0 the ext reader may answer block 0 alone (on
        // 1 KiB-block file systems, where it lies before the first group).
        if (asked != 0) KYT_FUZZ_CHECK(first + count >= asked + want);
        if (want != 0) KYT_FUZZ_CHECK(first + count > asked);
        KYT_FUZZ_CHECK(first + count <= n);
        if (!haveMap) continue;
        for (uint64_t i = 0; i < count; ++i)
            KYT_FUZZ_CHECK(used[first + i] == bool((bits[i / 8] >> (i % 8)) & 1));
    }
}

}}  // namespace kyt::fuzz
