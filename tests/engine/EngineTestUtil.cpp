/*
 * Builds test file trees, derives block usage maps by two independent routes and compares them,
 * and edits image bytes in place. One map comes from the text that dumpe2fs prints, the other from
 * walking an IBlockMapReader segment by segment. Both use one bool per block, true meaning used,
 * so a test can compare them or pass one to the segment checks as the expected answer.
 */
#include "EngineTestUtil.h"

#include <fstream>
#include <random>
#include <sstream>

namespace kyt { namespace test {

// The random files add up to exactly the requested megabytes, and the 40 small ones come on top.
// The same seed gives the same sizes and contents.
void PopulateTree(const fs::path& dir, unsigned megabytes, unsigned seed) {
    fs::create_directories(dir / "sub" / "deeper");
    std::mt19937 rng(seed);
    uint64_t left = static_cast<uint64_t>(megabytes) << 20;
    int i = 0;
    while (left > 0) {
        // Sizes run from 1 byte to 3 MiB; capping at what is left keeps the unsigned subtraction
        // below from wrapping and ends the loop at zero.
        const uint64_t size = std::min<uint64_t>(left, 1 + rng() % (3u << 20));
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        const fs::path where = (i % 3 == 0) ? dir : (i % 3 == 1 ? dir / "sub" : dir / "sub" / "deeper");
        WriteFile(where / ("file" + std::to_string(i)), data);
        left -= size;
        ++i;
    }
    for (int k = 0; k < 40; ++k) WriteFile(dir / "sub" / ("small" + std::to_string(k)), std::string(100 + k * 37, 'x'));
}

std::vector<bool> DumpE2fsUsed(const fs::path& image, uint64_t blockCount) {
    const std::string out = RunOk({"dumpe2fs", image.string()});
    // Blocks start as used and only listed free ranges clear them, so a block outside every group
    // stays used.
    std::vector<bool> used(blockCount, true);
    std::istringstream in(out);
    std::string line;
    bool inGroups = false;
    while (std::getline(in, line)) {
        if (line.rfind("Group ", 0) == 0) {
            inGroups = true;
            // "Group N: (Blocks a-b) ...": every block of the group starts used
            continue;
        }
        const std::string key = "  Free blocks: ";
        if (!inGroups || line.rfind(key, 0) != 0) continue;
        std::istringstream ranges(line.substr(key.size()));
        std::string item;
        while (std::getline(ranges, item, ',')) {
            while (!item.empty() && item[0] == ' ') item.erase(0, 1);
            if (item.empty()) continue;
            const size_t dash = item.find('-');
            // Without a dash, substr takes the whole item: "5-7, 9" clears 5, 6, 7 and 9.
            const uint64_t a = std::stoull(item.substr(0, dash));
            const uint64_t b = dash == std::string::npos ? a : std::stoull(item.substr(dash + 1));
            for (uint64_t x = a; x <= b && x < blockCount; ++x) used[x] = false;
        }
    }
    // Non-fatal, since gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(inGroups) << "no groups in dumpe2fs output";
    return used;
}

// Blocks below start are never queried and stay false, whereas DumpE2fsUsed would leave them true.
std::vector<bool> ReadWholeMap(IBlockMapReader& reader, uint64_t blockCount, uint32_t chunk, uint64_t start) {
    std::vector<bool> used(blockCount, false);
    uint64_t next = start;
    while (next < blockCount) {
        uint64_t first = next;
        uint32_t count = chunk;
        const size_t room = (static_cast<size_t>(chunk) + 7) / 8;
        // a guard area after the room the contract allows catches writes past it
        std::vector<unsigned char> bits(room + 16, 0);
        // Both first and count are in/out: the reader may begin earlier than asked and return
        // fewer blocks.
        reader.GetBlockMapSegment(first, count, bits.data());
        EXPECT_LE(first, next);
        EXPECT_LE(count, chunk);
        for (size_t i = room; i < bits.size(); ++i) EXPECT_EQ(0, bits[i]) << "write past the segment";
        // The segment must reach past next, or the loop would never end.
        if (count == 0 || first + count <= next) {
            ADD_FAILURE() << "no progress at block " << next;
            break;
        }
        // Bits are relative to the returned first, lowest bit first: block first + 10 is bit 2 of
        // byte 1.
        for (uint64_t i = 0; i < count && first + i < blockCount; ++i)
            used[first + i] = (bits[i / 8] >> (i % 8)) & 1;
        next = first + count;
    }
    return used;
}

void ExpectSegmentsCoverRequests(IBlockMapReader& reader, const std::vector<bool>& used, uint64_t firstDataBlock,
                                 uint64_t boundary) {
    const uint64_t n = used.size();
    std::vector<uint64_t> starts;
    for (uint64_t d = 0; d <= 20; ++d) starts.push_back(firstDataBlock + d);
    // Straddles three boundaries by nine blocks each way: with firstDataBlock 1 and boundary 8192,
    // k = 1 gives starts 8184 to 8202.
    for (uint64_t k = 1; k <= 3; ++k)
        for (uint64_t d = 0; d <= 18; ++d) starts.push_back(firstDataBlock + k * boundary + d - 9);
    for (uint64_t d = 0; d <= 17; ++d) starts.push_back(n - 17 + d);
    for (uint64_t start : starts) {
        // Also drops starts that wrapped to huge values on a small map; start == n stays, with
        // nothing wanted.
        if (start > n) continue;
        for (uint32_t asked : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 65u, 1000u, 65536u}) {
            uint64_t first = start;
            uint32_t count = asked;
            const size_t room = (static_cast<size_t>(asked) + 7) / 8;
            std::vector<unsigned char> bits(room + 16, 0);
            reader.GetBlockMapSegment(first, count, bits.data());
            // Near the end only the existing blocks are required: start n - 3 asking for 8 wants
            // 3.
            const uint64_t want = std::min<uint64_t>(asked, n - start);
            ASSERT_LE(first, start) << start << "+" << asked;
            ASSERT_LE(count, asked) << start << "+" << asked;
            ASSERT_GE(first + count, start + want) << "blocks asked for are missing: " << start << "+" << asked
                                                   << " answered " << first << "+" << count;
            for (size_t i = room; i < bits.size(); ++i) ASSERT_EQ(0, bits[i]) << "write past the room";
            for (uint64_t i = 0; i < count; ++i)
                ASSERT_EQ(used[first + i], bool((bits[i / 8] >> (i % 8)) & 1))
                    << "block " << first + i << " of " << start << "+" << asked;
        }
    }
}

void PatchFile(const fs::path& path, uint64_t offset, const std::vector<unsigned char>& bytes) {
    // Opening with in and out together keeps the existing contents; out alone would truncate the
    // image.
    std::fstream f(path.string(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Shifts fix the byte order whatever the host: 0x11223344 is stored as 44 33 22 11.
void PatchLe32(const fs::path& path, uint64_t offset, uint32_t v) {
    PatchFile(path, offset,
              {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
               static_cast<unsigned char>(v >> 24)});
}

void PatchLe16(const fs::path& path, uint64_t offset, uint16_t v) {
    PatchFile(path, offset, {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
}

}}  // namespace kyt::test

namespace kyt { namespace test {
// The count is cumulative for the whole process, so only the difference between two calls is
// meaningful. Zero also results when the file cannot be read.
uint64_t ReadSyscalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "syscr:") return value;
    return 0;
}
}}  // namespace kyt::test
