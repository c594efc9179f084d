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
    static TempDir dir("kyt-ext-tree");  // removed at exit
    static const bool populated = (PopulateTree(dir.path() / "t", 48, 7), true);
    (void)populated;
    return dir;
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
        const uint64_t from = std::max<uint64_t>(sb.GetFirstDataBlock(), chunk.second);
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
    EXPECT_EQ(13u, first);  // answered from the block asked for
    EXPECT_EQ(16u, count);
    EXPECT_EQ(0xFF, bits[0]);  // superblock and descriptors

    // Ends at the file system's last block; first == block count gives nothing.
    first = n - 5;
    count = 1000;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(n - 5, first);
    EXPECT_EQ(5u, count);
    first = n;  // accepted, with no block
    count = 8;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(n, first);
    EXPECT_EQ(0u, count);
    first = n + 1;
    count = 8;
    try {
        reader.GetBlockMapSegment(first, count, bits.data());
        FAIL();
    } catch (const AgentException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Block out of range."));
    }
}

// A request whose first block is not a multiple of 8 past the first data block, however
// short, gets every block it asked for.
TEST(ExtBlockMap, MisalignedRequestsGetEveryBlockAskedFor) {
    TempDir tmp("kyt-ext");
    for (const char* blockSize : {"1024", "4096"}) {
        SCOPED_TRACE(blockSize);
        const fs::path image = tmp / (std::string("fs-") + blockSize + ".img");
        MakeSparseFile(image, 96ull << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-b", blockSize, "-g", "8192", "-d", (SharedTree().path() / "t").string(),
               image.string()});
        LinuxExt3BlockMapReader reader(image.string());
        const uint64_t n = reader.SuperBlock()->GetBlockCount();
        const std::vector<bool> used = ReadWholeMap(reader, n, 65536);
        ExpectSegmentsCoverRequests(reader, used, reader.SuperBlock()->GetFirstDataBlock(), 8192);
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

namespace {

// A superblock claiming the whole of a sparse 1 TiB image (4096-byte blocks, group checksums
// on), with groups of `blocksPerGroup` blocks and 16 inodes each; nothing else is written.
struct LargeImage {
    static constexpr uint64_t kBlocks = 1ull << 28;
    TempDir tmp{"kyt-ext-1t"};
    fs::path image = tmp / "large.img";

    explicit LargeImage(uint32_t blocksPerGroup, uint32_t incompat = 0x2) {
        MakeSparseFile(image, kBlocks * 4096);
        const uint64_t s = 1024;
        const uint64_t groups = kBlocks / blocksPerGroup;
        PatchLe32(image, s + 0, static_cast<uint32_t>(groups * 16));
        PatchLe32(image, s + 4, static_cast<uint32_t>(kBlocks));
        PatchLe32(image, s + 12, static_cast<uint32_t>(kBlocks / 2));
        PatchLe32(image, s + 24, 2);
        PatchLe32(image, s + 32, blocksPerGroup);
        PatchLe32(image, s + 40, 16);
        PatchLe16(image, s + 56, 0xEF53);
        PatchLe32(image, s + 76, 1);
        PatchLe16(image, s + 88, 256);
        PatchLe32(image, s + 96, incompat);
        PatchLe32(image, s + 100, ext::RO_COMPAT_SPARSE_SUPER | ext::RO_COMPAT_GDT_CSUM);
    }
    // Group descriptor (32 bytes) `index` of the descriptor block at `block`.
    void Descriptor(uint64_t block, unsigned index, uint32_t bitmap, uint32_t inodeBitmap, uint32_t table,
                    uint16_t flags) {
        const uint64_t at = block * 4096 + index * 32;
        PatchLe32(image, at + 0, bitmap);
        PatchLe32(image, at + 4, inodeBitmap);
        PatchLe32(image, at + 8, table);
        PatchLe16(image, at + 18, flags);
    }
};

std::string Refusal(const fs::path& image) {
    try {
        LinuxExt3BlockMapReader reader(image.string());
    } catch (const FormatException& e) {
        return e.what();
    }
    return "accepted";
}

std::vector<uint64_t> UsedBlocks(LinuxExt3BlockMapReader& reader, uint64_t first, uint32_t count) {
    std::vector<unsigned char> bits((count + 7) / 8, 0);
    const uint64_t asked = first;
    reader.GetBlockMapSegment(first, count, bits.data());
    EXPECT_EQ(asked, first);
    std::vector<uint64_t> used;
    for (uint32_t i = 0; i < count; ++i)
        if ((bits[i / 8] >> (i % 8)) & 1) used.push_back(first + i);
    return used;
}

}  // namespace

// A crafted superblock on a large device (block count = the device's, tiny groups, an early
// BLOCK_UNINIT group) is refused at once when its counts disagree.
TEST(ExtBlockMap, CraftedSuperblockOnLargeDeviceIsRefused) {
    {
        LargeImage img(128);  // 2M groups of 128 blocks
        img.Descriptor(1, 1, 0, 0, 0, 0x2);
        EXPECT_NE(std::string::npos, Refusal(img.image).find("blocks per group 128"));
    }
    LargeImage img(256);  // 1M groups: 8192 descriptor blocks cannot follow the superblock
    img.Descriptor(1, 1, 0, 0, 0, 0x2);
    EXPECT_NE(std::string::npos, Refusal(img.image).find("does not fit in a group of 256 blocks"));
    PatchLe32(img.image, 1024 + 0, 8192);  // and an inode count of its own
    EXPECT_NE(std::string::npos, Refusal(img.image).find("inode count 8192 is not 1048576 groups of 16 inodes"));
}

// A legitimate layout with a million small groups (meta_bg spreads the descriptors): each
// segment costs the descriptor and bitmap blocks it covers, nothing per group up front, and
// a BLOCK_UNINIT group reports its own metadata only.
TEST(ExtBlockMap, ManySmallGroupsCostOnlyWhatASegmentCovers) {
    LargeImage img(256, 0x2 | ext::INCOMPAT_META_BG);
    // Meta group 0's descriptor block follows the superblock; group 0 is initialised
    // (bitmap at block 2, blocks 0-4 in use), groups 1-127 are BLOCK_UNINIT with their
    // bitmaps and inode table at blocks 10-12 of the group.
    img.Descriptor(1, 0, 2, 3, 4, 0);
    PatchFile(img.image, 2 * 4096, {0x1F});
    for (unsigned g = 1; g < 128; ++g) img.Descriptor(1, g, g * 256 + 10, g * 256 + 11, g * 256 + 12, 0x2);
    // The last meta group's descriptor block lies at the start of its first group (1048448),
    // which holds no superblock copy; its groups are all BLOCK_UNINIT.
    const uint64_t lastMeta = 1048448ull * 256;
    for (unsigned i = 0; i < 128; ++i) {
        const uint32_t start = static_cast<uint32_t>(lastMeta + i * 256);
        img.Descriptor(lastMeta, i, start + 10, start + 11, start + 12, 0x2);
    }

    const uint64_t reads = ReadSyscalls();
    LinuxExt3BlockMapReader reader(img.image.string());
    std::vector<uint64_t> expected = {0, 1, 2, 3, 4};
    for (uint64_t g = 1; g < 128; ++g) {
        if (g == 1 || g == 3 || g == 5 || g == 7 || g == 9 || g == 25 || g == 27 || g == 49 || g == 81 || g == 125)
            expected.push_back(g * 256);  // superblock copy
        if (g == 1) expected.push_back(257);  // meta group descriptor copy (second group)
        if (g == 127) expected.push_back(127 * 256);  // copy in the last group, no superblock there
        for (uint64_t k = 10; k <= 12; ++k) expected.push_back(g * 256 + k);
    }
    EXPECT_EQ(expected, UsedBlocks(reader, 0, 128 * 256));
    const uint64_t lastGroup = LargeImage::kBlocks - 256;
    EXPECT_EQ((std::vector<uint64_t>{lastGroup, lastGroup + 10, lastGroup + 11, lastGroup + 12}),
              UsedBlocks(reader, lastGroup, 256));
    // Superblock, two descriptor blocks and one bitmap block (and the counter's own read).
    EXPECT_LE(ReadSyscalls() - reads, 6u);

    // Meta group 1's descriptor block was never written: a clear error, not a walk.
    uint64_t first = 128 * 256;
    uint32_t count = 256;
    std::vector<unsigned char> bits(32, 0);
    EXPECT_THROW(reader.GetBlockMapSegment(first, count, bits.data()), FormatException);
}
