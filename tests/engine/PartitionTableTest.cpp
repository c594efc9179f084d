// MBR and GPT reading: hand-made sectors for the walk's rules and damaged tables, and
// tables written by sfdisk and sgdisk compared with what those tools and blkid report.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "EngineTestUtil.h"
#include "common/Exceptions.h"
#include "engine/GptPartitionTable.h"
#include "engine/MbrPartitionTable.h"

using namespace kyt::test;
using boost::iostreams::file_descriptor_source;

namespace {

// A disk image built sector by sector in memory.
struct DiskImage {
    // Sectors are 512 bytes and start out zeroed, so an untouched sector has no signature. Writes
    // are not bounds-checked; offsets must lie within the size given to the constructor.
    std::vector<unsigned char> bytes;
    explicit DiskImage(uint64_t sectors) : bytes(sectors * 512, 0) {}
    void signature(uint64_t sector) {
        bytes[sector * 512 + 510] = 0x55;
        bytes[sector * 512 + 511] = 0xAA;
    }
    void put32(uint64_t at, uint32_t v) {
        // Least significant byte first, as the on-disk format stores it: 0x12345678 becomes 78 56
        // 34 12.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    void entry(uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t length) {
        // The four 16-byte slots start at offset 446, so slot 1 is at 462. Within a slot, the type
        // is at 4, the start at 8 and the length at 12. The sector is signed as well, so any
        // sector given an entry passes as a table.
        const uint64_t at = sector * 512 + 446 + 16 * slot;
        bytes[at + 4] = type;
        put32(at + 8, start);
        put32(at + 12, length);
        signature(sector);
    }
    // Writing twice with the default name in one directory reuses the same path, so each image has
    // to be parsed before the next is written.
    fs::path write(const TempDir& tmp, const std::string& name = "disk.img") const {
        const fs::path p = tmp / name;
        WriteFile(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
};

// Gives the source a name and a scope, so that it can be handed to the parsers and lives as long
// as the block that reads from it.
struct Opened {
    file_descriptor_source disk;
    explicit Opened(const fs::path& p) : disk(p.string(), std::ios_base::in) {}
};

// The local source goes out of scope on return; the tests query the table after that.
boost::shared_ptr<MbrPartitionTable> ParseMbr(const fs::path& p) {
    Opened o(p);
    return MbrPartitionTable::parsePartitionTable(o.disk);
}

// Other exception types pass through and fail the test. The fixed text for the no-error case lets
// callers compare strings in both directions.
std::string FormatErrorOf(const fs::path& p) {
    try {
        ParseMbr(p);
    } catch (const FormatException& e) {
        return e.what();
    }
    return "no FormatException";
}

std::vector<std::pair<uint64_t, uint64_t>> Extents(const std::vector<MbrPartitionEntry>& entries) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& e : entries) out.emplace_back(e.getLbaStart(), e.getLbaLength());
    return out;
}

using Extent = std::pair<uint64_t, uint64_t>;
using ExtentList = std::vector<Extent>;

}  // namespace

TEST(MbrSector, ParseStruct) {
    std::vector<unsigned char> s(512, 0);
    EXPECT_FALSE(MbrPartitionTableStruct::parseStruct(s));
    // The right two bytes in the wrong order must be rejected as well.
    s[510] = 0xAA;
    s[511] = 0x55;
    EXPECT_FALSE(MbrPartitionTableStruct::parseStruct(s));
    s[510] = 0x55;
    s[511] = 0xAA;
    s[440] = 0x78;
    s[441] = 0x56;
    s[442] = 0x34;
    s[443] = 0x12;
    auto empty = MbrPartitionTableStruct::parseStruct(s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(0x12345678u, empty->getDiskSignature());
    ASSERT_EQ(4u, empty->getPrimaryEntries().size());
    for (const auto& e : empty->getPrimaryEntries()) {
        EXPECT_TRUE(e.isEmpty());
        // The end is start + length - 1, which wraps to the highest 64-bit value for an empty
        // entry, so it means nothing there.
        EXPECT_EQ(~0ull, e.getLbaEnd());  // start 0, length 0
    }
    s[446 + 4] = 0x85;
    // Fills the start and the length of slot 0 with ones; both must come back as 2^32 - 1, without
    // sign extension.
    std::fill(s.begin() + 446 + 8, s.begin() + 446 + 16, 0xFF);
    s[462 + 4] = 0xEE;
    const auto parsed = MbrPartitionTableStruct::parseStruct(s)->getPrimaryEntries();
    EXPECT_TRUE(parsed[0].isExtended());
    EXPECT_EQ(4294967295u, parsed[0].getLbaStart());
    EXPECT_EQ(4294967295u, parsed[0].getLbaLength());
    EXPECT_FALSE(parsed[1].isExtended());
    // Start and length are zero here, but the type is set, and that is enough for the slot to
    // count as used.
    EXPECT_FALSE(parsed[1].isEmpty());
    // A short buffer throws, unlike a full sector without a signature, which gives a null result.
    EXPECT_THROW(MbrPartitionTableStruct::parseStruct(std::vector<unsigned char>(100, 0)), std::runtime_error);
}

TEST(MbrPartitionTable, ChainsAndOrdering) {
    TempDir tmp;
    DiskImage d(2000);
    d.put32(440, 0xFFFFFFFF);
    d.entry(0, 0, 0x83, 1, 50);
    d.entry(0, 1, 0x05, 100, 400);   // first extended partition
    d.entry(0, 2, 0x0F, 600, 400);   // second one
    // chain of the first: EBR 100 (logical 100+2, link +50), EBR 150 (logical 150+3)
    d.entry(100, 0, 0x83, 2, 10);
    // A link counts from the start of the extended partition, 100 + 50 = 150, while a logical
    // partition counts from its own boot record, 150 + 3 = 153.
    d.entry(100, 1, 0x05, 50, 100);
    d.entry(150, 0, 0x83, 3, 20);
    // chain of the second: link first, then its own logical; then an EBR with two logicals
    d.entry(600, 0, 0x85, 100, 300);
    d.entry(600, 1, 0x83, 5, 30);
    d.entry(700, 0, 0x83, 1, 10);
    d.entry(700, 1, 0x07, 20, 10);
    auto t = ParseMbr(d.write(tmp));
    EXPECT_EQ("FFFFFFFF", t->getDiskSignatureAsString());
    EXPECT_EQ(0, t->getPartitionFormat());
    EXPECT_EQ((std::vector<uint64_t>{0, 100, 150, 600, 700}), t->getSectorsUsed());
    // Slots are handled in order and a link is followed at once. Sector 600 has its link in slot
    // 0, so the partitions of sector 700 (701 and 720) come before its own at 605.
    EXPECT_EQ((ExtentList{{102, 10}, {153, 20}, {701, 10}, {720, 10}, {605, 30}}), Extents(t->getLogicalEntries()));
    // Primary entries come first, extended containers included, then the logical ones. The unused
    // fourth slot is left out here but still counts among the primary entries.
    EXPECT_EQ((ExtentList{{1, 50}, {100, 400}, {600, 400}, {102, 10}, {153, 20}, {701, 10}, {720, 10}, {605, 30}}),
              Extents(t->getAllValidEntries()));
    EXPECT_EQ(4u, t->getPrimaryEntries().size());
}

TEST(MbrPartitionTable, DamagedTablesRaiseFormatException) {
    TempDir tmp;
    EXPECT_EQ("The boot sector did not contain a valid partition table signature",
              FormatErrorOf(DiskImage(10).write(tmp)));
    {
        DiskImage d(300);
        d.entry(0, 0, 0x05, 100, 100);
        d.entry(100, 0, 0x83, 1, 5);
        d.entry(100, 1, 0x05, 50, 10);  // EBR 150 has no signature
        EXPECT_EQ("Sector 150 did not contain a valid partition table signature", FormatErrorOf(d.write(tmp)));
    }
    struct Case {
        const char* what;
        void (*build)(DiskImage&);
    };
    // Each case would make a naive walk loop or read past the 300 sectors. In the second, 100
    // links to 100 + 10 = 110, whose offset of 0 leads back to 100.
    const Case loops[] = {
        {"link to itself", [](DiskImage& d) { d.entry(0, 0, 0x05, 100, 100), d.entry(100, 1, 0x05, 0, 10); }},
        {"link back to an earlier EBR",
         [](DiskImage& d) {
             d.entry(0, 0, 0x05, 100, 100);
             d.entry(100, 1, 0x05, 10, 10);
             d.entry(110, 1, 0x05, 0, 10);
         }},
        {"extended partition at sector 0", [](DiskImage& d) { d.entry(0, 0, 0x05, 0, 100); }},
        {"EBR beyond the disk", [](DiskImage& d) { d.entry(0, 0, 0x05, 100000, 100); }},
        {"link beyond the disk",
         [](DiskImage& d) { d.entry(0, 0, 0x05, 100, 100), d.entry(100, 0, 0x05, 0x7FFFFFFF, 10); }},
    };
    for (const Case& c : loops) {
        DiskImage d(300);
        c.build(d);
        const std::string text = FormatErrorOf(d.write(tmp));
        // Only the exception type is required here, not its wording.
        EXPECT_NE("no FormatException", text) << c.what;
    }
}

TEST(MbrPartitionTable, LongChainIsWalkedWithoutRecursionAndBounded) {
    TempDir tmp;
    auto chain = [&](uint32_t links) {
        // Each link takes two sectors, a boot record and its one-sector partition, after the 10
        // sectors in front.
        DiskImage d(10 + 2ull * links + 10);
        d.entry(0, 0, 0x05, 10, 2 * links + 5);
        for (uint32_t i = 0; i < links; ++i) {
            d.entry(10 + 2 * i, 0, 0x83, 1, 1);
            // Offsets count from sector 10, so record i points to 10 + 2 * (i + 1). The last
            // record has no link, which ends the chain.
            if (i + 1 < links) d.entry(10 + 2 * i, 1, 0x05, 2 * (i + 1), 2);
        }
        return d.write(tmp, "chain" + std::to_string(links));
    };
    auto t = ParseMbr(chain(1000));
    EXPECT_EQ(1000u, t->getLogicalEntries().size());
    // The boot sector plus one boot record for each of the 1000 links.
    EXPECT_EQ(1001u, t->getSectorsUsed().size());
    // One record more than the limit must be refused, even though the chain itself is well formed.
    EXPECT_NE("no FormatException", FormatErrorOf(chain(MbrPartitionTable::kMaxExtendedBootRecords + 1)));
}

TEST(PartitionTable, DetectionAndGuidText) {
    TempDir tmp;
    {
        Opened o(DiskImage(10).write(tmp));
        // A disk without any table yields a null pointer here, not an exception.
        EXPECT_FALSE(PartitionTable::parsePartitionTable(o.disk));
    }
    DiskImage gpt(40);
    // The protective entry sits in the last slot, so the search may not stop at the first; the
    // next image has it in slot 0.
    gpt.entry(0, 3, 0xEE, 1, 39);
    // The disk GUID lies at offset 56 of the header in sector 1.
    for (int i = 0; i < 16; ++i) gpt.bytes[512 + 56 + i] = static_cast<unsigned char>(i);
    {
        Opened o(gpt.write(tmp));
        auto t = PartitionTable::parsePartitionTable(o.disk);
        ASSERT_TRUE(t);
        EXPECT_EQ(1, t->getPartitionFormat());
        // The first three groups are stored low byte first and print reversed, so 00 01 02 03
        // reads 03020100; the last two groups print in stored order.
        EXPECT_EQ("03020100-0504-0706-0809-0A0B0C0D0E0F", t->getDiskSignatureAsString());
    }
    DiskImage zero(40);
    zero.entry(0, 0, 0xEE, 1, 39);
    {
        Opened o(zero.write(tmp));
        EXPECT_EQ("00000000-0000-0000-0000-000000000000", PartitionTable::parsePartitionTable(o.disk)->getDiskSignatureAsString());
    }
    DiskImage two(40);
    two.entry(0, 0, 0xEE, 1, 10);
    two.entry(0, 1, 0xEE, 11, 10);
    {
        Opened o(two.write(tmp));
        // Two protective entries do not make a GPT disk; the table is read as MBR.
        EXPECT_EQ(0, PartitionTable::parsePartitionTable(o.disk)->getPartitionFormat());
    }
}

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

// Returns an empty string when blkid does not print the key.
std::string BlkidValue(const fs::path& image, const std::string& key) {
    const RunResult r = Run({"blkid", "-p", "-o", "udev", image.string()});
    boost::smatch m;
    if (boost::regex_search(r.out, m, boost::regex(key + "=(\\S+)"))) return m[1];
    return "";
}

}  // namespace

TEST(PartitionTable, SfdiskChainOfLogicalPartitions) {
    TempDir tmp;
    const fs::path image = tmp / "mbr.img";
    MakeSparseFile(image, 64ull << 20);
    RunOk({"sfdisk", "-q", image.string()},
          "label: dos\nlabel-id: 0x1a2b3c4d\n"
          "start=2048, size=8192, type=83\n"
          "start=10240, size=4096, type=c\n"
          "start=14336, size=100000, type=5\n"
          "size=4096, type=83\n"  // primary 4: the table has a free slot
          "size=8192, type=82\nsize=2048, type=7\nsize=4096, type=83\nsize=2048, type=83\n");
    Opened o(image);
    auto base = PartitionTable::parsePartitionTable(o.disk);
    ASSERT_TRUE(base);
    ASSERT_EQ(0, base->getPartitionFormat());
    auto t = boost::dynamic_pointer_cast<MbrPartitionTable>(base);
    ASSERT_TRUE(t);

    EXPECT_EQ("1A2B3C4D", t->getDiskSignatureAsString());
    // The first ten characters are 0x and eight digits, which drops the line end.
    EXPECT_EQ("0x1a2b3c4d", Lower(RunOk({"sfdisk", "--disk-id", image.string()}).substr(0, 10)));
    EXPECT_EQ(Lower(t->getDiskSignatureAsString()), BlkidValue(image, "ID_PART_TABLE_UUID"));

    // sfdisk -d lists every partition, primary and logical, with its absolute start
    ExtentList tool;
    const std::string dump = RunOk({"sfdisk", "-d", image.string()});
    const boost::regex line("start=\\s*(\\d+), size=\\s*(\\d+)");
    for (boost::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it)
        tool.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
    ExtentList ours = Extents(t->getAllValidEntries());
    // The walk lists primaries before logicals and the tool has its own order, so both lists are
    // sorted before comparison.
    std::sort(ours.begin(), ours.end());
    std::sort(tool.begin(), tool.end());
    EXPECT_EQ(tool, ours);
    EXPECT_EQ(4u, t->getLogicalEntries().size());
    const auto sectors = t->getSectorsUsed();
    ASSERT_EQ(5u, sectors.size());
    const auto logical = t->getLogicalEntries();
    for (size_t i = 0; i < logical.size(); ++i) {
        // Index 0 is the boot sector, hence i + 1. Each boot record must lie at or after the start
        // of the extended partition and before the logical partition it describes.
        EXPECT_GE(sectors[i + 1], 14336u);
        EXPECT_LT(sectors[i + 1], logical[i].getLbaStart());
    }
}

TEST(PartitionTable, SgdiskGptAndHybrid) {
    TempDir tmp;
    const fs::path image = tmp / "gpt.img";
    MakeSparseFile(image, 64ull << 20);
    RunOk({"sgdisk", "-o", "-n", "1:2048:+10M", "-n", "2:0:+10M", "-n", "3:0:+5M", image.string()});
    boost::smatch m;
    const std::string printed = RunOk({"sgdisk", "-p", image.string()});
    ASSERT_TRUE(boost::regex_search(printed, m, boost::regex("Disk identifier \\(GUID\\): (\\S+)")));
    {
        Opened o(image);
        auto t = PartitionTable::parsePartitionTable(o.disk);
        ASSERT_TRUE(t);
        EXPECT_EQ(1, t->getPartitionFormat());
        EXPECT_EQ(std::string(m[1]), t->getDiskSignatureAsString());
        EXPECT_EQ(Lower(t->getDiskSignatureAsString()), BlkidValue(image, "ID_PART_TABLE_UUID"));
    }
    // A hybrid MBR: the protective entry beside ordinary ones reads as MBR.
    RunOk({"sgdisk", "-h", "1:2", image.string()});
    {
        Opened o(image);
        auto t = PartitionTable::parsePartitionTable(o.disk);
        ASSERT_TRUE(t);
        EXPECT_EQ(0, t->getPartitionFormat());
        auto mbr = boost::dynamic_pointer_cast<MbrPartitionTable>(t);
        bool sawProtective = false;
        ExtentList ordinary;
        for (const auto& e : mbr->getAllValidEntries()) {
            if (e.getType() == 0xEE)
                sawProtective = true;
            else
                ordinary.emplace_back(e.getLbaStart(), e.getLbaLength());
        }
        EXPECT_TRUE(sawProtective);
        // Ten MiB are 20480 sectors, so the second partition starts at 2048 + 20480 = 22528.
        EXPECT_EQ((ExtentList{{2048, 20480}, {22528, 20480}}), ordinary);
    }
}
