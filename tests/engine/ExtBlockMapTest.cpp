// The ext used-block map compared, block for block, with what dumpe2fs reports on images
// made by mkfs.ext2/3/4 with a range of feature sets.
#include <gtest/gtest.h>

#include <memory>

#include "EngineTestUtil.h"
#include "common/Exceptions.h"
#include "engine/ExtSuperBlock.h"
#include "engine/LinuxExt3BlockMapReader.h"

using namespace kyt::test;

namespace {

struct ImageCase {
    const char* name;
    const char* mkfs;
    std::vector<std::string> options;
    unsigned megabytes;
    bool expectUninit;  // some group must be BLOCK_UNINIT
};

std::ostream& operator<<(std::ostream& os, const ImageCase& c) { return os << c.name; }

// The data written into every image, made once.
const TempDir& SharedTree() {
    static TempDir* dir = [] {
        auto* d = new TempDir("kyt-ext-tree");
        PopulateTree(d->path() / "t", 48, 7);
        return d;
    }();
    return *dir;
}

class ExtImageMap : public ::testing::TestWithParam<ImageCase> {};

}  // namespace

TEST_P(ExtImageMap, UsedBlocksEqualDumpe2fs) {
    const ImageCase& c = GetParam();
    TempDir tmp("kyt-ext");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, static_cast<unsigned long long>(c.megabytes) << 20);
    std::vector<std::string> argv = {c.mkfs, "-q", "-F", "-d", (SharedTree().path() / "t").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image.string());
    RunOk(argv);

    const std::string dump = RunOk({"dumpe2fs", image.string()});
    if (c.expectUninit) {
        ASSERT_NE(std::string::npos, dump.find("BLOCK_UNINIT")) << "no BLOCK_UNINIT group";
    }

    LinuxExt3BlockMapReader reader(image.string());
    ExtSuperBlock& sb = *reader.SuperBlock();
    const uint64_t n = sb.GetBlockCount();
    ASSERT_GT(sb.GetGroupDescCount(), 8u) << "want many groups";
    const std::vector<bool> expected = DumpE2fsUsed(image, n);

    // The backup's chunking, then an odd chunk from an unaligned start.
    for (auto chunk : {std::make_pair(65536u, uint64_t(0)), std::make_pair(1000u, uint64_t(13))}) {
        LinuxExt3BlockMapReader fresh(image.string());
        const std::vector<bool> got = ReadWholeMap(fresh, n, chunk.first, chunk.second);
        uint64_t mismatches = 0, firstBad = 0;
        const uint64_t from = sb.GetFirstDataBlock() + (chunk.second & ~uint64_t(7));
        for (uint64_t b = from; b < n; ++b)
            if (got[b] != expected[b] && mismatches++ == 0) firstBad = b;
        EXPECT_EQ(0u, mismatches) << "chunk " << chunk.first << ": first differing block " << firstBad
                                  << " (group " << (firstBad - sb.GetFirstDataBlock()) / sb.GetBlocksPerGroup()
                                  << "), dumpe2fs says " << (mismatches ? expected[firstBad] : false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, ExtImageMap,
    ::testing::Values(
        ImageCase{"ext4_default_4k", "mkfs.ext4", {"-b", "4096", "-g", "8192"}, 512, true},
        ImageCase{"ext4_default_1k", "mkfs.ext4", {"-b", "1024"}, 300, true},
        ImageCase{"ext4_no64bit", "mkfs.ext4", {"-b", "4096", "-g", "8192", "-O", "^64bit"}, 512, true},
        ImageCase{"ext4_no_flex_bg", "mkfs.ext4", {"-b", "4096", "-g", "8192", "-O", "^flex_bg"}, 512, true},
        ImageCase{"ext4_uninit_bg_no_csum", "mkfs.ext4", {"-b", "1024", "-O", "^metadata_csum,uninit_bg"}, 300, true},
        ImageCase{"ext4_uninit_bg_no64_noflex", "mkfs.ext4",
                  {"-b", "4096", "-g", "8192", "-O", "^metadata_csum,uninit_bg,^64bit,^flex_bg"}, 400, true},
        ImageCase{"ext4_meta_bg", "mkfs.ext4", {"-b", "4096", "-g", "1024", "-O", "meta_bg,^resize_inode"}, 600, true},
        ImageCase{"ext4_sparse_super2", "mkfs.ext4", {"-b", "4096", "-g", "8192", "-O", "sparse_super2"}, 512, true},
        ImageCase{"ext4_no_sparse_super", "mkfs.ext4", {"-b", "1024", "-O", "^sparse_super,^resize_inode"}, 200, true},
        ImageCase{"ext3_1k", "mkfs.ext3", {"-b", "1024"}, 200, false},
        ImageCase{"ext2_4k", "mkfs.ext2", {"-b", "4096", "-g", "8192"}, 300, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// A BLOCK_UNINIT group's bitmap block is not read: junk in it changes nothing, exactly as
// for dumpe2fs. Without group checksums the same flag is ignored and the bitmap is read.
TEST(ExtBlockMap, UninitFlagHonouredOnlyWithGroupChecksums) {
    TempDir tmp("kyt-ext");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, 64ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", "-g", "2048", "-O", "^flex_bg,^64bit", image.string()});
    {
        LinuxExt3BlockMapReader reader(image.string());
        const uint64_t n = reader.SuperBlock()->GetBlockCount();
        EXPECT_EQ(DumpE2fsUsed(image, n), ReadWholeMap(reader, n, 65536));
    }
    // Group 6 (no superblock copy): find its bitmap block and flags in the descriptor table.
    const std::string desc = RunOk({"dumpe2fs", image.string()});
    const size_t g6 = desc.find("Group 6:");
    ASSERT_NE(std::string::npos, g6);
    ASSERT_NE(std::string::npos, desc.find("BLOCK_UNINIT", g6));
    ASSERT_LT(desc.find("BLOCK_UNINIT", g6), desc.find("Group 7:"));
    const size_t at = desc.find("Block bitmap at ", g6) + 16;
    const uint64_t bitmapBlock = std::stoull(desc.substr(at));
    PatchFile(image, bitmapBlock * 4096, std::vector<unsigned char>(256, 0xFF));
    {
        LinuxExt3BlockMapReader reader(image.string());
        const uint64_t n = reader.SuperBlock()->GetBlockCount();
        const std::vector<bool> got = ReadWholeMap(reader, n, 65536);
        EXPECT_EQ(DumpE2fsUsed(image, n), got);
        EXPECT_FALSE(got[6 * 2048 + 1000]);
    }
    // Clear the checksum features: the flag no longer counts and the junk shows.
    const uint32_t roOffset = 1024 + 100;
    std::string raw = ReadFile(image).substr(roOffset, 4);
    uint32_t ro = static_cast<unsigned char>(raw[0]) | static_cast<unsigned char>(raw[1]) << 8 |
                  static_cast<unsigned char>(raw[2]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(raw[3])) << 24;
    PatchLe32(image, roOffset, ro & ~(ext::RO_COMPAT_GDT_CSUM | ext::RO_COMPAT_METADATA_CSUM));
    {
        LinuxExt3BlockMapReader reader(image.string());
        const uint64_t n = reader.SuperBlock()->GetBlockCount();
        EXPECT_TRUE(ReadWholeMap(reader, n, 65536)[6 * 2048 + 1000]);
    }
}

TEST(ExtBlockMap, SegmentContract) {
    TempDir tmp("kyt-ext");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, 32ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "1024", image.string()});
    LinuxExt3BlockMapReader reader(image.string());
    const uint64_t n = reader.SuperBlock()->GetBlockCount();

    // 1024-byte blocks: block 0 alone, used; then group 0 from byte 0 of its bitmap.
    uint64_t first = 0;
    uint32_t count = 100;
    std::vector<unsigned char> bits(64, 0);
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(0u, first);
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0xFF, bits[0]);

    first = 13;
    count = 16;
    std::fill(bits.begin(), bits.end(), 0);
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(9u, first);  // aligned relative to s_first_data_block 1
    EXPECT_EQ(16u, count);
    EXPECT_EQ(0xFF, bits[0]);  // superblock and descriptors

    // Ends at the file system's last block; first == block count gives nothing.
    first = n - 5;
    count = 1000;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(1 + ((n - 5 - 1) & ~uint64_t(7)), first);
    EXPECT_EQ(n - first, count);
    first = n;  // accepted: answered from the aligned block before it
    count = 8;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(n, first + count);
    first = n + 1;
    count = 8;
    try {
        reader.GetBlockMapSegment(first, count, bits.data());
        FAIL();
    } catch (const AgentException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Block out of range."));
    }
}

TEST(ExtBlockMap, RefusesFeaturesThatChangeTheMap) {
    TempDir tmp("kyt-ext");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, 64ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-O", "bigalloc", "-C", "16384", image.string()});
    EXPECT_NO_THROW(ExtSuperBlock sb(image.string()));  // the block facts stay readable
    EXPECT_THROW(LinuxExt3BlockMapReader r(image.string()), AgentException);

    const fs::path plain = tmp / "plain.img";
    MakeSparseFile(plain, 16ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", plain.string()});
    PatchLe32(plain, 1024 + 96, 0x80000000u | 0x2C2u);  // an incompat bit nobody knows
    EXPECT_THROW(LinuxExt3BlockMapReader r(plain.string()), AgentException);
}

TEST(ExtBlockMap, ConsecutiveRequestsInOneGroupReadItsBlocksOnce) {
    TempDir tmp("kyt-ext");
    const fs::path image = tmp / "fs.img";
    MakeSparseFile(image, 64ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", "-g", "4096", image.string()});
    LinuxExt3BlockMapReader reader(image.string());
    std::vector<unsigned char> bits(64, 0);
    uint64_t first = 0;
    uint32_t count = 256;
    reader.GetBlockMapSegment(first, count, bits.data());
    const uint64_t own = ReadSyscalls();
    const uint64_t probe = ReadSyscalls() - own;  // the reads of looking itself
    const uint64_t before = ReadSyscalls();
    first = 256;
    count = 256;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(before + probe, ReadSyscalls());
    LinuxExt3BlockMapReader other(image.string());  // a cold reader reads both blocks
    const uint64_t cold = ReadSyscalls();
    first = 0;
    count = 256;
    other.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(cold + probe + 2, ReadSyscalls());
}
