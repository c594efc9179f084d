/*
 * Finds a fixed disk by its content id, gathers the numbers of the sectors that describe its
 * layout, and streams those sectors to the server. The list is completed, sorted and checked
 * against the disk's size before anything is sent, because the response announces its length ahead
 * of the data. Failures up to that point are answered in execute, read failures after it in
 * sendSectors. In both cases the exception then goes on to the caller.
 */
#include "requests/SectorBackupRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "common/ByteUtil.h"
#include "common/UtfConverter.h"
#include "engine/EngineFactory.h"
#include "engine/GptPartitionTable.h"
#include "engine/MbrPartitionTable.h"
#include "engine/PathChars.h"
#include "engine/SuperBlock.h"
#include "logging/EngineRegistration.h"
#include "logging/LogStreams.h"

// These definitions give the in-class constants storage, which is needed wherever one is bound to
// a reference, as a stream operator or a container may do.
const uint32_t SectorBackupRequest::kSectorSize;
const uint64_t SectorBackupRequest::kLdmHeaderSector;
const uint64_t SectorBackupRequest::kLdmDatabaseStartOffset;
const uint64_t SectorBackupRequest::kLdmDatabaseSectors;
const uint8_t SectorBackupRequest::kDynamicDiskType;
const uint64_t SectorBackupRequest::kBootGapLimit;
const int SectorBackupRequest::kSectorsPerMessage;

void SectorBackupRequest::execute(const net::SectorBackupRequest& request) {
    LOG_INFO << "Performing partition table backup";
    std::unique_ptr<Disk> disk;
    std::string path;
    std::vector<uint64_t> sectors;
    // Until the response announces the sector count, a failure is answered with REQUEST_ERROR.
    try {
        const boost::shared_ptr<IDeviceInfo> device = findDisk(request.device_content_id());
        path = UtfConverter::ToUtf8(device->GetDevicePathWithoutSlash());
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("Could not open disk " + path + ": " + std::strerror(errno));
        // From here the Disk owns the descriptor and closes it on every way out, including the
        // throw and the early return below.
        disk.reset(new Disk(fd, boost::iostreams::close_handle));
        sectors = collectSectors(*disk);
        // A disk without a table is answered with an error, yet execute returns normally, so
        // ExecuteRequest has no exception to log.
        if (sectors.empty()) {
            LOG_WARN << "No Partition table detected";
            sendCommandResponseRequestError();
            return;
        }
    } catch (...) {
        sendCommandResponseRequestError();
        throw;
    }
    // Kept outside the try block: sendSectors answers its own read failures, and the handler above
    // would send a second REQUEST_ERROR for the same one.
    sendSectors(*disk, path, sectors);
    sendCommandResponseRequestFinished();
}

// Walks the fixed disks until one has the wanted content id, compared as UTF-8; a null from Next()
// ends the walk. A disk whose id cannot be read is logged and skipped, so one bad disk does not
// hide the others. Finding no match is an exception, so the result is not null.
boost::shared_ptr<IDeviceInfo> SectorBackupRequest::findDisk(const std::string& contentId) {
    boost::shared_ptr<IEngineFactory> factory = EngineRegistration::Instance().Factory();
    if (!factory) throw std::runtime_error("No engine factory is registered");
    boost::shared_ptr<IIterator<IDeviceInfo>> disks = factory->CreateDiskIteratorByDiskType(DiskTypeFixed);
    for (;;) {
        boost::shared_ptr<IDeviceInfo> disk;
        try {
            disk = disks->Next();
        } catch (const std::exception& e) {
            // A disk that went away between the listing and its probe; the others remain.
            LOG_ERROR << "An error occurred while getting disk info: " << e.what();
            continue;
        }
        if (!disk) break;
        try {
            if (UtfConverter::ToUtf8(disk->GetContentId()) == contentId) return disk;
        } catch (const std::exception& e) {
            LOG_ERROR << "An error occurred while getting disk info for `"
                      << ToNarrowPath(disk->GetDevicePathWithoutSlash()) << "`: " << e.what();
        }
    }
    throw std::runtime_error("Could not find disk (" + contentId + ") for partition table backup");
}

std::vector<uint64_t> SectorBackupRequest::collectSectors(Disk& disk) {
    const boost::shared_ptr<IPartitionTable> found = PartitionTable::parsePartitionTable(disk);
    if (!found) return {};
    // This test must stay ahead of the cast: static_cast checks nothing at run time, and format 0
    // is what the code takes as proof of an MbrPartitionTable.
    if (found->getPartitionFormat() != 0) throw std::runtime_error("GPT Partition tables are currently unsupported");
    MbrPartitionTable& table = static_cast<MbrPartitionTable&>(*found);

    if (g_IsInDebugMode) {
        for (const MbrPartitionEntry& e : table.getAllValidEntries())
            LOG_DEBUG << e.getLbaStart() << " " << e.getLbaEnd();
        LOG_DEBUG << "Sectors used for partition table:";
        for (uint64_t s : table.getSectorsUsed()) LOG_DEBUG << s;
    }
    std::vector<uint64_t> sectors = table.getSectorsUsed();

    const boost::optional<uint64_t> diskBytes = DeviceSizeOf(disk.handle());
    // Division drops a partial last sector: 1,000,000 bytes count as 1953 sectors. When the size
    // is unknown the limit is the largest uint64_t, so the range checks let practically everything
    // through and a sector past the end fails when it is read.
    const uint64_t diskSectors = diskBytes ? *diskBytes / kSectorSize : std::numeric_limits<uint64_t>::max();
    const std::vector<MbrPartitionEntry> primary = table.getPrimaryEntries();
    // One primary entry of this type is enough to treat the whole disk as dynamic; entries of
    // extended partitions are not consulted.
    const bool dynamic = std::any_of(primary.begin(), primary.end(),
                                     [](const MbrPartitionEntry& e) { return e.getType() == kDynamicDiskType; });
    if (dynamic) {
        LOG_DEBUG << "LDM detected";
        const std::vector<uint64_t> ldm = getLdmSectors(disk, diskSectors);
        sectors.insert(sectors.end(), ldm.begin(), ldm.end());
    } else {
        LOG_DEBUG << "LDM not detected";
    }

    // Becomes the lowest start among the non-empty primary entries, capped at 2048. A first
    // partition at sector 63 adds sectors 1 to 62; one at sector 4096, or no partition at all,
    // adds 1 to 2047. Sector 0 is not added by this loop.
    uint64_t first = kBootGapLimit;
    for (const MbrPartitionEntry& e : primary) {
        if (!e.isEmpty() && e.getLbaStart() < first) first = e.getLbaStart();
    }
    LOG_DEBUG << "Adding " << (first > 0 ? first - 1 : 0) << " boot sectors";
    for (uint64_t s = 1; s < first; ++s) sectors.push_back(s);

    // After sorting, back() is the highest number, so one comparison covers the whole list. On a
    // disk of 1000 sectors the highest that passes is 999.
    std::sort(sectors.begin(), sectors.end());
    // Everything sent must be readable: the count is announced before the first read.
    if (sectors.back() >= diskSectors)
        throw std::runtime_error("Sector " + std::to_string(sectors.back()) + " lies beyond the end of the disk (" +
                                 std::to_string(diskSectors) + " sectors)");
    return sectors;
}

std::vector<uint64_t> SectorBackupRequest::getLdmSectors(Disk& disk, uint64_t diskSectors) {
    LOG_DEBUG << "reading sector " << kLdmHeaderSector;
    std::vector<unsigned char> header(kSectorSize, 0);
    readSector(disk, kLdmHeaderSector, header);
    // The start is a big-endian 64-bit sector number that occupies bytes 299 to 306 of the header
    // sector.
    const uint64_t start = ByteUtil::getBeU64(header, kLdmDatabaseStartOffset);
    LOG_DEBUG << "LDM db starts at sector " << start;
    // Start is compared first so that the subtraction cannot wrap, and no sum is formed that could
    // overflow. On a disk of 10000 sectors the last start accepted is 7952, whose 2048 sectors end
    // at 9999.
    if (start > diskSectors || diskSectors - start < kLdmDatabaseSectors)
        throw std::runtime_error("The dynamic disk database at sector " + std::to_string(start) +
                                 " does not fit on the disk (" + std::to_string(diskSectors) + " sectors)");
    std::vector<uint64_t> sectors;
    for (uint64_t i = 0; i < kLdmDatabaseSectors; ++i) sectors.push_back(start + i);
    return sectors;
}

void SectorBackupRequest::readSector(Disk& disk, uint64_t sector, std::vector<unsigned char>& buffer) {
    buffer.resize(kSectorSize);
    long long result = -1;
    int error = 0;
    // Checked before multiplying, so that the byte offset fits in off_t. A larger sector number
    // skips the read and reaches the throw below with result still -1.
    if (sector <= uint64_t(std::numeric_limits<off_t>::max()) / kSectorSize) {
        ssize_t n;
        do {
            n = ::pread(disk.handle(), buffer.data(), kSectorSize, off_t(sector * kSectorSize));
        } while (n < 0 && errno == EINTR);
        if (n < 0) error = errno;
        result = n > 0 ? n : -1;  // -1 also for the end of the device
    }
    // A short read counts as a failure too and is not resumed: 200 bytes out of 512 throws, with
    // 200 in the message. The comparison is done in long long, so -1 stays negative.
    if (result != kSectorSize)
        throw std::runtime_error("Failed to read sector " + std::to_string(sector) + ".  (" + std::to_string(result) +
                                 ")" + (error ? std::string(" ") + std::strerror(error) : std::string()));
}

// Announces the count, then sends batches of at most 128 sectors, the last one marked as the end
// of the stream. 300 sectors go out as 128, 128 and 44; 256 go out as two full batches with the
// mark on the second, so no empty closing batch is needed.
void SectorBackupRequest::sendSectors(Disk& disk, const std::string& path, const std::vector<uint64_t>& sectors) {
    boost::shared_ptr<net::MasterMessage> response = m_stream.CreateMessage();
    response->mutable_sector_backup_response()->set_num_sectors_to_backup(sectors.size());
    m_stream.Send(response);

    LOG_DEBUG << "Sending sectors";
    boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
    net::SectorDataStream* batch = message->mutable_sector_data_stream();
    std::vector<unsigned char> buffer(kSectorSize, 0);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        try {
            readSector(disk, sectors[i], buffer);
        } catch (const std::exception& e) {
            // The server waits for the sectors announced: it must learn that none follow.
            LOG_ERROR << "Partition table backup of " << path << " failed: " << e.what();
            sendCommandResponseRequestError();
            throw;
        }
        net::SectorData* data = batch->add_sectors();
        data->set_sector_num(sectors[i]);
        data->set_sector_bytes(buffer.data(), buffer.size());
        const bool last = i + 1 == sectors.size();
        if (batch->sectors_size() == kSectorsPerMessage || last) {
            batch->set_is_end_of_stream(last);
            m_stream.Send(message);
            // Empties the batch but leaves it in place inside the message, so the batch pointer
            // stays valid for the next round.
            batch->Clear();
        }
    }
}
