/*
 * Classifies a block device by probing it for a partition table at construction and answers its
 * size, content and type on demand. The probe leaves its result in m_mbr, m_gpt and m_signature,
 * and the Fetch methods look at these flags first. With neither flag set, content type and id come
 * from one LinuxVolID that both share, and the device type comes from m_blockDevice. At most one
 * of the two flags is set.
 */
#include "engine/LinuxDeviceInfo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "common/Exceptions.h"
#include "common/UtfConverter.h"
#include "engine/GptPartitionTable.h"
#include "engine/LinuxDiskInfo.h"
#include "engine/LinuxFsProps.h"
#include "engine/LinuxVolID.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"

LinuxDeviceInfo::LinuxDeviceInfo(const std::wstring& path)
    : IDeviceInfo(path, L'/'), m_blockDevice(UtfConverter::ToUtf8(path)) {
    // Called from the body because the probe asks m_blockDevice whether it is a whole disk, so
    // that member must be built first.
    CheckPartitionTable();
}

LinuxDeviceInfo::LinuxDeviceInfo(const LinuxBlockDevice& device)
    : IDeviceInfo(ToWidePath(device.GetDevicePath()), L'/'), m_blockDevice(device) {
    // The copied block device brings its facts along, including a whole-disk answer it has already
    // worked out; only the table probe is new.
    CheckPartitionTable();
}

LinuxDeviceInfo::~LinuxDeviceInfo() = default;

void LinuxDeviceInfo::CheckPartitionTable() {
    const std::string path = UtfConverter::ToUtf8(GetDevicePathWithoutSlash());
    // Such a path is not probed: both flags stay false, and its content is answered through
    // LinuxVolID.
    if (path.find("//dev/qvl") != std::string::npos) return;
    LOG_DEBUG << "path in checkPartitionTable " << path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Takes ownership of fd, so every return below and an exception from the parser close it.
    boost::iostreams::file_descriptor_source disk(fd, boost::iostreams::close_handle);
    try {
        // Inside the try because identifying the content can throw as well; that too must end as
        // "no table" and not fail the constructor.
        if (!isPartition()) return;
        boost::shared_ptr<IPartitionTable> table = PartitionTable::parsePartitionTable(disk);
        if (!table) return;
        m_signature = UtfConverter::FromUtf8(table->getDiskSignatureAsString());
        // A table without a signature has no content id to give, so neither flag is set and the
        // device is treated as one without a table.
        if (m_signature.empty()) {
            LOG_DEBUG << "device path returned empty signature= " << path << " UnknownPartitionTable";
            return;
        }
        const bool gpt = table->getPartitionFormat() != 0;
        m_gpt = gpt;
        m_mbr = !gpt;
        LOG_DEBUG << "device path = " << path << (gpt ? " GPT" : " MBR");
    } catch (...) {
        // A signature read before the failure may remain in m_signature; it does no harm, because
        // FetchContentId reads it only when a flag is set.
        m_mbr = m_gpt = false;
        LOG_DEBUG << "Could not get the partition tables for the device: " << path;
    }
}

// A partition answers false through IsDisk, and so does a whole disk formatted directly, through
// its file-system name. An LVM volume without a file system counts as a whole disk here and is
// probed.
bool LinuxDeviceInfo::isPartition() {
    const std::string path = UtfConverter::ToUtf8(GetDevicePathWithoutSlash());
    LOG_DEBUG << "isPartition received path :" << path;
    LinuxVolID id(path);
    if (g_IsInDebugMode) {
        LOG_DEBUG << "isPartition content type: " << int(id.GetContentType());
    }
    // A recognised file system always has a name (swap has one and no content type), so the
    // name alone tells; outside debug mode the identification program runs once.
    const bool result = m_blockDevice.IsDisk() && id.GetFsName().empty();
    LOG_DEBUG << (result ? "isPartition returned true for " : "isPartition returned false for ") << path;
    return result;
}

void LinuxDeviceInfo::PopulateLvid() {
    if (!m_lvid) m_lvid.reset(new LinuxVolID(GetDevicePathWithoutSlash()));
}

void LinuxDeviceInfo::PopulateDeviceSize() {
    if (m_deviceSize) return;
    const std::string path = ToNarrowPath(GetDevicePathWithoutSlash());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) KYT_THROW(AgentException, "Could not open device for ioctl query.");
    LOG_DEBUG << "PopulateDeviceSize: opening " << path << " --> " << fd;
    uint64_t size = 0;
    const int rc = ::ioctl(fd, BLKGETSIZE64, &size);
    LOG_DEBUG << "PopulateDeviceSize: closing " << path << " --> " << fd;
    ::close(fd);
    // Tested after the close, so a failed query leaves no descriptor open. m_deviceSize stays
    // empty then, and the next call asks the device again.
    if (rc != 0) KYT_THROW(AgentException, "Could not get volume capacity.");
    m_deviceSize = size;
}

uint64_t LinuxDeviceInfo::FetchDeviceSize() {
    PopulateDeviceSize();
    return *m_deviceSize;
}

net::ContentType LinuxDeviceInfo::FetchContentType() {
    const std::string path = UtfConverter::ToUtf8(GetDevicePathWithoutSlash());
    if (m_mbr) {
        LOG_DEBUG << "return content type MBR for " << path;
        return net::ContentMbr;
    }
    if (m_gpt) {
        LOG_DEBUG << "return content type GPT for " << path;
        return net::ContentGpt;
    }
    PopulateLvid();
    const net::ContentType type = m_lvid->GetContentType();
    LOG_DEBUG << "return content type volume for " << path << " " << int(type);
    return type;
}

std::wstring LinuxDeviceInfo::FetchContentId() {
    const std::string path = UtfConverter::ToUtf8(GetDevicePathWithoutSlash());
    if (!m_mbr && !m_gpt) {
        PopulateLvid();
        const std::wstring id = m_lvid->GetContentId();
        LOG_DEBUG << "FetchContentIDreturn content id volume  for " << path << "Contentid = " << ToNarrowPath(id);
        return id;
    }
    LOG_DEBUG << "FetchContentID return content id MBR/GPT for " << path << "Contenid = " << ToNarrowPath(m_signature);
    return m_signature;
}

net::DeviceType LinuxDeviceInfo::FetchDeviceType() {
    const std::string path = UtfConverter::ToUtf8(GetDevicePathWithoutSlash());
    // The flags come before IsVolume: an LVM volume that carries a table is reported as a disk,
    // though IsVolume would answer true for it.
    if (m_mbr || m_gpt) {
        LOG_DEBUG << "FetchDeviceType returned MBR or GPT type" << path;
        return net::DeviceTypeDisk;
    }
    if (m_blockDevice.IsVolume()) {
        LOG_DEBUG << "FetchDeviceType returned volume type type" << path;
        return net::DeviceTypeVolume;
    }
    // Reached by a whole disk that has no table, no recognised file system, and is neither LVM nor
    // MD, such as a blank one.
    return net::DeviceTypeDisk;
}

boost::shared_ptr<IDiskInfo> LinuxDeviceInfo::FetchDiskInfo() {
    return boost::shared_ptr<IDiskInfo>(new LinuxDiskInfo(*this));
}

boost::shared_ptr<IFsProps> LinuxDeviceInfo::FetchFsProps() {
    return boost::shared_ptr<IFsProps>(new LinuxFsProps(*this));
}
