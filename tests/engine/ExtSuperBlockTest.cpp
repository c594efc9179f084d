/*
 * Builds ext superblocks by hand and checks what ExtSuperBlock derives from them and which ones it
 * refuses. Each test fills a HandMade with field values, Write patches them into a sparse image,
 * and ExtSuperBlock opens that image by path. ThrownText turns a refused open into its message,
 * which the tests search for the phrase naming the bad field.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "EngineTestUtil.h"
#include "common/Exceptions.h"
#include "engine/ExtSuperBlock.h"
#include "engine/LinuxExt3BlockMapReader.h"

using namespace kyt::test;

namespace {

// A superblock written by hand into a sparse file of `bytes`.
struct HandMade {
    // With the defaults, 25600 blocks of 4096 bytes make a 100 MiB volume of a single group, since
    // 25600 is below 32768.
    uint32_t blocksCount = 25600;
    // The block size is 1024 shifted left by this value: 2 gives 4096, 0 gives 1024.
    uint32_t logBlockSize = 2;
    // One bitmap block has 8 × 4096 = 32768 bits, so this is the largest group for the default
    // block size.
    uint32_t blocksPerGroup = 32768;
    uint32_t firstDataBlock = 0;
    uint32_t incompat = 0x2;
    uint32_t roCompat = 0x1;
    uint32_t firstMetaBg = 0;
    uint16_t descSize = 0;
    uint16_t magic = 0xEF53;
    uint16_t reservedGdt = 0;
    uint32_t inodesPerGroup = 8192;
    int64_t inodesCount = -1;  // -1: groups × inodes per group, as the format requires
};

fs::path Write(const TempDir& tmp, const HandMade& h, unsigned long long bytes) {
    const fs::path p = tmp / "sb.img";
    MakeSparseFile(p, bytes);
    const uint64_t s = 1024;
    // Rounds up to whole groups: 100000 blocks give (100000 + 32767) / 32768 = 4. The max keeps
    // the case with zero blocks per group from dividing by zero here, before ExtSuperBlock sees
    // it.
    const uint64_t groups = (h.blocksCount - h.firstDataBlock + h.blocksPerGroup - 1) / std::max(h.blocksPerGroup, 1u);
    PatchLe32(p, s + 0, h.inodesCount >= 0 ? uint32_t(h.inodesCount) : uint32_t(groups * h.inodesPerGroup));
    PatchLe32(p, s + 4, h.blocksCount);
    // The free block count, which Geometry subtracts from the total to get the allocated blocks.
    PatchLe32(p, s + 12, 100);
    PatchLe32(p, s + 20, h.firstDataBlock);
    PatchLe32(p, s + 24, h.logBlockSize);
    PatchLe32(p, s + 32, h.blocksPerGroup);
    PatchLe32(p, s + 40, h.inodesPerGroup);
    PatchLe16(p, s + 56, h.magic);
    PatchLe32(p, s + 76, 1);
    PatchLe16(p, s + 88, 256);
    PatchLe32(p, s + 96, h.incompat);
    PatchLe32(p, s + 100, h.roCompat);
    PatchLe16(p, s + 206, h.reservedGdt);
    PatchLe16(p, s + 254, h.descSize);
    PatchLe32(p, s + 260, h.firstMetaBg);
    return p;
}

template <class E>
std::string ThrownText(const fs::path& p) {
    try {
        ExtSuperBlock sb(p.string());
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no exception";
}

}  // namespace

TEST(ExtSuperBlock, Geometry) {
    TempDir tmp;
    HandMade h;
    h.blocksCount = 100000;
    ExtSuperBlock sb(Write(tmp, h, 100000ull * 4096).string());
    EXPECT_EQ(4u, sb.GetGroupDescCount());
    EXPECT_EQ(1u, sb.GetGroupDescBlockCount());
    EXPECT_EQ(4096u, sb.GetBlockSize());
    EXPECT_EQ(128u, sb.GetDescPerBlock());
    EXPECT_EQ(100000u - 100, sb.GetAllocatedBlockCount());
    // Only the group number decides, so groups past the volume's four can be asked about: with bit
    // 0x1 of roCompat set, backups sit in groups 0 and 1 and in powers of 3, 5 and 7.
    for (uint64_t g : {0, 1, 3, 5, 7, 9, 25, 27, 49}) EXPECT_TRUE(sb.BgHasSuper(g)) << g;
    for (uint64_t g : {2, 4, 6, 8, 10}) EXPECT_FALSE(sb.BgHasSuper(g)) << g;

    HandMade k;
    // With 1024-byte blocks the superblock at byte 1024 is block 1, so the first data block is 1,
    // and a bitmap block covers 8192 blocks. Clearing roCompat gives every group a superblock
    // copy.
    k.logBlockSize = 0;
    k.firstDataBlock = 1;
    k.blocksPerGroup = 8192;
    k.roCompat = 0;
    ExtSuperBlock one(Write(tmp, k, 25600ull * 1024).string());
    EXPECT_EQ(1u, one.GetFirstDataBlock());
    EXPECT_EQ(1024u, one.GetBlockSize());
    EXPECT_EQ(32u, one.GetDescPerBlock());
    for (uint64_t g : {2, 4, 6}) EXPECT_TRUE(one.BgHasSuper(g));
}

TEST(ExtSuperBlock, MetaBgDescriptorPlacement) {
    TempDir tmp;
    HandMade h;
    // 300 groups at 128 descriptors per block need three descriptor blocks; the last starts at
    // group 256.
    h.blocksCount = 300u * 32768;
    h.incompat |= ext::INCOMPAT_META_BG;
    h.firstMetaBg = 2;
    ExtSuperBlock sb(Write(tmp, h, 300ull * 32768 * 4096).string());
    EXPECT_EQ(2u, sb.GetDescBlockLoc(0, 1));
    // Descriptor block 2 is at or past firstMetaBg, so it lies in the first group it describes, 2
    // × 128 = 256. That group has no superblock copy, so the descriptors take its first block.
    EXPECT_EQ(256u * 32768, sb.GetDescBlockLoc(0, 2));
}

TEST(ExtSuperBlock, SixtyFourBitCountsAndDescriptorSize) {
    TempDir tmp;
    HandMade h;
    h.incompat |= ext::INCOMPAT_64BIT;
    h.descSize = 64;
    ExtSuperBlock sb(Write(tmp, h, 25600ull * 4096).string());
    EXPECT_EQ(64u, sb.GetDescPerBlock());
    // Zero is accepted without the 64-bit flag, as the default HandMade shows, but refused with
    // it.
    h.descSize = 0;
    EXPECT_NE(std::string::npos, ThrownText<FormatException>(Write(tmp, h, 25600ull * 4096)).find("descriptor size"));
}

TEST(ExtSuperBlock, MalformedSuperblocksAreRefused) {
    TempDir tmp;
    struct Bad {
        const char* what;
        void (*edit)(HandMade&);
    };
    const Bad cases[] = {
        {"blocks per group", [](HandMade& h) { h.blocksPerGroup = 0; }},
        {"blocks per group", [](HandMade& h) { h.blocksPerGroup = 40000; }},  // more than one bitmap block
        {"block size shift", [](HandMade& h) { h.logBlockSize = 40; }},
        {"block count", [](HandMade& h) { h.blocksCount = 0; }},
        {"beyond the device", [](HandMade& h) { h.blocksCount = 1000000; }},
        {"first data block", [](HandMade& h) { h.firstDataBlock = 7; }},
        // Counts that disagree with each other.
        {"blocks per group 128", [](HandMade& h) { h.blocksPerGroup = 128; }},
        {"inode count 8193 is not 1 groups of 8192", [](HandMade& h) { h.inodesCount = 8193; }},
        {"inodes per group 0", [](HandMade& h) { h.inodesPerGroup = 0; }},
        {"does not fit", [](HandMade& h) { h.reservedGdt = 32768; }},
        {"first meta block group 5", [](HandMade& h) {
             h.incompat |= ext::INCOMPAT_META_BG;
             h.firstMetaBg = 5;
         }},
    };
    for (const Bad& b : cases) {
        // A fresh HandMade for each case keeps one edit from leaking into the next.
        HandMade h;
        b.edit(h);
        const std::string text = ThrownText<FormatException>(Write(tmp, h, 25600ull * 4096));
        EXPECT_NE(std::string::npos, text.find(b.what)) << b.what << ": " << text;
    }
    HandMade h;
    h.magic = 0x1234;
    EXPECT_NE(std::string::npos, ThrownText<AgentException>(Write(tmp, h, 25600ull * 4096)).find("Bad Ext magic."));
}

TEST(ExtSuperBlock, ShortDeviceAndMissingDevice) {
    TempDir tmp;
    const fs::path small = tmp / "small.img";
    // The content is all zeros, yet the refusal expected is the failed read, not the bad magic.
    WriteFile(small, std::string(4096, '\0'));
    EXPECT_NE(std::string::npos,
              ThrownText<AgentException>(small).find("Could not read super block from device."));
    EXPECT_NE(std::string::npos,
              ThrownText<AgentException>(tmp / "missing").find("Could not open device for read."));
}
