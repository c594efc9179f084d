// Fuzz target: the fixed block bitmap against a plain bit vector. Input: a little-endian u64
// starting block and u16 count (the range), the map's bytes, and the blocks to probe
// (u16 offsets from the start, some beyond the range).
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/StaticBlockMap.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    uint64_t start = 0;
    for (int i = 0; i < 8; ++i) start |= uint64_t(data[i]) << (8 * i);
    const uint32_t count = data[8] | uint32_t(data[9]) << 8;
    data += 10;
    size -= 10;
    StaticBlockMap map(0, 0);
    map.reset(start, count);
    KYT_FUZZ_CHECK(map.sizeBytes() == (uint64_t(count) + 7) / 8);
    const std::size_t fill = std::min<std::size_t>(size, map.sizeBytes());
    if (fill) std::memcpy(map.buffer(), data, fill);
    std::vector<bool> model(count);
    for (uint32_t i = 0; i < count; ++i) model[i] = i / 8 < fill && ((data[i / 8] >> (i % 8)) & 1);
    data += fill;
    size -= fill;

    if (count != 0 && start > UINT64_MAX - (count - 1)) return 0;  // a range past the last block number
    for (std::size_t at = 0; at + 2 <= size; at += 2) {
        const uint64_t offset = data[at] | uint64_t(data[at + 1]) << 8;
        const uint64_t block = start + offset;
        if (block < start) continue;
        const bool inside = offset < count;
        KYT_FUZZ_CHECK(map.containsBlock(block) == inside);
        if (!inside) {
            bool threw = false;
            try {
                (void)map.test(block);
            } catch (const std::runtime_error&) {
                threw = true;
            }
            KYT_FUZZ_CHECK(threw);
            continue;
        }
        KYT_FUZZ_CHECK(map.test(block) == model[offset]);
        uint32_t run = 1;
        while (offset + run < count && model[offset + run] == model[offset]) ++run;
        KYT_FUZZ_CHECK(map.runLength(block) == run);
    }
    return 0;
}
