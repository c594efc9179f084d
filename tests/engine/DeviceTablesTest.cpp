// Partition tables, identification and used-block maps on loop devices (needs root).
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "EngineTestUtil.h"
#include "engine/GptPartitionTable.h"
#include "engine/LinuxExt3BlockMapReader.h"
#include "engine/LinuxVolID.h"
#include "engine/MbrPartitionTable.h"

using namespace kyt::test;

namespace {

// A loop device with a chosen logical sector size, detached on the way out.
class SectorLoop {
public:
    // losetup prints the node it picked followed by a newline, so the end of the output is
    // stripped: the bare path is passed to sgdisk and opened as a file later.
    SectorLoop(const fs::path& image, unsigned sectorSize) {
        m_dev = RunOk({"losetup", "-f", "--show", "-b", std::to_string(sectorSize), image.string()});
        while (!m_dev.empty() && (m_dev.back() == '\n' || m_dev.back() == ' ')) m_dev.pop_back();
    }
    ~SectorLoop() {
        if (!m_dev.empty()) Run({"losetup", "-d", m_dev});
    }
    const std::string& path() const { return m_dev; }

private:
    std::string m_dev;
};

}  // namespace

// A GPT header sits in logical sector 1, so on this device it starts at byte 4096 and not at byte
// 512. A parser that assumed 512-byte sectors would look in the wrong place.
TEST(DeviceTables, GptHeaderReadInLogicalSectorSize) {
    KYT_REQUIRE_LOOP();
    TempDir tmp;
    const fs::path image = tmp / "gpt4k.img";
    MakeSparseFile(image, 64ull << 20);
    SectorLoop loop(image, 4096);
    ASSERT_FALSE(loop.path().empty());
    RunOk({"sgdisk", "-o", "-n", "1:0:+8M", loop.path()});
    boost::smatch m;
    const std::string printed = RunOk({"sgdisk", "-p", loop.path()});
    // The identifier printed by sgdisk is the independent value that the parsed signature is
    // compared with below.
    ASSERT_TRUE(boost::regex_search(printed, m, boost::regex("Disk identifier \\(GUID\\): (\\S+)")));
    boost::iostreams::file_descriptor_source disk(loop.path(), std::ios_base::in);
    EXPECT_EQ(4096u, GptPartitionTable::LogicalSectorSize(disk));
    auto t = PartitionTable::parsePartitionTable(disk);
    ASSERT_TRUE(t);
    EXPECT_EQ(1, t->getPartitionFormat());
    EXPECT_EQ(std::string(m[1]), t->getDiskSignatureAsString());
}

TEST(DeviceTables, LogicalPartitionOnLoopDeviceIdentifiedAndMapped) {
    KYT_REQUIRE_LOOP();
    TempDir tmp;
    const fs::path image = tmp / "disk.img";
    MakeSparseFile(image, 200ull << 20);
    // The first partition covers sectors 2048 to 22527 (2048 + 20480 = 22528), where the extended
    // one of type 5 begins. The last two lines give no start and become logical partitions inside
    // it.
    RunOk({"sfdisk", "-q", image.string()},
          "label: dos\nlabel-id: 0x0badcafe\nstart=2048, size=20480, type=83\nstart=22528, type=5\n"
          "size=20480, type=83\nsize=300000, type=83\n");
    LoopDevice loop(image);
    loop.AddPartitions();
    {
        boost::iostreams::file_descriptor_source disk(loop.path(), std::ios_base::in);
        auto t = boost::dynamic_pointer_cast<MbrPartitionTable>(PartitionTable::parsePartitionTable(disk));
        ASSERT_TRUE(t);
        EXPECT_EQ("0BADCAFE", t->getDiskSignatureAsString());
        EXPECT_EQ(2u, t->getLogicalEntries().size());
        EXPECT_EQ(net::ContentUnknown, LinuxVolID(loop.path()).GetContentType());
    }
    // Logical partitions are numbered from 5 on, so 6 is the second one, of 300000 sectors.
    const std::string part = loop.partition(6);
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "1024", "-U", "61111111-2222-3333-4444-555555555555", part});
    LinuxVolID id(part);
    // The content type of an ext4 file system is the ext3 one; the file system name alone tells
    // them apart.
    EXPECT_EQ(net::ContentExt3, id.GetContentType());
    EXPECT_EQ("ext4", id.GetFsName());
    EXPECT_EQ(L"61111111-2222-3333-4444-555555555555", id.GetContentId());

    // Files written and removed by the kernel's own allocator.
    {
        ScopedMount mnt(part, tmp / "mnt");
        PopulateTree(mnt.dir() / "a", 40, 3);
        PopulateTree(mnt.dir() / "b", 20, 4);
        fs::remove_all(mnt.dir() / "a" / "sub");
    }
    LinuxExt3BlockMapReader reader(part);
    const uint64_t n = reader.SuperBlock()->GetBlockCount();
    const std::vector<bool> got = ReadWholeMap(reader, n, 65536);
    const std::vector<bool> want = DumpE2fsUsed(fs::path(part), n);
    // With 1024-byte blocks the first data block is 1. Block 0 lies outside the block groups and
    // is not compared.
    for (uint64_t b = 1; b < n; ++b) ASSERT_EQ(want[b], got[b]) << "block " << b;
}
