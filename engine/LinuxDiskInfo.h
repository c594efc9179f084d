// LinuxDiskInfo: the whole-disk facts of a Linux block device (512-byte sector count,
// logical sector size, disk type, the drive's model text).
#pragma once

#include <string>

#include "engine/DeviceInfo.h"

class LinuxDiskInfo : public IDiskInfo {
public:
    // Opens the device read-only; a failed open shows only in the later queries.
    explicit LinuxDiskInfo(const IDeviceInfo& device);
    ~LinuxDiskInfo() override;

    void SavePartitionTable() override {}

    // The model text from a 512-byte identity block (bytes 54 to 93): control and non-ASCII
    // bytes become '?' (with a warning line), a 0 byte ends it, blanks are trimmed.
    static std::wstring ModelFromIdentity(unsigned char* identity);

protected:
    uint64_t FetchNumSectors() override;
    uint32_t FetchSectorSize() override;
    DiskTypeEnum FetchDiskType() override { return DiskTypeFixed; }
    std::wstring FetchModelSerial() override;

private:
    int m_fd;
    std::string m_path;
};
