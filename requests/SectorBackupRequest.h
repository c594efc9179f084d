// SectorBackupRequest: sends the server the sectors that rebuild an MBR disk's layout outside
// its volumes: the master and extended boot records, a dynamic disk's LDM database and the
// boot gap before the first partition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "requests/Request.h"

class IDeviceInfo;

class SectorBackupRequest : public Request {
public:
    using Disk = boost::iostreams::file_descriptor_source;

    static const uint32_t kSectorSize = 512;
    static const uint64_t kLdmHeaderSector = 6;
    static const uint64_t kLdmDatabaseStartOffset = 299;
    static const uint64_t kLdmDatabaseSectors = 2048;
    static const uint8_t kDynamicDiskType = 0x42;
    static const uint64_t kBootGapLimit = 2048;
    static const int kSectorsPerMessage = 128;

    explicit SectorBackupRequest(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::SectorBackupRequest& request);

    // Reads one 512-byte sector into `buffer` (made 512 bytes long); throws std::runtime_error
    // unless all of it was read.
    static void readSector(Disk& disk, uint64_t sector, std::vector<unsigned char>& buffer);
    // The 2048 sectors of the LDM database whose start the private header in sector 6 names;
    // throws when they do not all lie on a disk of `diskSectors` sectors.
    static std::vector<uint64_t> getLdmSectors(Disk& disk, uint64_t diskSectors);

private:
    boost::shared_ptr<IDeviceInfo> findDisk(const std::string& contentId);
    // Every sector to send, sorted; an empty list for a disk without a partition table.
    std::vector<uint64_t> collectSectors(Disk& disk);
    void sendSectors(Disk& disk, const std::string& path, const std::vector<uint64_t>& sectors);
};
