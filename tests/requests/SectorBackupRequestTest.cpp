// The sector backup on an in-memory connection, over disk images made here: which sectors
// a layout sends (table sectors, boot gap, dynamic-disk database), how they are batched,
// and the failures answered with REQUEST_ERROR, before anything else is sent or amid the
// sectors.
#include <cstring>
#include <random>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "engine/LinuxEngineFactory.h"
#include "requests/SectorBackupRequest.h"
#include "tests/requests/RequestRun.h"

using namespace kyt::test;

namespace {

struct Entry {
    // Partition type, then start and length in sectors, kept as given: Table writes them without
    // converting relative starts.
    uint8_t type;
    uint32_t start;
    uint32_t length;
};

// A disk image of random bytes with MBR-format sectors written into it.
class Image {
public:
    // Random contents make a sector recognizable by its bytes, and the fixed seed makes each run
    // repeat them. The size is a multiple of 512, so the four-byte copies fill it exactly.
    explicit Image(uint64_t sectors, unsigned seed = 7) : bytes(sectors * 512, '\0') {
        std::mt19937 random(seed);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const uint32_t r = random();
            std::memcpy(&bytes[i], &r, 4);
        }
    }
    // Four entries (missing ones empty) and the boot signature at the sector.
    void Table(uint64_t sector, std::vector<Entry> entries, uint32_t signature = 0x1234ABCD) {
        // Entries start at bytes 446, 462, 478 and 494, and the last ends at 510, where the two
        // signature bytes follow. Bytes before 440, and the two between the disk signature and the
        // first entry, keep their random values.
        char* s = &bytes[sector * 512];
        put32(s + 440, signature);
        // Pads to four with empty entries, and would drop entries beyond the fourth.
        entries.resize(4, Entry{0, 0, 0});
        for (int i = 0; i < 4; ++i) {
            char* e = s + 446 + 16 * i;
            std::fill(e, e + 16, '\0');
            e[4] = char(entries[i].type);
            put32(e + 8, entries[i].start);
            put32(e + 12, entries[i].length);
        }
        s[510] = char(0x55);
        s[511] = char(0xAA);
    }
    // The dynamic-disk private header's database start (sector 6, byte 299, big-endian).
    void LdmStart(uint64_t start) {
        // Writes bytes 3371 to 3378 with the highest byte first (shift 56 down to 0). The image
        // must hold at least 7 sectors, as nothing here checks the length.
        for (int i = 0; i < 8; ++i) bytes[6 * 512 + 299 + i] = char(start >> (56 - 8 * i));
    }
    std::string Sector(uint64_t n) const { return bytes.substr(n * 512, 512); }

    std::string bytes;

private:
    static void put32(char* p, uint32_t v) {
        // Lowest byte first, whatever the host's byte order: 0x1234ABCD is stored as CD AB 34 12.
        for (int i = 0; i < 4; ++i) p[i] = char(v >> (8 * i));
    }
};

// A disk of the host: an image file with a content id; the id "unreadable" cannot be read.
class ImageDisk : public IDeviceInfo {
public:
    ImageDisk(const std::string& path, const std::wstring& id)
        : IDeviceInfo(std::wstring(path.begin(), path.end()), L'/'), m_id(id) {}

protected:
    // Being 0, this cannot be the source of the disk sizes in the expected log lines, such as
    // "30000 sectors"; those match the image file's length.
    uint64_t FetchDeviceSize() override { return 0; }
    net::ContentType FetchContentType() override { return net::ContentMbr; }
    std::wstring FetchContentId() override {
        // The text comes back in the log line that the search for the disk writes about this
        // device.
        if (m_id == L"unreadable") throw std::runtime_error("no identity");
        return m_id;
    }
    net::DeviceType FetchDeviceType() override { return net::DeviceTypeDisk; }
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override { return boost::shared_ptr<IDiskInfo>(); }
    boost::shared_ptr<IFsProps> FetchFsProps() override { return boost::shared_ptr<IFsProps>(); }

private:
    std::wstring m_id;
};

class DiskList : public IIterator<IDeviceInfo> {
public:
    explicit DiskList(std::vector<boost::shared_ptr<IDeviceInfo>> disks) : m_disks(std::move(disks)) {}
    // A null pointer marks the end. The position only moves forward, so a list serves a single
    // walk.
    boost::shared_ptr<IDeviceInfo> Next() override {
        return m_pos < m_disks.size() ? m_disks[m_pos++] : boost::shared_ptr<IDeviceInfo>();
    }

private:
    std::vector<boost::shared_ptr<IDeviceInfo>> m_disks;
    std::size_t m_pos = 0;
};

class ImageFactory : public LinuxEngineFactory {
public:
    std::vector<boost::shared_ptr<IDeviceInfo>> disks;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByDiskType(DiskTypeEnum type) override {
        // Asking for another kind of disk fails the test but still gets the list. Each call builds
        // a new iterator over a copy of the disks, so a second search starts from the first disk
        // again.
        EXPECT_EQ(DiskTypeFixed, type);
        return boost::shared_ptr<IIterator<IDeviceInfo>>(new DiskList(disks));
    }
};

class SectorBackupTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-sectors", true); }
    // Replaces the test's factory with a null pointer, so that no test goes on using the disks of
    // the one before.
    void TearDown() override { EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>()); }

    // Registers a host whose disks are the images (written to files), in order, with their ids.
    void Host(const std::vector<std::pair<const Image*, std::wstring>>& disks) {
        boost::shared_ptr<ImageFactory> factory(new ImageFactory);
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const fs::path file = dir / ("disk" + std::to_string(i) + ".img");
            // A null image gives an empty file, enough for a disk whose id cannot be read. The
            // file names follow the order of the list, and tests rely on that when they refer to
            // disk0.img.
            WriteFile(file, disks[i].first ? disks[i].first->bytes : std::string());
            factory->disks.emplace_back(new ImageDisk(file.string(), disks[i].second));
        }
        // Registered once the disk list is complete.
        EngineRegistration::Instance().RegisterFactory(factory);
    }

    static RequestAnswer Backup(const std::string& contentId) {
        MemoryAuthStream stream;
        net::SectorBackupRequest request;
        request.set_device_content_id(contentId);
        return RunRequest<SectorBackupRequest>(stream, request);
    }

    TempDir dir{"kyt-sector-disks"};
};

// The end is excluded: Range(0, 63) gives sectors 0 to 62, which are those before a partition that
// starts at 63.
std::vector<uint64_t> Range(uint64_t first, uint64_t end) {
    std::vector<uint64_t> r;
    for (uint64_t s = first; s < end; ++s) r.push_back(s);
    return r;
}

// The first list is taken by value and extended, so the result keeps the order of the arguments,
// which is the order of sending the tests expect.
std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(SectorBackupTest, EachLayoutSendsItsTableSectorsInBatchesOf128) {
    struct Case {
        std::string name;
        uint64_t diskSectors;
        std::vector<std::pair<uint64_t, std::vector<Entry>>> tables;  // sector 0 first, then EBRs
        uint64_t ldmStart;                                            // 0: none written
        // Sector numbers in the order they must be sent, not merely the set of them.
        std::vector<uint64_t> expected;
    };
    // The gap runs from sector 0 up to the first partition, but at most to 2047. A boot record's
    // link counts from the start of the extended partition: 10000 + 200 gives 10200. With the
    // extended entry at 1000, the gap is 0 to 999 and the boot record itself adds sector 1000. The
    // database takes 2048 sectors, so one starting at 25000 ends with 27047.
    const Case cases[] = {
        {"one partition at 63", 4096, {{0, {{0x83, 63, 1000}}}}, 0, Range(0, 63)},
        {"first partition at 2048", 8192, {{0, {{0x83, 2048, 4000}}}}, 0, Range(0, 2048)},
        {"first partition at 4096: the gap stops at 2047", 8192, {{0, {{0x83, 4096, 100}}}}, 0, Range(0, 2048)},
        {"a partition at sector 1: no boot gap", 4096, {{0, {{0x83, 1, 100}, {0x83, 2048, 100}}}}, 0, {0}},
        {"an extended partition with two boot records",
         20000,
         {{0, {{0x83, 2048, 4000}, {0x05, 10000, 5000}}},
          {10000, {{0x83, 63, 100}, {0x05, 200, 300}}},
          {10200, {{0x83, 63, 100}}}},
         0,
         Join(Range(0, 2048), {10000, 10200})},
        {"the extended entry's start counts for the gap", 8192, {{0, {{0x0F, 1000, 2000}}}, {1000, {}}}, 0,
         Range(0, 1001)},
        {"a dynamic disk adds its database", 30000, {{0, {{0x42, 63, 20000}}}}, 25000,
         Join(Range(0, 63), Range(25000, 27048))},
        {"a database that ends with the disk", 4096, {{0, {{0x42, 63, 2000}}}}, 2048,
         Join(Range(0, 63), Range(2048, 4096))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.diskSectors);
        for (const auto& t : c.tables) image.Table(t.first, t.second);
        if (c.ldmStart) image.LdmStart(c.ldmStart);
        // The handler finds the disk by the id given here, which ImageDisk returns as it stands;
        // it is not derived from the signature bytes in the image.
        Host({{&image, L"1234ABCD"}});
        const RequestAnswer got = Backup("1234ABCD");
        // The shortest good answer is a response, one batch and the finishing reply; the
        // subtraction below depends on it.
        ASSERT_GE(got.data.size(), 3u);
        ASSERT_TRUE(got.data.front().has_sector_backup_response());
        EXPECT_EQ(c.expected.size(), got.data.front().sector_backup_response().num_sectors_to_backup());
        // The field is left unset, not filled with 512.
        EXPECT_FALSE(got.data.front().sector_backup_response().has_sector_size());
        ASSERT_TRUE(got.data.back().has_command_response());
        EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, got.data.back().command_response().response());

        std::vector<uint64_t> numbers;
        // All frames except the opening response and the closing command response.
        const std::size_t messages = got.data.size() - 2;
        // Division rounded up: 63 sectors need 1 message, and the 2050 sectors of the layout with
        // two boot records need 17.
        EXPECT_EQ((c.expected.size() + 127) / 128, messages);
        for (std::size_t i = 1; i <= messages; ++i) {
            ASSERT_TRUE(got.data[i].has_sector_data_stream());
            const auto& batch = got.data[i].sector_data_stream();
            // The end mark belongs on the last batch alone; set earlier, it would tell a reader to
            // stop too soon.
            EXPECT_EQ(i == messages, batch.is_end_of_stream());
            // Batches before the last are full. For 2050 sectors in 17 messages, the last holds
            // 2050 - 128 * 16 = 2.
            EXPECT_EQ(i == messages ? int(c.expected.size() - 128 * (messages - 1)) : 128, batch.sectors_size());
            for (const auto& s : batch.sectors()) {
                numbers.push_back(s.sector_num());
                // The bytes are compared with the image at the number sent with them, so a correct
                // number with another sector's contents fails.
                EXPECT_EQ(image.Sector(s.sector_num()), s.sector_bytes()) << "sector " << s.sector_num();
            }
        }
        EXPECT_EQ(c.expected, numbers);
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Performing partition table backup"));
    }
}

TEST_F(SectorBackupTest, TheFirstDiskWithTheIdIsTakenAndUnreadableIdsAreLogged) {
    // The two seeds give different contents, so sector 0 tells which disk was read.
    Image other(4096, 1), wanted(4096, 2);
    other.Table(0, {{0x83, 63, 100}});
    // The first partition starts at 100 here and at 63 on the other disk, so the announced count
    // also shows which disk was chosen.
    wanted.Table(0, {{0x83, 100, 100}});
    // The unreadable disk comes first to show that the search goes on after it. The last disk
    // repeats the wanted id and would be found if a later match replaced an earlier one.
    Host({{nullptr, L"unreadable"}, {&other, L"0000FFFF"}, {&wanted, L"1234ABCD"}, {&other, L"1234ABCD"}});
    const RequestAnswer got = Backup("1234ABCD");
    ASSERT_TRUE(got.data.back().has_command_response());
    EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, got.data.back().command_response().response());
    EXPECT_EQ(100u, got.data.front().sector_backup_response().num_sectors_to_backup());
    EXPECT_EQ(wanted.Sector(0), got.data[1].sector_data_stream().sectors(0).sector_bytes());
    EXPECT_TRUE(got.HasLog(net::LogMessage::Error, "An error occurred while getting disk info for `" +
                                                       (dir / "disk0.img").string() + "`: no identity"));
}

TEST_F(SectorBackupTest, FailuresBeforeTheResponseAnswerOnlyRequestError) {
    struct Case {
        std::string name;
        uint64_t diskSectors;
        std::vector<std::pair<uint64_t, std::vector<Entry>>> tables;
        uint64_t ldmStart;
        std::string request;
        net::LogMessage::eSeverity severity;
        // Matched as a part of the logged message, so a case may give only its beginning.
        std::string line;
    };
    const std::string failed = "An exception occurred during the request. ";
    // Marks that no database start is written. It has to be this marker, since LdmStart would
    // write beyond the end of the image with 5 sectors.
    const uint64_t kNoLdm = ~0ull;
    // The database needs 2048 sectors: from 28000 it would end at 30048, past the 30000 there are.
    // The start 18446744073709551515 plus 2048 wraps round to 1947 in 64 bits, so comparing the
    // plain sum with the disk size would accept it. An empty table names no partition, so the gap
    // runs to its limit, and sector 2047 is missing from a disk of 100.
    const Case cases[] = {
        {"a GPT disk", 4096, {{0, {{0xEE, 1, 4095}}}}, kNoLdm, "1234ABCD", net::LogMessage::Error,
         failed + "GPT Partition tables are currently unsupported"},
        {"no disk has the id", 4096, {{0, {{0x83, 63, 100}}}}, kNoLdm, "0BADF00D", net::LogMessage::Error,
         failed + "Could not find disk (0BADF00D) for partition table backup"},
        {"ids are compared with their case", 4096, {{0, {{0x83, 63, 100}}}}, kNoLdm, "1234abcd", net::LogMessage::Error,
         failed + "Could not find disk (1234abcd) for partition table backup"},
        {"a boot record without its signature", 20000, {{0, {{0x83, 2048, 100}, {0x05, 10000, 100}}}}, kNoLdm,
         "1234ABCD", net::LogMessage::Error, failed + "Sector 10000 did not contain a valid partition table signature"},
        {"no partition table", 4096, {}, kNoLdm, "1234ABCD", net::LogMessage::Warn, "No Partition table detected"},
        {"a database past the end", 30000, {{0, {{0x42, 63, 100}}}}, 28000, "1234ABCD", net::LogMessage::Error,
         failed + "The dynamic disk database at sector 28000 does not fit on the disk (30000 sectors)"},
        {"a database start that wraps", 30000, {{0, {{0x42, 63, 100}}}}, ~0ull - 100, "1234ABCD",
         net::LogMessage::Error,
         failed + "The dynamic disk database at sector 18446744073709551515 does not fit"},
        {"a disk too short for its private header", 5, {{0, {{0x42, 1, 4}}}}, kNoLdm, "1234ABCD",
         net::LogMessage::Error, failed + "Failed to read sector 6.  (-1)"},
        {"a disk shorter than its boot gap", 100, {{0, {}}}, kNoLdm, "1234ABCD", net::LogMessage::Error,
         failed + "Sector 2047 lies beyond the end of the disk (100 sectors)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.diskSectors);
        for (const auto& t : c.tables) image.Table(t.first, t.second);
        if (c.tables.empty()) image.bytes[510] = 0;  // random bytes might hold a signature
        if (c.ldmStart != kNoLdm) image.LdmStart(c.ldmStart);
        Host({{&image, L"1234ABCD"}});
        const RequestAnswer got = Backup(c.request);
        // A single data frame: no sector_backup_response may come before the error, or the
        // receiver would expect sectors.
        ASSERT_EQ(1u, got.data.size());
        ASSERT_TRUE(got.data[0].has_command_response());
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got.data[0].command_response().response());
        EXPECT_TRUE(got.HasLog(c.severity, c.line));
        // A disk without a partition table is reported by a warning alone; the wrapper's exception
        // line must not appear, although the reply is still REQUEST_ERROR.
        if (c.severity == net::LogMessage::Warn) {
            EXPECT_FALSE(got.HasLog(net::LogMessage::Error, failed));
        }
    }
}

// A disk that shrinks once the first batch is on its way: a sector announced in the response
// can no longer be read.
TEST_F(SectorBackupTest, ASectorUnreadableAfterTheResponseAnswersRequestError) {
    // With the first partition at 2048, sectors 0 to 2047 are announced, far more than the first
    // batch can hold.
    Image image(4096);
    image.Table(0, {{0x83, 2048, 2000}});
    Host({{&image, L"1234ABCD"}});
    const fs::path disk = dir / "disk0.img";
    WatchedStream stream([&](const net::MasterMessage& m) {
        // Runs once the message has been sent, so the first batch, sectors 0 to 127, is complete
        // before the file is cut. Sectors 128 to 199 can still be read and 200 cannot, which makes
        // the second batch fail while it is being filled.
        if (m.has_sector_data_stream()) fs::resize_file(disk, 200 * 512);
    });
    net::SectorBackupRequest request;
    request.set_device_content_id("1234ABCD");
    const RequestAnswer got = RunRequest<SectorBackupRequest>(stream, request);

    // The response, the first batch and the error. The sectors read for the unfinished second
    // batch are not sent.
    ASSERT_EQ(3u, got.data.size());
    EXPECT_EQ(2048u, got.data[0].sector_backup_response().num_sectors_to_backup());
    EXPECT_EQ(128, got.data[1].sector_data_stream().sectors_size());
    // The stream stops without an end mark, so the error reply is what tells the receiver that no
    // more sectors follow.
    EXPECT_FALSE(got.data[1].sector_data_stream().is_end_of_stream());
    ASSERT_TRUE(got.data[2].has_command_response());
    EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got.data[2].command_response().response());
    EXPECT_TRUE(got.HasLog(net::LogMessage::Error, "Partition table backup of " + disk.string() +
                                                       " failed: Failed to read sector 200.  (-1)"));
}
