// Loop-device fixtures of a small host: an MBR disk (ext2, ext3, extended with ext4,
// reiserfs and a blank logical partition), a GPT disk (ext4 and a blank partition), a disk
// formatted whole with ext4 and a blank disk; and what the host's tools say about them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/DeviceInfo.h"
#include "protogen/device.pb.h"
#include "tests/support/TestSupport.h"

namespace kyt { namespace test {

// One device record as the tools describe it.
struct ExpectedDevice {
    std::string path;
    net::DeviceType type = net::DeviceTypeVolume;
    net::ContentType content = net::ContentUnknown;
    std::string contentId;
    uint64_t size = 0;
    uint32_t blockSize = 0;
    uint64_t blocks = 0;
    uint64_t allocated = 0;
    std::vector<std::string> mountPoints;
    bool hasDiskInfo = false;
    uint32_t sectorSize = 0;
    uint64_t sectors = 0;
};

class LoopFixtures {
public:
    LoopFixtures();
    ~LoopFixtures();

    // The fixture devices listed by the disk iterator, then those of the volume iterator,
    // each in /proc/partitions order, described by blkid, sfdisk, sgdisk, blockdev,
    // dumpe2fs, debugreiserfs and findmnt.
    std::vector<ExpectedDevice> Expected() const;
    // Whether a path is one of the fixture devices.
    bool Owns(const std::string& path) const;

    TempDir tmp;
    std::unique_ptr<LoopDevice> mbr, gpt, whole, blank;
    std::string mbrSignature;  // as sfdisk reports it (8 upper-case hex digits)
    std::string gptGuid;       // as sgdisk reports it
    std::vector<std::string> diskPaths() const;
    std::vector<std::string> volumePaths() const;
};

// /proc/partitions device paths in file order.
std::vector<std::string> ProcPartitionPaths();
// Compares one record with its expectation (gtest failures name the device).
void ExpectRecord(const net::DeviceInfo& record, const ExpectedDevice& expected);

}}  // namespace kyt::test
