// Block backup: the block pipeline run on the connection's socket over the snapshot device.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <boost/system/system_error.hpp>

#include "channel/AsioSocketStream.h"
#include "common/Exceptions.h"
#include "common/OslibFile.h"
#include "common/AgentOptions.h"
#include "engine/DeviceInfo.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"
#include "pipeline/BackupPipeline.h"
#include "requests/BackupRequest.h"

namespace {

namespace enums = oslib::file::enums;

boost::iostreams::file_descriptor openDevice(const std::string& path, bool direct) {
    boost::iostreams::file_descriptor device;
    if (!oslib::file::open_object(path, enums::open_any, enums::access_read, enums::share_read,
                                  direct ? enums::flag_direct_io : enums::flags_none, enums::link_follow, &device,
                                  static_cast<oslib::file::posix::object<std::string>::type*>(nullptr))) {
        // errno is read before the message is built, since building it may change errno. ENOENT
        // replaces a zero, so the exception does not carry the code for success.
        const int error = errno ? errno : ENOENT;
        throw boost::system::system_error(error, boost::system::system_category(),
                                          "Could not open the snapshot device " + path);
    }
    return device;
}

// Direct reads need offsets, lengths and buffers aligned to the device's logical sector;
// reads of whole blocks meet that only when the block size is a multiple of it.
bool directReadsFit(const boost::iostreams::file_descriptor& device, uint32_t blockSize) {
    int sector = 0;
    // A path that does not answer the sector query, such as a regular file, counts as fitting and
    // keeps direct I/O.
    if (::ioctl(device.handle(), BLKSSZGET, &sector) != 0 || sector <= 0) return true;
    // Blocks of 4096 bytes fit sectors of 512; blocks of 1024 on sectors of 4096 leave a remainder
    // and do not.
    return blockSize % uint32_t(sector) == 0;
}

async::options::CompressionAlgorithm algorithmOf(uint32_t type) {
    switch (type) {
    case 1: return async::options::CompressionZlib;
    case 2: return async::options::CompressionQuickLZ;
    // An unknown type is sent uncompressed rather than refused.
    default: return async::options::CompressionNone;
    }
}

}  // namespace

boost::iostreams::file_descriptor BackupRequest::OpenSnapshotDevice(const std::string& path, uint32_t blockSize) {
    // Opened for direct reads first, because the sector size is asked of an open handle; a device
    // whose sectors do not suit the blocks is opened again without them.
    boost::iostreams::file_descriptor device = openDevice(path, true);
    if (directReadsFit(device, blockSize)) return device;
    LOG_DEBUG << "Blocks of " << blockSize << " bytes are smaller than a sector of " << path
              << "; reading without direct I/O";
    return openDevice(path, false);
}

void BackupRequest::runBlockStream(const SnapshotDetails& details, const MapBitmap& sendSet, bool md5Scan,
                                   uint32_t blockSize, uint64_t blockCount) {
    const std::string path = ToNarrowPath(details.snapshotDevice->GetDevicePathWithoutSlash());
    const boost::iostreams::file_descriptor device = OpenSnapshotDevice(path, blockSize);
    // The pipeline works on the asio socket itself, not on the message stream, so another kind of
    // stream is refused before a block is sent.
    AsioSocketStream* socketStream = dynamic_cast<AsioSocketStream*>(&m_stream);
    if (!socketStream) KYT_THROW(AgentException, "The block stream needs the connection's socket.");

    backup_pipeline_settings settings;
    settings.algorithm = algorithmOf(m_compressionType);
    // Levels above 9, zlib's highest, are lowered to it: 12 becomes 9.
    settings.level = static_cast<int>(std::min<uint32_t>(m_compressionLevel, 9));
    settings.threads = static_cast<uint32_t>(thread_limit_);
    settings.disk_rate_limit = disk_rate_limit_;
    settings.network_rate_limit = network_rate_limit_;
    settings.md5_scan = md5Scan;
    if (agentOpts) settings.trace_after = agentOpts->getAsioTraceAfter();
    LOG_DEBUG << "Initiating backup of device " << path << " (ttl blocks: " << blockCount
              << ", send blocks: " << sendSet.CountDirty() << ")"
              << (md5Scan ? " using md5 block scan" : " without md5 block scan");
    // The failure itself travels as an exception, so this flag comes back through a pointer and is
    // declared outside the try for the handler to read.
    bool answerCut = false;
    try {
        run_backup_pipeline(*socketStream->socket(), sendSet, device, blockSize, blockCount, settings, &answerCut);
    } catch (...) {
        // The rest of the server's MD5 answer must not be read as requests.
        if (answerCut) m_stream.AbandonInput();
        // Passed on, so that the failure path of runBackup answers the server and finishes the
        // reader.
        throw;
    }
}
