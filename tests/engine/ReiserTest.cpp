// The reiserfs superblock and used-block map, compared with debugreiserfs on mkreiserfs
// images, and hand-made volumes for the old layout and malformed superblocks.
#include <gtest/gtest.h>

#include <cstring>
#include <boost/regex.hpp>
#include <sstream>

#include "EngineTestUtil.h"
#include "common/Exceptions.h"
#include "engine/LinuxReiserBlockMapReader.h"
#include "engine/ReiserSuperBlock.h"

using namespace kyt::test;

namespace {

struct ReiserDump {
    uint64_t blockCount = 0;
    uint64_t freeBlocks = 0;
    std::vector<uint64_t> bitmapBlocks;
    std::vector<bool> used;
};

// Takes both counts from anywhere in the output, then reads the bitmap lines one by one. Text that
// does not match leaves the counts at 0 and the lists empty, so a caller has to check blockCount
// before relying on a comparison.
ReiserDump ParseDebugReiserfs(const fs::path& image) {
    const RunResult r = Run({"debugreiserfs", "-m", image.string()});
    ReiserDump d;
    boost::smatch m;
    const std::string& out = r.out;
    if (boost::regex_search(out, m, boost::regex("Count of blocks on the device: (\\d+)"))) d.blockCount = std::stoull(m[1]);
    if (boost::regex_search(out, m, boost::regex("Free blocks \\(.*\\): (\\d+)"))) d.freeBlocks = std::stoull(m[1]);
    d.used.assign(d.blockCount, false);
    std::istringstream in(out);
    std::string line;
    const boost::regex head("^#(\\d+): block (\\d+):(.*)$");
    const boost::regex range("(Busy|Free) ?\\((\\d+)-(\\d+)\\)");
    while (std::getline(in, line)) {
        if (!boost::regex_match(line, m, head)) continue;
        d.bitmapBlocks.push_back(std::stoull(m[2]));
        // The regex iterator keeps positions inside the string it walks, so the tail is copied
        // into a named string that outlives the loop.
        const std::string rest = m[3];
        for (boost::sregex_iterator it(rest.begin(), rest.end(), range), end; it != end; ++it) {
            const bool busy = (*it)[1] == "Busy";
            // Both ends of a printed range belong to it, so (0-18) marks 19 blocks. The check
            // against blockCount keeps a longer range from writing outside the vector.
            for (uint64_t b = std::stoull((*it)[2]); b <= std::stoull((*it)[3]) && b < d.blockCount; ++b) d.used[b] = busy;
        }
    }
    return d;
}

// The expected superblock position is counted in blocks of the volume's own size: byte 65536 is
// block 16 with 4096-byte blocks and block 64 with 1024-byte blocks.
struct ReiserCase {
    const char* name;
    std::vector<std::string> options;
    unsigned megabytes;
    uint64_t superBlock;
};

class ReiserImageMap : public ::testing::TestWithParam<ReiserCase> {};

}  // namespace

TEST_P(ReiserImageMap, MapAndCountsEqualDebugreiserfs) {
    const ReiserCase& c = GetParam();
    TempDir tmp("kyt-reiser");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, static_cast<unsigned long long>(c.megabytes) << 20);
    std::vector<std::string> argv = {"mkreiserfs", "-q", "-f"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image.string());
    RunOk(argv);
    const ReiserDump dump = ParseDebugReiserfs(image);
    // With a count of 0 the block loops below would compare nothing, so the test stops here.
    ASSERT_GT(dump.blockCount, 0u);

    ReiserSuperBlock sb(image.string());
    EXPECT_EQ(dump.blockCount, sb.GetBlockCount());
    EXPECT_EQ(dump.freeBlocks, sb.GetFreeBlockCount());
    EXPECT_EQ(dump.blockCount - dump.freeBlocks, sb.GetAllocatedBlockCount());
    EXPECT_EQ(c.superBlock, sb.GetSuperBlock());

    LinuxReiserBlockMapReader reader(image.string());
    for (size_t k = 0; k < dump.bitmapBlocks.size(); ++k) EXPECT_EQ(dump.bitmapBlocks[k], reader.BitmapBlockOf(k));
    // The first pass reads from block 0 in chunks of 65536. The second uses chunks of 1000 and
    // compares from block 13, which lies inside a byte of the bitmap. Each pass gets its own
    // reader, so nothing kept from an earlier pass can affect it.
    for (uint32_t chunk : {65536u, 1000u}) {
        LinuxReiserBlockMapReader fresh(image.string());
        const std::vector<bool> got = ReadWholeMap(fresh, dump.blockCount, chunk, chunk == 1000u ? 13 : 0);
        uint64_t used = 0;
        for (uint64_t b = chunk == 1000u ? 13 : 0; b < dump.blockCount; ++b) {
            ASSERT_EQ(dump.used[b], got[b]) << "block " << b << " chunk " << chunk;
        }
        for (bool u : got) used += u;
        // Only the pass from block 0 is held to the total, since the other one checks nothing
        // below block 13.
        if (chunk == 65536u) {
            EXPECT_EQ(dump.blockCount - dump.freeBlocks, used);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ReiserImageMap,
                         ::testing::Values(ReiserCase{"format36_4k", {}, 300, 16},
                                           ReiserCase{"format36_1k", {"-b", "1024"}, 64, 64},
                                           ReiserCase{"format35_4k", {"--format", "3.5"}, 100, 16}),
                         [](const ::testing::TestParamInfo<ReiserCase>& i) { return std::string(i.param.name); });

namespace {

// A hand-made volume: superblock record at `offset`, 4096-byte blocks, `blocks` blocks.
fs::path HandMadeReiser(const TempDir& tmp, uint64_t offset, const char* magic, uint32_t blocks, uint16_t blockSize,
                        unsigned long long fileBytes) {
    // Calls with the same directory share this file name, so a volume has to be read before the
    // next one is made.
    const fs::path p = tmp / "r.img";
    MakeSparseFile(p, fileBytes);
    PatchLe32(p, offset + 0, blocks);
    PatchLe32(p, offset + 4, 10);
    PatchLe16(p, offset + 44, blockSize);
    PatchFile(p, offset + 52, std::vector<unsigned char>(magic, magic + std::strlen(magic)));
    return p;
}

// Returns the text of the constructor's exception. The fallback text contains none of the messages
// searched for below, so a volume that is wrongly accepted fails the test.
std::string Thrown(const fs::path& p) {
    try {
        ReiserSuperBlock sb(p.string());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(ReiserBlockMap, OldLayoutBitmapsFollowTheSuperblock) {
    TempDir tmp;
    const uint32_t n = 100000;
    const fs::path p = HandMadeReiser(tmp, 8192, "ReIsErFs", n, 4096, uint64_t(n) * 4096);
    // bitmap k at block 3 + k; mark block k*32768 + 5 + k in each
    for (uint32_t k = 0; k < 4; ++k) {
        // Bits count from the lowest in each byte: k = 0 gives bit 5, mask 0x20 in byte 0, while k
        // = 3 gives bit 8, mask 0x01 in byte 1.
        const uint32_t bit = 5 + k;
        PatchFile(p, (3 + k) * 4096ull + bit / 8, {static_cast<unsigned char>(1u << (bit % 8))});
    }
    ReiserSuperBlock sb(p.string());
    EXPECT_EQ(2u, sb.GetSuperBlock());
    LinuxReiserBlockMapReader reader(p.string());
    // Both arguments are read and written. Only 34464 blocks remain after block 65536, so the
    // count comes back cut to that while the start stays as asked.
    uint64_t first = 65536;
    uint32_t count = 65536;
    std::vector<unsigned char> bits(8192, 0);
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(65536u, first);
    EXPECT_EQ(n - 65536u, count);
    const std::vector<bool> got = ReadWholeMap(reader, n, 65536);
    for (uint32_t b = 0; b < n; ++b) {
        const bool want = b == 5 || b == 32768 + 6 || b == 65536 + 7 || b == 98304 + 8;
        ASSERT_EQ(want, got[b]) << b;
    }
}

TEST(ReiserBlockMap, SegmentBounds) {
    TempDir tmp;
    const uint32_t n = 100000;
    const fs::path p = HandMadeReiser(tmp, 65536, "ReIsEr2Fs", n, 4096, uint64_t(n) * 4096);
    LinuxReiserBlockMapReader reader(p.string());
    std::vector<unsigned char> bits(8192, 0);
    uint64_t first = 13;
    uint32_t count = 20;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(13u, first);
    EXPECT_EQ(20u, count);
    // A start equal to the block count is a valid end position and yields zero blocks; one block
    // further is an error.
    first = n;
    count = 100;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(0u, count);
    first = n + 1;
    EXPECT_THROW(reader.GetBlockMapSegment(first, count, bits.data()), AgentException);
}

// A request whose first block is not a multiple of 8, however short, gets every block it
// asked for, across the bitmap blocks of several regions.
TEST(ReiserBlockMap, MisalignedRequestsGetEveryBlockAskedFor) {
    TempDir tmp("kyt-reiser");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, 64ull << 20);
    RunOk({"mkreiserfs", "-q", "-f", "-b", "1024", image.string()});
    const ReiserDump dump = ParseDebugReiserfs(image);
    LinuxReiserBlockMapReader reader(image.string());
    // The whole map is checked against the dump first, so that the segment checks below work from
    // a map both sides agree on. The last argument, 8192, is the number of blocks one 1024-byte
    // bitmap block describes.
    ASSERT_EQ(dump.used, ReadWholeMap(reader, dump.blockCount, 65536));
    ExpectSegmentsCoverRequests(reader, dump.used, 0, 1024 * 8);
}

TEST(ReiserSuperBlock, RefusesMalformedAndMissing) {
    TempDir tmp;
    EXPECT_NE(std::string::npos,
              Thrown(HandMadeReiser(tmp, 65536, "ReIsEr2Fs", 1000, 0, 1000ull * 4096)).find("block size"));
    // A million blocks of 4096 bytes need 4096000000 bytes, a thousand times what the file has.
    EXPECT_NE(std::string::npos,
              Thrown(HandMadeReiser(tmp, 65536, "ReIsEr2Fs", 1000000, 4096, 1000ull * 4096)).find("beyond the device"));
    EXPECT_NE(std::string::npos,
              Thrown(HandMadeReiser(tmp, 65536, "ReIsEr3Fs", 1000, 3000, 1000ull * 4096)).find("block size"));
    EXPECT_NE(std::string::npos, Thrown(HandMadeReiser(tmp, 65536, "NotReiser", 1000, 4096, 1000ull * 4096))
                                     .find("Could not find valid ReiserFS SuperBlock."));
    // 9000 bytes reach past offset 8192 but end far before 65536, so this is reported as a failed
    // read and not as a missing superblock.
    const fs::path tiny = tmp / "tiny";
    WriteFile(tiny, std::string(9000, '\0'));
    EXPECT_NE(std::string::npos, Thrown(tiny).find("Could not read super block from device."));
}
