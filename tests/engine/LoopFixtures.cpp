/*
 * Partitions and formats sparse image files, attaches them as loop devices, then asks the system's
 * own tools what is on them, giving an independent source to check device records against. The
 * constructor does all the writing, in a fixed order: lay out the images, attach them, format the
 * partitions, read back the disk identifiers. Expected() queries the live devices anew on each
 * call and adds the identifiers kept from construction. ExpectRecord() then compares one such
 * description with one record.
 */
#include "LoopFixtures.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <boost/algorithm/string.hpp>
#include <boost/regex.hpp>

namespace kyt { namespace test {

namespace {

// Returns the first capture group of the first match, so a pattern must have one. An empty result
// means either no match or an empty capture.
std::string field(const std::string& text, const std::string& pattern) {
    boost::smatch m;
    if (boost::regex_search(text, m, boost::regex(pattern))) return m[1];
    return std::string();
}

// A missing value reads as 0; callers cannot tell it from a reported 0.
uint64_t number(const std::string& text, const std::string& pattern) {
    const std::string v = field(text, pattern);
    return v.empty() ? 0 : std::stoull(v);
}

std::string trim(std::string s) {
    boost::algorithm::trim(s);
    return s;
}

// Needs d.path to be set. A type other than ext* or reiserfs, or none at all, leaves the content
// type and block figures at their defaults.
void describeVolume(ExpectedDevice& d) {
    // The blank partitions are probed too, and blkid exits with an error status when it recognises
    // nothing, so the output is read without demanding success.
    const RunResult id = Run({"blkid", "-p", "-o", "udev", d.path});
    const std::string type = field(id.out, "(?m)^ID_FS_TYPE=([^\\n]*)$");
    d.contentId = field(id.out, "(?m)^ID_FS_UUID=([^\\n]*)$");
    // The prefix takes in ext2, ext3 and ext4, which all map to the one content type.
    if (boost::starts_with(type, "ext")) {
        d.content = net::ContentExt3;
        const std::string h = RunOk({"dumpe2fs", "-h", d.path});
        d.blocks = number(h, "Block count:\\s+(\\d+)");
        d.blockSize = uint32_t(number(h, "Block size:\\s+(\\d+)"));
        // The tool reports free blocks, so the allocated count is the difference: 4096 blocks with
        // 3000 free give 1096. The total must be read first.
        d.allocated = d.blocks - number(h, "Free blocks:\\s+(\\d+)");
    } else if (type == "reiserfs") {
        d.content = net::ContentReiser;
        const std::string h = Run({"debugreiserfs", d.path}).out;
        d.blocks = number(h, "Count of blocks on the device: (\\d+)");
        d.blockSize = uint32_t(number(h, "Blocksize: (\\d+)"));
        d.allocated = d.blocks - number(h, "Free blocks \\(.*\\): (\\d+)");
    }
}

}  // namespace

std::vector<std::string> ProcPartitionPaths() {
    std::ifstream in("/proc/partitions");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int major, minor;
        unsigned long long blocks;
        std::string name;
        // The heading and the blank line after it fail the integer extraction and are skipped
        // here.
        if (fields >> major >> minor >> blocks >> name) out.push_back("/dev/" + name);
    }
    return out;
}

LoopFixtures::LoopFixtures() : tmp("kyt-loops") {
    const fs::path mbrImage = tmp / "mbr.img", gptImage = tmp / "gpt.img", wholeImage = tmp / "whole.img",
                   blankImage = tmp / "blank.img";
    // The sized partitions below need 96 MiB; the rest leaves room for the 1 MiB lead-in and the
    // gaps before logical partitions.
    MakeSparseFile(mbrImage, 110ull << 20);
    // A signature of its own: fixtures of tests running at the same time must not share it.
    char label[16];
    // Setting the low bit keeps the signature from being zero.
    std::snprintf(label, sizeof label, "0x%08x", unsigned(std::random_device()()) | 1u);
    // The type 5 line has no size and takes the remaining space as partition 3. The lines after it
    // become logical partitions, numbered 5, 6 and 7.
    RunOk({"sfdisk", "-q", mbrImage.string()},
          std::string("label: dos\nlabel-id: ") + label + "\nstart=2048, size=16M, type=83\nsize=16M, type=83\ntype=5\n"
          "size=20M, type=83\nsize=40M, type=83\nsize=4M, type=83\n");
    MakeSparseFile(gptImage, 64ull << 20);
    RunOk({"sgdisk", "-o", "-n", "1:0:+20M", "-n", "2:0:+8M", gptImage.string()});
    MakeSparseFile(wholeImage, 16ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", wholeImage.string()});
    MakeSparseFile(blankImage, 8ull << 20);

    mbr.reset(new LoopDevice(mbrImage));
    mbr->AddPartitions();
    gpt.reset(new LoopDevice(gptImage));
    gpt->AddPartitions();
    whole.reset(new LoopDevice(wholeImage));
    blank.reset(new LoopDevice(blankImage));

    // Formatting goes through the partition nodes, so it has to follow AddPartitions(). Partition
    // 7 and the second GPT partition are left blank on purpose.
    RunOk({"mkfs.ext2", "-q", "-F", mbr->partition(1)});
    RunOk({"mkfs.ext3", "-q", "-F", mbr->partition(2)});
    RunOk({"mkfs.ext4", "-q", "-F", mbr->partition(5)});
    RunOk({"mkreiserfs", "-q", "-f", mbr->partition(6)});
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", gpt->partition(1)});

    // Upper-cased and padded on the left to eight digits, so 1a2b would become 00001A2B.
    mbrSignature = boost::to_upper_copy(field(RunOk({"sfdisk", "--dump", mbr->path()}), "label-id: 0x([0-9a-fA-F]+)"));
    while (mbrSignature.size() < 8) mbrSignature = "0" + mbrSignature;
    gptGuid = field(RunOk({"sgdisk", "-p", gpt->path()}), "Disk identifier \\(GUID\\): (\\S+)");
}

// Members are destroyed in reverse order of declaration, so the loop devices go before the
// directory that holds their images.
LoopFixtures::~LoopFixtures() = default;

std::vector<std::string> LoopFixtures::diskPaths() const {
    return {mbr->path(), gpt->path(), whole->path(), blank->path()};
}

// Partition 3 of the MBR disk is left out, being only the extended container. The whole-formatted
// disk is in this list and in diskPaths().
std::vector<std::string> LoopFixtures::volumePaths() const {
    return {mbr->partition(1), mbr->partition(2), mbr->partition(5), mbr->partition(6), mbr->partition(7),
            gpt->partition(1), gpt->partition(2), whole->path()};
}

bool LoopFixtures::Owns(const std::string& path) const {
    const auto d = diskPaths(), v = volumePaths();
    return std::find(d.begin(), d.end(), path) != d.end() || std::find(v.begin(), v.end(), path) != v.end();
}

std::vector<ExpectedDevice> LoopFixtures::Expected() const {
    const std::vector<std::string> order = ProcPartitionPaths();
    auto sorted = [&](std::vector<std::string> paths) {
        // Orders by position in /proc/partitions; a path not listed there compares as the end and
        // sorts last.
        std::sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
            return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
        });
        return paths;
    };
    std::vector<ExpectedDevice> out;
    auto describe = [&](const std::string& path) {
        ExpectedDevice d;
        d.path = path;
        d.size = std::stoull(trim(RunOk({"blockdev", "--getsize64", path})));
        const std::string mounts = Run({"findmnt", "-n", "-r", "-o", "TARGET", "-S", path}).out;
        std::istringstream lines(mounts);
        for (std::string dir; std::getline(lines, dir);) {
            if (!dir.empty()) d.mountPoints.push_back(dir);
        }
        // The choice goes by path, not by list, so the whole-formatted disk is described as a
        // volume both times it appears.
        if (path == mbr->path() || path == gpt->path() || path == blank->path()) {
            d.type = net::DeviceTypeDisk;
            d.hasDiskInfo = true;
            d.sectorSize = uint32_t(std::stoul(trim(RunOk({"blockdev", "--getss", path}))));
            // Counted in units of 512 bytes whatever sectorSize says: 110 MiB gives 225280.
            d.sectors = d.size / 512;
            if (path == mbr->path()) {
                d.content = net::ContentMbr;
                d.contentId = mbrSignature;
            } else if (path == gpt->path()) {
                d.content = net::ContentGpt;
                d.contentId = gptGuid;
            }
        } else {
            describeVolume(d);
        }
        return d;
    };
    for (const std::string& p : sorted(diskPaths())) out.push_back(describe(p));
    for (const std::string& p : sorted(volumePaths())) out.push_back(describe(p));
    return out;
}

void ExpectRecord(const net::DeviceInfo& record, const ExpectedDevice& e) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.path, record.device_path());
    EXPECT_EQ(e.type, record.device_type());
    EXPECT_EQ(e.content, record.content_type());
    EXPECT_EQ(e.contentId, record.content_id());
    EXPECT_EQ(e.size, record.device_size());
    // A failure here leaves only this function; the caller carries on with its next record.
    ASSERT_TRUE(record.has_filesystem());
    EXPECT_EQ(e.blockSize, record.filesystem().block_size());
    EXPECT_EQ(e.blocks, record.filesystem().num_blocks());
    EXPECT_EQ(e.allocated, record.filesystem().num_allocated_blocks());
    const std::vector<std::string> mounts(record.filesystem().mount_points().begin(),
                                          record.filesystem().mount_points().end());
    EXPECT_EQ(e.mountPoints, mounts);
    EXPECT_EQ(e.hasDiskInfo, record.has_disk_info());
    if (e.hasDiskInfo && record.has_disk_info()) {
        EXPECT_EQ("", record.disk_info().serial_number());  // loop devices report no drive identity
        EXPECT_EQ(e.sectorSize, record.disk_info().sector_size());
        EXPECT_EQ(e.sectors, record.disk_info().num_sectors());
    }
}

}}  // namespace kyt::test
