#include "engine/LinuxFsProps.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/Exceptions.h"
#include "engine/DiskException.h"
#include "engine/ExtSuperBlock.h"
#include "engine/LinuxExt3BlockMapReader.h"
#include "engine/LinuxMount.h"
#include "engine/LinuxReiserBlockMapReader.h"
#include "engine/PathChars.h"
#include "engine/ReiserSuperBlock.h"
#include "logging/LogStreams.h"

LinuxFsProps::LinuxFsProps(IDeviceInfo& device) : m_device(device) {}

LinuxFsProps::~LinuxFsProps() = default;

boost::shared_ptr<IIterator<std::string>> LinuxFsProps::CreateMountPointIterator() {
    return boost::shared_ptr<IIterator<std::string>>(new LinuxMountPointIterator(m_device));
}

std::vector<MountEntry> LinuxFsProps::GetMounts() {
    dev_t number;
    if (!BlockDeviceNumber(m_device, number)) return std::vector<MountEntry>();
    try {
        return MountsOfDevice(number, true);
    } catch (const DiskException&) {
        LOG_WARN << "Could not read /proc/self/mountinfo: the volume's mounts are not known.";
        return std::vector<MountEntry>();
    }
}

void LinuxFsProps::FetchBlockInfo() {
    if (m_blockCount) return;  // one superblock read answers every count
    const std::string path = ToNarrowPath(m_device.GetDevicePathWithoutSlash());
    std::unique_ptr<ISuperBlock> super;
    switch (m_device.GetContentType()) {
    case net::ContentExt3:
        super.reset(new ExtSuperBlock(path));
        break;
    case net::ContentReiser:
        super.reset(new ReiserSuperBlock(path));
        break;
    default:
        m_blockCount = 0;
        m_blockSize = 0;
        return;
    }
    m_blockCount = super->GetBlockCount();
    m_blockSize = static_cast<uint32_t>(super->GetBlockSize());
    m_freeBlockCount = super->GetFreeBlockCount();
    m_allocatedBlockCount = super->GetAllocatedBlockCount();
    m_inodeCount = super->GetUsedInodeCount();
}

uint64_t LinuxFsProps::FetchBlockCount() {
    FetchBlockInfo();
    return m_blockCount.value_or(0);
}

uint64_t LinuxFsProps::FetchFreeBlockCount() {
    FetchBlockInfo();
    return m_freeBlockCount.value_or(0);
}

uint64_t LinuxFsProps::FetchAllocatedBlockCount() {
    FetchBlockInfo();
    return m_allocatedBlockCount.value_or(0);
}

uint32_t LinuxFsProps::FetchBlockSize() {
    FetchBlockInfo();
    return m_blockSize.value_or(0);
}

uint64_t LinuxFsProps::FetchUsedInodeCount() {
    FetchBlockInfo();
    return m_inodeCount.value_or(0);
}

boost::shared_ptr<IBlockMapReader> LinuxFsProps::FetchBlockMapReader() {
    if (m_reader) return m_reader;
    const std::string path = ToNarrowPath(m_device.GetDevicePathWithoutSlash());
    switch (m_device.GetContentType()) {
    case net::ContentExt3:
        m_reader.reset(new LinuxExt3BlockMapReader(path));
        return m_reader;
    case net::ContentReiser:
        m_reader.reset(new LinuxReiserBlockMapReader(path));
        return m_reader;
    default:
        KYT_THROW(AgentException, "Could not get block map reader for unknown content type!");
    }
}

void LinuxFsProps::FetchBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) {
    boost::shared_ptr<IBlockMapReader> reader = FetchBlockMapReader();
    std::vector<unsigned char> buffer((static_cast<uint64_t>(count) + 7) / 8, 0);
    const uint32_t asked = count;
    reader->GetBlockMapSegment(first, count, buffer.data());
    // The reader never answers more than was asked; hold it to that so the copy stays inside.
    if (count > asked) count = asked;
    map.reset(first, count);
    std::copy(buffer.begin(), buffer.begin() + static_cast<long>(map.sizeBytes()), map.buffer());
}
